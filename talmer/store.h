// The fleet store: every session's samples go to ClickHouse, next to the
// session's local files, so many collectors can be asked as one.
//
// Two tables. `stacks` holds each distinct stack once, keyed by a 64-bit
// hash of its frames (class, method, signature, line) that every collector
// computes alike; a ReplacingMergeTree, so the copies that several
// collectors send merge into one. `samples` holds one row per thread block
// with frames: arrival time, collector host, session id, VM pid and
// description, thread name, runnable flag and the stack's hash. On a
// cluster both are Distributed tables over `*_local` MergeTree tables of
// the same columns; everything talmer writes and asks stays the same.
//
// Threads: sessions call StoreSession::add_unit on whatever thread adds
// their units to the profile (in stream order, one call at a time per
// session); it encodes the rows and queues them, and never waits for the
// network. One thread of the Store's own sends the queue in batches over
// HTTP, retries while ClickHouse is down or slow, and drops new rows (with a
// line on stderr) once the queue holds its bound; local files never depend on it.
#ifndef TALMER_STORE_H
#define TALMER_STORE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talmer/flat_map.h"
#include "talmer/stream_parser.h"

namespace talmer {

struct StoreOptions {
    std::string url;                 // http://HOST:PORT/
    std::string database = "orvik";  // created if missing
    std::string cluster;             // non-empty: Distributed tables over this cluster
    std::size_t max_buffer = std::size_t{256} << 20;  // bytes queued before new rows are dropped
    std::chrono::milliseconds flush_interval{1000};
    std::chrono::milliseconds timeout{10000};        // one HTTP request
    std::chrono::milliseconds close_timeout{10000};  // at exit, to send what is queued
};

inline constexpr std::string_view kSamplesColumns =
    "time_ms, host, session, pid, description, thread, runnable, stack";
inline constexpr std::string_view kStacksColumns = "stack, classes, methods, signatures, files, lines";

// CREATE statements for DATABASE, in order. With CLUSTER: the *_local
// tables and Distributed tables over them, the samples spread at random,
// each stack to the shard its hash names (so its copies meet and merge).
std::vector<std::string> store_schema(const std::string& database, const std::string& cluster);

// Stack hashes, the same on every collector: a hash per method, folded in
// frame by frame from the root (the depth is the start), then mixed once.
std::uint64_t store_method_hash(std::string_view class_name, std::string_view method, std::string_view signature);
inline std::uint64_t store_stack_step(std::uint64_t hash, std::uint64_t method_hash, std::int32_t line) {
    hash = (hash ^ method_hash) * 0x9E3779B97F4A7C15ULL;
    return (hash ^ (hash >> 31)) + static_cast<std::uint32_t>(line) * 0xC2B2AE3D27D4EB4FULL;
}

struct StoreCore;

class StoreSession {
public:
    explicit StoreSession(std::shared_ptr<StoreCore> core);
    ~StoreSession();
    StoreSession(const StoreSession&) = delete;
    StoreSession& operator=(const StoreSession&) = delete;

    // Queues the unit's samples (never blocks on the network).
    void add_unit(const Header& header, const Unit& unit);
    const std::string& id() const { return id_; }

private:
    std::shared_ptr<StoreCore> core_;
    std::string id_;
    FlatMap64 seen_;  // stacks this session has queued (the values mean nothing)
    // Method hashes by method id, kept while the id keeps its names (an id
    // can come back with other names after its class was unloaded).
    struct KnownMethod {
        std::uint64_t hash;
        std::string text;  // class name, method name and signature, back to back
        std::uint32_t class_size, name_size;
    };
    FlatMap64 method_by_id_;
    std::vector<KnownMethod> methods_;
    std::uint64_t method_hash(const Unit& unit, const MethodView& m);
    // Scratch, kept between units.
    std::vector<std::uint64_t> method_hash_;
    std::string rows_;
    std::vector<std::pair<std::uint64_t, std::string>> new_stacks_;
    std::string prefix_;  // the columns every row of this session repeats
    std::int64_t prefix_pid_ = -1;
};

class Store {
public:
    // Checks the options and starts the sending thread (which creates the
    // tables once ClickHouse answers). False with ERROR for a bad URL.
    static std::unique_ptr<Store> start(const StoreOptions& options, std::string& error);
    ~Store();  // close()
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::unique_ptr<StoreSession> open_session();
    // Sends what is queued (for at most close_timeout), stops the thread,
    // prints what was stored and what was not.
    void close();

    struct Counts {
        std::uint64_t queued = 0, inserted = 0, dropped = 0;  // samples
        std::uint64_t failures = 0;                           // failed requests
    };
    Counts counts() const;

private:
    explicit Store(std::shared_ptr<StoreCore> core);
    std::shared_ptr<StoreCore> core_;
};

}  // namespace talmer

#endif
