/*
 * Wraps glibc's heap functions and adds up what the agent allocates and frees. Each wrapper
 * forwards to a __libc_ function and then, or for free beforehand, reports the block to note_alloc
 * or note_free, which count it only if the calling thread's scope depths allow. The totals are
 * process-wide atomics that alloc_counts reads, and a benchmark subtracts two readings. Two
 * further functions report process memory and heap use.
 */
#include "bench/alloc_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
// The wrappers must call these names, because calling malloc or free from inside them would
// recurse.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);
}

namespace orvik::bench {
namespace {

std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_frees{0};
std::atomic<std::uint64_t> g_bytes_allocated{0};
std::atomic<std::uint64_t> g_bytes_freed{0};

// Trivial thread-locals of the executable live in static TLS: reading them
// never allocates, so they are safe inside malloc.
thread_local int t_agent_depth = 0;
// Depths rather than flags, so that scopes can nest and the end of an inner one does not switch
// off the outer.
thread_local int t_vm_depth = 0;

inline bool counting() { return t_agent_depth > 0 && t_vm_depth == 0; }

inline void note_alloc(void* p) {
    if (p == nullptr || !counting()) return;
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // Usable size is used because free receives only a pointer; the same measure on both sides
    // lets the two byte totals balance.
    g_bytes_allocated.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
}

inline void note_free(void* p) {
    if (p == nullptr || !counting()) return;
    g_frees.fetch_add(1, std::memory_order_relaxed);
    g_bytes_freed.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
}

}  // namespace

// The four loads are separate, so the result is one consistent reading only while no counted
// thread is allocating.
AllocCounts alloc_counts() {
    AllocCounts c;
    c.allocations = g_allocations.load();
    c.frees = g_frees.load();
    c.bytes_allocated = g_bytes_allocated.load();
    c.bytes_freed = g_bytes_freed.load();
    return c;
}

// The fields are unsigned, so a must be the later reading or the differences wrap around.
AllocCounts operator-(const AllocCounts& a, const AllocCounts& b) {
    AllocCounts c;
    c.allocations = a.allocations - b.allocations;
    c.frees = a.frees - b.frees;
    c.bytes_allocated = a.bytes_allocated - b.bytes_allocated;
    c.bytes_freed = a.bytes_freed - b.bytes_freed;
    return c;
}

AgentScope::AgentScope() { ++t_agent_depth; }
AgentScope::~AgentScope() { --t_agent_depth; }
VmScope::VmScope() { ++t_vm_depth; }
VmScope::~VmScope() { --t_vm_depth; }

ProcessMemory process_memory(int pid) {
    ProcessMemory m;
    const std::string path = pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status";
    std::FILE* f = std::fopen(path.c_str(), "r");
    // A process that cannot be read yields zeros, not an error.
    if (f == nullptr) return m;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // The label is 6 characters long; atol then skips the blanks and stops at the unit.
        if (std::strncmp(line, "VmRSS:", 6) == 0) m.rss_kib = std::atol(line + 6);
        if (std::strncmp(line, "VmHWM:", 6) == 0) m.peak_rss_kib = std::atol(line + 6);
    }
    std::fclose(f);
    return m;
}

std::size_t heap_in_use() {
    struct mallinfo2 info = mallinfo2();
    // Blocks that glibc maps directly are not part of uordblks, so hblkhd is added.
    return info.uordblks + info.hblkhd;
}

}  // namespace orvik::bench

using orvik::bench::note_alloc;
using orvik::bench::note_free;

extern "C" {

void* malloc(std::size_t size) {
    void* p = __libc_malloc(size);
    note_alloc(p);
    return p;
}

void* calloc(std::size_t count, std::size_t size) {
    void* p = __libc_calloc(count, size);
    note_alloc(p);
    return p;
}

void* realloc(void* old, std::size_t size) {
    if (old == nullptr) return malloc(size);
    // Taken before the call, because a successful realloc may already have released the old block.
    const std::size_t old_usable = malloc_usable_size(old);
    void* p = __libc_realloc(old, size);
    if (p != nullptr && orvik::bench::counting()) {
        // Counted as a free of the old block and an allocation of the new.
        orvik::bench::g_frees.fetch_add(1, std::memory_order_relaxed);
        orvik::bench::g_bytes_freed.fetch_add(old_usable, std::memory_order_relaxed);
        note_alloc(p);
    }
    return p;
}

void free(void* p) {
    // Must come before the release, since the block's size cannot be asked for afterwards.
    note_free(p);
    __libc_free(p);
}

void* memalign(std::size_t alignment, std::size_t size) {
    void* p = __libc_memalign(alignment, size);
    note_alloc(p);
    return p;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    // A power of two shares no bit with the number below it: 16 & 15 is 0, while 24 & 23 is 16 and
    // is refused. Errors are returned, and out is left untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"
