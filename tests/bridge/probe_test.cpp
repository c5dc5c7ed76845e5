// The bridge's table as a probe agent sees it on real JVMs: the operations
// and events the agent relies on, called directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "jvm_run.h"

namespace orvik::test {
namespace {

class BridgeProbeTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string reason = jvm_skip_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        const Jdk& jdk = test_jdk(GetParam());
        if (!jdk.installed()) GTEST_SKIP() << "JDK " << jdk.name << " is not installed at " << jdk.home;
        JvmRunOptions o;
        o.agent_library = ORVIK_BRIDGE_PROBE;
        o.agent_options = "probe";
        o.jvm_args = {"-Xcheck:jni"};
        // The busy thread spins until the probe is done with it.
        o.program_args = {"held", "60000"};
        run_ = run_jvm(jdk, o);
        out_ = run_.process.out;
    }
    bool printed(const std::string& line) const { return out_.find("probe: " + line + "\n") != std::string::npos; }

    JvmRun run_;
    std::string out_;
};

TEST_P(BridgeProbeTest, TableOperationsHaveTheEffectsTheAgentRelies) {
    ASSERT_EQ(run_.process.exit_code, 0) << run_.process.err << out_;
    EXPECT_TRUE(printed("checks-done")) << out_;
    // Allocation events are not offered.
    EXPECT_TRUE(printed("enable-object-alloc=1")) << out_;
    // Thread keys are the threads' own JNIEnvs where the bridge has them:
    // the VM start-up thread, a thread started later, and the sampler.
    EXPECT_TRUE(printed("start name=main own-env=1")) << out_;
    EXPECT_TRUE(printed("start name=orvik-busy own-env=1")) << out_;
    EXPECT_TRUE(printed("self-registered=1")) << out_;
    // Names as Java writes them, with source files.
    EXPECT_TRUE(printed("class java.lang.String source=String.java")) << out_;
    EXPECT_TRUE(printed("class orviktest.Workload source=Workload.java")) << out_;
    // Status, suspension, trace and resumption of a spinning thread.
    EXPECT_TRUE(printed("busy-status=1")) << out_;
    EXPECT_TRUE(printed("busy-suspended-status=32769")) << out_;
    EXPECT_NE(out_.find("probe: busy-top=orviktest.Workload.spin line="), std::string::npos) << out_;
    EXPECT_NE(out_.find("all-known=1 class-known=1\n"), std::string::npos) << out_;
    EXPECT_TRUE(printed("busy-resumed-status=1")) << out_;
    EXPECT_TRUE(printed("busy-captured=1 fallback=0")) << out_;
    // The sampler's own key is never suspended.
    EXPECT_TRUE(printed("self-suspend-returned status=1")) << out_;
    EXPECT_TRUE(printed("thread-object known=1 unknown=0")) << out_;
    EXPECT_TRUE(printed("requested-start name=orvik-busy group=main parent=system same-key=1")) << out_;
    // Group and parent names, read once per group: threads of the system
    // group, of a group under it and of main, listed at VM start and started
    // later.
    EXPECT_TRUE(printed("start-group name=main group=main parent=system")) << out_;
    EXPECT_TRUE(printed("start-group name=Signal Dispatcher group=system parent=null")) << out_;
    EXPECT_TRUE(printed("start-group name=Common-Cleaner group=InnocuousThreadGroup parent=system")) << out_;
    EXPECT_TRUE(printed("start-group name=orvik-busy group=main parent=system")) << out_;
    EXPECT_TRUE(printed("start-group name=probe waker group=main parent=system")) << out_;
    EXPECT_TRUE(printed("request=0")) << out_;
    EXPECT_TRUE(printed("unknown-trace frames=0 status=0")) << out_;
}

// Tallies of the probe's "NAME-holds captured=.. cached=.. ..." line.
struct Holds {
    long long captured = -1, cached = -1, walked = -1, fallback = -1, walker_failed = -1, timed_out = -1, stale = -1;
};

