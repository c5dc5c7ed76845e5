// Allocation counting for the benchmarks. The binary that links
// alloc_counter.cpp has its malloc, calloc, realloc, free and the aligned
// forms replaced (operator new goes through malloc), so every heap call of
// the process is seen. Only calls made while the calling thread is inside the
// agent are counted: a benchmark marks the agent's entry points with
// AgentScope and the VM's functions with VmScope, so what simvm allocates for
// itself never counts against the agent.
#ifndef ORVIK_BENCH_ALLOC_COUNTER_H
#define ORVIK_BENCH_ALLOC_COUNTER_H

#include <cstddef>
#include <cstdint>

namespace orvik::bench {

struct AllocCounts {
    std::uint64_t allocations = 0;  // malloc, calloc, realloc (to a new block), aligned forms
    std::uint64_t frees = 0;
    std::uint64_t bytes_allocated = 0;  // usable sizes
    std::uint64_t bytes_freed = 0;
    std::int64_t net_bytes() const {
        return static_cast<std::int64_t>(bytes_allocated) - static_cast<std::int64_t>(bytes_freed);
    }
};

AllocCounts alloc_counts();  // totals since start, agent only
AllocCounts operator-(const AllocCounts& a, const AllocCounts& b);

// While alive on a thread, that thread's heap calls count (unless a VmScope
// is also alive on it).
class AgentScope {
public:
    AgentScope();
    ~AgentScope();
    AgentScope(const AgentScope&) = delete;
    AgentScope& operator=(const AgentScope&) = delete;
};

class VmScope {
public:
    VmScope();
    ~VmScope();
    VmScope(const VmScope&) = delete;
    VmScope& operator=(const VmScope&) = delete;
};

// Process memory from /proc/self/status, in KiB.
struct ProcessMemory {
    long rss_kib = 0;
    long peak_rss_kib = 0;  // VmHWM
};
ProcessMemory process_memory(int pid = 0);  // 0: this process

// Bytes glibc's heap has handed out and not taken back (mallinfo2).
std::size_t heap_in_use();

}  // namespace orvik::bench

#endif
