// The sampler thread on simvm: connecting, the report header, the wait and
// snapshot loop, both failure paths in their orders, and the hand-over of
// "_background" at shutdown.
#include "sampling/sampler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_state.h"
#include "collector/link.h"
#include "registry/class_registry.h"
#include "support/agent_fixture.h"
#include "support/loopback_listener.h"
#include "support/stream_check.h"

namespace orvik {
namespace {

using test::LoopbackListener;

// The tests compare these entries as a sequence, so the array order is itself part of what is
// checked: switching the same events off in another order fails.
const std::string kDisables[] = {"DisableEvent 46", "DisableEvent 47", "DisableEvent 33", "DisableEvent 34",
                                 "DisableEvent 42", "DisableEvent 43", "DisableEvent 4"};
// One printing of the statistics takes the two locks nested, methods outside and output inside.
// Since the failure-path tests compare complete sequences, a second printing on the same path
// would add four more entries and be noticed.
const std::string kCloseLocks[] = {"RawMonitorEnter _methods_lock", "RawMonitorEnter _output_lock",
                                   "RawMonitorExit _output_lock", "RawMonitorExit _methods_lock"};

std::string options_for(std::uint16_t port, int refresh, const std::string& extra = "") {
    return "server=127.0.0.1,port=" + std::to_string(port) + ",refresh=" + std::to_string(refresh) + extra;
}

// Matches whole entries, so "RawMonitorWait _background 20" does not count a wait of 200.
std::size_t count_of(const std::vector<std::string>& log, const std::string& entry) {
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), entry));
}

