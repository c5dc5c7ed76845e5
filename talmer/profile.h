// A session's aggregated samples: a call tree per thread built from the
// units of one stream. Frames are interned once per method id; a method id
// that comes back with another class or name (reused after an unload) gets
// the new name. Memory follows the distinct stacks and threads, never the
// number of samples: a sample only counts at its stack's leaf. Each distinct
// stack is also kept as one entry of a stack table (its frames in one array),
// so a stack seen before costs one hash probe and a sequential compare, not a
// tree lookup per frame. Not thread-safe: one Profile per session, fed by one
// thread.
#ifndef TALMER_PROFILE_H
#define TALMER_PROFILE_H

#include <cstdint>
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
    // The last stack walked down the tree (frames root first, and its nodes
    // from the root's child on): a new stack is walked only below the part
    // it shares with it.
    std::vector<std::uint32_t> last_path;
    std::vector<std::uint32_t> last_nodes;
};

class Profile {
public:
    explicit Profile(ProfileOptions options = {});

    // Adds one unit checked by the parser.
    void add_unit(const Unit& unit);

    const ProfileOptions& options() const { return options_; }
    std::uint64_t units() const { return units_; }
    std::uint64_t samples() const { return samples_; }
    const std::vector<MethodInfo>& methods() const { return methods_; }
    const std::vector<FrameInfo>& frames() const { return frames_; }
    const std::vector<Node>& nodes() const { return nodes_; }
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
    };
    std::uint32_t intern_method(std::string_view class_name, std::string_view method_name, std::string_view source);
    std::uint32_t thread_index(std::uint64_t key, std::string_view name);
    std::uint32_t child(std::uint32_t node, std::uint32_t frame);
    void add_node(std::uint32_t parent, std::uint32_t frame);
    static std::uint64_t key_of(std::uint32_t node, std::uint32_t frame) {
        return static_cast<std::uint64_t>(node) << 32 | frame;
    }
    std::uint32_t leaf_of(ThreadInfo& thread);  // of path_, the sample's stack
    std::uint32_t walk(ThreadInfo& thread);

    ProfileOptions options_;
    std::uint64_t units_ = 0;
    std::uint64_t samples_ = 0;
    std::vector<MethodInfo> methods_;
    std::vector<FrameInfo> frames_;
    std::vector<Node> nodes_;
    std::vector<ThreadInfo> threads_;

    std::unordered_map<std::string, std::uint32_t, SeededStringHash> method_by_name_;
    FlatMap64 method_by_id_;            // method id -> index into cached_
    std::vector<CachedMethod> cached_;
    std::vector<std::uint32_t> method_frame_;                     // method index -> frame without lines
    FlatMap64 line_frame_;  // (method, line) -> frame
    // Children of the nodes that have at least kWideNode: (node, frame) -> node.
    static constexpr std::uint8_t kWideNode = 8;
    FlatMap64 children_;
    std::vector<std::uint8_t> child_count_;  // by node, up to kWideNode

    // The stack table: hash of (thread root, frames) -> index into stacks_.
    // Two stacks with one hash keep the first; the other is walked each time.
    struct Stack {
        std::size_t offset;   // into stack_frames_
        std::uint32_t depth;
        std::uint32_t leaf;
    };
    FlatMap64 stack_by_hash_;
    std::vector<Stack> stacks_;
    std::vector<std::uint32_t> stack_frames_;
    // Threads by a seeded hash of key and name; threads of one hash chain
    // through thread_next_ (parallel to threads_).
    FlatMap64 thread_by_hash_;
    std::vector<std::uint32_t> thread_next_;
    std::size_t text_bytes_ = 0;  // names and files held by methods_, frames_, threads_

    // Per-unit scratch, kept to avoid allocating per unit.
    std::vector<std::uint32_t> unit_method_frame_;  // parallel to unit.methods
    std::vector<std::uint32_t> unit_method_index_;
    std::vector<std::uint32_t> path_;
    std::string name_buf_;
};

}  // namespace talmer

#endif