bool parse_holds(const std::string& out, const std::string& name, Holds& h) {
    std::size_t at = out.find("probe: " + name + "-holds ");
    if (at == std::string::npos) return false;
    return std::sscanf(out.c_str() + at + 7 + name.size() + 7,
                       "captured=%lld cached=%lld walked=%lld fallback=%lld walker-failed=%lld timed-out=%lld "
                       "stale=%lld",
                       &h.captured, &h.cached, &h.walked, &h.fallback, &h.walker_failed, &h.timed_out,
                       &h.stale) == 7;
}

// The probe holds every thread it knows every millisecond until it met the
// spinning thread running 200 times: that one is walked by its signal
// handler, JVMTI walking it only where the walker could not; the idle ones
// are not walked again. Shares, not rates: on a loaded machine the busy
// thread may wait for a CPU at any hold (its last frames then stand in).
TEST_P(BridgeProbeTest, HeldThreadsAreCapturedAndFallbacksAreCounted) {
    ASSERT_EQ(run_.process.exit_code, 0) << run_.process.err << out_;
    EXPECT_TRUE(printed("released")) << out_;
    EXPECT_NE(out_.find("held-done released"), std::string::npos) << out_;
    Holds busy, idle;
    ASSERT_TRUE(parse_holds(out_, "busy", busy)) << out_;
    ASSERT_TRUE(parse_holds(out_, "idle", idle)) << out_;
    EXPECT_GE(busy.captured + busy.fallback, 200) << out_;
    EXPECT_LE(busy.fallback * 10, busy.captured) << out_;
    EXPECT_LE(busy.walker_failed, busy.fallback) << out_;
    // A timed-out capture has the last frames stand in.
    EXPECT_LE(busy.stale, busy.timed_out) << out_;
    EXPECT_EQ(busy.walked, 0) << out_;
    EXPECT_GT(idle.cached, 0) << out_;
    EXPECT_GT(idle.cached, 10 * (idle.captured + idle.fallback)) << "idle threads are not walked again\n" << out_;

    long long captured = -1, cached = -1, walked = -1, fallback = -1, walker_failed = -1, timed_out = -1;
    std::size_t at = out_.find("probe: counts ");
    ASSERT_NE(at, std::string::npos) << out_;
    ASSERT_EQ(std::sscanf(out_.c_str() + at,
                          "probe: counts captured=%lld cached=%lld walked=%lld fallback=%lld walker-failed=%lld "
                          "timed-out=%lld",
                          &captured, &cached, &walked, &fallback, &walker_failed, &timed_out),
              6)
        << out_;
    EXPECT_GE(captured, busy.captured);
    EXPECT_LE(walker_failed, fallback);
}

// The second status of a snapshot's pair asks the VM again only for a thread
// that ran since its last trace or is held: an idle one is answered from the
// state read at the first, which its reused frames match.
TEST_P(BridgeProbeTest, SecondStatusAsksTheVmOnlyForThreadsThatRanOrAreHeld) {
    ASSERT_EQ(run_.process.exit_code, 0) << run_.process.err << out_;
    std::size_t at = out_.find("probe: second-status-calls ");
    ASSERT_NE(at, std::string::npos) << out_;
    long long calls[4] = {-1, -1, -1, -1}, pairs[4] = {-1, -1, -1, -1};
    ASSERT_EQ(std::sscanf(out_.c_str() + at,
                          "probe: second-status-calls idle=%lld/%lld idle-held=%lld/%lld running=%lld/%lld "
                          "running-held=%lld/%lld",
                          &calls[0], &pairs[0], &calls[1], &pairs[1], &calls[2], &pairs[2], &calls[3], &pairs[3]),
              8)
        << out_;
    for (long long p : pairs) EXPECT_GE(p, 20) << out_;
    EXPECT_EQ(calls[0], 0) << out_;
    EXPECT_EQ(calls[1], pairs[1]) << out_;
    EXPECT_EQ(calls[2], pairs[2]) << out_;
    EXPECT_EQ(calls[3], pairs[3]) << out_;
}

