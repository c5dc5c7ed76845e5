#include "talmer/ingest.h"

#include <algorithm>
#include <cstring>

namespace talmer {

namespace {

constexpr std::string_view kUnitEnd = "\n// end_message\n";

const char* find_last_newline(const char* data, std::size_t n) {
    return static_cast<const char*>(::memrchr(data, '\n', n));
}

}  // namespace

Ingest::Ingest(Profile& profile, Runner run, std::function<void()> ready, ParserLimits limits)
    : profile_(profile), run_(std::move(run)), ready_(std::move(ready)), limits_(limits), seq_(make_parser()) {}

Ingest::~Ingest() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_ = true;
    changed_.wait(lock, [&] { return running_ == 0; });
}

std::unique_ptr<StreamParser> Ingest::make_parser() {
    return std::make_unique<StreamParser>(
        [this](const Unit& u) {
            std::lock_guard<std::mutex> lock(profile_mutex_);
            profile_.add_unit(u);
            if (observer_) observer_(*seq_->header(), u);
            publish_figures();
        },
        limits_);
}

void Ingest::feed(const char* data, std::size_t n, std::shared_ptr<const void> keep) {
    bytes_fed_ += n;
    if (!parallel_) {
        seq_->feed(data, n);
        if (run_ && n >= kParallelFeed && seq_->state() == StreamState::Open && seq_->units() > 0) go_parallel();
        return;
    }
    if (n == 0) return;
    const char* nl = find_last_newline(data, n);
    since_newline_ = nl ? static_cast<std::size_t>(data + n - nl - 1) : since_newline_ + n;
    if (view_.size > 0) {
        View v = std::exchange(view_, View{});
        if (keep && keep == v.keep && data == v.data + v.size && !fall_back_after_jobs_) {
            // The unit begun goes on in the same buffer: parse both where they lie.
            dispatch(v.data, v.size + n, keep, n >= kParallelFeed, v.searched);
            return;
        }
        // Another buffer: the whole units held back go now, in place.
        if (fall_back_after_jobs_) {
            view_ = std::move(v);
        } else {
            dispatch(v.data, v.size, v.keep, false);
        }
        view_to_pending();
    }
    if (fall_back_after_jobs_) {
        pending_.append(data, n);
        return;
    }
    std::size_t used = 0;
    if (!pending_.empty()) {
        // The unit begun in pending_ ends in DATA (perhaps across the seam) or later.
        std::size_t seam = std::min(pending_.size(), kUnitEnd.size() - 1);
        std::string joint = pending_.substr(pending_.size() - seam);
        joint.append(data, std::min(n, kUnitEnd.size() - 1));
        const void* j = ::memmem(joint.data(), joint.size(), kUnitEnd.data(), kUnitEnd.size());
        std::size_t end = 0;
        if (j) {
            end = static_cast<std::size_t>(static_cast<const char*>(j) - joint.data()) + kUnitEnd.size() - seam;
        } else if (const void* hit = ::memmem(data, n, kUnitEnd.data(), kUnitEnd.size())) {
            end = static_cast<std::size_t>(static_cast<const char*>(hit) - data) + kUnitEnd.size();
        }
        if (end == 0) {
            pending_.append(data, n);
            if (!opens_unit(pending_.data(), pending_.size()) || pending_.size() > limits_.max_unit ||
                since_newline_ > limits_.max_line)
                fall_back_after_jobs_ = true;
            if (fall_back_after_jobs_ && idle()) fall_back();
            return;
        }
        pending_.append(data, end);
        used = end;
        if (!opens_unit(pending_.data(), pending_.size()) || pending_.size() > limits_.max_unit) {
            fall_back_after_jobs_ = true;
            pending_.append(data + used, n - used);
            if (idle()) fall_back();
            return;
        }
        auto job = std::make_shared<Job>();
        job->own.swap(pending_);
        job->data = job->own.data();
        job->size = job->own.size();
        start_job(std::move(job));
    }
    dispatch(data + used, n - used, keep, n >= kParallelFeed);
}

// True when DATA can begin the next unit: its first line is the stream's
// header line (or a prefix of it, while more is to come).
bool Ingest::opens_unit(const char* data, std::size_t size) const {
    const std::string& line = header_->line;
    std::size_t cmp = std::min(size, line.size());
    return std::memcmp(data, line.data(), cmp) == 0 && (size <= line.size() || data[line.size()] == '\n');
}

