/*
 * Serves agent connections and replays saved streams, both through Ingest, a Profile and
 * write_reports. In the server, socket bytes go to Ingest, whose workers parse on a shared pool
 * and post back to the session's strand; there the results are drained and the reports rewritten
 * at a bounded rate, while a writer thread appends the same buffers to stream.txt. Ending a
 * session sets its ended flag first, then finishes parsing and the stream file, then writes the
 * final reports and leaves the server's set. The offline path does the same on one thread, waiting
 * on a condition variable instead of a strand.
 */
#include "talmer/server.h"

#include <asio.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "talmer/ingest.h"
#include "talmer/report.h"
#include "talmer/thread_pool.h"
#include "talmer/stream_parser.h"

namespace talmer {

namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

std::mutex g_log_mutex;

// One line on standard error; lines of concurrent sessions never interleave.
void log_line(const std::string& text) {
    // The line is built before the lock is taken, so formatting holds up no other thread, and it
    // goes out in one fwrite.
    std::string line = "talmer: " + text + "\n";
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string counts(std::uint64_t units, std::uint64_t samples, std::uint64_t bytes) {
    return std::to_string(units) + " units, " + std::to_string(samples) + " samples, " + std::to_string(bytes) +
           " bytes";
}

// ERROR is read only in the Failed case; callers may pass it in every other state too.
std::string status_text(StreamState state, const ParseError& error) {
    switch (state) {
    case StreamState::Open: return "running";
    case StreamState::EndMarker: return "ended with the end marker";
    case StreamState::Closed: return "connection closed without the end marker";
    case StreamState::Truncated: return "connection closed without the end marker, inside a unit";
    case StreamState::Failed:
        return "rejected at line " + std::to_string(error.line) + ": " + error.message;
    }
    return "unknown";
}

// write() may take less than it is given: of 1000 bytes it may accept 600, and the loop goes on
// with the remaining 400. An interrupted call is repeated. On false, errno still holds the reason,
// which the callers report.
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Appends a session's bytes to its stream.txt on a thread of its own, so
// the file system's time overlaps with parsing. At most kMaxPending bytes
// wait at any moment (a killed talmer loses no more than that).
class StreamWriter {
public:
    static constexpr std::size_t kMaxPending = 4 << 20;
    using Chunk = std::shared_ptr<const std::vector<char>>;

    // The thread starts inside the constructor and uses the other members at once, which is why
    // thread_ is declared last: they are initialised before it. The descriptor is borrowed and
    // must stay open until finish() has returned.
    explicit StreamWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~StreamWriter() { finish(); }
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Queues the first N bytes of CHUNK, which is never written to again;
    // waits while the queue is full. False once a write failed.
    bool append(Chunk chunk, std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The limit is tested before the chunk is added, so the total can pass it by one chunk: at
        // one byte below 4 MiB a 256 KiB chunk is still taken. A failed write also ends the wait,
        // since the thread is then gone and nothing would make space again.
        space_.wait(lock, [&] { return pending_bytes_ < kMaxPending || error_ != 0; });
        if (error_ != 0) return false;
        pending_.push_back(Piece{std::move(chunk), n});
        pending_bytes_ += n;
        work_.notify_one();
        return true;
    }

    // Writes what is queued and stops. Returns 0 or the errno of a failed write.
    int finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            work_.notify_one();
        }
        // The joinable() test lets finish() be called again, as the destructor does after an
        // explicit call. After the join no other thread touches error_, so it is read without the
        // lock.
        if (thread_.joinable()) thread_.join();
        return error_;
    }

    // Takes the lock because the writer thread may still be running when a session asks why
    // append() failed.
    int error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    struct Piece {
        Chunk chunk;
        std::size_t n;
    };

