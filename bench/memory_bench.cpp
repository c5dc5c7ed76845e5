// Agent memory: what 10,000 loaded classes of 20 methods cost the agent, and
// what a snapshot allocates once the agent is warm (it should be nothing).
// Class load events are built here and handed to the agent's event entry, so
// the VM keeps no copy of their texts and the resident growth is the agent's.
// Allocations are counted by the replaced malloc family, only while the
// calling thread is inside the agent (VM calls excluded).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/alloc_counter.h"
#include "bench/bench_world.h"
#include "collector/link.h"

namespace orvik::bench {
namespace {

// Runs the same measurement twice, first in plain mode and then in hotspot mode, and prints two
// markdown tables: the cost of loading the classes, and the cost of a steady-state snapshot. Each
// run builds its own world, reads a baseline, does the work and stores the difference in a
// Figures. Loading comes before the threads and the warm-up snapshots, so that its figures do not
// include them. The tables go to standard output and progress to standard error.
constexpr int kClasses = 10000;
constexpr int kMethods = 20;
constexpr int kThreads = 64;
constexpr int kDepth = 100;
constexpr int kWarmSnapshots = 5;
constexpr int kSnapshots = 1000;

std::string mib(double bytes) { return fixed(bytes / (1024.0 * 1024.0), 2); }

// The two AllocCounts hold what the replaced malloc family counted; the _heap and _rss fields are
// process-wide differences in bytes, so they can include memory that the agent did not ask for.
struct Figures {
    AllocCounts load;
    double load_heap = 0, load_rss = 0;
    AllocCounts snapshots;
    double snapshot_heap = 0, snapshot_rss = 0;
    double message_bytes = 0;
};

Figures measure(bool hotspot) {
    Figures f;
    DiscardListener listener;
    AgentWorld world(hotspot ? "server=127.0.0.1,port=1,refresh=10,hotspot=true"
                             : "server=127.0.0.1,port=1,refresh=10");
    // Building the events before the baselines are read keeps their memory out of the growth: it
    // is already in the first reading.
    world.prepare_classes(kClasses, kMethods);

    const ProcessMemory rss0 = process_memory();
    const std::size_t heap0 = heap_in_use();
    const AllocCounts a0 = alloc_counts();
    world.deliver_classes();
    f.load = alloc_counts() - a0;
    // Both readings become doubles before the subtraction, since a std::size_t difference would
    // wrap to a huge value if the heap had shrunk.
    f.load_heap = static_cast<double>(heap_in_use()) - static_cast<double>(heap0);
    f.load_rss = static_cast<double>(process_memory().rss_kib - rss0.rss_kib) * 1024.0;

    world.start_threads(kThreads, kDepth);
    if (!world.connect(listener.port())) {
        std::fputs("bench: cannot connect to the discard listener\n", stderr);
        std::exit(1);
    }
    for (int i = 0; i < kWarmSnapshots; ++i) world.snapshot();

    const ProcessMemory rss1 = process_memory();
    const std::size_t heap1 = heap_in_use();
    const AllocCounts a1 = alloc_counts();
    // Only the low 32 bits are kept, and unsigned subtraction gives the right difference across a
    // wrap: 4294967000 before and 704 after make 1000. This holds while fewer than 4 GiB are
    // counted between the two readings.
    const auto stats1 = static_cast<std::uint32_t>(message_stats.byte_total);
    for (int i = 0; i < kSnapshots; ++i) world.snapshot();
    f.snapshots = alloc_counts() - a1;
    f.snapshot_heap = static_cast<double>(heap_in_use()) - static_cast<double>(heap1);
    f.snapshot_rss = static_cast<double>(process_memory().rss_kib - rss1.rss_kib) * 1024.0;
    const std::uint32_t counted = static_cast<std::uint32_t>(message_stats.byte_total) - stats1;
    // The counted bytes are averaged over the snapshots first; one byte and the report header then
    // come off that average once.
    f.message_bytes = static_cast<double>(counted) / kSnapshots - 1.0 - static_cast<double>(kReportHeader.size());
    return f;
}

}  // namespace
}  // namespace orvik::bench

int main(int argc, char** argv) {
    using namespace orvik::bench;
    // There are no options to parse: --help prints the usage with status 0, and any other first
    // argument prints it with status 2.
    if (argc > 1) {
        std::printf("usage: %s\nPrints the agent's memory for %d classes of %d methods and its allocations per "
                    "snapshot in steady state (%d threads, %d frames).\n",
                    argv[0], kClasses, kMethods, kThreads, kDepth);
        return std::string(argv[1]) == "--help" ? 0 : 2;
    }
    std::fprintf(stderr, "memory: loading %d classes of %d methods, then %d snapshots, per mode\n", kClasses,
                 kMethods, kSnapshots);
    const Figures plain = measure(false);
    const Figures hotspot = measure(true);

    std::printf("\n### Agent memory: %d classes x %d methods loaded\n\n", kClasses, kMethods);
    std::printf("%s\n", table_row({"mode", "allocations", "allocations per method", "agent heap MiB (net)",
                                   "heap in use MiB (process)", "RSS growth MiB", "bytes per method"})
                            .c_str());
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"plain", plain}, {"hotspot", hotspot}}) {
        // 10,000 x 20 is 200,000 methods, so 500,000 allocations would print as 2.50 per method.
        const double methods = static_cast<double>(kClasses) * kMethods;
        std::printf("%s\n", table_row({name, std::to_string(f.load.allocations),
                                       fixed(static_cast<double>(f.load.allocations) / methods, 2),
                                       mib(static_cast<double>(f.load.net_bytes())), mib(f.load_heap),
                                       mib(f.load_rss), fixed(static_cast<double>(f.load.net_bytes()) / methods, 0)})
                                .c_str());
    }
    std::printf("\n### Agent memory per snapshot, steady state (%d threads x %d frames, after %d warm-up snapshots)\n\n",
                kThreads, kDepth, kWarmSnapshots);
    std::printf("%s\n", table_row({"mode", "snapshots", "message bytes", "allocations", "allocations per snapshot",
                                   "agent heap growth bytes", "RSS growth KiB"})
                            .c_str());
    std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"plain", plain}, {"hotspot", hotspot}}) {
        // Three decimals let a single stray allocation in the 1000 snapshots show, as 0.001.
        std::printf("%s\n", table_row({name, std::to_string(kSnapshots), fixed(f.message_bytes, 0),
                                       std::to_string(f.snapshots.allocations),
                                       fixed(static_cast<double>(f.snapshots.allocations) / kSnapshots, 3),
                                       std::to_string(f.snapshots.net_bytes()), fixed(f.snapshot_rss / 1024.0, 0)})
                                .c_str());
    }
    std::fflush(stdout);
    return 0;
}
