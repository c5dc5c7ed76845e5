// A test fixture for code that runs inside the agent: it returns every piece
// of agent-wide state to its load-time value, installs a fresh simvm Vm as
// the current VM, and on tear-down stops a sampler thread that is still
// running, closes the collector link and resets everything again.
//
//   class MyTest : public orvik::test::AgentFixture {};
//   TEST_F(MyTest, Something) {
//       ASSERT_EQ(load_agent("server=127.0.0.1,port=9,refresh=50"), JNI_OK);
//       vm().start_thread({0xA000, "main", "main", "system"});
//       ...
//   }
#ifndef ORVIK_TESTS_SUPPORT_AGENT_FIXTURE_H
#define ORVIK_TESTS_SUPPORT_AGENT_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>

#include "base/vm_interface.h"
#include "simvm/simvm.h"
#include "support/capture.h"  // the suites of agent code capture its output

namespace orvik::test {

// Returns the agent state, both registries, the collector link and the
// sampler's hand-over flags to their load-time values. Needs no VM.
void reset_all_agent_state();

class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    simvm::Vm& vm() { return *vm_; }

    // Attaches the agent as a VM does: JVM_OnLoad with OPTIONS (null: none).
    jint load_agent(const char* options);
    // Wakes and ends a sampler thread still running, without the shutdown
    // sequence's statistics; true when every system thread has returned.
    bool stop_sampler(int timeout_ms = 10000);

private:
    std::unique_ptr<simvm::Vm> vm_;
};

}  // namespace orvik::test

#endif
