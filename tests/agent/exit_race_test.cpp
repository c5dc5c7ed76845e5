// A VM process may end (exit and its static destructors) while the sampler
// thread is still inside a snapshot: the agent's tables must outlive it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/entry.h"
#include "simvm/simvm.h"
#include "support/loopback_listener.h"

namespace {

// Runs in the death-test child: a busy sampler at refresh 1 over many deep
// stacks, then exit() from the main thread without stopping it.
[[noreturn]] void exit_while_sampling() {
    orvik::test::LoopbackListener listener;
    // Never destroyed: exit() leaves it running. Held by a static so the
    // leak checker does not count it.
    static simvm::Vm* vm = new simvm::Vm();
    const std::string options = "server=127.0.0.1,port=" + std::to_string(listener.port()) + ",refresh=1";
    if (JVM_OnLoad(vm->java_vm(), const_cast<char*>(options.c_str()), nullptr) != JNI_OK) std::_Exit(3);
    std::vector<simvm::MethodSpec> methods;
    for (simvm::id m = 0; m < 200; ++m) methods.push_back({"m" + std::to_string(m), "()V", 0x20000 + m});
    vm->load_class(0x1000, "demo.Busy", std::string("Busy.java"), methods);
    for (simvm::id t = 0; t < 64; ++t) {
        vm->start_thread({0xA000 + t * 0x10, "worker-" + std::to_string(t), "main", "system", 0xB000 + t});
        std::vector<simvm::Frame> stack;
        for (int d = 0; d < 100; ++d) stack.push_back({d, 0x20000 + static_cast<simvm::id>((t + d) % 200)});
        vm->set_stack(0xA000 + t * 0x10, stack);
        vm->set_status(0xA000 + t * 0x10, JVMPI_THREAD_RUNNABLE);
    }
    vm->init_done();
    if (!listener.wait_for_bytes(0, 200000, 20000)) std::_Exit(4);
    std::exit(0);
}

TEST(ExitRace, ProcessExitDuringSnapshotsDoesNotCrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 5; ++round) {
        EXPECT_EXIT(exit_while_sampling(), ::testing::ExitedWithCode(0), "") << "round " << round;
    }
}

}  // namespace