// For calls whose arguments don't matter. rfind with position 0 can match at the very start only,
// so a prefix found further inside an entry doesn't count.
std::size_t count_prefix(const std::vector<std::string>& log, const std::string& prefix) {
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

std::size_t count_text(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character after the last hit, not after its end, so overlapping hits
    // count too: "aa" occurs twice in "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The entries of LOG from the last occurrence of FIRST on.
std::vector<std::string> tail_from(const std::vector<std::string>& log, const std::string& first) {
    auto it = std::find(log.rbegin(), log.rend(), first);
    // An empty result makes the caller's comparison with its expected entries fail, instead of
    // stepping back from the start of the log below.
    if (it == log.rend()) return {};
    // base() of a reverse iterator points one past the element found, hence the step back to
    // include it. For A, B, A, C and FIRST = A the search stops at the second A, base() is at C,
    // and the result is A, C.
    return std::vector<std::string>(it.base() - 1, log.end());
}

// Only the entries the failure paths are made of.
std::vector<std::string> path_entries(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    // Monitor names are matched anywhere in the entry, so create, enter, wait, exit and destroy
    // are all kept. A comparison of the result therefore also proves that no unexpected wait or
    // destroy happened.
    for (const std::string& l : log)
        if (l.rfind("DisableEvent", 0) == 0 || l.find("_methods_lock") != std::string::npos ||
            l.find("_output_lock") != std::string::npos || l.find("_background") != std::string::npos)
            out.push_back(l);
    return out;
}

// Each test loads the agent with its own options and starts the sampler through init_done().
// Joining the system threads before the log, header or received stream is examined is what makes
// those final.
class Sampler : public test::AgentFixture {
protected:
    // Where no collector listens, held for the whole test.
    test::RefusingPort refusing_;

    // Lets the sampler send UNITS units to LISTENER, then shuts the VM down
    // and waits for the sampler and the connection to end.
    void sample_until(const LoopbackListener& listener, std::size_t units) {
        // A failing ASSERT returns from this helper only. The failure is recorded, but the calling
        // test carries on with its own checks.
        ASSERT_TRUE(listener.wait_for(
            0, [&](const std::string& s) { return count_text(s, "// end_message\n") >= units; }, 10000));
        // The shutdown prints the statistics; capturing and dropping them keeps them out of the
        // test's own output.
        test::capture_stdout_of([&] { vm().shutdown(); });
        ASSERT_TRUE(vm().join_system_threads(10000));
        ASSERT_TRUE(listener.wait_for_close(0, 10000));
    }

    // The sampler's thread key as the call log writes it.
    std::string sampler_key() {
        char key[32];
        // Eight digits is the minimum width, padded with zeros: 0xA000 becomes "0000A000", while a
        // longer pointer keeps all its digits. The key has to match the log's text exactly, or the
        // "never suspended" checks would pass by looking for the wrong thread.
        std::snprintf(key, sizeof key, "%08llX",
                      static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(vm().system_thread_env(0))));
        return key;
    }

    // Waits until the log shows the sampler waiting on "_background".
    bool wait_for_log(const std::string& entry, std::size_t count, int timeout_ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            // Accepts more than COUNT, because the sampler keeps running and may log further
            // entries between two looks.
            if (count_of(vm().call_log(), entry) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

TEST_F(Sampler, NoCollectorPrintsAtOnceDisablesEventsAndGoesQuiet) {
    ASSERT_EQ(load_agent(options_for(refusing_.port(), 50).c_str()), JNI_OK);
    // Switched on only after loading, and followed by a clear, so that the log starts at
    // init_done() and the expected sequence need not cover the agent's own start-up.
    vm().set_log_monitors(true);
    vm().clear_call_log();
    const std::string out = test::capture_stdout_of([&] {
        vm().init_done();
        ASSERT_TRUE(vm().join_system_threads(10000));
    });
    EXPECT_EQ(out, "\npackets\tbytes\trefresh\n0\t0\t50\nMethods=0, Classes=0, MethodCache=0,ClassCache=0\n");

    // Statistics first, then the events off, then "_background" left (not destroyed).
    std::vector<std::string> expected{"RawMonitorCreate _background", "RawMonitorEnter _background"};
    // The statistics locks come before the disables here; when the loop fails after a successful
    // connect, the two groups are the other way round.
    expected.insert(expected.end(), std::begin(kCloseLocks), std::end(kCloseLocks));
    expected.insert(expected.end(), std::begin(kDisables), std::end(kDisables));
    expected.push_back("RawMonitorExit _background");
    const std::vector<std::string> log = vm().call_log();
    // Equality of the full sequence also shows that the sampler never waited on "_background" and
    // that nobody destroyed it.
    EXPECT_EQ(path_entries(log), expected);
    EXPECT_EQ(count_prefix(log, "DisableGC"), 0u);
    EXPECT_EQ(count_prefix(log, "GetCallTrace"), 0u);
    for (jint e : kAgentEvents) EXPECT_FALSE(vm().event_enabled(e)) << e;

    // The VM no longer reports its shutdown: nothing more is printed.
    const std::string later = test::capture_stdout_of([&] { vm().shutdown(); });
    EXPECT_EQ(later, "");
    // The flag is still clear because the shutdown event was off by then, so the agent never got
    // to handle it.
    EXPECT_FALSE(stop_requested.load());
}

TEST_F(Sampler, LinkClosedByAnotherThreadTakesTheLoopFailurePath) {
    LoopbackListener listener;
    ASSERT_EQ(load_agent(options_for(listener.port(), 20).c_str()), JNI_OK);
    vm().set_log_monitors(true);
    testing::internal::CaptureStdout();
    vm().init_done();
    ASSERT_TRUE(listener.wait_for_connections(1, 10000));
    // The loop waits before it samples, so a second wait means one full interval has passed and
    // the sampler is well inside its loop when the link goes away.
    ASSERT_TRUE(wait_for_log("RawMonitorWait _background 20", 2, 10000));
    close_and_report(registry_sizes);  // not the shutdown sequence: stop_requested stays clear
    // Kept in a variable and asserted only after the captured output is fetched, so that a failed
    // join cannot leave the test with standard output still redirected.
    const bool ended = vm().join_system_threads(10000);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    // One block comes from the direct call above and one from the sampler's own failure path.
    // Without a shutdown, nothing holds back the second.
    EXPECT_EQ(count_text(out, "packets\tbytes\trefresh"), 2u);

    // Events off first, then the statistics, then "_background" left.
    std::vector<std::string> expected(std::begin(kDisables), std::end(kDisables));
    expected.insert(expected.end(), std::begin(kCloseLocks), std::end(kCloseLocks));
    expected.push_back("RawMonitorExit _background");
    // The direct call took the same two locks, and the earlier waits are logged as well. Starting
    // at the sampler's first disable cuts both off.
    EXPECT_EQ(path_entries(tail_from(vm().call_log(), "DisableEvent 46")), expected);
    EXPECT_EQ(count_of(vm().call_log(), "RawMonitorDestroy _background"), 0u);
    EXPECT_FALSE(vm().used_destroyed_monitor());
}

TEST_F(Sampler, ShutdownWhileWaitingEndsWithoutAnotherSnapshot) {
    LoopbackListener listener;
    // The interval is far longer than the 10-second join limit below, so the join can succeed only
    // if the shutdown wakes the sampler out of its wait.
    ASSERT_EQ(load_agent(options_for(listener.port(), 60000).c_str()), JNI_OK);
    vm().set_log_monitors(true);
    vm().start_thread({0xA000, "main", "main", "system"});
    vm().init_done();
    ASSERT_TRUE(wait_for_log("RawMonitorWait _background 60000", 1, 10000));
    const std::string out = test::capture_stdout_of([&] { vm().shutdown(); });
    ASSERT_TRUE(vm().join_system_threads(10000));
    EXPECT_EQ(out, "\npackets\tbytes\trefresh\n0\t0\t60000\nMethods=0, Classes=0, MethodCache=0,ClassCache=0\n");
    const std::vector<std::string> log = vm().call_log();
    EXPECT_EQ(count_prefix(log, "DisableGC"), 0u);
    EXPECT_EQ(count_of(log, "RawMonitorDestroy _background"), 1u);
    EXPECT_FALSE(vm().used_destroyed_monitor());
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    // Neither header nor unit goes out before the first snapshot. The closing marker is sent all
    // the same, yet the statistics above show 0 bytes, so it isn't counted.
    EXPECT_EQ(listener.received(0), "/*done*/");
}

TEST_F(Sampler, SamplesEveryIntervalWithTheSameHeaderUntilShutdown) {
    LoopbackListener listener;
    ASSERT_EQ(load_agent(options_for(listener.port(), 10, ",description=unit").c_str()), JNI_OK);
    // Properties are set before init_done(), since the sampler builds the header once it runs.
    // Empty and undefined values must look alike in it, and the last one is empty to check that
    // the line break still follows its "=".
    vm().set_property("os.version", std::string());         // empty
    vm().set_property("java.vm.info", std::nullopt);        // undefined
    vm().set_property("java.runtime.version", std::string());  // empty, last
    vm().load_class(0x5000, "Main", std::string("Main.java"), {{"main", "([Ljava/lang/String;)V", 0x5010}});
    vm().start_thread({0xA000, "main", "main", "system"});
    vm().set_stack(0xA000, {{3, 0x5010}});
    vm().init_done();
    ASSERT_TRUE(listener.wait_for(0, [](const std::string& s) { return count_text(s, "// end_message\n") >= 3; },
                                  10000));
    const std::string out = test::capture_stdout_of([&] { vm().shutdown(); });
    ASSERT_TRUE(vm().join_system_threads(10000));
    ASSERT_TRUE(listener.wait_for_close(0, 10000));

    const std::string expected_header = std::to_string(::getpid()) +
                                        " unit !os.arch=x86!os.name=Windows 2000!os.version=!java.vm.name=simvm"
                                        "!java.vm.info=!java.vm.version=1.4.2-simvm!java.vm.vendor=orvik"
                                        "!java.runtime.name=simvm Runtime Environment!java.runtime.version=\n";
    EXPECT_EQ(report_header, expected_header);
    EXPECT_EQ(vm().unreleased_strings(), 0);

    const test::StreamCheck check = test::check_stream(listener.received(0));
    ASSERT_TRUE(check.ok()) << check.summary();
    // More units may go out between the wait and the shutdown, so the checks below use the number
    // actually received rather than 3.
    EXPECT_GE(check.units(), 3u);
    EXPECT_EQ(check.header + "\n", expected_header);
    // The byte total counts one byte more per unit than the checker does: three units of 100 bytes
    // each would be reported as 303.
    EXPECT_EQ(check.unit_bytes + check.units(), static_cast<std::size_t>(message_stats.byte_total));
    EXPECT_NE(out.find("\n" + std::to_string(check.units()) + "\t" + std::to_string(message_stats.byte_total) +
                       "\t10\nMethods=1, Classes=1, MethodCache=1,ClassCache=1\n"),
              std::string::npos)
        << out;
    // The sampler traced itself? It is not a registered thread here: only main.
    for (const test::StreamMessage& m : check.messages) ASSERT_EQ(m.threads.size(), 1u);
    EXPECT_FALSE(vm().used_destroyed_monitor());
}

TEST_F(Sampler, SamplerNeverSuspendsItself) {
    // The VM announces its system threads, so the sampler is registered.
    LoopbackListener listener;
    vm().set_announce_system_threads(true);
    ASSERT_EQ(load_agent(options_for(listener.port(), 10).c_str()), JNI_OK);
    vm().init_done();
    sample_until(listener, 2);
    const std::string self = sampler_key();
    const std::vector<std::string> log = vm().call_log();
    EXPECT_EQ(count_of(log, std::string("SuspendThread ") + self), 0u);
    // Tracing without suspending is the point: the sampler appears in each snapshot, but
    // suspending itself would leave nobody to resume it.
    EXPECT_GE(count_of(log, std::string("GetCallTrace ") + self + " 100"), 2u);
    const test::StreamCheck check = test::check_stream(listener.received(0));
    ASSERT_TRUE(check.ok()) << check.summary();
    ASSERT_FALSE(check.messages.empty());
    EXPECT_EQ(check.messages[0].threads.at(0).name, "TALMER Background Thread");
}

TEST_F(Sampler, WithoutItsJniEnvTheSamplerStillNeverSuspendsItself) {
    // GetEnv fails on the sampler thread, so the sampler has no key from it;
    // the VM announces its system threads, so the sampler is registered.
    for (const bool hotspot : {false, true}) {
        SCOPED_TRACE(hotspot ? "hotspot" : "plain");
        // The second round needs a fresh VM and agent. The framework calls SetUp and TearDown just
        // once per test, so they are run by hand in between, which keeps the calls paired.
        if (hotspot) {
            TearDown();
            SetUp();
        }
        LoopbackListener listener;
        vm().set_announce_system_threads(true);
        vm().set_system_thread_env_fails(true);
        ASSERT_EQ(load_agent(options_for(listener.port(), 10, hotspot ? ",hotspot=true" : "").c_str()), JNI_OK);
        vm().start_thread({0xA000, "main", "main", "system"});
        vm().init_done();
        sample_until(listener, 2);
        const std::vector<std::string> log = vm().call_log();
        EXPECT_EQ(count_of(log, "SuspendThread " + sampler_key()), 0u);
        // Shows that suspensions do take place and are logged, so the zero above means something.
        EXPECT_GE(count_of(log, "SuspendThread 0000A000"), 2u);
        const test::StreamCheck check = test::check_stream(listener.received(0));
        EXPECT_TRUE(check.ok()) << check.summary();
    }
}

TEST_F(Sampler, LineBreaksInTheHeaderAreReplacedByVisibleEscapes) {
    LoopbackListener listener;
    ASSERT_EQ(load_agent(options_for(listener.port(), 10, ",description=two\nlines").c_str()), JNI_OK);
    vm().set_property("java.vm.info", std::string("mixed\r\nmode"));
    vm().set_property("java.runtime.version", std::string("1.4\n"));  // last
    vm().init_done();
    sample_until(listener, 1);
    // Inside values a break becomes a backslash and a letter, so "1.4" plus a line break is
    // written as 1.4\n in visible characters. Only the final break is real: it ends the header,
    // which must stay a single line.
    EXPECT_EQ(report_header, std::to_string(::getpid()) +
                                 " two\\nlines !os.arch=x86!os.name=Windows 2000!os.version=5.0!java.vm.name=simvm"
                                 "!java.vm.info=mixed\\r\\nmode!java.vm.version=1.4.2-simvm!java.vm.vendor=orvik"
                                 "!java.runtime.name=simvm Runtime Environment!java.runtime.version=1.4\\n\n");
    const test::StreamCheck check = test::check_stream(listener.received(0));
    EXPECT_TRUE(check.ok()) << check.summary();
}

TEST_F(Sampler, PropertiesCannotBeReadAllAreEmptyAndSamplingGoesOn) {
    LoopbackListener listener;
    ASSERT_EQ(load_agent(options_for(listener.port(), 10).c_str()), JNI_OK);
    vm().set_jni_lookups_fail(true);
    vm().init_done();
    sample_until(listener, 2);
    // Every key is still written with nothing after its "=", so the header keeps its shape. "none"
    // stands where no description was given.
    EXPECT_EQ(report_header, std::to_string(::getpid()) +
                                 " none !os.arch=!os.name=!os.version=!java.vm.name=!java.vm.info=!java.vm.version="
                                 "!java.vm.vendor=!java.runtime.name=!java.runtime.version=\n");
    const test::StreamCheck check = test::check_stream(listener.received(0));
    EXPECT_TRUE(check.ok()) << check.summary();
}

TEST_F(Sampler, ShutdownBeforeInitDoneReportsNothingSent) {
    ASSERT_EQ(load_agent(options_for(refusing_.port(), 50).c_str()), JNI_OK);
    const std::string out = test::capture_stdout_of([&] { vm().shutdown(); });
    EXPECT_EQ(out, "\npackets\tbytes\trefresh\n0\t0\t50\nMethods=0, Classes=0, MethodCache=0,ClassCache=0\n");
    // No sampler ever existed, so the block above was printed by the shutdown handling alone.
    EXPECT_EQ(vm().system_threads_started(), 0);
    EXPECT_TRUE(stop_requested.load());
}

TEST_F(Sampler, ShutdownDuringStartUpPrintsTheBlockOnce) {
    // The shutdown has run when the sampler tries to connect.
    ASSERT_EQ(load_agent(options_for(refusing_.port(), 50).c_str()), JNI_OK);
    vm().set_log_monitors(true);
    const std::string out = test::capture_stdout_of([&] {
        vm().shutdown();
        vm().init_done();  // events stay enabled after a shutdown
        ASSERT_TRUE(vm().join_system_threads(10000));
    });
    // The shutdown printed it. The sampler's failed connect then goes through its own failure
    // path, which must not print again but still switches the events off.
    EXPECT_EQ(count_text(out, "packets\tbytes\trefresh"), 1u) << out;
    EXPECT_EQ(count_of(vm().call_log(), "DisableEvent 46"), 1u);
    EXPECT_FALSE(vm().used_destroyed_monitor());
}

TEST_F(Sampler, ShutdownBeforeConnectingTakesNoSnapshot) {
    LoopbackListener listener;
    ASSERT_EQ(load_agent(options_for(listener.port(), 10).c_str()), JNI_OK);
    vm().start_thread({0xA000, "main", "main", "system"});
    vm().set_log_monitors(true);
    test::capture_stdout_of([&] { vm().shutdown(); });
    vm().init_done();
    ASSERT_TRUE(vm().join_system_threads(10000));
    const std::vector<std::string> log = vm().call_log();
    EXPECT_EQ(count_prefix(log, "DisableGC"), 0u);
    EXPECT_EQ(count_prefix(log, "RawMonitorWait _background 10"), 0u);
    // The shutdown ran before "_background" was created, so it had nothing to hand over, and the
    // monitor is destroyed when the sampler ends.
    EXPECT_EQ(count_of(log, "RawMonitorDestroy _background"), 1u);
    EXPECT_FALSE(vm().used_destroyed_monitor());
    // The header is complete even so, and nothing reached the collector.
    EXPECT_NE(report_header.find("!java.runtime.version=1.4.2-simvm\n"), std::string::npos);
    // Unlike a shutdown during the wait, not even the closing marker is sent here.
    EXPECT_EQ(listener.received(0), "");
}

TEST_F(Sampler, RepeatedShutdownRacesNeverTouchADestroyedMonitor) {
    // The shutdown arrives at every moment of the sampler's life; the
    // monitor must be neither notified after it is destroyed nor destroyed
    // while the notifier may still use it.
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            TearDown();
            SetUp();
        }
        LoopbackListener listener;
        ASSERT_EQ(load_agent(options_for(listener.port(), 1).c_str()), JNI_OK);
        vm().start_thread({0xA000, "main", "main", "system"});
        vm().init_done();
        // The delay grows from 0 to 5.8 ms over the 30 rounds. With a 1 ms interval that reaches
        // from before the connect to several snapshots into the loop.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 200));
        test::capture_stdout_of([&] { vm().shutdown(); });
        ASSERT_TRUE(vm().join_system_threads(10000));
        EXPECT_FALSE(vm().used_destroyed_monitor());
        // A sampler that connected after the shutdown keeps its socket; close
        // it so that everything sent has arrived before the stream is read.
        reset_collector_link();
        // In the early rounds the sampler may end without ever connecting; waiting for connection
        // 0 to close would then time out and fail.
        if (listener.connection_count() > 0) {
            ASSERT_TRUE(listener.wait_for_close(0, 10000));
        }
        const test::StreamCheck check = test::check_stream(listener.received(0), {false, false});
        EXPECT_TRUE(check.ok()) << check.summary();
    }
}

}  // namespace
}  // namespace orvik
