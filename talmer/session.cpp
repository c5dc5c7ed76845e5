#include "talmer/web/web_view.h"
#include "talmer/session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "talmer/console.h"
#include "talmer/report.h"

namespace talmer {

Session::Session(SessionHost& host, tcp::socket socket, std::string peer)
    : server_(host),
      socket_(std::move(socket)),
      flush_timer_(socket_.get_executor()),
      header_timer_(socket_.get_executor()),
      peer_(std::move(peer)),
      start_time_(std::time(nullptr)),
      read_size_(kFirstReadSize),
      profile_(host.options().profile),
      last_progress_(Clock::now()) {}


template <typename Fn>
void Session::guarded(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        close_with_error(std::string("internal error: ") + e.what());
    }
}

void Session::close_with_error(const std::string& what) {
    if (ended_) return;
    log_line((name_.empty() ? peer_ : name_) + ": " + what + "; closing the connection");
    try {
        end(what);
    } catch (const std::exception& e) {
        // Out of memory while finishing, say: let go of the connection at least.
        log_line((name_.empty() ? peer_ : name_) + ": cannot finish the session: " + e.what());
        ended_ = true;
        asio::error_code ignored;
        socket_.close(ignored);
        server_.session_ended(shared_from_this(), true);
    }
}

std::string Session::status_with_errors(const std::string& status) const {
    return errors_.empty() ? status : status + "; error: " + errors_;
}

void Session::start() {
    guarded([this] { start_unguarded(); });
}

void Session::start_unguarded() {
    unsigned timeout = server_.options().header_timeout_s;
    if (timeout > 0) {
        header_timer_.expires_after(std::chrono::seconds(timeout));
        auto self = shared_from_this();
        header_timer_.async_wait([self, timeout](const asio::error_code& ec) {
            if (ec || self->ended_ || self->header_seen_) return;
            self->guarded([&] {
                self->close_with_error("no valid header within " + std::to_string(timeout) + " s");
            });
        });
    }
    std::weak_ptr<Session> weak = shared_from_this();
    asio::any_io_executor exec = socket_.get_executor();
    ThreadPool* pool = &server_.pool();
    ingest_ = std::make_unique<Ingest>(
        profile_, [pool](std::function<void()> task) { pool->post(std::move(task)); },
        [weak, exec] {
            asio::post(exec, [weak] {
                if (auto s = weak.lock()) s->guarded([&] { s->on_units_ready(); });
            });
        });
    if (Store* store = server_.options().store) {
        store_session_ = store->open_session();
        ingest_->set_unit_observer(
            [s = store_session_.get()](const Header& header, const Unit& unit) { s->add_unit(header, unit); });
    }
    read();
}

void Session::read() {
    // Reads go on filling the buffer of the last read while it has room
    // (what was read into it is never written again). Else: a buffer still
    // held by the writer or a worker is theirs, so take a free one of the
    // session's of the size wanted now, or a new one. Free ones of another
    // size (outgrown) go.
    if (buf_ && buf_->size() - buf_used_ >= std::min(kMinRead, read_size_) && buf_->size() == read_size_) {
        read_into_buffer();
        return;
    }
    buf_.reset();
    buf_used_ = 0;
    buffers_.erase(std::remove_if(buffers_.begin(), buffers_.end(),
                                  [&](const std::shared_ptr<std::vector<char>>& b) {
                                      return b.use_count() == 1 && b->size() != read_size_;
                                  }),
                   buffers_.end());
    for (const auto& b : buffers_) {
        if (b.use_count() == 1) {
            buf_ = b;
            break;
        }
    }
    if (!buf_) {
        buf_ = std::make_shared<std::vector<char>>(read_size_);
        buffers_.push_back(buf_);
    } else if (buffers_.size() > 16) {
        // After a burst, keep a few free buffers only.
        std::size_t free_kept = 0;
        buffers_.erase(std::remove_if(buffers_.begin(), buffers_.end(),
                                      [&](const std::shared_ptr<std::vector<char>>& b) {
                                          return b.use_count() == 1 && b != buf_ && ++free_kept > 8;
                                      }),
                       buffers_.end());
    }
    read_into_buffer();
}