    void run() {
        std::vector<Piece> batch;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [&] { return !pending_.empty() || done_; });
                // The queue is empty here only when done_ is set. If done_ is set while pieces
                // still wait, they are written first and the next round returns.
                if (pending_.empty()) return;
                // Takes the whole queue in one swap, so the lock is not held during the writes and
                // append() can go on queuing.
                batch.swap(pending_);
            }
            bool ok = true;
            std::size_t written = 0;
            for (const Piece& piece : batch) {
                if (ok) ok = write_all(fd_, piece.chunk->data(), piece.n);
                // Pieces skipped after a failure are counted too, because pending_bytes_ has to
                // drop by all that the batch took out of the queue.
                written += piece.n;
            }
            // errno is saved before the chunks are released and the mutex is locked, as either
            // could change it. No write follows a failed one, so it still belongs to that failure.
            int e = ok ? 0 : errno;
            batch.clear();  // the chunks go back to their owners
            std::lock_guard<std::mutex> lock(mutex_);
            // The bytes are subtracted only after the write, so a batch on its way to the disk
            // still counts against kMaxPending.
            pending_bytes_ -= written;
            if (!ok && error_ == 0) error_ = e;
            space_.notify_all();
            if (error_ != 0) return;
        }
    }

    int fd_;
    std::mutex mutex_;  // guards pending_, pending_bytes_, done_, error_
    std::condition_variable work_, space_;
    std::vector<Piece> pending_;
    std::size_t pending_bytes_ = 0;
    bool done_ = false;
    int error_ = 0;
    std::thread thread_;
};

class Server;

// One agent connection. Every handler runs on the socket's strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(Server& server, tcp::socket socket, std::string peer);
    void start();
    // Ends the session from outside (shutdown); runs on the strand.
    void stop_from_server();
    asio::any_io_executor executor() { return socket_.get_executor(); }

private:
    void read();
    void on_read(const asio::error_code& ec, std::size_t n);
    void consume(const std::shared_ptr<std::vector<char>>& chunk, std::size_t n);
    void on_units_ready();
    void after_progress();
    std::uint64_t samples();
    bool ensure_folder();
    void maybe_write_reports();
    void write_reports_now();
    void end(const std::string& why_if_open);

    Server& server_;
    tcp::socket socket_;
    asio::steady_timer flush_timer_;
    std::string peer_;
    std::time_t start_time_;
    std::shared_ptr<std::vector<char>> buf_;  // the read buffer; shared with the writer and workers
    std::vector<std::shared_ptr<std::vector<char>>> buffers_;  // all read buffers, reused once free
    Profile profile_;
    std::unique_ptr<Ingest> ingest_;  // created in start(), once shared
    bool eof_pending_ = false;         // input ended while units were being parsed
    std::string eof_why_;
    bool reading_paused_ = false;      // too many bytes being parsed
    std::uint64_t units_seen_ = 0;     // units when the reports were last marked stale
    std::string name_;     // folder name once created
    std::string dir_;
    // Owned by the session: writer_ uses it from its own thread, so end() closes it only after the
    // writer has finished.
    int stream_fd_ = -1;
    std::unique_ptr<StreamWriter> writer_;
    // Keeps a broken stream.txt to one log line per session; the session itself goes on parsing
    // and reporting.
    bool stream_error_logged_ = false;
    std::string early_bytes_;  // received before the folder could be named
    std::uint64_t bytes_ = 0;
    // Set once, at the start of end(). Handlers that were already queued see it and return without
    // touching the closed session.
    bool ended_ = false;
    bool dirty_ = false;
    bool timer_armed_ = false;
    Clock::time_point last_write_{};
    Clock::duration last_write_cost_{};
    Clock::time_point last_progress_;
};

class Server {
public:
    Server(const ServerOptions& options)
        : options_(options), strand_(asio::make_strand(io_)), acceptor_(strand_), accept_timer_(strand_), signals_(strand_, SIGINT, SIGTERM) {}

    int run();
    const ServerOptions& options() const { return options_; }
    void session_ended(const std::shared_ptr<Session>& s, bool failed);
    asio::io_context& io() { return io_; }
    ThreadPool& pool() { return pool_; }

private:
    void accept();
    void stop();

    ServerOptions options_;
    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_;  // serialises the acceptor and the signals
    tcp::acceptor acceptor_;
    asio::steady_timer accept_timer_;
    asio::signal_set signals_;
    // hardware_concurrency() may return 0 when the number is unknown, so the clamp also gives a
    // usable minimum: 0 becomes 2, 4 stays 4, 32 becomes 8.
    ThreadPool pool_{std::clamp(std::thread::hardware_concurrency(), 2u, 8u)};  // before io_ goes
    std::mutex mutex_;  // guards sessions_, stopping_, accepted_
    // Holds a reference to each open session so that stop() can reach them; session_ended() drops
    // it.
    std::set<std::shared_ptr<Session>> sessions_;
    bool stopping_ = false;
    bool accepted_ = false;
    std::atomic<int> exit_code_{0};
};

