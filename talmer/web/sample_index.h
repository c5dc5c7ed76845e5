// The web view's read-only picture of one session folder: it follows
// stream.txt and arrivals.txt as they grow, parses the new units with its own
// parser and keeps each thread's samples as runs of equal stacks, so any time
// range, thread set and counting mode can be answered without touching the
// collector's ingest. An idle thread that sits in one stack costs one run
// however long it sits; a busy one about a run per sample (12 bytes).
//
// Not thread-safe: the web view's worker thread owns every SampleIndex.
#ifndef TALMER_WEB_SAMPLE_INDEX_H
#define TALMER_WEB_SAMPLE_INDEX_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "talmer/flat_map.h"
#include "talmer/stream_parser.h"
#include "talmer/web/arrivals.h"

namespace talmer {

// Which samples a query counts.
struct SampleFilter {
    bool wall = false;  // every thread block with frames; else runnable ones only (cpu)
    std::optional<std::int64_t> from, to;  // arrival ms: from <= t < to
    // A thread is counted when both lists are empty, or its name contains
    // one of CONTAINS or equals one of NAMES.
    std::vector<std::string> contains;
    std::vector<std::string> names;
};

// Frame names as the reports show them, with the per-run address of lambda
// and hidden classes ("Foo$$Lambda$1/0x00007fa48c000a08", "Foo+0x0800c01000")
// removed, so that two runs of one program line up.
std::string strip_class_addresses(std::string_view name);

// Whether a thread is one of the JVM's own rather than the program's.
bool is_jvm_thread(std::string_view name, std::string_view group);

class SampleIndex {
public:
    // STREAM is a session's stream.txt, ARRIVALS its arrivals.txt (which
    // may be missing: then every unit has the stream file's time).
    SampleIndex(std::string stream, std::string arrivals);

    // Takes in what the folder's files gained since the last call. LIVE:
    // the session may still grow, so units are taken only as far as their
    // arrival is recorded. False with ERROR when stream.txt cannot be read.
    bool update(bool live, std::string& error);

    struct ThreadEntry {
        std::string name, group;
        std::uint64_t key = 0;
        bool jvm = false;
        std::uint64_t cpu = 0, wall = 0;  // samples in the whole session
        // Consecutive units in one stack: first unit, unit count, stack
        // node with kRunnable set when the thread was runnable.
        struct Run {
            std::uint32_t first, count, stack;
        };
        std::vector<Run> runs;
        // The last sample, root first: its frames' (method, line) keys and nodes.
        std::vector<std::uint64_t> last_keys;
        std::vector<std::uint32_t> last_nodes;
    };
    static constexpr std::uint32_t kRunnable = 1u << 31;

    const Header* header() const { return parser_.header(); }
    const StreamParser& parser() const { return parser_; }
    std::uint64_t units() const { return unit_ms_.size(); }
    std::uint64_t samples(bool wall) const { return wall ? wall_ : cpu_; }
    const std::vector<ThreadEntry>& threads() const { return threads_; }
    // First and last arrival (the stream file's time when none is recorded).
    std::int64_t first_ms() const;
    std::int64_t last_ms() const;
    // Typical time between units (median of recent gaps); 0 with fewer than two.
    double interval_ms() const;
    // First and last unit's arrival; 0 without units.
    std::int64_t first_unit_ms() const { return unit_ms_.empty() ? 0 : unit_ms_.front(); }
    std::int64_t last_unit_ms() const { return unit_ms_.empty() ? 0 : unit_ms_.back(); }

    // Collapsed stacks under FILTER: stack text -> samples, in text order.
    std::map<std::string, std::uint64_t> folded(const SampleFilter& filter, bool lines, bool strip) const;
    // Samples per second of arrival (the second's start in ms), seconds with samples only.
    std::vector<std::pair<std::int64_t, std::uint64_t>> timeline(const SampleFilter& filter) const;
    // Per thread (index into threads()): samples under FILTER, ignoring its thread lists.
    std::vector<std::uint64_t> thread_samples(const SampleFilter& filter) const;
    // The profile in pprof's format, gzipped. False with ERROR on failure.
    bool pprof(const SampleFilter& filter, std::string& out, std::string& error) const;
    // Bytes the index holds, roughly (its tables; not the method names).
    std::size_t memory_bytes() const;

private:
    // A node's children are on its sibling list until it has kWideNode,
    // then also in children_: a new stack's path of new nodes is laid out in
    // the order it is walked and needs no hash probe per frame.
    struct StackNode {
        std::uint32_t parent, frame;
        std::uint32_t first_child, next_sibling;
    };
    static constexpr std::uint8_t kWideNode = 8;
    struct FrameEntry {
        std::uint32_t method;
        std::int32_t line;
    };
    struct MethodEntry {
        std::string name, file;
    };

    void add_unit(const Unit& unit);
    std::int64_t arrival_of(std::uint64_t end_offset) const;
    std::uint32_t intern_method(std::string_view class_name, std::string_view method_name, std::string_view source);
    std::uint32_t child(std::uint32_t node, std::uint32_t frame);
    // Unit range [first, last) that FILTER's time range covers.
    std::pair<std::uint32_t, std::uint32_t> unit_range(const SampleFilter& filter) const;
    std::vector<bool> selected_threads(const SampleFilter& filter) const;
    // Calls FN(thread, stack node, samples) for every counted piece of a run.
    template <typename Fn>
    void for_each_counted(const SampleFilter& filter, bool use_threads, Fn&& fn) const;

    std::string stream_path_, arrivals_path_;
    StreamParser parser_;
    std::uint64_t stream_offset_ = 0;  // bytes of stream.txt fed to the parser
    std::uint64_t unit_end_ = 0;        // stream offset after the last unit
    std::uint64_t arrivals_offset_ = 0; // bytes of arrivals.txt parsed
    std::vector<Arrival> arrivals_;
    std::int64_t file_ms_ = 0;          // stream.txt's modification time
    mutable std::size_t arrival_hint_ = 0;

    std::vector<std::int64_t> unit_ms_;        // arrival of each unit
    std::vector<std::uint32_t> unit_second_;   // index into seconds_ of each unit
    std::vector<std::pair<std::int64_t, std::uint32_t>> seconds_;  // (second's ms, its first unit)
    std::uint64_t cpu_ = 0, wall_ = 0;

    std::vector<MethodEntry> methods_;
    std::unordered_map<std::string, std::uint32_t> method_by_name_;
    FlatMap64 method_by_id_;  // method id -> index into methods_, checked by name
    std::vector<FrameEntry> frames_;
    FlatMap64 frame_ids_;     // (method, line) -> frame
    std::vector<StackNode> nodes_;  // 0 is the root
    std::vector<std::uint8_t> child_count_;  // by node, up to kWideNode
    FlatMap64 children_;      // (node, frame) -> node, for nodes with kWideNode children
    std::vector<ThreadEntry> threads_;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> threads_by_key_;

    std::vector<std::uint32_t> unit_methods_;  // scratch per unit
    std::vector<std::uint64_t> keys_;
    std::string name_buf_;
};

}  // namespace talmer

#endif
