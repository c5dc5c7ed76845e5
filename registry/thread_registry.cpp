#include "registry/thread_registry.h"

#include <algorithm>
#include <utility>

namespace orvik {

// Never destroyed: the sampler may still be inside a snapshot while the
// process exits and runs static destructors.
ThreadTable& thread_table = *new ThreadTable;
ThreadListings& thread_listings = *new ThreadListings;
std::uint32_t thread_registry_epoch = 0;
EndedThreadSet& ended_threads = *new EndedThreadSet;
TracedThreads& traced_threads = *new TracedThreads;
std::uint32_t thread_sequence = 0;
std::atomic<bool> catchup_done{false};

namespace {

// The key the calling OS thread gave itself in its own start event.
thread_local vm_id t_own_thread_key = 0;

// Where KEY is, or would go, in thread_listings. Caller holds threads_lock.
ThreadListings::iterator listing_of(vm_id key) {
    return std::lower_bound(thread_listings.begin(), thread_listings.end(), key,
                            [](const ThreadListing& l, vm_id k) { return l.key < k; });
}

bool listed(ThreadListings::iterator at, vm_id key) { return at != thread_listings.end() && at->key == key; }

}  // namespace

void on_thread_start(const char* thread_name, const char* group_name, const char* parent_name,
                     jobjectID thread_id, JNIEnv* thread_key) {
    // Everything that formats or allocates for the record happens before the
    // lock, so a snapshot holding it is not kept waiting by text work.
    ThreadRecord record;
    record.name = thread_name != nullptr ? thread_name : "null";
    record.thread_object_id = id_of(thread_id);
    format_text_block(record.text_block, thread_name, group_name, parent_name);

    const vm_id key = id_of(thread_key);
    MonitorHold hold(threads_lock);
    auto at = listing_of(key);
    if (listed(at, key)) {
        // Drawn under the lock so sequence numbers grow in table insertion order.
        record.sequence = ++thread_sequence;
        at->sequence = record.sequence;
        at->record->second = std::move(record);
        return;
    }
    // Room first: once the record is in the table, listing it cannot fail.
    if (thread_listings.size() == thread_listings.capacity()) {
        const std::ptrdiff_t offset = at - thread_listings.begin();
        thread_listings.reserve(std::max<std::size_t>(64, 2 * thread_listings.capacity()));
        at = thread_listings.begin() + offset;
    }
    record.sequence = ++thread_sequence;
    // The listing names the record after the new key: the table's insertion
    // point, so the insertion walks no nodes.
    const auto hint = at == thread_listings.end() ? thread_table.end() : at->record;
    const auto placed = thread_table.emplace_hint(hint, key, std::move(record));
    thread_listings.insert(at, ThreadListing{key, placed->second.sequence, placed});
}

void on_thread_end(JNIEnv* thread_key) {
    const vm_id key = id_of(thread_key);
    bool traced = false;
    {
        MonitorHold hold(threads_lock);
        const auto at = listing_of(key);
        if (listed(at, key)) {
            thread_table.erase(at->record);
            thread_listings.erase(at);
        }
        // Only the catch-up reads the ended keys: once it is done (or the VM
        // cannot report allocations), none is kept, so a process that starts
        // and ends threads for days does not grow by a key for each.
        if (!catchup_done.load()) ended_threads.insert(key);
        if (traced_threads.active.load()) {
            const std::vector<vm_id>& keys = traced_threads.keys;
            const auto listed_at = std::lower_bound(keys.begin(), keys.end(), key);
            traced = listed_at != keys.end() && *listed_at == key &&
                     static_cast<std::size_t>(listed_at - keys.begin()) >= traced_threads.taken.load();
        }
    }
    // A snapshot may still ask the VM for this thread's status and stack: the
    // thread must not go on to end until it has. That snapshot holds
    // methods_lock from before it listed the thread until after its last
    // stack, so entering the lock is the wait (one lock at a time, as ever).
    // A thread whose stack it has taken already goes on at once.
    if (traced) MonitorHold wait(methods_lock);
}

void note_own_thread_start(JNIEnv* thread_key) { t_own_thread_key = id_of(thread_key); }

vm_id own_thread_key() { return t_own_thread_key; }

void on_object_alloc(JNIEnv* thread_key, jobjectID class_id, jobjectID obj_id) {
    if (class_id == nullptr) return;
    if (catchup_done.load()) return;

    const vm_id key = id_of(thread_key);
    bool seen;
    {
        MonitorHold hold(threads_lock);
        seen = listed(listing_of(key), key) || ended_threads.count(key) != 0;
    }
    if (seen) return;

    // No lock from here on: the VM answers RequestEvent with a start event
    // that enters threads_lock itself, possibly on this very thread.
    jobjectID thread_object = jvmpi->GetThreadObject(thread_key);
    if (thread_object == nullptr || thread_object == obj_id) return;
    jvmpi->RequestEvent(JVMPI_EVENT_THREAD_START, thread_object);
    catchup_done.store(true);
    jvmpi->DisableEvent(JVMPI_EVENT_OBJECT_ALLOC, nullptr);
    // Nothing reads the ended keys any more; end events from now on see
    // catchup_done under the lock and add none.
    MonitorHold hold(threads_lock);
    ended_threads.clear();
}

void reset_thread_registry() {
    thread_table.clear();
    thread_listings.clear();
    ++thread_registry_epoch;
    traced_threads.keys.clear();
    traced_threads.active.store(false);
    traced_threads.taken.store(0);
    ended_threads.clear();
    thread_sequence = 0;
    catchup_done.store(false);
}

}  // namespace orvik
