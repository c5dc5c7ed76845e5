// One agent connection of the server: its bytes parsed and aggregated,
// kept in stream.txt, and its session folder's reports rewritten as units
// arrive.
#ifndef TALMER_SESSION_H
#define TALMER_SESSION_H

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talmer/ingest.h"
#include "talmer/profile.h"
#include "talmer/report.h"
#include "talmer/server.h"
#include "talmer/store.h"
#include "talmer/stream_writer.h"
#include "talmer/thread_pool.h"
#include "talmer/web/arrivals.h"

namespace talmer {

class WebView;

// What a session needs of the server that accepted it.
class SessionHost {
public:
    virtual const ServerOptions& options() const = 0;
    virtual ThreadPool& pool() = 0;
    virtual SessionDirs& dirs() = 0;
    // The session's first header has arrived and is valid.
    virtual void session_has_header(const std::shared_ptr<class Session>& s) = 0;
    // The session has ended (FAILED: its stream was rejected).
    virtual void session_ended(const std::shared_ptr<class Session>& s, bool failed) = 0;
    // The web view, told which sessions are live (null: none).
    virtual WebView* web() { return nullptr; }

protected:
    ~SessionHost() = default;
};

// One agent connection. Every handler runs on the socket's strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    using tcp = asio::ip::tcp;
    using Clock = std::chrono::steady_clock;

    Session(SessionHost& host, tcp::socket socket, std::string peer);
    void start();
    static constexpr std::size_t kFirstReadSize = 4 * 1024;
    // A bulk stream's buffers: reads fill one from its start on, so a unit
    // that spans reads still lies whole in one buffer and is parsed where
    // it lies; only a unit cut by a buffer's end is copied.
    static constexpr std::size_t kMaxReadSize = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxFirstUnitReadSize = 256 * 1024;  // before the stream goes parallel
    // Less room than this left in the buffer: the next read takes another.
    static constexpr std::size_t kMinRead = 64 * 1024;
    // Bytes being parsed on workers, per session, before reading pauses.
    static constexpr std::size_t kMaxInFlight = 32 << 20;
    // Ends the session from outside (shutdown); runs on the strand.
    void stop_from_server();
    asio::any_io_executor executor() { return socket_.get_executor(); }
    // The session's folder; empty until it is created.
    const std::string& dir() const { return dir_; }

private:
    void start_unguarded();
    void read();
    void on_read(const asio::error_code& ec, std::size_t n);
    void consume(const std::shared_ptr<std::vector<char>>& chunk, std::size_t offset, std::size_t n);
    void read_into_buffer();
    void on_units_ready();
    void after_progress();
    std::uint64_t samples();
    bool ensure_folder();
    void maybe_write_reports();
    void write_reports_now();
    void write_session_reports(const std::string& status, std::function<void()> then);
    void end(const std::string& why_if_open);
    void finish_end();
    // Runs FN; an exception out of it closes the session with its message
    // instead of reaching the event loop.
    template <typename Fn>
    void guarded(Fn&& fn);
    void close_with_error(const std::string& what);
    // Closes the session when it holds more than its memory budget.
    bool within_budget(bool profile_grew);
    std::string status_with_errors(const std::string& status) const;

    SessionHost& server_;
    tcp::socket socket_;
    asio::steady_timer flush_timer_;
    asio::steady_timer header_timer_;  // closes a connection that sends no valid header in time
    bool header_seen_ = false;
    std::string peer_;
    std::time_t start_time_;
    std::shared_ptr<std::vector<char>> buf_;  // the read buffer; shared with the writer and workers
    std::vector<std::shared_ptr<std::vector<char>>> buffers_;  // all read buffers, reused once free
    std::size_t read_size_;  // size of the next read buffer: grows while reads fill it
    std::size_t buf_used_ = 0;  // bytes of buf_ filled by earlier reads
    std::string errors_;     // what went wrong with the session's files, for its summary
    Profile profile_;
    std::unique_ptr<StoreSession> store_session_;  // with a store; outlives ingest_, which calls it
    std::unique_ptr<Ingest> ingest_;  // created in start(), once shared
    bool eof_pending_ = false;         // input ended while units were being parsed
    std::string eof_why_;
    bool reading_paused_ = false;      // too many bytes being parsed
    std::uint64_t units_seen_ = 0;     // units when the reports were last marked stale
    std::string name_;     // folder name once created
    std::string dir_;
    int stream_fd_ = -1;
    std::unique_ptr<StreamWriter> writer_;
    ArrivalLog arrivals_;  // arrivals.txt: when the bytes came
    bool stream_error_logged_ = false;
    std::string report_error_logged_;  // the last report error logged, so a full disk logs once
    std::size_t profile_bytes_ = 0;    // the profile's size at the last unit
    std::size_t profile_methods_ = 0;  // and its distinct methods
    std::string early_bytes_;  // received before the folder could be named
    std::uint64_t bytes_ = 0;
    bool ended_ = false;
    bool writing_ = false;      // reports are being written on the pool
    bool end_pending_ = false;  // the end's reports wait for that write
    bool end_failed_ = false;
    std::string end_status_;
    bool dirty_ = false;
    bool timer_armed_ = false;
    Clock::time_point last_write_{};
    Clock::duration last_write_cost_{};
    Clock::time_point last_progress_;
};

}  // namespace talmer

#endif
