// Thread registry: one record per Java thread started and not yet ended,
// keyed by its JNIEnv identifier, and, until the catch-up is done, the keys
// of the threads that ended.
// Guarded by threads_lock ("_threads_lock"); catchup_done is atomic.
#ifndef ORVIK_REGISTRY_THREAD_REGISTRY_H
#define ORVIK_REGISTRY_THREAD_REGISTRY_H

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/agent_state.h"
#include "stream/stream_format.h"

namespace orvik {

struct ThreadRecord {
    std::string name;            // thread_name, or "null"
    vm_id thread_object_id = 0;  // the event's thread_id
    Text512 text_block;          // name, group, parent lines; built once
    std::uint32_t sequence = 0;  // drawn from thread_sequence
};

using ThreadTable = std::map<vm_id, ThreadRecord>;
using EndedThreadSet = std::set<vm_id>;

// The ThreadTable's entries in key order, side by side in one array: each
// key with its record's sequence number and its place in the table. Kept
// with the table by the start and end events, under threads_lock, so a
// snapshot's copy and the events' own lookups read one contiguous array
// instead of walking the table's nodes, which are cold in cache and cost a
// miss per level.
struct ThreadListing {
    vm_id key;
    std::uint32_t sequence;
    ThreadTable::iterator record;
};
using ThreadListings = std::vector<ThreadListing>;

// The threads whose stacks a snapshot is taking. The snapshot lists their
// keys (ascending) and sets active under threads_lock, while it holds
// methods_lock; it clears active once it has taken the last stack, without
// the lock. It takes the stacks in the order listed and counts in taken the
// listed threads, from the first, that it asks the VM about no more. An end
// event of a listed thread not yet taken meanwhile waits for the snapshot.
struct TracedThreads {
    std::vector<vm_id> keys;
    std::atomic<bool> active{false};
    std::atomic<std::size_t> taken{0};
};

// Agent-wide, created at load and never destroyed.
extern ThreadTable& thread_table;
extern ThreadListings& thread_listings;
// Changes when the registry is emptied (tests only): a key and sequence
// number seen before then may name a different record afterwards.
extern std::uint32_t thread_registry_epoch;
extern TracedThreads& traced_threads;
extern EndedThreadSet& ended_threads;
extern std::uint32_t thread_sequence;
extern std::atomic<bool> catchup_done;

void on_thread_start(const char* thread_name, const char* group_name, const char* parent_name,
                     jobjectID thread_id, JNIEnv* thread_key);
void on_thread_end(JNIEnv* thread_key);
// A thread start event that a thread delivered for itself (its own key in
// both the event and the record): remembered for the calling OS thread, so
// a thread whose GetEnv fails still knows its key.
void note_own_thread_start(JNIEnv* thread_key);
// What note_own_thread_start remembered on the calling thread; 0 if nothing.
vm_id own_thread_key();
// The catch-up: requests the start event of a thread first seen allocating.
void on_object_alloc(JNIEnv* thread_key, jobjectID class_id, jobjectID obj_id);

// Empties the registry (tests only).
void reset_thread_registry();

}  // namespace orvik

#endif
