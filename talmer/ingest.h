// One session's stream from bytes to Profile. It starts with one strict,
// incremental parser; when the stream arrives in bulk (large reads) it
// splits the bytes at unit ends, parses the units on worker threads and
// aggregates them in stream order on the owner's thread. Any unit that the
// split gets wrong or that is malformed sends the rest of the stream, from
// that unit's boundary, back through one sequential parser, so results and
// error lines are those of the sequential parser. Not thread-safe: one owner
// thread calls everything; workers only touch their own job.
#ifndef TALMER_INGEST_H
#define TALMER_INGEST_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "talmer/profile.h"
#include "talmer/stream_parser.h"

namespace talmer {

class Ingest {
public:
    // RUN executes a task on a worker thread (null: never go parallel).
    // READY is called on the worker once its task is done; the owner should
    // then call drain() on its own thread.
    using Runner = std::function<void(std::function<void()>)>;
    Ingest(Profile& profile, Runner run, std::function<void()> ready, ParserLimits limits = {});
    Ingest(const Ingest&) = delete;
    Ingest& operator=(const Ingest&) = delete;

    // A feed at least this large shows bulk arrival and may go parallel.
    static constexpr std::size_t kParallelFeed = 128 * 1024;

    void feed(const char* data, std::size_t n);
    // Aggregates the finished units in order.
    void drain();
    // End of input; call once idle().
    void finish();
    // No unit is being parsed on a worker or waiting for drain().
    bool idle() const { return jobs_.empty(); }
    std::size_t in_flight_bytes() const { return in_flight_bytes_; }
    bool parallel() const { return parallel_; }

    StreamState state() const;
    bool failed() const { return state() == StreamState::Failed; }
    const ParseError& error() const;
    const Header* header() const;
    std::uint64_t units() const;
    std::uint64_t bytes() const { return bytes_fed_; }
    // Bytes not yet part of a complete, aggregated unit.
    std::size_t pending_bytes() const;

private:
    struct Job {
        std::string bytes;  // one candidate unit: header line to "// end_message"
        Unit unit;          // views into bytes
        std::uint64_t lines = 0;
        bool ok = false;
        std::atomic<bool> done{false};
    };

    void go_parallel();
    void dispatch();
    void fall_back();
    std::unique_ptr<StreamParser> make_parser();

    Profile& profile_;
    Runner run_;
    std::function<void()> ready_;
    ParserLimits limits_;
    std::uint64_t bytes_fed_ = 0;

    std::unique_ptr<StreamParser> seq_;  // the parser while not parallel
    bool parallel_ = false;

    // Parallel state.
    std::shared_ptr<const Header> header_;
    std::string pending_;                 // bytes after the last dispatched unit
    std::size_t pend_off_ = 0;            // consumed prefix of pending_
    std::size_t search_from_ = 0;         // resume offset of the unit-end search, in the region
    std::size_t since_newline_ = 0;       // bytes after the last line feed received
    bool fall_back_after_jobs_ = false;   // the next unit does not look like one: go sequential
    std::deque<std::shared_ptr<Job>> jobs_;
    std::size_t in_flight_bytes_ = 0;
    std::uint64_t units_ = 0, lines_ = 0, boundary_bytes_ = 0;  // what is aggregated
};

}  // namespace talmer

#endif