Session::Session(Server& server, tcp::socket socket, std::string peer)
    : server_(server),
      socket_(std::move(socket)),
      flush_timer_(socket_.get_executor()),
      peer_(std::move(peer)),
      start_time_(std::time(nullptr)),
      profile_(server.options().profile),
      last_progress_(Clock::now()) {}

// Bytes being parsed on workers, per session, before reading pauses.
constexpr std::size_t kMaxInFlight = 32 << 20;

void Session::start() {
    // The callback holds a weak pointer because the session owns ingest_, which keeps the
    // callback: a strong one would be a cycle and the session would never be freed.
    // shared_from_this() needs an existing shared_ptr, so this cannot happen in the constructor.
    std::weak_ptr<Session> weak = shared_from_this();
    asio::any_io_executor exec = socket_.get_executor();
    ThreadPool* pool = &server_.pool();
    ingest_ = std::make_unique<Ingest>(
        profile_, [pool](std::function<void()> task) { pool->post(std::move(task)); },
        [weak, exec] {
            // The callback can come from a pool thread. Posting moves the work to the strand,
            // where the session's fields may be used without a lock.
            asio::post(exec, [weak] {
                if (auto s = weak.lock()) s->on_units_ready();
            });
        });
    read();
}

void Session::read() {
    constexpr std::size_t kReadSize = 256 * 1024;
    // A buffer still held by the writer or a worker is theirs: take a free
    // one of the session's, or a new one.
    buf_.reset();
    for (const auto& b : buffers_) {
        // The current buffer was let go just above, so a count of 1 means that buffers_ is the
        // sole holder and the bytes may be overwritten.
        if (b.use_count() == 1) {
            buf_ = b;
            break;
        }
    }
    if (!buf_) {
        buf_ = std::make_shared<std::vector<char>>(kReadSize);
        buffers_.push_back(buf_);
    } else if (buffers_.size() > 16) {
        // After a burst, keep a few free buffers only.
        std::size_t free_kept = 0;
        // Buffers in use and the one just chosen stay, and so do the first 8 free ones. With 20
        // buffers, one chosen and 19 free, 11 are dropped and 9 remain.
        buffers_.erase(std::remove_if(buffers_.begin(), buffers_.end(),
                                      [&](const std::shared_ptr<std::vector<char>>& b) {
                                          return b.use_count() == 1 && b != buf_ && ++free_kept > 8;
                                      }),
                       buffers_.end());
    }
    // The handler's own reference keeps the session alive while the read is pending, even after
    // the server has dropped it.
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(*buf_),
                            [self](const asio::error_code& ec, std::size_t n) { self->on_read(ec, n); });
}

void Session::on_read(const asio::error_code& ec, std::size_t n) {
    if (ended_) return;
    // Bytes that arrive together with an error are still taken in before the error is looked at.
    if (n > 0) consume(buf_, n);
    // consume() can end the session, through a rejected stream or a folder that cannot be made, so
    // the flag is tested again before another read is started.
    if (ended_) return;
    if (ec) {
        // A normal end of input gives an empty reason, and the final status then comes from the
        // parser's state. Another error gives its own text.
        std::string why = ec == asio::error::eof ? "" : "connection error: " + ec.message();
        if (!ingest_->idle()) {  // finish once the units being parsed are in
            eof_pending_ = true;
            eof_why_ = why;
            return;
        }
        end(why);
        return;
    }
    // No read is pending after this return; on_units_ready() starts the next one. The unread bytes
    // stay in the socket, so TCP flow control slows the agent down.
    if (ingest_->in_flight_bytes() > kMaxInFlight) {
        reading_paused_ = true;
        return;
    }
    read();
}

void Session::on_units_ready() {
    if (ended_) return;
    // Draining comes first, because after_progress() compares the unit count and writes reports
    // from what has been merged.
    ingest_->drain();
    after_progress();
    if (ended_) return;
    if (eof_pending_ && ingest_->idle()) {
        end(eof_why_);
        return;
    }
    // Reading stops above 32 MiB and resumes at 16 MiB or less, so that it does not switch on and
    // off with every unit.
    if (reading_paused_ && ingest_->in_flight_bytes() <= kMaxInFlight / 2) {
        reading_paused_ = false;
        read();
    }
}