void Ingest::go_parallel() {
    header_ = std::make_shared<const Header>(*seq_->header());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        units_ = seq_->units();
        lines_ = seq_->boundary_lines();
        boundary_bytes_ = seq_->boundary_bytes();
        typical_unit_ = static_cast<std::size_t>(boundary_bytes_ / units_);
        stopped_ = false;
    }
    std::string rest;
    seq_->release_pending(rest);
    seq_.reset();
    parallel_ = true;
    pending_.clear();
    since_newline_ = 0;
    feed_parallel_start(rest);
}

void Ingest::feed_parallel_start(const std::string& rest) {
    const char* nl = find_last_newline(rest.data(), rest.size());
    since_newline_ = nl ? static_cast<std::size_t>(rest.data() + rest.size() - nl - 1) : rest.size();
    dispatch(rest.data(), rest.size(), nullptr, false);
}

void Ingest::start_job(std::shared_ptr<Job> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        in_flight_bytes_ += job->size;
        jobs_.push_back(job);
        ++running_;
    }
    run_([this, job, header = header_] { run_job(job, header); });
}

void Ingest::view_to_pending() {
    View v = std::exchange(view_, View{});
    if (v.size > 0) pending_.append(v.data, v.size);
}

// Makes jobs of the whole units at the start of [P, P+N) and keeps the rest
// (in place when KEEP owns it, else in pending_). A job may hold several
// units: any true unit end will do, so the search starts about one unit
// before the end and spares most bytes. The first SEARCHED bytes are known
// to hold no unit end but one that reaches past them.
void Ingest::dispatch(const char* p, std::size_t n, const std::shared_ptr<const void>& keep, bool bulk,
                      std::size_t searched) {
    std::size_t typical;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        typical = typical_unit_;
    }
    const std::size_t head = header_->line.size();
    while (n > 0) {
        if (!opens_unit(p, n)) {
            fall_back_after_jobs_ = true;
            break;
        }
        std::size_t end = 0;
        std::size_t window = typical + 4096;
        if (n > head + window) {
            const char* from = p + n - window;
            while (const void* hit = ::memmem(from, static_cast<std::size_t>(p + n - from), kUnitEnd.data(),
                                              kUnitEnd.size())) {
                end = static_cast<std::size_t>(static_cast<const char*>(hit) - p) + kUnitEnd.size();
                from = p + end - 1;
            }
        }
        if (end == 0 && n > head) {
            const std::size_t from = std::max(head, searched >= kUnitEnd.size() ? searched - kUnitEnd.size() + 1 : 0);
            if (n > from) {
                if (const void* hit = ::memmem(p + from, n - from, kUnitEnd.data(), kUnitEnd.size()))
                    end = static_cast<std::size_t>(static_cast<const char*>(hit) - p) + kUnitEnd.size();
            }
        }
        if (end == 0) break;
        if (end > limits_.max_unit) {
            fall_back_after_jobs_ = true;
            break;
        }
        // In bulk, whole units that lie in place wait for more to make a
        // larger job: a job folds its units, so its methods are resolved
        // once for all of them.
        if (keep && bulk && end < kMinJob) {
            searched = n;
            break;
        }
        searched = 0;
        auto job = std::make_shared<Job>();
        if (keep) {
            job->keep = keep;
            job->data = p;
        } else {
            job->own.assign(p, end);
            job->data = job->own.data();
        }
        job->size = end;
        start_job(std::move(job));
        p += end;
        n -= end;
    }
    if (keep && pending_.empty() && n > 0 && !fall_back_after_jobs_) {
        view_ = View{p, n, searched, keep};
    } else {
        view_to_pending();
        pending_.append(p, n);
    }
    if (pending_.size() + view_.size > limits_.max_unit || since_newline_ > limits_.max_line)
        fall_back_after_jobs_ = true;
    if (fall_back_after_jobs_) view_to_pending();
    if (fall_back_after_jobs_ && idle()) fall_back();
}

