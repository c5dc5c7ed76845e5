// A session's aggregated samples: a call tree per thread built from the
// units of one stream. Frames are interned once per method id; a method id
// that comes back with another class or name (reused after an unload) gets
// the new name. Memory follows the distinct stacks and threads, never the
// number of samples.
//
// A sample is counted in a stack table: each distinct (thread, stack) is one
// entry with its frames in one array, found by a hash of the frames, so a
// sample costs one probe and a sequential compare, and a new stack an append,
// never a tree lookup per frame. The call trees are brought up to date from
// the table when they are read (nodes(), node_totals()): the new stacks in
// sorted order, so each is walked only below the part it shares with the one
// before. Not thread-safe: one Profile per session, used by one thread at a
// time, except that once nodes() has brought the trees up to date, const
// readers may run side by side until the next add.
#ifndef TALMER_PROFILE_H
#define TALMER_PROFILE_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "talmer/flat_map.h"
#include "talmer/stream_parser.h"

namespace talmer {

struct ProfileOptions {
    bool all_threads = false;  // count every thread block, not only runnable ones
    bool lines = false;        // frames carry their line number
};

// Status bits that do not change whether a thread counts as runnable.
inline constexpr std::int32_t kStatusIgnoredBits = 0x8000 | 0x4000;
inline constexpr std::int32_t kStatusRunnable = 1;

inline bool is_runnable(std::int32_t status) {
    return (status & ~kStatusIgnoredBits) == kStatusRunnable;
}

// "Class.method", the level the top tables work at.
struct MethodInfo {
    std::string name;
    std::string file;  // source file name; empty when the VM gave "unknown"
};

// A frame as shown: a method, or a method and line with the lines option.
struct FrameInfo {
    std::string name;        // "Class.method" or "Class.method:LINE"
    std::uint32_t method;    // index into methods()
    std::int32_t line;       // meaningful only with the lines option
};

// A call tree node; the root of each thread has no frame.
struct Node {
    static constexpr std::uint32_t kNone = UINT32_MAX;
    std::uint32_t parent = kNone;
    std::uint32_t frame = kNone;
    std::uint32_t first_child = kNone;
    std::uint32_t next_sibling = kNone;
    std::uint64_t self = 0;  // samples that end here
};

struct ThreadInfo {
    std::string name;
    std::uint64_t key = 0;
    std::uint32_t root = 0;    // node index
    std::uint64_t samples = 0;
    std::uint32_t last_stack = UINT32_MAX;  // stack table entry of its last sample
};

// Consecutive units of one stream folded into one, off the profile's lock
// (on the worker that parsed them): the union of their method lines, and
// each distinct (thread, stack) with its number of samples, in order of
// first appearance. Profile::add_batch gives the same profile as add_unit
// on each of the units. Views point into the units' bytes.
struct UnitBatch {
    struct Method {
        std::uint64_t method_id;
        std::string_view class_name, name, source;
        std::uint64_t name_hash;  // of class and method name (method_name_hash)
    };
    struct Entry {
        std::uint64_t key;
        std::string_view name;   // the thread's
        std::uint64_t thread_hash;  // of key and name, as the profile's thread table takes it
        std::uint32_t offset;    // into paths
        std::uint32_t depth;     // 0: a counted thread without frames
        std::uint64_t count;     // samples
        std::uint32_t next_same_hash;
    };
    std::uint64_t units = 0;
    std::vector<Method> methods;
    std::vector<Entry> entries;
    std::vector<std::uint32_t> paths;  // indices into methods, root first
};

// A seeded 64-bit hash of a method's class and name, never 0. The profile
// takes a method id whose hash is unchanged for the method it named before.
std::uint64_t method_name_hash(std::string_view class_name, std::string_view method_name);

// Folds units into batches as they are parsed, so that no unit needs to be
// kept: a unit whose method id names another method than in the units
// before it starts a new batch. Only for a profile without the lines
// option. The views of the units added must outlive the batches. Its
// tables keep their capacity from one use to the next.
class BatchBuilder {
public:
    explicit BatchBuilder(bool all_threads = false) : all_threads_(all_threads) {}
    // Counts every thread block, not only runnable ones; before the first add.
    void set_all_threads(bool all_threads) { all_threads_ = all_threads; }
    void add(const Unit& unit);
    // The batches of the units added since the last take, in order. Tables
    // past kKeepBytes (only a huge unit makes them) are freed here, so a
    // worker holds none of that size between jobs.
    std::vector<UnitBatch> take();
    static constexpr std::size_t kKeepBytes = 1 << 20;
    // Bytes its own tables hold (not the batches').
    std::size_t memory_bytes() const {
        return method_index_.memory_bytes() + entry_by_hash_.memory_bytes() +
               (local_.capacity() + path_.capacity()) * sizeof(std::uint32_t);
    }

private:
    bool fold(UnitBatch& b, const Unit& unit);  // false: a method conflicts, B unchanged
    void add_entry(UnitBatch& b, const ThreadView& t);

    bool all_threads_;
    std::vector<UnitBatch> batches_;
    FlatMap64 method_index_;   // method id -> index into the batch's methods
    FlatMap64 entry_by_hash_;  // entry hash -> newest entry with that hash
    std::vector<std::uint32_t> local_;  // unit method index -> batch method index
    std::vector<std::uint32_t> path_;
};

// Batches for UNITS in order, as a BatchBuilder makes them.
std::vector<UnitBatch> make_batches(const std::vector<Unit>& units, bool all_threads);

class Profile {
public:
    explicit Profile(ProfileOptions options = {});