void Session::read_into_buffer() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_->data() + buf_used_, buf_->size() - buf_used_),
                            [self](const asio::error_code& ec, std::size_t n) {
                                self->guarded([&] { self->on_read(ec, n); });
                            });
}

void Session::on_read(const asio::error_code& ec, std::size_t n) {
    if (ended_) return;
    // A connection starts with a small buffer (an idle or slow one holds
    // little); each read that fills its buffer doubles the next one.
    // Bulk buffers only once units arrive in bulk: a connection still in its
    // first unit (perhaps an endless one) reads as it always did.
    const std::size_t most = ingest_->parallel() ? kMaxReadSize : kMaxFirstUnitReadSize;
    if (n == buf_->size() - buf_used_ && read_size_ < most) read_size_ *= 2;
    const std::size_t offset = buf_used_;
    buf_used_ += n;
    if (n > 0) consume(buf_, offset, n);
    if (ended_) return;
    if (ec) {
        std::string why = ec == asio::error::eof ? "" : "connection error: " + ec.message();
        if (!ingest_->idle()) {  // finish once the units being parsed are in
            eof_pending_ = true;
            eof_why_ = why;
            return;
        }
        end(why);
        return;
    }
    if (ingest_->in_flight_bytes() > kMaxInFlight) {
        reading_paused_ = true;
        return;
    }
    read();
}

void Session::on_units_ready() {
    if (ended_) return;
    ingest_->drain();
    after_progress();
    if (ended_) return;
    if (eof_pending_ && ingest_->idle()) {
        end(eof_why_);
        return;
    }
    if (reading_paused_ && ingest_->in_flight_bytes() <= kMaxInFlight / 2) {
        reading_paused_ = false;
        read();
    }
}

void Session::consume(const std::shared_ptr<std::vector<char>>& chunk, std::size_t offset, std::size_t n) {
    bytes_ += n;
    if (!arrivals_.received(bytes_) && !stream_error_logged_) {
        stream_error_logged_ = true;
        log_line(name_ + ": " + arrivals_.error());
    }
    const char* data = chunk->data() + offset;
    ingest_->feed(data, n, chunk);
    if (dir_.empty()) {
        early_bytes_.append(data, n);
    } else if (writer_ && !writer_->append(chunk, offset, n) && !stream_error_logged_) {
        stream_error_logged_ = true;
        std::string what = std::string("cannot write stream.txt: ") + std::strerror(writer_->error());
        log_line(name_ + ": " + what);
        if (errors_.empty()) errors_ = what;
    }
    after_progress();
}

void Session::after_progress() {
    // The folder is named from the header; without one (garbage, or only
    // the end marker) it is named as unknown.
    if (dir_.empty() && (ingest_->header() || ingest_->state() != StreamState::Open)) {
        if (!ensure_folder()) return;
    }
    if (!header_seen_ && ingest_->header()) {
        header_seen_ = true;
        header_timer_.cancel();
        server_.session_has_header(shared_from_this());
    }
    std::uint64_t units = ingest_->units();
    bool grew = units != units_seen_;
    if (!within_budget(grew)) return;
    if (grew) {
        units_seen_ = units;
        dirty_ = true;
        maybe_write_reports();
    }
    if (ingest_->failed()) {
        log_line(name_ + ": line " + std::to_string(ingest_->error().line) + ": " + ingest_->error().message +
                 "; closing the connection");
        end("");
        return;
    }
    Clock::time_point now = Clock::now();
    if (!dir_.empty() && server_.options().progress_lines && now - last_progress_ >= std::chrono::seconds(1)) {
        last_progress_ = now;
        log_line(name_ + ": " + counts(ingest_->units(), samples(), bytes_));
    }
}