void Session::consume(const std::shared_ptr<std::vector<char>>& chunk, std::size_t n) {
    bytes_ += n;
    const char* data = chunk->data();
    // The chunk's shared pointer goes along with the data, so a worker can keep the buffer alive
    // and out of read()'s reuse.
    ingest_->feed(data, n, chunk);
    if (dir_.empty()) {
        // This runs before after_progress(), so the chunk that completes the header is already in
        // early_bytes_ when ensure_folder() writes them to the new stream.txt.
        early_bytes_.append(data, n);
    } else if (writer_ && !writer_->append(chunk, n) && !stream_error_logged_) {
        stream_error_logged_ = true;
        log_line(name_ + ": cannot write stream.txt: " + std::strerror(writer_->error()));
    }
    after_progress();
}

void Session::after_progress() {
    // The folder is named from the header; without one (garbage, or only
    // the end marker) it is named as unknown.
    if (dir_.empty() && (ingest_->header() || ingest_->state() != StreamState::Open)) {
        if (!ensure_folder()) return;
    }
    std::uint64_t units = ingest_->units();
    // Bytes that complete no unit leave the reports as they are; a changed unit count marks them
    // stale.
    if (units != units_seen_) {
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
    // Progress is looked at only when bytes or parsed units arrive, so a silent connection prints
    // nothing. Otherwise there is at most one line per second.
    Clock::time_point now = Clock::now();
    if (!dir_.empty() && now - last_progress_ >= std::chrono::seconds(1)) {
        last_progress_ = now;
        log_line(name_ + ": " + counts(ingest_->units(), samples(), bytes_));
    }
}

bool Session::ensure_folder() {
    if (!dir_.empty()) return true;
    std::string base = session_base_name(ingest_->header(), start_time_);
    std::string error;
    // When end() is already running, the nested end() below returns at once because ended_ is set.
    // From after_progress() it is the call that closes the session.
    if (!create_session_dir(server_.options().out_dir, base, dir_, error)) {
        log_line(peer_ + ": " + error + "; closing the connection");
        dir_.clear();
        end("");
        return false;
    }
    name_ = std::filesystem::path(dir_).filename().string();
    log_line(name_ + ": session from " + peer_ + " in " + dir_);
    std::string path = dir_ + "/stream.txt";
    // O_EXCL makes the open fail if the file already exists, so an earlier stream is never
    // appended to.
    stream_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (stream_fd_ < 0 || !write_all(stream_fd_, early_bytes_.data(), early_bytes_.size())) {
        stream_error_logged_ = true;
        log_line(name_ + ": cannot write " + path + ": " + std::strerror(errno));
    } else {
        // The writer starts only after the early bytes are in the file, which keeps stream.txt in
        // the order of arrival. If that write or the open failed there is no writer, and consume()
        // skips the file.
        writer_ = std::make_unique<StreamWriter>(stream_fd_);
    }
    early_bytes_.clear();
    early_bytes_.shrink_to_fit();
    return true;
}

// Cheap rewrites follow the units closely (at most 5% of the time goes to
// them); costly ones come at most every second and at least ten times their
// own cost apart, so a large session spends its time receiving.
void Session::maybe_write_reports() {
    if (!dirty_ || dir_.empty()) return;
    // A 0.5 ms rewrite allows the next one after 10 ms; one of 30 ms waits 1 s, one of 200 ms
    // waits 2 s. Before the first write cost and time are zero, so it is due at once.
    Clock::duration interval = 20 * last_write_cost_;
    if (last_write_cost_ >= std::chrono::milliseconds(1))
        interval = std::max<Clock::duration>(std::chrono::seconds(1), 10 * last_write_cost_);
    Clock::time_point due = last_write_ + interval;
    if (Clock::now() >= due) {
        write_reports_now();
        return;
    }
    // One armed timer is enough: new units only set dirty_, and the timer's write covers them all.
    if (timer_armed_) return;
    timer_armed_ = true;
    flush_timer_.expires_at(due);
    auto self = shared_from_this();
    flush_timer_.async_wait([self](const asio::error_code& ec) {
        self->timer_armed_ = false;
        // Goes through the full check again, since a write may have happened meanwhile and left
        // nothing to do or moved the due time. A cancelled timer arrives with an error and writes
        // nothing.
        if (!ec && !self->ended_) self->maybe_write_reports();
    });
}

// Takes the profile lock itself; end() calls it after its own locked block has closed.
std::uint64_t Session::samples() {
    auto lock = ingest_->lock_profile();
    return profile_.samples();
}

void Session::write_reports_now() {
    Clock::time_point begin = Clock::now();
    SessionInfo info;
    info.name = name_;
    info.header = ingest_->header();
    info.status = ended_ ? status_text(ingest_->state(), ingest_->error()) : "running";
    info.bytes = bytes_;
    std::string error;
    bool written;
    {
        auto lock = ingest_->lock_profile();
        written = write_reports(dir_, profile_, info, server_.options().top, error);
    }
    if (!written) log_line(name_ + ": " + error);
    // Cleared after a failed write too, so the next attempt comes with the next new units or at
    // the session's end.
    dirty_ = false;
    last_write_ = Clock::now();
    // The measured cost includes waiting for the profile lock, and it sets the pause before the
    // next rewrite.
    last_write_cost_ = last_write_ - begin;
}

void Session::stop_from_server() {
    if (ended_) return;
    end("talmer stopped while the connection was open");
}

void Session::end(const std::string& why_if_open) {
    if (ended_) return;
    // Set before anything else because ensure_folder() below can call end() again.
    ended_ = true;
    ingest_->finish();
    asio::error_code ignored;
    flush_timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);

    bool failed = ingest_->failed();
    // A stream that broke off before its header has no folder yet and gets one here, so its bytes
    // and reports are kept. A connection that sent nothing leaves no folder.
    bool have_folder = bytes_ > 0 && ensure_folder();
    if (writer_) {
        int e = writer_->finish();  // stream.txt complete before the reports say the session ended
        if (e != 0 && !stream_error_logged_) log_line(name_ + ": cannot write stream.txt: " + std::strerror(e));
        writer_.reset();
    }
    if (bytes_ == 0) {
        log_line(peer_ + ": connection closed without data");
    } else if (have_folder) {
        std::string status = status_text(ingest_->state(), ingest_->error());
        // The caller's reason replaces only the generic texts for a closed connection. A rejected
        // stream or one with its end marker keeps that status even if talmer was stopped at the
        // same moment.
        if (!why_if_open.empty() && ingest_->state() != StreamState::Failed &&
            ingest_->state() != StreamState::EndMarker)
            status = why_if_open;
        SessionInfo info;
        info.name = name_;
        info.header = ingest_->header();
        info.status = status;
        info.bytes = bytes_;
        std::string error;
        bool written;
        {
            auto lock = ingest_->lock_profile();
            written = write_reports(dir_, profile_, info, server_.options().top, error);
        }
        if (!written) log_line(name_ + ": " + error);
        std::string what = ingest_->state() == StreamState::EndMarker ? "ended with the end marker"
                           : failed ? "ended, rejected at line " + std::to_string(ingest_->error().line)
                                    : "ended: " + status;
        if (ingest_->state() == StreamState::Truncated)
            what += " (" + std::to_string(ingest_->pending_bytes()) + " bytes of an incomplete unit dropped)";
        log_line(name_ + " " + what + ": " + counts(ingest_->units(), samples(), bytes_) + "; " + dir_ +
                 "/flamegraph.html");
    }
    if (stream_fd_ >= 0) {
        ::close(stream_fd_);
        stream_fd_ = -1;
    }
    // Comes last: with once set it stops the server, so this session's files have to be complete
    // by then.
    server_.session_ended(shared_from_this(), failed);
}

