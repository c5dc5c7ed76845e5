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

std::unique_ptr<StreamParser> Ingest::make_parser() {
    return std::make_unique<StreamParser>([this](const Unit& u) { profile_.add_unit(u); }, limits_);
}

void Ingest::feed(const char* data, std::size_t n) {
    bytes_fed_ += n;
    if (!parallel_) {
        seq_->feed(data, n);
        if (run_ && n >= kParallelFeed && seq_->state() == StreamState::Open && seq_->units() > 0) go_parallel();
        return;
    }
    if (n == 0) return;
    pending_.append(data, n);
    const char* nl = find_last_newline(data, n);
    since_newline_ = nl ? static_cast<std::size_t>(data + n - nl - 1) : since_newline_ + n;
    dispatch();
}

void Ingest::go_parallel() {
    header_ = std::make_shared<const Header>(*seq_->header());
    units_ = seq_->units();
    lines_ = seq_->boundary_lines();
    boundary_bytes_ = seq_->boundary_bytes();
    pending_.clear();
    seq_->release_pending(pending_);
    seq_.reset();
    parallel_ = true;
    pend_off_ = search_from_ = 0;
    const char* nl = find_last_newline(pending_.data(), pending_.size());
    since_newline_ = nl ? static_cast<std::size_t>(pending_.data() + pending_.size() - nl - 1) : pending_.size();
    dispatch();
}

void Ingest::dispatch() {
    const std::string& line = header_->line;
    while (!fall_back_after_jobs_) {
        const char* region = pending_.data() + pend_off_;
        std::size_t size = pending_.size() - pend_off_;
        if (size == 0) break;
        // Each unit opens with the first header line: anything else (the end
        // marker, garbage) goes to the sequential parser at once.
        std::size_t cmp = std::min(size, line.size());
        if (std::memcmp(region, line.data(), cmp) != 0 || (size > line.size() && region[line.size()] != '\n')) {
            fall_back_after_jobs_ = true;
            break;
        }
        std::size_t from = std::max(search_from_, line.size());
        const void* hit = from < size ? ::memmem(region + from, size - from, kUnitEnd.data(), kUnitEnd.size()) : nullptr;
        if (!hit) {
            search_from_ = size >= kUnitEnd.size() ? size - kUnitEnd.size() + 1 : 0;
            if (size > limits_.max_unit || since_newline_ > limits_.max_line) fall_back_after_jobs_ = true;
            break;
        }
        std::size_t end = static_cast<std::size_t>(static_cast<const char*>(hit) - region) + kUnitEnd.size();
        if (end > limits_.max_unit) {
            fall_back_after_jobs_ = true;
            break;
        }
        auto job = std::make_shared<Job>();
        job->bytes.assign(region, end);
        pend_off_ += end;
        search_from_ = 0;
        in_flight_bytes_ += end;
        jobs_.push_back(job);
        run_([job, header = header_, limits = limits_, ready = ready_] {
            StreamParser parser([&](const Unit& u) { job->unit = u; }, limits);
            parser.prime(*header, 0, 0, 0);
            parser.feed_in_place(job->bytes.data(), job->bytes.size());
            job->ok = parser.state() == StreamState::Open && parser.units() == 1 && parser.pending_bytes() == 0;
            job->lines = parser.lines();
            job->done.store(true, std::memory_order_release);
            if (ready) ready();
        });
    }
    if (pend_off_ > 0 && pend_off_ * 2 >= pending_.size()) {
        pending_.erase(0, pend_off_);
        pend_off_ = 0;
    }
    if (fall_back_after_jobs_ && jobs_.empty()) fall_back();
}

void Ingest::drain() {
    while (parallel_ && !jobs_.empty() && jobs_.front()->done.load(std::memory_order_acquire)) {
        std::shared_ptr<Job> job = jobs_.front();
        if (!job->ok) {
            fall_back();
            return;
        }
        jobs_.pop_front();
        in_flight_bytes_ -= job->bytes.size();
        profile_.add_unit(job->unit);
        ++units_;
        lines_ += job->lines;
        boundary_bytes_ += job->bytes.size();
    }
    if (parallel_ && jobs_.empty() && fall_back_after_jobs_) fall_back();
}

// The sequential parser takes over at the boundary after the aggregated
// units: the jobs not aggregated, then the bytes not yet dispatched.
void Ingest::fall_back() {
    if (!parallel_) return;
    seq_ = make_parser();
    seq_->prime(*header_, lines_, units_, boundary_bytes_);
    parallel_ = false;
    for (const std::shared_ptr<Job>& job : jobs_) {
        if (!seq_->feed(job->bytes.data(), job->bytes.size())) break;
    }
    jobs_.clear();  // workers still running keep their job alive
    in_flight_bytes_ = 0;
    if (!seq_->failed()) seq_->feed(pending_.data() + pend_off_, pending_.size() - pend_off_);
    pending_.clear();
    pending_.shrink_to_fit();
    pend_off_ = search_from_ = since_newline_ = 0;
    fall_back_after_jobs_ = false;
}

void Ingest::finish() {
    drain();
    if (parallel_) fall_back();
    seq_->finish();
}

StreamState Ingest::state() const { return parallel_ ? StreamState::Open : seq_->state(); }

const ParseError& Ingest::error() const {
    static const ParseError none;
    return parallel_ ? none : seq_->error();
}

const Header* Ingest::header() const { return parallel_ ? header_.get() : seq_->header(); }

std::uint64_t Ingest::units() const { return parallel_ ? units_ : seq_->units(); }

std::size_t Ingest::pending_bytes() const {
    return parallel_ ? pending_.size() - pend_off_ + in_flight_bytes_ : seq_->pending_bytes();
}

}  // namespace talmer
