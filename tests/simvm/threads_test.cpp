// simvm's scripted threads: thread objects, call traces capped at the
// depth, and suspension, which freezes a thread's stack and status until
// the resume, also while other threads script and sample it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "simvm_fixture.h"

namespace simvm_test {
namespace {

TEST_F(SimvmTest, ThreadObjectsAnswerGetThreadObject) {
    // The last field is the thread's object id. An id of 0 means no object and is answered as
    // nullptr, as is the key 0xC000, which was never started.
    vm_.start_thread({0xA000, "a", "g", "p", 0x80000100}, false);
    vm_.start_thread({0xB000, "b", "g", "p", 0}, false);
    EXPECT_EQ(as_id(pi_->GetThreadObject(env_of(0xA000))), 0x80000100u);
    EXPECT_EQ(pi_->GetThreadObject(env_of(0xB000)), nullptr);
    EXPECT_EQ(pi_->GetThreadObject(env_of(0xC000)), nullptr);
    vm_.set_thread_object(0xB000, 0x200);
    EXPECT_EQ(as_id(pi_->GetThreadObject(env_of(0xB000))), 0x200u);
    vm_.set_thread_object(0xA000, 0);
    EXPECT_EQ(pi_->GetThreadObject(env_of(0xA000)), nullptr);
    EXPECT_EQ(vm_.call_log()[0], "GetThreadObject 0000A000");
}

// ---- stacks, statuses, suspension

TEST_F(SimvmTest, CallTraceGivesTheScriptedFramesCappedAtDepth) {
    std::vector<Frame> deep;
    // Both fields differ from frame to frame, so a trace that starts at the wrong end or skips a
    // frame cannot equal the prefix it is compared with.
    for (int i = 0; i < 150; ++i) deep.push_back({i, 0x80000000u + static_cast<id>(i)});
    vm_.start_thread({0xA000, "a", "g", "p", 0}, false);
    vm_.set_stack(0xA000, deep);

    // Depth 100 of 150 keeps frames 0 to 99, depth 3 keeps 0 to 2, and a depth equal to the
    // stack's size cuts nothing.
    EXPECT_EQ(trace(0xA000, 100), std::vector<Frame>(deep.begin(), deep.begin() + 100));
    EXPECT_EQ(trace(0xA000, 3), std::vector<Frame>(deep.begin(), deep.begin() + 3));
    EXPECT_EQ(trace(0xA000, 150), deep);
    EXPECT_EQ(trace(0xA000, 0).size(), 0u);
    vm_.set_stack(0xA000, {{7, 0x10}});
    EXPECT_EQ(trace(0xA000, 100), (std::vector<Frame>{{7, 0x10}}));
    // 0 frames for a thread simvm does not know, or that has ended.
    EXPECT_EQ(trace(0xDEAD, 100).size(), 0u);
    vm_.end_thread(0xA000);
    EXPECT_EQ(trace(0xA000, 100).size(), 0u);

    const std::vector<std::string> log = vm_.call_log();
    EXPECT_EQ(log[0], "GetCallTrace 0000A000 100");
    EXPECT_EQ(log[1], "GetCallTrace 0000A000 3");
}

TEST_F(SimvmTest, SuspendedThreadIsFrozenUntilResumedAndCarriesTheSuspendedBit) {
    const id key = 0x8000A000;
    vm_.start_thread({key, "a", "g", "p", 0}, false);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(key)), JVMPI_THREAD_RUNNABLE);  // default after start
    const std::vector<Frame> before = {{1, 0x100}, {2, 0x200}};
    vm_.set_stack(key, before);
    // Interrupted is a flag beside the state, so with the suspended bit the status below is 0x4001
    // + 0x8000 = 0xC001.
    vm_.set_status(key, JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED);

    pi_->SuspendThread(env_of(key));
    EXPECT_TRUE(vm_.is_suspended(key));
    EXPECT_EQ(vm_.suspended_count(), 1);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(key)), JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED | 0x8000);

    // These three setters are held back: the trace and status below still show what stood at
    // SuspendThread, and {9, 0x900} is never seen, because {3, 0x300} replaces it before the
    // resume.
    vm_.set_stack(key, {{9, 0x900}});
    vm_.set_status(key, JVMPI_THREAD_MONITOR_WAIT);
    vm_.set_stack(key, {{3, 0x300}});  // the last setter wins at resume
    EXPECT_EQ(trace(key, 100), before);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(key)), JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED | 0x8000);

    pi_->ResumeThread(env_of(key));
    EXPECT_FALSE(vm_.is_suspended(key));
    EXPECT_EQ(vm_.suspended_count(), 0);
    EXPECT_EQ(trace(key, 100), (std::vector<Frame>{{3, 0x300}}));
    EXPECT_EQ(pi_->GetThreadStatus(env_of(key)), JVMPI_THREAD_MONITOR_WAIT);

    // Not suspended: setters apply at once.
    vm_.set_status(key, JVMPI_THREAD_CONDVAR_WAIT);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(key)), JVMPI_THREAD_CONDVAR_WAIT);

    const std::vector<std::string> log = vm_.call_log();
    EXPECT_EQ(log[0], "GetThreadStatus 8000A000");
    EXPECT_EQ(log[1], "SuspendThread 8000A000");
    EXPECT_NE(std::find(log.begin(), log.end(), "ResumeThread 8000A000"), log.end());
}

