// simvm as a whole: one current VM at a time, the call log, the GC
// switches and ProfilerExit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "simvm_fixture.h"

namespace simvm_test {
namespace {

TEST_F(SimvmTest, GcSwitchesAreCountedAndLogged) {
    pi_->DisableGC();
    pi_->DisableGC();
    EXPECT_EQ(vm_.gc_disabled_depth(), 2);
    // The depth counts calls: after two DisableGC, one EnableGC still leaves it at 1.
    pi_->EnableGC();
    pi_->EnableGC();
    EXPECT_EQ(vm_.gc_disabled_depth(), 0);
    EXPECT_EQ(vm_.call_log(), (std::vector<std::string>{"DisableGC", "DisableGC", "EnableGC", "EnableGC"}));
    vm_.clear_call_log();
    EXPECT_TRUE(vm_.call_log().empty());
}

TEST_F(SimvmTest, CallLogCanBeSwitchedOffAndOn) {
    // With monitor logging on, the empty log below is the work of set_call_log(false) alone.
    vm_.set_log_monitors(true);
    vm_.set_call_log(false);
    pi_->DisableGC();
    pi_->EnableGC();
    JVMPI_RawMonitor m = pi_->RawMonitorCreate(const_cast<char*>("_m"));
    pi_->RawMonitorEnter(m);
    pi_->RawMonitorExit(m);
    pi_->SuspendThread(env_of(0xA000));
    EXPECT_TRUE(vm_.is_suspended(0xA000));  // the calls still act
    pi_->ResumeThread(env_of(0xA000));
    EXPECT_EQ(vm_.gc_disabled_depth(), 0);
    EXPECT_TRUE(vm_.call_log().empty());
    vm_.set_call_log(true);
    pi_->DisableGC();
    // The monitor was made while the log was off, yet it is logged by name. The log is read before
    // the exit, so no RawMonitorExit is expected in it.
    pi_->RawMonitorEnter(m);
    EXPECT_EQ(vm_.call_log(), (std::vector<std::string>{"DisableGC", "RawMonitorEnter _m"}));
    pi_->RawMonitorExit(m);
}

// ---- ProfilerExit

TEST_F(SimvmTest, ProfilerExitReturnsWhenTold) {
    // Without this switch ProfilerExit ends the process, which is what the death test below relies
    // on.
    vm_.set_profiler_exit_returns(true);
    pi_->ProfilerExit(0);
    pi_->ProfilerExit(3);
    EXPECT_EQ(vm_.profiler_exit_codes(), (std::vector<int>{0, 3}));
    EXPECT_EQ(vm_.call_log(), (std::vector<std::string>{"ProfilerExit 0", "ProfilerExit 3"}));
}

TEST(SimvmExitTest, ProfilerExitEndsTheProcessWithTheCode) {
    // The threadsafe style runs the test program again for the child instead of only forking. Were
    // ProfilerExit to return, abort would end the child by a signal, not with code 7.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            simvm::Vm vm;
            std::printf("flushed first");
            vm.profiler_interface()->ProfilerExit(7);
            std::abort();  // not reached
        },
        ::testing::ExitedWithCode(7), "");
}

// ---- one VM at a time

TEST(SimvmCurrentTest, CurrentFollowsTheVmsLifetime) {
    // No fixture here, so no VM exists yet and nullptr can be expected.
    EXPECT_EQ(simvm::Vm::current(), nullptr);
    {
        simvm::Vm vm;
        EXPECT_EQ(simvm::Vm::current(), &vm);
    }
    EXPECT_EQ(simvm::Vm::current(), nullptr);
    simvm::Vm again;
    EXPECT_EQ(simvm::Vm::current(), &again);
}

}  // namespace
}  // namespace simvm_test