int Server::run() {
    asio::error_code ec;
    asio::ip::address address = asio::ip::make_address(options_.bind, ec);
    if (ec) {
        std::fprintf(stderr, "talmer: --bind: not an IP address: %s\n", options_.bind.c_str());
        return 2;
    }
    std::error_code fs_ec;
    std::filesystem::create_directories(options_.out_dir, fs_ec);
    if (fs_ec || !std::filesystem::is_directory(options_.out_dir)) {
        std::fprintf(stderr, "talmer: --out: cannot create the folder %s: %s\n", options_.out_dir.c_str(),
                     fs_ec ? fs_ec.message().c_str() : "not a folder");
        return 1;
    }
    tcp::endpoint endpoint(address, options_.port);
    // Each step runs only if those before it succeeded, so EC holds the first failure and one
    // message covers them all.
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "talmer: cannot listen on %s port %u: %s\n", options_.bind.c_str(),
                     static_cast<unsigned>(options_.port), ec.message().c_str());
        return 1;
    }
    // Asks the socket instead of the options, because with port 0 the kernel chose the number.
    // IPv6 addresses get brackets to set them apart from the port.
    tcp::endpoint local = acceptor_.local_endpoint();
    std::string shown = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    std::printf("listening on %s:%u\n", shown.c_str(), static_cast<unsigned>(local.port()));
    std::fflush(stdout);

    signals_.async_wait([this](const asio::error_code& e, int signo) {
        if (e) return;
        log_line(std::string("received ") + (signo == SIGINT ? "SIGINT" : "SIGTERM") +
                 ", finishing open sessions");
        stop();
    });
    accept();

    // One thread serves the sockets; bulk parsing runs on the pool.
    unsigned n = 1;
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < n; ++i) pool.emplace_back([this] { io_.run(); });
    // Returns when no work is left: acceptor, retry timer and signal wait cancelled by stop(), and
    // each session ended.
    io_.run();
    for (std::thread& t : pool) t.join();
    return exit_code_.load();
}

