// Snapshot cost on simvm: one agent in this process, its link connected to a
// discard listener on 127.0.0.1, take_snapshot called as the sampler calls it.
// Caches are warm (a few snapshots run before timing), so this is the steady
// state. Beside each configuration, in the same run: the VM's own share of a
// snapshot (the same VM calls without the agent) and memcpy of as many bytes
// as the message holds (the floor for building it). "suspended" is the time
// from the first SuspendThread to the return of the last ResumeThread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/bench_world.h"
#include "base/agent_state.h"
#include "collector/link.h"
#include "stream/stream_format.h"

namespace orvik::bench {
namespace {

// Measures snapshots in two stages and prints markdown tables after each. First Google Benchmark
// runs BM_Snapshot, which leaves a Row per configuration in g_rows; the reporter adds the wall
// time to it, and print_table needs both. Then run_thread_figures builds one world after another,
// collects window and thread start samples, and prints their percentiles. The window runs swap two
// entries of the VM's function table for timing hooks, which share g_hold and g_world_table, so
// these runs must not overlap.
constexpr int kClasses = 1000;
constexpr int kMethodsPerClass = 20;

struct Row {
    double suspended_us, snapshot_us, vm_us, message_bytes, memcpy_bps, allocs_per_snapshot;
};
// Google Benchmark may call BM_Snapshot several times for one configuration while it settles the
// iteration count; each call overwrites the row, so the last one stays. The ordered key also sorts
// the printed table by threads, then depth.
std::map<std::pair<int, int>, Row> g_rows;

// Repeats until both minimums are met. With 0.1 s and 20 repetitions, a 1 ms call runs about 100
// times, and a 10 ms call runs 20 times and takes 0.2 s. The clock read after each call is part of
// the mean.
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

// Each call builds a new world and listener, so the setup, the warm-up and the floors measured
// afterwards all stay outside the timed loop.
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
    // This is the fourth snapshot outside the timed loop, after the three warm-up ones. The + 4 in
    // the wait below counts them, so a change to the warm-up count must change it too.
    world.snapshot();
    const std::uint32_t unit = static_cast<std::uint32_t>(message_stats.byte_total) - before;
    const double message_bytes = static_cast<double>(unit - 1 - kReportHeader.size());

    // Read after the sizing snapshot, and compared right after the loop, so that only the timed
    // snapshots are counted.
    const AllocCounts allocs_before = alloc_counts();
    double suspended = 0, whole = 0;
    for (auto _ : state) {
        // Timed by hand beside the benchmark's own timer, because the counters set below need a
        // mean before the reporter has run.
        const Clock::time_point start = Clock::now();
        world.snapshot();
        whole += std::chrono::duration<double>(Clock::now() - start).count();
        suspended += suspend_window.seconds();
    }
    const double n = static_cast<double>(state.iterations());
    const AllocCounts allocs = alloc_counts() - allocs_before;

    // Everything sent must reach the listener before the next world starts.
    listener.wait_for_bytes(static_cast<std::uint64_t>(unit - 1) * static_cast<std::uint64_t>(state.iterations() + 4),
                            30000);