TEST_F(SimvmTest, SuspensionCountsThreadsAndSurvivesUnknownKeys) {
    vm_.start_thread({0xA000, "a", "g", "p", 0}, false);
    vm_.start_thread({0xB000, "b", "g", "p", 0}, false);
    pi_->SuspendThread(env_of(0xA000));
    pi_->SuspendThread(env_of(0xB000));
    pi_->SuspendThread(env_of(0xF000));  // unknown: held anyway, status just the bit
    // The unknown key counts as well, so it needs its own resume for the count to reach 0.
    EXPECT_EQ(vm_.suspended_count(), 3);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xF000)), 0x8000);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xE000)), 0);  // unknown, not suspended
    for (id k : {0xA000, 0xB000, 0xF000}) pi_->ResumeThread(env_of(k));
    EXPECT_EQ(vm_.suspended_count(), 0);
    pi_->ResumeThread(env_of(0xA000));  // resuming a running thread changes nothing
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xA000)), JVMPI_THREAD_RUNNABLE);
}

TEST_F(SimvmTest, ThreadEndedWhileSuspendedStaysFrozenUntilResumed) {
    // seen() holds events only once they are enabled. Passing false to start_thread keeps the
    // start event out, so the end event is the only one.
    enable_all();
    vm_.start_thread({0xA000, "a", "g", "p", 0x80000001}, false);
    vm_.set_stack(0xA000, {{5, 0x50}});
    vm_.set_status(0xA000, JVMPI_THREAD_MONITOR_WAIT);
    pi_->SuspendThread(env_of(0xA000));
    vm_.end_thread(0xA000);
    ASSERT_EQ(seen().size(), 1u);  // the end event goes out at once
    EXPECT_EQ(seen()[0].type, JVMPI_EVENT_THREAD_END);
    vm_.set_stack(0xA000, {{6, 0x60}});  // ignored: the thread has ended
    EXPECT_EQ(trace(0xA000, 100), (std::vector<Frame>{{5, 0x50}}));
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xA000)), JVMPI_THREAD_MONITOR_WAIT | 0x8000);
    // Only the stack and status are frozen: the object is gone as soon as the thread ends, and
    // asking for a start event by the old object fails with a nonzero code.
    EXPECT_EQ(pi_->GetThreadObject(env_of(0xA000)), nullptr);
    EXPECT_NE(pi_->RequestEvent(JVMPI_EVENT_THREAD_START, reinterpret_cast<void*>(0x80000001)), 0);
    // The resume lets go of the frozen state, and the key then answers like one never started: no
    // frames, status 0.
    pi_->ResumeThread(env_of(0xA000));
    EXPECT_EQ(trace(0xA000, 100).size(), 0u);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xA000)), 0);
}

TEST_F(SimvmTest, ConcurrentScriptingSamplingAndEvents) {
    enable_all();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            // Keys are 0xA000, 0xA100, 0xA200 and 0xA300. The sampler computes them the same way
            // and may reach one before its start or after its end, where a suspension must hold
            // too.
            const id key = 0xA000 + 0x100 * static_cast<id>(w);
            vm_.start_thread({key, "w", "g", "p", 0x80000000u + key});
            for (int i = 0; !stop.load() && i < 2000; ++i) {
                std::vector<Frame> frames(static_cast<std::size_t>(1 + i % 20), Frame{i, 0x10u + static_cast<id>(i)});
                vm_.set_stack(key, frames);
                vm_.set_status(key, i % 3 == 0 ? JVMPI_THREAD_MONITOR_WAIT : JVMPI_THREAD_RUNNABLE);
                // i stays below 2000, so a step of 10000 per worker keeps the class ids apart:
                // worker 1 uses 0x900000 + 10000 to 0x900000 + 11950.
                if (i % 50 == 0) vm_.load_class(0x900000u + static_cast<id>(w * 10000 + i), "c", std::nullopt, {});
            }
            vm_.end_thread(key);
        });
    }
    std::thread sampler([&] {
        for (int pass = 0; pass < 300; ++pass) {
            for (int w = 0; w < 4; ++w) {
                const id key = 0xA000 + 0x100 * static_cast<id>(w);
                pi_->SuspendThread(env_of(key));
                const std::vector<Frame> a = trace(key, 100);
                const jint status = pi_->GetThreadStatus(env_of(key));
                const std::vector<Frame> b = trace(key, 100);
                // The worker may have set many stacks between the two traces. Both must still be
                // the one held at the suspend, and the status read between them must have the bit.
                if (!(a == b) || !(status & 0x8000)) ++bad;  // frozen while suspended
                pi_->ResumeThread(env_of(key));
            }
        }
    });
    // The sampler is joined before stop is set, so that the workers are not told to end while it
    // still samples.
    sampler.join();
    stop = true;
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(vm_.suspended_count(), 0);
}

}  // namespace
}  // namespace simvm_test
