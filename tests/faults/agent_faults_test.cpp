// The agent against broken collectors and bad addresses, end to end: the
// agent library loaded by simvm-run as its own process, streaming to a real
// listener on 127.0.0.1. Whatever the collector does, the VM must exit in
// bounded time with code 0 and one statistics block, and every byte the
// collector did get must be a valid prefix of the stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/agent_state.h"
#include "collector/link.h"
#include "registry/class_registry.h"
#include "support/agent_fixture.h"
#include "support/loopback_listener.h"
#include "support/process.h"
#include "support/statistics_block.h"
#include "support/stream_check.h"

#ifdef ORVIK_SIMVM_RUN

#if defined(__SANITIZE_THREAD__)
#define ORVIK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVIK_UNDER_TSAN 1
#endif
#endif

namespace orvik {
namespace {

using test::check_stream;
using test::ListenerOptions;
using test::LoopbackListener;
using test::ProcessResult;
using test::StreamCheck;

#ifdef ORVIK_UNDER_TSAN
constexpr int kChurnSeconds = 30;
#else
constexpr int kChurnSeconds = 5;
#endif

using Stats = test::StatisticsBlock;
Stats parse_stats(const std::string& out) { return test::parse_statistics_block(out); }

std::string options_for(const std::string& host, const std::string& port, int refresh) {
    return "server=" + host + ",port=" + port + ",refresh=" + std::to_string(refresh);
}

ProcessResult run_vm(const std::string& options, const std::string& seconds, const std::vector<std::string>& extra,
                     int timeout_ms) {
    std::vector<std::string> args = {"--agent", ORVIK_AGENT_LIB, "--options", options, "--seconds", seconds};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_process(ORVIK_SIMVM_RUN, args, timeout_ms);
}

void expect_clean_exit(const ProcessResult& r) {
    EXPECT_FALSE(r.timed_out) << "the VM did not end";
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// Every standard output line apart from the statistics block is a removal
// line "~MI " and eight or more upper-case hex digits.
void expect_only_removal_lines(const std::string& out) {
    const std::size_t block = out.rfind("\npackets\tbytes\trefresh\n");
    const std::string before = out.substr(0, block == std::string::npos ? out.size() : block);
    std::size_t pos = 0;
    int bad = 0;
    while (pos < before.size()) {
        std::size_t end = before.find('\n', pos);
        if (end == std::string::npos) end = before.size();
        const std::string line = before.substr(pos, end - pos);
        bool ok = line.size() >= 12 && line.compare(0, 4, "~MI ") == 0;
        for (std::size_t i = 4; ok && i < line.size(); ++i)
            ok = (line[i] >= '0' && line[i] <= '9') || (line[i] >= 'A' && line[i] <= 'F');
        if (!ok && bad++ < 3) ADD_FAILURE() << "unexpected output line: \"" << line << "\"";
        pos = end + 1;
    }
}

// A collector that closes the connection after N bytes: at once, inside the
// first header, inside a message, and at points spread over later units.
// The cut points beyond the fixed ones come from a fixed seed, so a failure
// repeats.
TEST(CollectorFaults, ClosingAtAnyPointOfAUnitNeverHurtsTheVm) {
    std::vector<std::size_t> cuts = {0, 1, 40, 230, 700, 1024, 1025, 4096};
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<std::size_t> point(1, 60000);
    for (int i = 0; i < 4; ++i) cuts.push_back(point(rng));

    for (const std::size_t cut : cuts) {
        SCOPED_TRACE("collector closes after " + std::to_string(cut) + " bytes");
        ListenerOptions options;
        options.close_after_bytes = cut;
        LoopbackListener listener(options);
        const ProcessResult r = run_vm(options_for("127.0.0.1", std::to_string(listener.port()), 5), "1.2",
                                       {"--threads", "6"}, 60000);
        expect_clean_exit(r);  // no SIGPIPE, no hang
        const Stats stats = parse_stats(r.out);
        EXPECT_EQ(stats.blocks, 1) << r.out;
        EXPECT_EQ(stats.refresh, 5);
        ASSERT_TRUE(listener.wait_for_close(0, 10000));
        const std::string got = listener.received(0);
        EXPECT_LE(got.size(), cut);
        const StreamCheck check = check_stream(got, {false, true});
        EXPECT_TRUE(check.ok()) << check.summary();
        // Every unit the collector got whole was counted. A unit cut by the
        // close was not: it did not go out whole.
        EXPECT_LE(static_cast<long>(check.units()), stats.packets);
        if (cut > 0) {
            EXPECT_GT(got.size(), 0u);
        }
        expect_only_removal_lines(r.out);
    }
}

// A collector that stops reading for PAUSE_MS once it has AFTER bytes, with a
// small receive buffer so that the agent's sends stall soon after.
ListenerOptions pausing_collector(std::size_t after, int pause_ms) {
    ListenerOptions options;
    options.pause_after_bytes = after;
    options.pause_ms = pause_ms;
    options.receive_buffer_bytes = 4096;
    return options;
}

// The statistics block counts exactly the whole units received, with their bytes.
void expect_counts_of_whole_units(const Stats& stats, const StreamCheck& check) {
    EXPECT_EQ(stats.blocks, 1);
    EXPECT_EQ(stats.packets, static_cast<long>(check.units()));
    EXPECT_EQ(stats.bytes, static_cast<long>(check.unit_bytes + check.units()));
}

// A collector that stops reading for 6 s (a long GC pause, a busy disk) and
// then reads on: the agent waits, and every unit it counted arrives whole.
TEST(CollectorFaults, CollectorPausingSixSecondsLosesNothing) {
    LoopbackListener listener(pausing_collector(300 * 1024, 6000));
    const ProcessResult r = run_vm(options_for("127.0.0.1", std::to_string(listener.port()), 2), "8",
                                   {"--threads", "6"}, 60000);
    expect_clean_exit(r);
    ASSERT_TRUE(listener.wait_for_close(0, 20000));
    const std::string got = listener.received(0);
    EXPECT_GT(got.size(), 300u * 1024) << "the pause was not reached";
    const StreamCheck check = check_stream(got);
    ASSERT_TRUE(check.ok()) << check.summary();
    EXPECT_TRUE(check.end_marker);
    expect_counts_of_whole_units(parse_stats(r.out), check);
    EXPECT_EQ(got.size(), check.unit_bytes + 8);
    std::printf("paused collector: %zu units, %zu bytes\n", check.units(), got.size());
}

// A collector that stops reading past the VM's end: the exit is held only a
// few seconds, the unit then stuck is dropped with the link, and once the
// collector reads again it finds whole units, each of them counted, and at
// most the torn start of the dropped one.
//
// The agent is stuck at exit only once it has sent more than the socket
// buffers hold (several MB on loopback). A slow build on a loaded machine
// may send less in a run, the end marker then gets through and nothing was
// held: such a run is tried again with more threads and a longer run.
TEST(CollectorFaults, CollectorStalledAtExitHoldsItBrieflyAndCountsOnlyWholeUnits) {
    struct Try {
        int seconds;
        const char* threads;
    };
    const Try tries[] = {{3, "8"}, {4, "32"}, {6, "64"}};
    bool stalled = false;
    for (const Try& t : tries) {
        SCOPED_TRACE(std::string("run of ") + std::to_string(t.seconds) + " s with " + t.threads + " threads");
        LoopbackListener listener(pausing_collector(50 * 1024, 9000 + 1000 * (t.seconds - 3)));
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult r = run_vm(options_for("127.0.0.1", std::to_string(listener.port()), 1),
                                       std::to_string(t.seconds), {"--threads", t.threads}, 60000);
        const auto took = std::chrono::steady_clock::now() - start;
        expect_clean_exit(r);
        // The VM's own run, plus the bounded wait for a stuck send, plus slack.
        EXPECT_LT(took, std::chrono::milliseconds(1000 * t.seconds + 4500)) << "the exit waited for the collector";
        ASSERT_TRUE(listener.wait_for_close(0, 30000));
        const StreamCheck check = check_stream(listener.received(0), {false, true});
        ASSERT_TRUE(check.ok()) << check.summary();
        std::printf("stalled at exit: %zu units, %zu bytes, exit after %lld ms, end marker %s\n", check.units(),
                    listener.received(0).size(),
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    check.end_marker ? "arrived" : "dropped");
        const Stats stats = parse_stats(r.out);
        EXPECT_GT(stats.packets, 0);
        // Held or not, the statistics block counts exactly what arrived whole.
        expect_counts_of_whole_units(stats, check);
        if (!check.end_marker) {
            stalled = true;
            break;
        }
    }
    EXPECT_TRUE(stalled) << "the socket buffers took every run's whole stream: the agent was never stuck at exit";
}

// A host name that does not resolve: the VM runs to its end, and the agent
// goes quiet after printing the statistics block once with nothing sent.
TEST(CollectorFaults, UnresolvableHostPrintsOnlyTheStatistics) {
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = run_vm(options_for("no-such-host.invalid", "1337", 20), "1", {}, 60000);
    expect_clean_exit(r);
    const Stats stats = parse_stats(r.out);
    EXPECT_EQ(stats.blocks, 1) << r.out;
    EXPECT_EQ(stats.packets, 0);
    EXPECT_EQ(stats.bytes, 0);
    EXPECT_EQ(stats.refresh, 20);
    EXPECT_EQ(r.err.find("TALMER"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(CollectorFaults, PortOutsideTheOptionRangeIsRefusedBeforeConnecting) {
    for (const char* port : {"65537", "65536", "0", "-1"}) {
        SCOPED_TRACE(port);
        const ProcessResult r = run_vm(options_for("127.0.0.1", port, 20), "0.2", {}, 30000);
        expect_clean_exit(r);  // ProfilerExit(0)
        EXPECT_NE(r.out.find(std::string("Bad port number ") + port + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(parse_stats(r.out).blocks, 0) << r.out;
    }
}

// The link takes its port argument modulo 65536: 65536 + P reaches port P,
// and 65537 aims at port 1. Inside the agent, against a real listener.
class LinkPortFaults : public test::AgentFixture {};

TEST_F(LinkPortFaults, PortBeyond65535WrapsOntoTheLowSixteenBits) {
    ASSERT_EQ(load_agent("server=127.0.0.1,port=9,refresh=50"), JNI_OK);
    LoopbackListener listener;
    std::string err = test::capture_stderr_of([&] {
        ASSERT_TRUE(collector_connect("127.0.0.1", 65536 + listener.port()));
    });
    EXPECT_EQ(err, "");
    ASSERT_TRUE(listener.wait_for_connections(1, 10000));
    EXPECT_EQ(collector_send("unit\n"), 5);
    ASSERT_TRUE(listener.wait_for_bytes(0, 5, 10000));
    EXPECT_EQ(listener.received(0), "unit\n");
    const std::string out = test::capture_stdout_of([] { close_and_report(registry_sizes); });
    EXPECT_EQ(out, "\npackets\tbytes\trefresh\n0\t0\t50\nMethods=0, Classes=0, MethodCache=0,ClassCache=0\n");
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    EXPECT_EQ(listener.received(0), "unit\n/*done*/");
}

// Refresh 1 with thread and class churn for a long run (30 s under the
// thread sanitizer): the statistics block matches what the collector got,
// unit for unit and byte for byte, and the stream stays valid throughout.
TEST(CollectorFaults, RefreshOneWithChurnKeepsStatisticsAndStreamInStep) {
    LoopbackListener listener;
    const ProcessResult r =
        run_vm(options_for("127.0.0.1", std::to_string(listener.port()), 1), std::to_string(kChurnSeconds),
               {"--threads", "8", "--refresh-hint", "1"}, (kChurnSeconds + 120) * 1000);
    expect_clean_exit(r);
    ASSERT_TRUE(listener.wait_for_close(0, 20000));
    const std::string got = listener.received(0);
    const StreamCheck check = check_stream(got);
    ASSERT_TRUE(check.ok()) << check.summary();
    EXPECT_TRUE(check.end_marker);
    const Stats stats = parse_stats(r.out);
    EXPECT_EQ(stats.blocks, 1) << r.out;
    EXPECT_EQ(stats.refresh, 1);
    EXPECT_EQ(stats.packets, static_cast<long>(check.units()));
    EXPECT_EQ(stats.bytes, static_cast<long>(check.unit_bytes + check.units()));
    EXPECT_EQ(got.size(), check.unit_bytes + 8);  // units and the end marker, nothing else
    EXPECT_GE(check.units(), static_cast<std::size_t>(kChurnSeconds) * 20);
    EXPECT_LE(stats.method_cache, stats.methods);
    EXPECT_LE(stats.class_cache, stats.classes);
    expect_only_removal_lines(r.out);
    std::printf("churn: %d s, %zu units, %zu bytes\n", kChurnSeconds, check.units(), got.size());
}

}  // namespace
}  // namespace orvik

#endif  // ORVIK_SIMVM_RUN
