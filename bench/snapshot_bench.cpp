// Snapshot cost on simvm: one agent in this process, its link connected to a
// discard listener on 127.0.0.1, take_snapshot called as the sampler calls it.
// Caches are warm (a few snapshots run before timing), so this is the steady
// state. Beside each configuration, in the same run: the VM's own share of the
// suspended time (the same VM calls without the agent) and memcpy of as many
// bytes as the message holds (the floor for building it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/bench_world.h"
#include "collector/link.h"
#include "stream/stream_format.h"

namespace orvik::bench {
namespace {

constexpr int kClasses = 1000;
constexpr int kMethodsPerClass = 20;

struct Row {
    double suspended_us, snapshot_us, vm_us, message_bytes, memcpy_bps, allocs_per_snapshot;
};
std::map<std::pair<int, int>, Row> g_rows;

template <typename Fn>
double mean_seconds(Fn&& fn, double min_seconds, int min_reps) {
    int reps = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    while (reps < min_reps || elapsed < min_seconds) {
        fn();
        ++reps;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    }
    return elapsed / reps;
}

void BM_Snapshot(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int depth = static_cast<int>(state.range(1));
    DiscardListener listener;
    AgentWorld world;
    world.load_classes(kClasses, kMethodsPerClass);
    world.start_threads(threads, depth);
    if (!world.connect(listener.port())) {
        state.SkipWithError("cannot connect to the discard listener");
        return;
    }
    for (int i = 0; i < 3; ++i) world.snapshot();  // caches, lines and buffers in place

    // The size of one unit, from the statistics (every snapshot of this world
    // is the same size).
    const auto before = static_cast<std::uint32_t>(message_stats.byte_total);
    world.snapshot();
    const std::uint32_t unit = static_cast<std::uint32_t>(message_stats.byte_total) - before;
    const double message_bytes = static_cast<double>(unit - 1 - kReportHeader.size());

    const AllocCounts allocs_before = alloc_counts();
    double suspended = 0;
    for (auto _ : state) {
        world.snapshot();
        suspended += suspend_window.seconds();
    }
    const double n = static_cast<double>(state.iterations());
    const AllocCounts allocs = alloc_counts() - allocs_before;

    // Everything sent must reach the listener before the next world starts.
    listener.wait_for_bytes(static_cast<std::uint64_t>(unit - 1) * static_cast<std::uint64_t>(state.iterations() + 4),
                            30000);

    const double vm_seconds = mean_seconds([&] { world.vm_calls_only(); }, 0.1, 20);
    std::vector<char> src(static_cast<std::size_t>(message_bytes), 'x'), dst(src.size());
    const double memcpy_seconds = mean_seconds(
        [&] {
            std::memcpy(dst.data(), src.data(), src.size());
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        },
        0.1, 1000);

    Row row;
    row.suspended_us = suspended / n * 1e6;
    row.snapshot_us = 0;  // filled from the timer below
    row.vm_us = vm_seconds * 1e6;
    row.message_bytes = message_bytes;
    row.memcpy_bps = message_bytes / memcpy_seconds;
    row.allocs_per_snapshot = static_cast<double>(allocs.allocations) / n;
    g_rows[{threads, depth}] = row;

    state.counters["susp_us"] = row.suspended_us;
    state.counters["vm_us"] = row.vm_us;
    state.counters["msg_B"] = message_bytes;
    state.counters["allocs"] = row.allocs_per_snapshot;
    const double agent_seconds = std::max(1e-9, suspended / n - vm_seconds);
    state.counters["build_MBps"] = message_bytes / agent_seconds / 1e6;
    state.counters["memcpy_MBps"] = row.memcpy_bps / 1e6;
    state.counters["ratio"] = (message_bytes / agent_seconds) / row.memcpy_bps;
}

BENCHMARK(BM_Snapshot)
    ->ArgNames({"threads", "depth"})
    ->ArgsProduct({{1, 16, 64, 256}, {10, 100}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The formatting floor of the per-frame path alone: one trace of 100 frames
// appended to a reserved message, no VM and no lookups.
void BM_FrameLines(benchmark::State& state) {
    JVMPI_CallFrame frames[100];
    for (int i = 0; i < 100; ++i) {
        frames[i].lineno = 10 + (i * 7) % 900;
        frames[i].method_id = reinterpret_cast<jmethodID>(method_id_of(i % 50, i % 20));
    }
    std::string message;
    message.reserve(1 << 20);
    for (auto _ : state) {
        if (message.size() > (1 << 19)) message.clear();
        append_frame_lines(message, frames, 100);
        benchmark::DoNotOptimize(message.data());
    }
    std::string one;
    append_frame_lines(one, frames, 100);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one.size()));
}
BENCHMARK(BM_FrameLines);

// Fills snapshot_us from the benchmark's own timing and prints the table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.iterations == 0) continue;
            int threads = 0, depth = 0;
            if (std::sscanf(run.run_name.args.c_str(), "threads:%d/depth:%d", &threads, &depth) != 2) continue;
            auto found = g_rows.find({threads, depth});
            if (found == g_rows.end()) continue;
            found->second.snapshot_us = run.GetAdjustedRealTime();
        }
    }
};

void print_table() {
    std::printf("\n### Snapshot cost on simvm (link connected to a discard listener on 127.0.0.1)\n\n");
    std::printf("%s\n", table_row({"threads", "depth", "suspended µs", "whole snapshot µs", "VM calls µs",
                                   "message bytes", "build MB/s (agent)", "memcpy MB/s", "build/memcpy",
                                   "allocs/snapshot"})
                            .c_str());
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [config, r] : g_rows) {
        const double agent_seconds = std::max(1e-9, (r.suspended_us - r.vm_us) * 1e-6);
        const double build_bps = r.message_bytes / agent_seconds;
        std::printf("%s\n", table_row({std::to_string(config.first), std::to_string(config.second),
                                       fixed(r.suspended_us, 1), fixed(r.snapshot_us, 1), fixed(r.vm_us, 1),
                                       fixed(r.message_bytes, 0), fixed(build_bps / 1e6, 0),
                                       fixed(r.memcpy_bps / 1e6, 0), fixed(build_bps / r.memcpy_bps, 3),
                                       fixed(r.allocs_per_snapshot, 2)})
                                .c_str());
    }
    std::fflush(stdout);
}

}  // namespace
}  // namespace orvik::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Google Benchmark's own lines are progress (standard error); the table
    // at the end is the result (standard output).
    orvik::bench::TableReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    orvik::bench::print_table();
    return 0;
}