void Server::accept() {
    // Every connection gets a strand of its own, so its handlers never overlap; this handler
    // itself runs on the acceptor's.
    acceptor_.async_accept(asio::make_strand(io_), [this](const asio::error_code& ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
            }
            // Out of descriptors, say: retry shortly instead of spinning.
            log_line("accept failed: " + ec.message() + "; retrying");
            accept_timer_.expires_after(std::chrono::milliseconds(200));
            accept_timer_.async_wait([this](const asio::error_code& e) {
                // The acceptor may have been closed during the 200 ms, in which case accepting
                // must not start again.
                if (!e && acceptor_.is_open()) accept();
            });
            return;
        } else {
            asio::error_code pe;
            tcp::endpoint remote = socket.remote_endpoint(pe);
            std::string peer = pe ? "unknown peer" : remote.address().to_string() + ":" + std::to_string(remote.port());
            std::shared_ptr<Session> session;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
                session = std::make_shared<Session>(*this, std::move(socket), peer);
                // The stopping_ test and the insertion share one lock with stop(). So either
                // stop() finds this session in its copy, or the handler sees stopping_ and drops
                // the socket.
                sessions_.insert(session);
                accepted_ = true;
            }
            // Posted so that start() runs on the session's strand and not on the acceptor's.
            asio::post(session->executor(), [session] { session->start(); });
            if (options_.once) {
                asio::error_code ignored;
                acceptor_.close(ignored);  // later agents are refused
                return;
            }
        }
        accept();
    });
}

void Server::session_ended(const std::shared_ptr<Session>& s, bool failed) {
    bool stop_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.erase(s);
        if (options_.once) {
            if (failed) exit_code_ = 1;
            stop_now = true;
        }
    }
    // Called after the lock is released, because stop() locks the same mutex, which is not
    // recursive.
    if (stop_now) stop();
}

void Server::stop() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A signal and the end of a session can both lead here; the first call does the work.
        if (stopping_) return;
        stopping_ = true;
        open.assign(sessions_.begin(), sessions_.end());
    }
    // These objects belong to the acceptor's strand, while stop() may be running on a session's.
    // Without the cancelled signal wait, io_.run() would never return.
    asio::post(acceptor_.get_executor(), [this] {
        asio::error_code ignored;
        acceptor_.close(ignored);
        accept_timer_.cancel();
        signals_.cancel(ignored);
    });
    for (const auto& s : open) asio::post(s->executor(), [s] { s->stop_from_server(); });
}

}  // namespace

int run_server(const ServerOptions& options) {
    Server server(options);
    return server.run();
}