// The first status of a thread that has not run since its last judgement
// asks the VM only once its state is 100 ms old: often enough that flags
// other threads set on it show, rarely enough that hundreds of waiting
// threads cost a snapshot no VM call each.
TEST_P(BridgeProbeTest, FirstStatusOfAThreadThatDidNotRunAsksTheVmOnlyWhenItsStateIsOld) {
    ASSERT_EQ(run_.process.exit_code, 0) << run_.process.err << out_;
    std::size_t at = out_.find("probe: first-status-calls ");
    ASSERT_NE(at, std::string::npos) << out_;
    long long calls = -1, rounds = -1, ms = -1;
    ASSERT_EQ(std::sscanf(out_.c_str() + at, "probe: first-status-calls idle=%lld/%lld ms=%lld", &calls, &rounds, &ms),
              3)
        << out_;
    ASSERT_GE(rounds, 20) << out_;
    ASSERT_GE(ms, 350) << out_;
    // At most one reading per 100 ms, and the rounds came more often.
    EXPECT_LE(calls, ms / 100 + 1) << out_;
    EXPECT_LT(calls, rounds) << out_;
    // Read again while the rounds went on.
    EXPECT_GE(calls, 2) << out_;
}

// A thread that ran since its last trace but waits when its status is asked
// is not sent a capture signal (that would wake it) where the sampler has
// processors to spare: it is walked by JVMTI in its wait. Where they are
// short it is captured early, as one judged running always is.
TEST_P(BridgeProbeTest, ThreadThatRanButWaitsIsWalkedInItsWaitWhereProcessorsAreToSpare) {
    ASSERT_EQ(run_.process.exit_code, 0) << run_.process.err << out_;
    for (const std::string name : {"spare", "short"}) {
        long long waiting_pairs = -1, running_pairs = -1;
        std::size_t at = out_.find("probe: " + name + "-pairs ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << out_;
        ASSERT_EQ(std::sscanf(out_.c_str() + at + 7 + name.size(), "-pairs waiting=%lld running=%lld",
                              &waiting_pairs, &running_pairs),
                  2)
            << out_;
        Holds waiting, running;
        ASSERT_TRUE(parse_holds(out_, name + "-waiting", waiting)) << out_;
        ASSERT_TRUE(parse_holds(out_, name + "-running", running)) << out_;
        EXPECT_GE(waiting_pairs, 20) << name << "\n" << out_;
        if (name == "spare") {
            EXPECT_EQ(waiting.captured + waiting.timed_out, 0) << out_;
            // Woken again between its status and its trace, it is still
            // walked by JVMTI (no one holds it).
            EXPECT_EQ(waiting.walked, waiting_pairs) << out_;
            EXPECT_GE(running_pairs, 20) << out_;
            EXPECT_EQ(running.walked, 0) << out_;
            // Where its capture came too late (waiting for a CPU) or could not
            // walk where it stopped, its last frames or JVMTI stand in.
            EXPECT_GT(running.captured, 0) << out_;
        } else {
            EXPECT_EQ(waiting.walked, 0) << out_;
            EXPECT_GT(waiting.captured, 0) << out_;
        }
    }
}

TEST_P(BridgeProbeTest, EveryThreadAndClassOnceAndNothingAfterShutdown) {
    ASSERT_EQ(run_.process.exit_code, 0) << run_.process.err << out_;
    EXPECT_EQ(out_.find("duplicate-"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("end-of-unknown-key"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("unexpected-event"), std::string::npos) << out_;
    // The probe keeps calling into the table after VM death; the process
    // still ends normally, and no event follows the shutdown event.
    std::size_t shutdown = out_.find("probe: shutdown\n");
    ASSERT_NE(shutdown, std::string::npos) << out_;
    EXPECT_EQ(out_.find("event-after-shutdown"), std::string::npos) << out_;
    EXPECT_LT(out_.find("probe: init-done\n"), shutdown);
    EXPECT_EQ(run_.process.out.find("WARNING"), std::string::npos) << out_;
    EXPECT_EQ(run_.process.err.find("WARNING"), std::string::npos) << run_.process.err;
}

std::string jdk_name(const ::testing::TestParamInfo<std::string>& info) { return "Jdk" + info.param; }

INSTANTIATE_TEST_SUITE_P(Jdks, BridgeProbeTest, ::testing::Values("17", "25"), jdk_name);

}  // namespace
}  // namespace orvik::test
