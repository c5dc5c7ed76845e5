// simvm's raw monitors: re-entrant and exclusive, waits that give the
// monitor up entirely, notifications, logging by name, and destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simvm_fixture.h"

namespace simvm_test {
namespace {

using Clock = std::chrono::steady_clock;

class MonitorTest : public SimvmTest {
protected:
    JVMPI_RawMonitor create(const char* name) { return pi_->RawMonitorCreate(const_cast<char*>(name)); }
};

TEST_F(MonitorTest, MonitorIsReentrantAndExclusive) {
    JVMPI_RawMonitor m = create("_lock");
    EXPECT_TRUE(vm_.monitor_is_free("_lock"));
    pi_->RawMonitorEnter(m);
    pi_->RawMonitorEnter(m);
    EXPECT_FALSE(vm_.monitor_is_free("_lock"));

    std::atomic<bool> entered{false};
    std::thread other([&] {
        pi_->RawMonitorEnter(m);
        entered = true;
        pi_->RawMonitorExit(m);
    });
    pi_->RawMonitorExit(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a chance to enter wrongly
    EXPECT_FALSE(entered.load()) << "entered while the first thread still held it once";
    EXPECT_FALSE(vm_.monitor_is_free("_lock"));
    pi_->RawMonitorExit(m);
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_TRUE(vm_.monitor_is_free("_lock"));
    EXPECT_FALSE(vm_.used_destroyed_monitor());
}

TEST_F(MonitorTest, TimedWaitReturnsAfterTheTimeHoldingTheMonitorWithItsRecursion) {
    JVMPI_RawMonitor m = create("_timed");
    pi_->RawMonitorEnter(m);
    pi_->RawMonitorEnter(m);
    const auto start = Clock::now();
    pi_->RawMonitorWait(m, 80);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80));
    pi_->RawMonitorExit(m);
    EXPECT_FALSE(vm_.monitor_is_free("_timed")) << "recursion count lost in the wait";
    pi_->RawMonitorExit(m);
    EXPECT_TRUE(vm_.monitor_is_free("_timed"));
}

TEST_F(MonitorTest, WaitReleasesFullyAndNotifyAllWakesEveryWaiter) {
    JVMPI_RawMonitor m = create("_wake");
    std::atomic<int> waiting{0};
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            pi_->RawMonitorEnter(m);
            pi_->RawMonitorEnter(m);
            ++waiting;
            pi_->RawMonitorWait(m, 60000);  // only the notification ends this in time
            ++woke;
            EXPECT_FALSE(vm_.monitor_is_free("_wake"));
            pi_->RawMonitorExit(m);
            pi_->RawMonitorExit(m);
        });
    }
    // Every waiter inside its wait: entering is possible only if each gave
    // up both of its entries.
    const auto limit = Clock::now() + std::chrono::seconds(20);
    bool notified = false;
    while (Clock::now() < limit && !notified) {
        pi_->RawMonitorEnter(m);
        if (waiting.load() == 3) {
            pi_->RawMonitorNotifyAll(m);
            notified = true;
        }
        pi_->RawMonitorExit(m);
        if (!notified) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(notified);
    for (std::thread& t : waiters) t.join();
    EXPECT_EQ(woke.load(), 3);
    EXPECT_TRUE(vm_.monitor_is_free("_wake"));
}

TEST_F(MonitorTest, NotifyBeforeTheWaitIsNotRemembered) {
    JVMPI_RawMonitor m = create("_late");
    pi_->RawMonitorEnter(m);
    pi_->RawMonitorNotifyAll(m);
    const auto start = Clock::now();
    pi_->RawMonitorWait(m, 30);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    pi_->RawMonitorExit(m);
}

TEST_F(MonitorTest, MonitorCallsAreLoggedByName) {
    JVMPI_RawMonitor quiet = create("_quiet");
    pi_->RawMonitorEnter(quiet);
    pi_->RawMonitorExit(quiet);
    vm_.set_log_monitors(true);
    JVMPI_RawMonitor m = create("_background");
    pi_->RawMonitorEnter(m);
    pi_->RawMonitorWait(m, 1);
    pi_->RawMonitorNotifyAll(m);
    pi_->RawMonitorExit(m);
    pi_->RawMonitorDestroy(m);
    EXPECT_EQ(vm_.call_log(),
              (std::vector<std::string>{"RawMonitorCreate _quiet", "RawMonitorCreate _background",
                                        "RawMonitorEnter _background", "RawMonitorWait _background 1",
                                        "RawMonitorNotifyAll _background", "RawMonitorExit _background",
                                        "RawMonitorDestroy _background"}));
}

TEST_F(MonitorTest, DestroyWhileHeldFreesItAndLaterUseIsFlagged) {
    JVMPI_RawMonitor m = create("_gone");
    JVMPI_RawMonitor other = create("_other");
    pi_->RawMonitorEnter(m);
    pi_->RawMonitorDestroy(m);  // the sampler destroys its monitor while holding it
    EXPECT_TRUE(vm_.monitor_is_free("_gone"));
    EXPECT_FALSE(vm_.used_destroyed_monitor());
    pi_->RawMonitorEnter(other);
    pi_->RawMonitorExit(other);
    EXPECT_FALSE(vm_.used_destroyed_monitor());
    pi_->RawMonitorNotifyAll(m);  // must not hang or crash
    EXPECT_TRUE(vm_.used_destroyed_monitor());
    pi_->RawMonitorEnter(m);
    pi_->RawMonitorWait(m, 100000);
    pi_->RawMonitorExit(m);
}

TEST_F(MonitorTest, DestroyWakesAWaiter) {
    JVMPI_RawMonitor m = create("_dying");
    std::mutex mu;
    std::condition_variable changed;
    bool waiting = false, returned = false;
    std::thread waiter([&] {
        pi_->RawMonitorEnter(m);
        {
            std::lock_guard<std::mutex> lock(mu);
            waiting = true;
        }
        changed.notify_all();
        pi_->RawMonitorWait(m, 0);  // no time-out: only a notification or the destroy ends it
        {
            std::lock_guard<std::mutex> lock(mu);
            returned = true;
        }
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        changed.wait(lock, [&] { return waiting; });  // entering a free monitor does not block
    }
    pi_->RawMonitorEnter(m);  // the waiter is inside its wait once this succeeds
    pi_->RawMonitorDestroy(m);
    bool woken;
    {
        std::unique_lock<std::mutex> lock(mu);
        woken = changed.wait_for(lock, std::chrono::seconds(10), [&] { return returned; });
    }
    if (!woken) {
        ADD_FAILURE() << "RawMonitorDestroy left a thread waiting without a time-out asleep";
        // That thread sleeps inside the VM's monitor for good: it can be
        // neither joined nor outlive the Vm, so the suite ends here, the
        // failure printed.
        std::fflush(stdout);
        std::_Exit(1);
    }
    waiter.join();
    EXPECT_TRUE(vm_.monitor_is_free("_dying"));
}

}  // namespace
}  // namespace simvm_test
