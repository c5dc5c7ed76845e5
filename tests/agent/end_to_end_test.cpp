// The agent library loaded by simvm-run as a separate process, streaming to
// a real listener on 127.0.0.1: what arrives is checked by the independent
// stream checker against the statistics block the agent prints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/loopback_listener.h"
#include "support/process.h"
#include "support/statistics_block.h"
#include "support/stream_check.h"

#ifdef ORVIK_SIMVM_RUN

namespace orvik {
namespace {

using test::check_stream;
using test::ListenerOptions;
using test::LoopbackListener;
using test::RefusingPort;
using test::ProcessResult;
using test::run_process;
using test::StreamCheck;

using Stats = test::StatisticsBlock;
Stats parse_stats(const std::string& out) { return test::parse_statistics_block(out); }

// The call returns once the VM process has ended or timed out, so it suits tests that need just
// the exit state and the output. Tests that need the pid or must look at the running process build
// a ChildProcess themselves. Entries of extra go after the fixed arguments.
ProcessResult run_vm(std::uint16_t port, int refresh, const std::string& seconds,
                     const std::vector<std::string>& extra = {}, int timeout_ms = 60000) {
    std::vector<std::string> args = {"--agent",
                                     ORVIK_AGENT_LIB,
                                     "--options",
                                     "server=127.0.0.1,port=" + std::to_string(port) + ",refresh=" +
                                         std::to_string(refresh),
                                     "--seconds",
                                     seconds};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_process(ORVIK_SIMVM_RUN, args, timeout_ms);
}

// The three checks tell a hang, a death by signal and a nonzero exit apart. The child's standard
// error is printed with a wrong exit code.
void expect_clean_exit(const ProcessResult& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

// The stream and the statistics agree: every counted message arrived whole,
// and each counted one byte more than it sent.
void expect_stream_matches_stats(const StreamCheck& check, const Stats& stats, int refresh) {
    EXPECT_EQ(stats.blocks, 1);
    EXPECT_EQ(stats.refresh, refresh);
    EXPECT_EQ(stats.packets, static_cast<long>(check.units()));
    // With three messages of 100 bytes each the checker sees unit_bytes 300 and units 3, so the
    // block must say 303.
    EXPECT_EQ(stats.bytes, static_cast<long>(check.unit_bytes + check.units()));
    EXPECT_GT(stats.methods, 0);
    EXPECT_GT(stats.classes, 0);
    EXPECT_LE(stats.method_cache, stats.methods);
    EXPECT_LE(stats.class_cache, stats.classes);
}

TEST(EndToEnd, StreamAndStatisticsAgree) {
    LoopbackListener listener;
    // Started directly rather than through run_vm because the pid is needed for the header check
    // below.
    test::ChildProcess vm(ORVIK_SIMVM_RUN, {"--agent", ORVIK_AGENT_LIB, "--options",
                                            "server=127.0.0.1,port=" + std::to_string(listener.port()) + ",refresh=50",
                                            "--seconds", "2"});
    const ProcessResult r = vm.wait(60000);
    expect_clean_exit(r);
    // The process can end before the listener has taken in the last bytes, so the stream is judged
    // after connection 0 has closed.
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    const StreamCheck check = check_stream(listener.received(0));
    ASSERT_TRUE(check.ok()) << check.summary();
    EXPECT_TRUE(check.end_marker);
    // The bound sits far under the expected count so that a slow or loaded machine does not fail
    // the test.
    EXPECT_GE(check.units(), 5u);  // about 40 in two seconds
    expect_stream_matches_stats(check, parse_stats(r.out), 50);
    // rfind with position 0 can match at the start alone, so this is a prefix test. For pid 4242
    // the header must begin "4242 none !os.arch=x86!os.name=".
    EXPECT_EQ(check.header.rfind(std::to_string(vm.pid()) + " none !os.arch=x86!os.name=", 0), 0u) << check.header;
    EXPECT_EQ(listener.connection_count(), 1u);
}

TEST(EndToEnd, NoCollectorPrintsTheStatisticsOnce) {
    // Kept alive for the whole test, so the port goes on refusing until the VM has ended.
    const RefusingPort refusing;
    const ProcessResult r = run_vm(refusing.port(), 50, "1");
    expect_clean_exit(r);
    const Stats stats = parse_stats(r.out);
    EXPECT_EQ(stats.blocks, 1) << r.out;
    EXPECT_EQ(stats.packets, 0);
    EXPECT_EQ(stats.bytes, 0);
    EXPECT_EQ(stats.refresh, 50);
}

TEST(EndToEnd, CollectorClosingMidRunDoesNotHurtTheVm) {
    ListenerOptions options;
    // At refresh 10 a two-second run has time for up to about 200 snapshots, so the agent is still
    // sending when the listener closes.
    options.close_after_bytes = 6000;
    LoopbackListener listener(options);
    const ProcessResult r = run_vm(listener.port(), 10, "2");
    expect_clean_exit(r);  // no SIGPIPE
    const Stats stats = parse_stats(r.out);
    EXPECT_EQ(stats.blocks, 1) << r.out;
    EXPECT_GT(stats.packets, 0);
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    StreamCheck check = check_stream(listener.received(0), {false, true});
    EXPECT_TRUE(check.ok()) << check.summary();
    EXPECT_EQ(listener.received(0).size(), 6000u);
    // The agent may have counted messages that the listener cut off at 6000 bytes, so what arrived
    // can be fewer than the count but not more.
    EXPECT_LE(static_cast<long>(check.units()), stats.packets);
}

TEST(EndToEnd, CollectorThatNeverReadsDoesNotHoldTheVmAtExit) {
    ListenerOptions options;
    options.never_read = true;
    // A small receive buffer makes the unread data back up into the agent's own socket sooner.
    options.receive_buffer_bytes = 4096;
    LoopbackListener listener(options);
    // Refresh 1 with many threads fills the socket buffers within the run.
    const ProcessResult r = run_vm(listener.port(), 1, "3", {"--threads", "16"}, 20000);
    expect_clean_exit(r);
    EXPECT_EQ(parse_stats(r.out).blocks, 1) << r.out;
}

TEST(EndToEnd, VmStartedWithStandardInputClosedStreams) {
    // The link then gets descriptor 0, a socket like any other.
    LoopbackListener listener;
    // The shell takes the VM path as $0 and the rest as $@, and closes descriptor 0. Because of
    // exec the VM replaces the shell and keeps its pid, which the /proc lookup below relies on.
    test::ChildProcess vm("/bin/sh", {"-c", "exec \"$0\" \"$@\" 0<&-", ORVIK_SIMVM_RUN, "--agent", ORVIK_AGENT_LIB,
                                      "--options",
                                      "server=127.0.0.1,port=" + std::to_string(listener.port()) + ",refresh=20",
                                      "--seconds", "1.5"});
    // The link exists once the connection is seen, and the lookup must come before vm.wait, since
    // the /proc entry goes away with the process.
    ASSERT_TRUE(listener.wait_for_connections(1, 20000));
    char target[256] = {};
    const std::string fd0 = "/proc/" + std::to_string(vm.pid()) + "/fd/0";
    // readlink does not terminate its result. The zeroed buffer and the one byte held back keep
    // target a valid string.
    const ssize_t n = ::readlink(fd0.c_str(), target, sizeof target - 1);
    const ProcessResult r = vm.wait(60000);
    expect_clean_exit(r);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(target).rfind("socket:", 0), 0u) << "descriptor 0 is " << target;
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    const StreamCheck check = check_stream(listener.received(0));
    ASSERT_TRUE(check.ok()) << check.summary();
    EXPECT_TRUE(check.end_marker);
    EXPECT_GE(check.units(), 5u);
    expect_stream_matches_stats(check, parse_stats(r.out), 20);
}

TEST(EndToEnd, RefreshOneWithChurn) {
    LoopbackListener listener;
    const ProcessResult r = run_vm(listener.port(), 1, "3", {"--threads", "8", "--refresh-hint", "1"});
    expect_clean_exit(r);
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    const StreamCheck check = check_stream(listener.received(0));
    ASSERT_TRUE(check.ok()) << check.summary();
    // Three seconds at refresh 1 would allow thousands of snapshots; the low bound asks just for a
    // steady stream, as a snapshot may itself take longer than the interval.
    EXPECT_GE(check.units(), 20u);
    expect_stream_matches_stats(check, parse_stats(r.out), 1);
}

}  // namespace
}  // namespace orvik

#endif  // ORVIK_SIMVM_RUN
