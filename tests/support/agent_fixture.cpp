/*
 * Gives each test its own Vm and agent-wide state cleared both before and after it. Tear-down runs
 * in a fixed order: the sampler thread is ended first, while the Vm it runs in still exists, then
 * the link is reset, the Vm is destroyed and the state is cleared.
 */
#include "support/agent_fixture.h"

#include "base/agent_state.h"
#include "agent/entry.h"
#include "collector/link.h"
#include "registry/class_registry.h"
#include "registry/thread_registry.h"
#include "sampling/sampler.h"

namespace orvik::test {

void reset_all_agent_state() {
    reset_collector_link();
    reset_sampler();
    reset_thread_registry();
    reset_class_registry();
    reset_agent_state();
}

void AgentFixture::SetUp() {
    reset_all_agent_state();
    vm_ = std::make_unique<simvm::Vm>();
    // Option errors must not end the test binary.
    vm_->set_profiler_exit_returns(true);
}

void AgentFixture::TearDown() {
    EXPECT_TRUE(stop_sampler()) << "a sampler thread did not end";
    reset_collector_link();  // closes a socket still open before the Vm goes
    vm_.reset();
    reset_all_agent_state();
}

jint AgentFixture::load_agent(const char* options) {
    return JVM_OnLoad(vm_->java_vm(), const_cast<char*>(options), nullptr);
}

bool AgentFixture::stop_sampler(int timeout_ms) {
    // A zero time-out only asks whether the threads have already returned, in which case nothing
    // is signalled.
    if (vm_->join_system_threads(0)) return true;
    // Set before the notify, so a thread woken from the monitor finds the request in place.
    // Without a monitor there is nobody to notify and the flag alone must do.
    stop_requested.store(true);
    if (JVMPI_RawMonitor background = background_monitor.load()) {
        jvmpi->RawMonitorEnter(background);
        jvmpi->RawMonitorNotifyAll(background);
        jvmpi->RawMonitorExit(background);
    }
    background_notify_done.store(true);
    return vm_->join_system_threads(timeout_ms);
}

}  // namespace orvik::test