    // Runs after the wait for the listener, so the VM calls are not timed while it is still
    // draining the snapshots.
    const double vm_seconds = mean_seconds([&] { world.vm_calls_only(); }, 0.1, 20);
    std::vector<char> src(static_cast<std::size_t>(message_bytes), 'x'), dst(src.size());
    const double memcpy_seconds = mean_seconds(
        [&] {
            // Without the two calls after it, the compiler could drop a copy whose result nobody
            // reads.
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
    // The VM share is timed separately and can come out above the snapshot mean; the 1e-9 floor
    // keeps the divisor positive. With 300 µs a snapshot, 100 µs of VM calls and 400,000 bytes,
    // the agent gets 200 µs, or 2000 MB/s; against a memcpy of 10,000 MB/s the ratio is 0.2.
    const double agent_seconds = std::max(1e-9, whole / n - vm_seconds);
    state.counters["build_MBps"] = message_bytes / agent_seconds / 1e6;
    state.counters["memcpy_MBps"] = row.memcpy_bps / 1e6;
    state.counters["ratio"] = (message_bytes / agent_seconds) / row.memcpy_bps;
}

// Makes 4 x 2 = 8 configurations. TableReporter depends on two settings here: the argument names
// form the text it parses, and the microsecond unit is the one it stores in snapshot_us.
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
        // Lines run from 10 to 703, and the pairs (i % 50, i % 20) repeat only after 100 steps, so
        // no two frames of the trace use the same pair.
        frames[i].lineno = 10 + (i * 7) % 900;
        frames[i].method_id = reinterpret_cast<jmethodID>(method_id_of(i % 50, i % 20));
    }
    std::string message;
    message.reserve(1 << 20);
    for (auto _ : state) {
        // Starting over above 512 KiB keeps the message inside the 1 MiB reserved, as long as one
        // trace is shorter than the other half, so the loop does not time a reallocation.
        if (message.size() > (1 << 19)) message.clear();
        append_frame_lines(message, frames, 100);
        benchmark::DoNotOptimize(message.data());
    }
    std::string one;
    append_frame_lines(one, frames, 100);
    // The size of one separately built trace stands for every iteration, since the same frames are
    // appended each time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one.size()));
}
BENCHMARK(BM_FrameLines);

// Fills snapshot_us from the benchmark's own timing and prints the table.
class TableReporter : public benchmark::ConsoleReporter {
public:
    // Prints the usual lines first, then matches each run to its row by the argument text. Failed
    // runs are passed over, and BM_FrameLines has no arguments to parse, so it drops out at the
    // sscanf.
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

// Works out the agent's speed again from the benchmark's own timing, so build/memcpy can differ
// slightly from the ratio counter. Configurations that did not run, because of a filter or a
// failed connection, have no row.
void print_table() {
    std::printf("\n### Snapshot cost on simvm (link connected to a discard listener on 127.0.0.1)\n\n");
    std::printf("%s\n", table_row({"threads", "depth", "first suspend to last resume µs", "whole snapshot µs", "VM calls µs",
                                   "message bytes", "agent MB/s (snapshot minus VM calls)", "memcpy MB/s", "build/memcpy",
                                   "allocs/snapshot"})
                            .c_str());
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const auto& [config, r] : g_rows) {
        const double agent_seconds = std::max(1e-9, (r.snapshot_us - r.vm_us) * 1e-6);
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

// ---- What application threads feel: how long a snapshot holds them, and
// how long a thread start waits while snapshots run.

constexpr int kWorldDepth = 40;

// Per-thread holds, timed over the world's own table in these runs only
// (the allocation counts of BM_Snapshot stay as they are).
struct HoldClock {
    std::vector<Clock::time_point> since;  // by thread index
    Clock::time_point first{}, last{};
    bool any = false;
    double longest = 0;  // seconds, the longest any one thread was held
    // Leaves first, last and since as they are: first and last count only when any is true, and a
    // suspend writes a thread's since before its resume reads it.
    void reset() {
        any = false;
        longest = 0;
    }
};
HoldClock g_hold;
// Copy of the VM's table taken before the hooks go in. The hooks forward through it; a call
// through the live table would come back to the hook without end.
JVMPI_Interface g_world_table{};

// Thread keys are evenly spaced, so the distance from key 0 divided by the step gives the index:
// three steps above key 0 is 3. Callers check the range before they use it.
std::size_t index_of(JNIEnv* env) {
    return (reinterpret_cast<simvm::id>(env) - thread_key_of(0)) / (thread_key_of(1) - thread_key_of(0));
}

// Reads the clock before forwarding, so the cost of the suspend itself counts in both the window
// and the thread's hold.
void hold_suspend(JNIEnv* env) {
    const Clock::time_point now = Clock::now();
    if (!g_hold.any) {
        g_hold.first = now;
        g_hold.any = true;
    }
    const std::size_t i = index_of(env);
    if (i < g_hold.since.size()) g_hold.since[i] = now;
    g_world_table.SuspendThread(env);
}

// Reads the clock after forwarding, and moves last on each resume so that the final one stays. If
// thread 0 is suspended at 0 µs and resumed at 50, and thread 1 at 10 and 65, the window is 65 µs
// and the longest hold 55 µs.
void hold_resume(JNIEnv* env) {
    g_world_table.ResumeThread(env);
    const Clock::time_point now = Clock::now();
    g_hold.last = now;
    const std::size_t i = index_of(env);
    if (i < g_hold.since.size())
        g_hold.longest = std::max(g_hold.longest, std::chrono::duration<double>(now - g_hold.since[i]).count());
}

// BUSY runnable threads, then BLOCKED ones waiting (as a thread blocked in
// I/O is reported), stacks of kWorldDepth frames.
void build_world(AgentWorld& world, int busy, int blocked) {
    world.load_classes(kClasses, kMethodsPerClass);
    world.start_threads(busy + blocked, kWorldDepth);
    for (int t = busy; t < busy + blocked; ++t) world.vm().set_status(thread_key_of(t), JVMPI_THREAD_CONDVAR_WAIT);
}

// Real threads that only compute, to oversubscribe the CPUs.
class Hogs {
public:
    // A count of 0 starts no threads, so measure_window can create one in every run.
    explicit Hogs(int count) {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                volatile std::uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~Hogs() {
        stop_.store(true);
        for (std::thread& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Picks the nearest sample without interpolating, and sorts its own copy. For 300 samples and p =
// 0.99, 0.99 x 299 + 0.5 = 296.51 gives index 296; p = 1.0 gives the maximum, and an empty list
// gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct WindowRow {
    std::string what;
    std::vector<double> window_us, longest_us;
};
std::vector<WindowRow> g_window_rows;

// Adds one row of per-snapshot samples to g_window_rows, or none if the link cannot connect. The
// warm-up snapshots run before the hooks are installed and are not sampled.
void measure_window(const char* what, const char* options, int busy, int blocked, int hogs, int snapshots) {
    DiscardListener listener;
    AgentWorld world(options);
    build_world(world, busy, blocked);
    if (!world.connect(listener.port())) {
        std::fprintf(stderr, "bench: cannot connect to the discard listener\n");
        return;
    }
    for (int i = 0; i < 3; ++i) world.snapshot();
    JVMPI_Interface* table = world.vm().profiler_interface();
    // Must come before the two assignments below, or the copy would hold the hooks themselves.
    g_world_table = *table;
    g_hold.since.assign(static_cast<std::size_t>(busy + blocked), Clock::time_point{});
    table->SuspendThread = hold_suspend;
    table->ResumeThread = hold_resume;
    WindowRow row{what, {}, {}};
    {
        // The inner scope joins the hogs as soon as the last sample is taken, so they load only
        // the sampled snapshots.
        Hogs load(hogs);
        for (int i = 0; i < snapshots; ++i) {
            g_hold.reset();
            world.snapshot();
            row.window_us.push_back(g_hold.any ? std::chrono::duration<double>(g_hold.last - g_hold.first).count() * 1e6
                                               : 0.0);
            row.longest_us.push_back(g_hold.longest * 1e6);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // refresh 1
        }
    }
    // Puts the world's own functions back before the world is destroyed, so that its teardown does
    // not go through the hooks.
    table->SuspendThread = g_world_table.SuspendThread;
    table->ResumeThread = g_world_table.ResumeThread;
    g_window_rows.push_back(std::move(row));
}

// Real threads that stand for busy Java threads whose suspension is a
// handshake: each computes and polls for a suspend request between short
// pieces of work, as a JVM thread polls at a safepoint. A suspend returns
// once its thread has seen the request, so it waits for that thread to get a
// CPU; a resume lets it go on.
class PollingThreads {
public:
    explicit PollingThreads(int count) {
        for (int i = 0; i < count; ++i) slots_.push_back(std::make_unique<Slot>());
        // A second loop, because a running thread indexes slots_, and a push_back in another
        // thread could move the vector's storage under it.
        for (int i = 0; i < count; ++i) threads_.emplace_back([this, i] { run(*slots_[static_cast<std::size_t>(i)]); });
    }
    // The stop flag is set before the slots are woken: a parked thread checks it when it wakes,
    // leaves its loop, and can then be joined.
    ~PollingThreads() {
        stop_.store(true);
        for (auto& slot : slots_) resume_slot(*slot);
        for (std::thread& t : threads_) t.join();
    }
    std::size_t size() const { return slots_.size(); }
    // The wait releases the mutex, which lets the thread take it and park. If the thread has not
    // yet woken from an earlier resume, parked is still true and this returns at once; that is
    // sound, as requested is true again and keeps the thread waiting.
    void suspend(std::size_t i) {
        Slot& s = *slots_[i];
        std::unique_lock<std::mutex> lock(s.m);
        s.requested = true;
        s.poll.store(true);
        s.cv.wait(lock, [&] { return s.parked; });
    }
    void resume(std::size_t i) { resume_slot(*slots_[i]); }

private:
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        bool requested = false, parked = false;
        // Lets the thread look for a request without taking the mutex in each round; requested and
        // parked are read and written under m.
        std::atomic<bool> poll{false};
    };
    static void resume_slot(Slot& s) {
        std::lock_guard<std::mutex> lock(s.m);
        s.requested = false;
        s.poll.store(false);
        s.cv.notify_all();
    }
    // Polls once per 2000 additions. If a resume arrives between the poll and the lock, requested
    // is already false, so the wait falls through and parked goes back to false before anyone else
    // can see it.
    void run(Slot& s) {
        volatile std::uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) {
            for (int k = 0; k < 2000; ++k) x = x + 1;
            if (!s.poll.load(std::memory_order_acquire)) continue;
            std::unique_lock<std::mutex> lock(s.m);
            s.parked = true;
            s.cv.notify_all();
            s.cv.wait(lock, [&] { return !s.requested || stop_.load(); });
            s.parked = false;
        }
    }
    std::vector<std::unique_ptr<Slot>> slots_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
};
// The handshake hooks use this without a null check, so it is set before they are installed and
// cleared only after the table is restored.
PollingThreads* g_polling = nullptr;

// Starts the window when the request is made but the hold only once the thread has parked. A
// thread asked at 0 µs, parked at 400 and resumed at 450 adds 450 µs to the window and 50 µs to
// its hold.
void handshake_suspend(JNIEnv* env) {
    const Clock::time_point asked = Clock::now();
    if (!g_hold.any) {
        g_hold.first = asked;
        g_hold.any = true;
    }
    const std::size_t i = index_of(env);
    if (i < g_polling->size()) g_polling->suspend(i);
    if (i < g_hold.since.size()) g_hold.since[i] = Clock::now();  // held from here
    g_world_table.SuspendThread(env);
}

void handshake_resume(JNIEnv* env) {
    g_world_table.ResumeThread(env);
    const std::size_t i = index_of(env);
    if (i < g_polling->size()) g_polling->resume(i);
    const Clock::time_point now = Clock::now();
    g_hold.last = now;
    if (i < g_hold.since.size())
        g_hold.longest = std::max(g_hold.longest, std::chrono::duration<double>(now - g_hold.since[i]).count());
}

// BUSY runnable threads, each backed by a real polling thread, suspended by
// handshake.
void measure_window_handshake(const char* what, int busy, int snapshots) {
    DiscardListener listener;
    AgentWorld world("server=127.0.0.1,port=1,refresh=1");
    build_world(world, busy, 0);
    if (!world.connect(listener.port())) {
        std::fprintf(stderr, "bench: cannot connect to the discard listener\n");
        return;
    }
    for (int i = 0; i < 3; ++i) world.snapshot();
    JVMPI_Interface* table = world.vm().profiler_interface();
    g_world_table = *table;
    g_hold.since.assign(static_cast<std::size_t>(busy), Clock::time_point{});
    WindowRow row{what, {}, {}};
    {
        PollingThreads polling(busy);
        g_polling = &polling;
        table->SuspendThread = handshake_suspend;
        table->ResumeThread = handshake_resume;
        for (int i = 0; i < snapshots; ++i) {
            g_hold.reset();
            world.snapshot();
            row.window_us.push_back(g_hold.any ? std::chrono::duration<double>(g_hold.last - g_hold.first).count() * 1e6
                                               : 0.0);
            row.longest_us.push_back(g_hold.longest * 1e6);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        table->SuspendThread = g_world_table.SuspendThread;
        table->ResumeThread = g_world_table.ResumeThread;
        g_polling = nullptr;
    }
    g_window_rows.push_back(std::move(row));
}

struct StartRow {
    std::string what;
    std::vector<double> start_us;
    int snapshots = 0;
};
std::vector<StartRow> g_start_rows;

// Thread starts (each ended again) on this thread while a sampler thread
// takes a snapshot, waits 1 ms and takes the next, as at refresh 1.
void measure_starts(const char* what, int busy, int blocked, int starts, bool sampling) {
    DiscardListener listener;
    AgentWorld world;
    build_world(world, busy, blocked);
    if (!world.connect(listener.port())) {
        std::fprintf(stderr, "bench: cannot connect to the discard listener\n");
        return;
    }
    for (int i = 0; i < 3; ++i) world.snapshot();
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread sampler;
    if (sampling)
        sampler = std::thread([&] {
            while (!done.load()) {
                world.snapshot();
                taken.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    StartRow row{what, {}, 0};
    row.start_us.reserve(static_cast<std::size_t>(starts));
    char name[32];
    for (int i = 0; i < starts; ++i) {
        // Each start gets a key of its own, from 0x60000000 in steps of 0x10; the last of 2000 is
        // 0x60007CF0.
        const simvm::id key = 0x60000000u + 0x10u * static_cast<simvm::id>(i);
        std::snprintf(name, sizeof name, "starter-%d", i);
        const Clock::time_point t0 = Clock::now();
        world.vm().start_thread({key, std::string(name), std::string("main"), std::string("main"), 0x8000000u + key});
        row.start_us.push_back(std::chrono::duration<double>(Clock::now() - t0).count() * 1e6);
        // Ending the thread, untimed, keeps the number of threads a snapshot sees from growing
        // with i.
        world.vm().end_thread(key);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The sampler must be joined before its count is read and before the world it uses goes out of
    // scope.
    done.store(true);
    if (sampler.joinable()) sampler.join();
    row.snapshots = taken.load();
    g_start_rows.push_back(std::move(row));
}

void run_thread_figures() {
    // hardware_concurrency may return 0 when the count is unknown; the floor of 100 covers that.
    // 64 CPUs give 128 hogs.
    const int hogs = std::max(100, static_cast<int>(std::thread::hardware_concurrency()) * 2);
    measure_window("4 busy", "server=127.0.0.1,port=1,refresh=1", 4, 0, 0, 300);
    measure_window("4 busy, 100 blocked", "server=127.0.0.1,port=1,refresh=1", 4, 100, 0, 300);
    measure_window("4 busy, 500 blocked", "server=127.0.0.1,port=1,refresh=1", 4, 500, 0, 300);
    measure_window("100 busy", "server=127.0.0.1,port=1,refresh=1", 100, 0, 0, 300);
    measure_window("100 busy, CPUs oversubscribed", "server=127.0.0.1,port=1,refresh=1", 100, 0, hogs, 300);
    measure_window("4 busy, 100 blocked, hotspot mode", "server=127.0.0.1,port=1,refresh=1,hotspot=true", 4, 100, 0,
                   300);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    // Half the cores, between 1 and 8, leaves CPUs free for the polling threads to answer on: 6
    // cores give 3 threads, 32 give 8.
    measure_window_handshake("8 busy, suspension by handshake", std::max(1, std::min(8, cores / 2)), 100);
    // With only 10 snapshots the p99 column shows the maximum: 0.99 x 9 + 0.5 = 9.41 picks index
    // 9.
    measure_window_handshake("100 busy, suspension by handshake, CPUs oversubscribed", 100, 10);
    measure_starts("no snapshots", 100, 100, 2000, false);
    measure_starts("snapshots at refresh 1", 100, 100, 2000, true);

    std::printf("\n### Snapshot window on simvm (stacks of %d frames, a snapshot every 1 ms after the last; "
                "oversubscribed: %d threads that only compute beside them)\n\n",
                kWorldDepth, hogs);
    std::printf("%s\n", table_row({"threads", "first suspend to last resume, median µs", "p99 µs",
                                   "longest any one thread is held, median µs", "p99 µs"})
                            .c_str());
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const WindowRow& r : g_window_rows)
        std::printf("%s\n", table_row({r.what, fixed(percentile(r.window_us, 0.5), 1),
                                       fixed(percentile(r.window_us, 0.99), 1), fixed(percentile(r.longest_us, 0.5), 1),
                                       fixed(percentile(r.longest_us, 0.99), 1)})
                                .c_str());
    std::printf("\n### Thread start on simvm, 100 busy and 100 blocked threads (%s)\n\n",
                "the start event's call into the agent, 2000 starts 0.2 ms apart");
    std::printf("%s\n", table_row({"while", "median µs", "p99 µs", "max µs", "snapshots taken"}).c_str());
    std::printf("|---|---:|---:|---:|---:|\n");
    for (const StartRow& r : g_start_rows)
        std::printf("%s\n", table_row({r.what, fixed(percentile(r.start_us, 0.5), 1),
                                       fixed(percentile(r.start_us, 0.99), 1), fixed(percentile(r.start_us, 1.0), 1),
                                       std::to_string(r.snapshots)})
                                .c_str());
    std::fflush(stdout);
}

}  // namespace
}  // namespace orvik::bench

int main(int argc, char** argv) {
    // Removes the flags it knows from argv, so whatever is left is reported as unrecognized and
    // ends the program with status 1.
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
    orvik::bench::run_thread_figures();
    return 0;
}