    // Adds one unit checked by the parser.
    void add_unit(const Unit& unit);
    // Adds the units of a batch (see make_batches); not with the lines option.
    void add_batch(const UnitBatch& batch);

    const ProfileOptions& options() const { return options_; }
    std::uint64_t units() const { return units_; }
    std::uint64_t samples() const { return samples_; }
    const std::vector<MethodInfo>& methods() const { return methods_; }
    const std::vector<FrameInfo>& frames() const { return frames_; }
    // The call trees, with every sample added so far.
    const std::vector<Node>& nodes() const {
        if (!pending_stacks_.empty()) build_tree();
        return nodes_;
    }
    const std::vector<ThreadInfo>& threads() const { return threads_; }
    // Distinct (thread, stack) pairs seen so far.
    std::size_t distinct_stacks() const { return stacks_.size(); }
    // Samples through each node (its own and its descendants'), by node index.
    std::vector<std::uint64_t> node_totals() const;
    // Bytes the profile holds, roughly: what a session's memory budget counts.
    std::size_t memory_bytes() const;

private:
    struct CachedMethod {
        std::uint32_t method;
        std::uint32_t frame;  // display frame without lines
        std::uint64_t name_hash = 0;  // 0: not known
    };
    std::uint32_t intern_method(std::string_view class_name, std::string_view method_name, std::string_view source);
    // The cached method of METHOD_ID, made anew when the id names another method now.
    const CachedMethod& resolve_method(std::uint64_t method_id, std::string_view class_name,
                                       std::string_view method_name, std::string_view source,
                                       std::uint64_t name_hash = 0);
    std::uint32_t thread_index(std::uint64_t key, std::string_view name);
    std::uint32_t thread_index(std::uint64_t key, std::string_view name, std::uint64_t hash);
    std::uint32_t stack_of(std::uint32_t thread);  // of path_, the sample's stack
    void build_tree() const;
    std::uint32_t child(std::uint32_t node, std::uint32_t frame) const;
    void add_node(std::uint32_t parent, std::uint32_t frame) const;
    static std::uint64_t key_of(std::uint32_t node, std::uint32_t frame) {
        return static_cast<std::uint64_t>(node) << 32 | frame;
    }

    ProfileOptions options_;
    std::uint64_t units_ = 0;
    std::uint64_t samples_ = 0;
    std::vector<MethodInfo> methods_;
    std::vector<FrameInfo> frames_;
    std::vector<ThreadInfo> threads_;

    std::unordered_map<std::string, std::uint32_t, SeededStringHash> method_by_name_;
    FlatMap64 method_by_id_;            // method id -> index into cached_
    std::vector<CachedMethod> cached_;
    std::vector<std::uint32_t> method_frame_;                     // method index -> frame without lines
    FlatMap64 line_frame_;  // (method, line) -> frame

    // The stack table: hash of (thread, frames) -> index into stacks_ of the
    // newest stack with that hash; older ones follow next_same_hash.
    struct Stack {
        const std::uint32_t* frames;  // root first, in one of frame_blocks_
        std::uint32_t depth;
        std::uint32_t thread;
        std::uint32_t leaf;           // its node; Node::kNone until the tree has it
        std::uint32_t next_same_hash; // or Node::kNone
        std::uint64_t pending;        // samples not yet counted in the tree
    };
    FlatMap64 stack_by_hash_;
    // The stacks' frames, in blocks that never move: a new stack is copied
    // once, never again as a growing array would copy (and fault in) them.
    // Blocks double up to kFrameBlock frames; a deeper stack has its own.
    static constexpr std::size_t kFrameBlock = 1 << 18;
    std::uint32_t* store_frames(const std::vector<std::uint32_t>& path);
    std::vector<std::unique_ptr<std::uint32_t[]>> frame_blocks_;
    std::size_t block_used_ = 0, block_size_ = 0;  // of the last block, in frames
    std::size_t frame_block_bytes_ = 0;
    // Threads by a seeded hash of key and name; threads of one hash chain
    // through thread_next_ (parallel to threads_).
    FlatMap64 thread_by_hash_;
    std::vector<std::uint32_t> thread_next_;
    std::size_t text_bytes_ = 0;  // names and files held by methods_, frames_, threads_

    // The trees, and what build_tree() changes when a reader asks for them.
    // A node's children are on its sibling list until it has kWideNode, then
    // also in children_ as (node, frame) -> node.
    static constexpr std::uint8_t kWideNode = 8;
    mutable std::vector<Node> nodes_;
    mutable std::vector<std::uint8_t> child_count_;  // by node, up to kWideNode
    mutable FlatMap64 children_;
    mutable std::vector<Stack> stacks_;
    mutable std::vector<std::uint32_t> pending_stacks_;  // entries with samples not in the tree
    struct StackKey {  // a new stack's place in build_tree's order
        static constexpr std::uint32_t kFrames = 6;
        std::uint32_t thread;
        std::uint32_t frames[kFrames];  // its outermost frames, 0 past its depth
        std::uint32_t stack;
    };
    mutable std::vector<StackKey> new_stacks_;  // build_tree's scratch
    mutable std::vector<std::uint32_t> walked_;

    // Per-unit scratch, kept to avoid allocating per unit.
    std::vector<std::uint32_t> unit_method_frame_;  // parallel to unit.methods
    std::vector<std::uint32_t> unit_method_index_;
    std::vector<std::uint32_t> path_;
    std::string name_buf_;
};

}  // namespace talmer

#endif