int run_report(const std::string& stream, const std::string& out_dir, const ProfileOptions& profile_options,
               std::size_t top) {
    int fd = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "talmer: report: cannot open %s: %s\n", stream.c_str(), std::strerror(errno));
        return 1;
    }
    // Zeroed, so that if fstat() fails the size is 0 and the progress line shows 0% instead of
    // dividing by it.
    struct stat st {};
    ::fstat(fd, &st);
    std::error_code fs_ec;
    std::filesystem::create_directories(out_dir, fs_ec);
    if (fs_ec || !std::filesystem::is_directory(out_dir)) {
        std::fprintf(stderr, "talmer: report: --out: cannot create the folder %s\n", out_dir.c_str());
        ::close(fd);
        return 1;
    }
    Profile profile(profile_options);
    std::mutex ready_mutex;
    std::condition_variable ready_cv;
    std::uint64_t ready_count = 0;  // guarded by ready_mutex
    // After what its workers call back into, so it stops first.
    ThreadPool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    Ingest parser(
        profile, [&pool](std::function<void()> task) { pool.post(std::move(task)); },
        [&] {
            std::lock_guard<std::mutex> lock(ready_mutex);
            ++ready_count;
            ready_cv.notify_one();
        });
    // Waits for a worker to finish a unit, then aggregates what is done.
    auto wait_and_drain = [&] {
        std::unique_lock<std::mutex> lock(ready_mutex);
        std::uint64_t seen = ready_count;
        // A unit finished just before the count was copied does not wake this wait. The 100 ms
        // limit covers that case: the caller drains and tests its condition again.
        ready_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return ready_count != seen; });
        // Released before draining, since workers need this mutex to report their finished units.
        lock.unlock();
        parser.drain();
    };
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    Clock::time_point last_progress = Clock::now();
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "talmer: report: cannot read %s: %s\n", stream.c_str(), std::strerror(errno));
            ::close(fd);
            return 1;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        parser.feed(buf.data(), static_cast<std::size_t>(n));
        parser.drain();
        while (parser.in_flight_bytes() > (64u << 20)) wait_and_drain();
        // Reading stops at the first malformed unit, but the loop after it still waits for the
        // units already handed to workers, so the reports include them.
        if (parser.failed()) break;
        if (Clock::now() - last_progress >= std::chrono::seconds(1)) {
            last_progress = Clock::now();
            int pct = st.st_size > 0 ? static_cast<int>(100.0 * static_cast<double>(total) / static_cast<double>(st.st_size)) : 0;
            std::uint64_t samples;
            {
                auto lock = parser.lock_profile();
                samples = profile.samples();
            }
            log_line("report: " + std::to_string(pct) + "% read, " + counts(parser.units(), samples, total));
        }
    }
    while (!parser.idle()) wait_and_drain();
    ::close(fd);
    parser.finish();

    std::filesystem::path p(stream);
    SessionInfo info;
    // A stream.txt is named after its session folder: "out/4711-app/stream.txt" gives "4711-app".
    // Another file, or a bare "stream.txt" without a folder part, keeps its file name.
    info.name = p.filename() == "stream.txt" && p.has_parent_path() ? p.parent_path().filename().string()
                                                                      : p.filename().string();
    info.header = parser.header();
    info.status = status_text(parser.state(), parser.error());
    info.bytes = total;
    std::string error;
    if (!write_reports(out_dir, profile, info, top, error)) {
        std::fprintf(stderr, "talmer: report: %s\n", error.c_str());
        return 1;
    }
    if (parser.failed())
        log_line("report: " + stream + ": line " + std::to_string(parser.error().line) + ": " +
                 parser.error().message + "; the reports cover the " + std::to_string(parser.units()) +
                 " complete units before it");
    else if (parser.state() == StreamState::Truncated)
        log_line("report: " + stream + ": ends inside a unit; " + std::to_string(parser.pending_bytes()) +
                 " bytes of it dropped");
    // The summary goes to standard output while progress and errors go to standard error, so it
    // can be piped on its own.
    std::string summary = summary_text(profile, info, top);
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    std::string html = std::filesystem::absolute(std::filesystem::path(out_dir) / "flamegraph.html").lexically_normal().string();
    std::printf("\nflame graph: %s\n", html.c_str());
    std::fflush(stdout);
    // A rejected stream still gets its reports, but the exit code tells scripts that they are
    // partial.
    return parser.failed() ? 1 : 0;
}

}  // namespace talmer