bool Session::ensure_folder() {
    if (!dir_.empty()) return true;
    std::string base = session_base_name(ingest_->header(), start_time_);
    std::string error;
    if (!server_.dirs().create(base, dir_, error)) {
        log_line(peer_ + ": " + error + "; closing the connection");
        dir_.clear();
        end("");
        return false;
    }
    name_ = std::filesystem::path(dir_).filename().string();
    log_line(name_ + ": session from " + peer_ + " in " + dir_);
    // Arrival times go to disk before the bytes they time.
    if (!arrivals_.open(dir_)) log_line(name_ + ": " + arrivals_.error());
    if (WebView* web = server_.web()) web->session_started(name_);
    std::string path = dir_ + "/stream.txt";
    stream_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (stream_fd_ < 0 || !write_all(stream_fd_, early_bytes_.data(), early_bytes_.size())) {
        stream_error_logged_ = true;
        errors_ = std::string("cannot write stream.txt: ") + std::strerror(errno);
        log_line(name_ + ": " + errors_);
    } else {
        try {
            writer_ = std::make_unique<StreamWriter>(stream_fd_);
        } catch (const std::system_error& e) {
            // Out of threads (a process limit): this session cannot keep its
            // stream, so it is refused rather than half served. Its first
            // bytes are in stream.txt already.
            early_bytes_.clear();
            std::string what = std::string("cannot start a thread for stream.txt: ") + e.code().message();
            if (ended_) {  // finishing anyway: no more bytes come
                errors_ = what;
                log_line(name_ + ": " + what);
                return true;
            }
            close_with_error(what);
            return false;
        }
    }
    early_bytes_.clear();
    early_bytes_.shrink_to_fit();
    return true;
}

// Cheap rewrites follow the units closely (at most 5% of the time goes to
// them); costly ones come at most every second and at least ten times their
// own cost apart, so a large session spends its time receiving.
void Session::maybe_write_reports() {
    if (!dirty_ || dir_.empty() || writing_) return;
    Clock::duration interval = 20 * last_write_cost_;
    if (last_write_cost_ >= std::chrono::milliseconds(1))
        interval = std::max<Clock::duration>(std::chrono::seconds(1), 10 * last_write_cost_);
    Clock::time_point due = last_write_ + interval;
    if (Clock::now() >= due) {
        write_reports_now();
        return;
    }
    if (timer_armed_) return;
    timer_armed_ = true;
    flush_timer_.expires_at(due);
    auto self = shared_from_this();
    flush_timer_.async_wait([self](const asio::error_code& ec) {
        self->timer_armed_ = false;
        if (!ec && !self->ended_) self->guarded([&] { self->maybe_write_reports(); });
    });
}

bool Session::within_budget(bool profile_grew) {
    std::size_t bytes = 2 * ingest_->pending_bytes();  // the unit's text and what parsing makes of it
    if (profile_grew) {
        Ingest::ProfileFigures figures = ingest_->profile_figures();
        profile_bytes_ = figures.memory_bytes;
        profile_methods_ = figures.methods;
    }
    bytes += profile_bytes_;
    std::size_t budget = server_.options().session_memory_mib << 20;
    if (bytes <= budget) return true;
    close_with_error("memory budget of " + std::to_string(server_.options().session_memory_mib) +
                     " MiB exceeded (" + std::to_string(profile_methods_) + " distinct methods, " +
                     std::to_string(ingest_->pending_bytes()) + " bytes of a unit pending)");
    return false;
}

std::uint64_t Session::samples() { return ingest_->profile_figures().samples; }

