// One session's stream from bytes to Profile. It starts with one strict,
// incremental parser; when the stream arrives in bulk (large reads) it
// splits the bytes at unit ends, parses the units on worker threads and
// aggregates them in stream order, also on the workers (whichever finishes
// the next unit in line adds it and any finished ones after it). Any unit
// that the split gets wrong or that is malformed sends the rest of the
// stream, from that unit's boundary, back through one sequential parser on
// the owner's thread, so results and error lines are those of the
// sequential parser.
//
// Threads: one owner thread calls every public member. Workers touch only
// their job and what mutex_ guards; the Profile is guarded by profile_mutex_
// (the owner holds it through lock_profile() while it reads the profile).
#ifndef TALMER_INGEST_H
#define TALMER_INGEST_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "talmer/profile.h"
#include "talmer/stream_parser.h"

namespace talmer {

class Ingest {
public:
    // RUN executes a task on a worker thread (null: never go parallel).
    // READY is called on the worker after its unit is parsed and, when it
    // could be, aggregated; the owner then calls drain() on its own thread.
    using Runner = std::function<void(std::function<void()>)>;
    Ingest(Profile& profile, Runner run, std::function<void()> ready, ParserLimits limits = {});
    ~Ingest();  // waits for the tasks still running
    Ingest(const Ingest&) = delete;
    Ingest& operator=(const Ingest&) = delete;

    // A feed at least this large shows bulk arrival and may go parallel.
    static constexpr std::size_t kParallelFeed = 128 * 1024;

    // Called after each unit is added to the profile, in stream order, one
    // call at a time, on the thread that added it (owner or worker), with
    // the profile's lock held. Set before the first feed.
    using UnitObserver = std::function<void(const Header&, const Unit&)>;
    void set_unit_observer(UnitObserver observer) { observer_ = std::move(observer); }

    // KEEP, when given, owns DATA and is never written again: units are then
    // parsed where they lie instead of being copied.
    void feed(const char* data, std::size_t n, std::shared_ptr<const void> keep = nullptr);
    // Takes over from the workers when a unit failed there.
    void drain();
    // End of input.
    void finish();
    // No unit is being parsed or waiting to be aggregated.
    bool idle() const;
    std::size_t in_flight_bytes() const;
    bool parallel() const { return parallel_; }
    // Holds the profile still while the owner reads it.
    std::unique_lock<std::mutex> lock_profile() { return std::unique_lock<std::mutex>(profile_mutex_); }

    // The profile's figures as of the last unit added, readable without
    // its lock: the owner's budget check and progress lines never wait for
    // a worker that is adding a unit.
    struct ProfileFigures {
        std::size_t memory_bytes = 0;
        std::size_t methods = 0;
        std::uint64_t samples = 0;
    };
    ProfileFigures profile_figures() const;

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
        // Whole candidate units: a header line to an "// end_message".
        const char* data = nullptr;
        std::size_t size = 0;
        std::string own;                   // DATA when it is a copy
        std::shared_ptr<const void> keep;  // what owns DATA otherwise
        std::vector<Unit> units;  // views into bytes, when each unit is observed or has lines
        std::vector<UnitBatch> batches;  // the units folded otherwise
        std::uint64_t unit_count = 0;
        std::uint64_t lines = 0;
        bool ok = false;
        bool done = false;        // guarded by mutex_
    };

    void go_parallel();
    void feed_parallel_start(const std::string& rest);
    bool opens_unit(const char* data, std::size_t size) const;
    void start_job(std::shared_ptr<Job> job);
    void dispatch(const char* p, std::size_t n, const std::shared_ptr<const void>& keep, bool bulk,
                  std::size_t searched = 0);
    static constexpr std::size_t kMinJob = 1 << 20;  // what whole units wait for in bulk
    void run_job(const std::shared_ptr<Job>& job, const std::shared_ptr<const Header>& header);
    void fall_back();
    std::unique_ptr<StreamParser> make_parser();

    Profile& profile_;
    Runner run_;
    std::function<void()> ready_;
    ParserLimits limits_;
    UnitObserver observer_;
    std::uint64_t bytes_fed_ = 0;

    std::unique_ptr<StreamParser> seq_;  // the parser while not parallel
    bool parallel_ = false;

    // Parallel state of the owner.
    std::shared_ptr<const Header> header_;
    std::string pending_;                // bytes after the last dispatched unit; no unit end inside
    // Or those bytes where they lie, in a buffer that KEEP owns: a feed that
    // continues them in the same buffer is parsed in place with them.
    struct View {
        const char* data = nullptr;
        std::size_t size = 0;
        std::size_t searched = 0;  // its first bytes were searched: a unit end past them will do
        std::shared_ptr<const void> keep;
    };
    View view_;
    void view_to_pending();
    std::size_t since_newline_ = 0;      // bytes after the last line feed received
    bool fall_back_after_jobs_ = false;  // the next unit does not look like one: go sequential

    mutable std::mutex mutex_;  // guards what follows, up to profile_mutex_
    std::condition_variable changed_;
    std::deque<std::shared_ptr<Job>> jobs_;
    std::size_t in_flight_bytes_ = 0;
    bool aggregating_ = false;  // a worker is adding finished jobs
    bool stopped_ = false;      // fallen back: workers add nothing more
    int running_ = 0;           // tasks not yet finished
    std::uint64_t units_ = 0, lines_ = 0, boundary_bytes_ = 0;  // what is aggregated
    std::size_t typical_unit_ = 0;  // bytes of a unit, from the ones seen

    std::mutex profile_mutex_;  // guards profile_
    void publish_figures();     // with profile_mutex_ held
    mutable std::mutex figures_mutex_;
    ProfileFigures figures_;    // guarded by figures_mutex_
};

}  // namespace talmer

#endif