// On a worker: parse the job, then add every finished job at the head of
// the line to the profile, unless another worker is already doing that.
void Ingest::run_job(const std::shared_ptr<Job>& job, const std::shared_ptr<const Header>& header) {
    // Folded here, in parallel, as they are parsed, the units cost the
    // profile's lock much less. Not when each unit is observed, nor with
    // lines: those units are kept, views into the job's bytes. A worker's
    // builder and parser keep their tables' room from one job to the next.
    thread_local BatchBuilder builder;
    thread_local StreamParser parser(nullptr);
    const bool fold = !observer_ && !profile_.options().lines;
    builder.set_all_threads(profile_.options().all_threads);
    parser.reuse(
        [&](const Unit& u) {
            if (fold) {
                builder.add(u);
            } else {
                job->units.push_back(u);
            }
        },
        limits_);
    parser.prime(*header, 0, 0, 0);
    parser.feed_in_place(job->data, job->size);
    bool ok = parser.state() == StreamState::Open && parser.units() >= 1 && parser.pending_bytes() == 0;
    if (fold) job->batches = builder.take();  // emptied even when not ok: the builder is the next job's
    job->unit_count = parser.units();
    const std::uint64_t lines = parser.lines();
    parser.reuse(nullptr, limits_);  // between jobs it holds no views of this one, and no huge unit's tables

    std::unique_lock<std::mutex> lock(mutex_);
    job->ok = ok;
    job->lines = lines;
    job->done = true;
    if (!aggregating_) {
        aggregating_ = true;
        while (!stopped_ && !jobs_.empty() && jobs_.front()->done && jobs_.front()->ok) {
            std::shared_ptr<Job> next = jobs_.front();
            lock.unlock();
            {
                std::lock_guard<std::mutex> profile_lock(profile_mutex_);
                if (fold) {
                    for (const UnitBatch& b : next->batches) profile_.add_batch(b);
                } else {
                    for (const Unit& u : next->units) {
                        profile_.add_unit(u);
                        if (observer_) observer_(*header, u);
                    }
                }
                publish_figures();
            }
            lock.lock();
            jobs_.pop_front();
            in_flight_bytes_ -= next->size;
            units_ += next->unit_count;
            lines_ += next->lines;
            boundary_bytes_ += next->size;
            typical_unit_ = static_cast<std::size_t>(next->size / next->unit_count);
        }
        aggregating_ = false;
    }
    changed_.notify_all();
    lock.unlock();
    if (ready_) ready_();  // still counted in running_, so this object is alive
    lock.lock();
    --running_;
    changed_.notify_all();
}

void Ingest::drain() {
    if (!parallel_) return;
    bool take_over;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        take_over = !aggregating_ && ((!jobs_.empty() && jobs_.front()->done && !jobs_.front()->ok) ||
                                      (jobs_.empty() && fall_back_after_jobs_));
    }
    if (take_over) fall_back();
}

// The sequential parser takes over at the boundary after the aggregated
// units: the jobs not aggregated, then the bytes not yet dispatched.
void Ingest::fall_back() {
    if (!parallel_) return;
    std::deque<std::shared_ptr<Job>> left;
    std::uint64_t lines, units, bytes;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopped_ = true;
        changed_.wait(lock, [&] { return !aggregating_; });
        left.swap(jobs_);
        in_flight_bytes_ = 0;
        lines = lines_;
        units = units_;
        bytes = boundary_bytes_;
    }
    seq_ = make_parser();
    seq_->prime(*header_, lines, units, bytes);
    parallel_ = false;
    for (const std::shared_ptr<Job>& job : left) {
        if (!seq_->feed(job->data, job->size)) break;  // workers only read these bytes
    }
    view_to_pending();
    if (!seq_->failed()) seq_->feed(pending_.data(), pending_.size());
    pending_.clear();
    pending_.shrink_to_fit();
    since_newline_ = 0;
    fall_back_after_jobs_ = false;
}

void Ingest::finish() {
    if (parallel_) {
        // Let the workers finish what they have, then go sequential for the tail.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] {
            return running_ == 0 && !aggregating_;
        });
    }
    if (parallel_) fall_back();
    seq_->finish();
}

void Ingest::publish_figures() {
    ProfileFigures f{profile_.memory_bytes(), profile_.methods().size(), profile_.samples()};
    std::lock_guard<std::mutex> lock(figures_mutex_);
    figures_ = f;
}

Ingest::ProfileFigures Ingest::profile_figures() const {
    std::lock_guard<std::mutex> lock(figures_mutex_);
    return figures_;
}

bool Ingest::idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.empty();
}

std::size_t Ingest::in_flight_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_flight_bytes_;
}

StreamState Ingest::state() const { return parallel_ ? StreamState::Open : seq_->state(); }

const ParseError& Ingest::error() const {
    static const ParseError none;
    return parallel_ ? none : seq_->error();
}

const Header* Ingest::header() const { return parallel_ ? header_.get() : seq_->header(); }

std::uint64_t Ingest::units() const {
    if (!parallel_) return seq_->units();
    std::lock_guard<std::mutex> lock(mutex_);
    return units_;
}

std::size_t Ingest::pending_bytes() const {
    if (!parallel_) return seq_->pending_bytes();
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size() + view_.size + in_flight_bytes_;
}

}  // namespace talmer