// Reports are made on the pool, one write at a time per session, so the
// I/O thread serves every other connection meanwhile (a session of many
// distinct stacks takes about a second). THEN runs on the session's strand
// once the files are written; the session and the event loop are kept
// alive until it has run.
void Session::write_session_reports(const std::string& status, std::function<void()> then) {
    writing_ = true;
    SessionInfo info;
    info.name = name_;
    info.status = status_with_errors(status);
    info.bytes = bytes_;
    std::shared_ptr<const Header> header;
    if (const Header* h = ingest_->header()) header = std::make_shared<const Header>(*h);
    auto self = shared_from_this();
    auto work = asio::make_work_guard(socket_.get_executor());
    auto task = [self, info, header, work, then = std::move(then)]() mutable {
        SessionInfo in = info;
        in.header = header.get();
        std::string error;
        bool written = false;
        Clock::time_point begin = Clock::now();
        try {
            auto lock = self->ingest_->lock_profile();
            written = write_reports(self->dir_, self->profile_, in, self->server_.options().top, error);
        } catch (const std::exception& e) {
            error = std::string("cannot write the reports: ") + e.what();
        }
        Clock::duration cost = Clock::now() - begin;
        asio::post(work.get_executor(), [self, in, header, written, error, cost, then = std::move(then)]() {
            self->guarded([&] {
                self->writing_ = false;
                self->last_write_ = Clock::now();
                self->last_write_cost_ = cost;
                if (!written) {
                    // The summary must not keep saying "running" or a clean
                    // end: write a short one that names the failure (a full
                    // disk, no descriptor).
                    if (self->report_error_logged_ != error) log_line(self->name_ + ": " + error);
                    self->report_error_logged_ = error;
                    write_error_summary(self->dir_, in, error);
                }
                if (then) then();
            });
        });
    };
    try {
        server_.pool().post(std::move(task));
    } catch (const std::exception&) {
        task();  // no task could be queued: write here
    }
}

void Session::write_reports_now() {
    dirty_ = false;
    write_session_reports("running", [this] {
        if (ended_) {
            if (end_pending_) finish_end();
            return;
        }
        if (dirty_) maybe_write_reports();
    });
}

void Session::stop_from_server() {
    if (ended_) return;
    end("talmer stopped while the connection was open");
}

void Session::end(const std::string& why_if_open) {
    if (ended_) return;
    ended_ = true;
    ingest_->finish();
    asio::error_code ignored;
    flush_timer_.cancel();
    header_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);

    bool failed = ingest_->failed();
    bool have_folder = bytes_ > 0 && ensure_folder();
    if (writer_) {
        int e = writer_->finish();  // stream.txt complete before the reports say the session ended
        if (e != 0 && !stream_error_logged_) log_line(name_ + ": cannot write stream.txt: " + std::strerror(e));
        writer_.reset();
    }
    if (bytes_ == 0) {
        log_line(peer_ + ": connection closed without data");
    } else if (have_folder) {
        end_status_ = status_text(ingest_->state(), ingest_->error());
        if (!why_if_open.empty() && ingest_->state() != StreamState::Failed &&
            ingest_->state() != StreamState::EndMarker)
            end_status_ = why_if_open;
        end_failed_ = failed;
        end_pending_ = true;
        if (!writing_) finish_end();  // else once the running write is done
        return;
    }
    if (stream_fd_ >= 0) {
        ::close(stream_fd_);
        stream_fd_ = -1;
    }
    server_.session_ended(shared_from_this(), failed);
}

// The end's reports, then the rest of the end once they are written.
void Session::finish_end() {
    end_pending_ = false;
    write_session_reports(end_status_, [this] {
        const bool failed = end_failed_;
        arrivals_.close();
        if (WebView* web = server_.web()) web->session_ended(name_);
        std::string what = ingest_->state() == StreamState::EndMarker ? "ended with the end marker"
                           : failed ? "ended, rejected at line " + std::to_string(ingest_->error().line)
                                    : "ended: " + end_status_;
        if (ingest_->state() == StreamState::Truncated)
            what += " (" + std::to_string(ingest_->pending_bytes()) + " bytes of an incomplete unit dropped)";
        log_line(name_ + " " + what + ": " + counts(ingest_->units(), samples(), bytes_) + "; " + dir_ +
                 "/flamegraph.html");
        if (stream_fd_ >= 0) {
            ::close(stream_fd_);
            stream_fd_ = -1;
        }
        server_.session_ended(shared_from_this(), failed);
    });
}

}  // namespace talmer
