// simvm's system threads: each on its own OS thread with its own JNIEnv
// below 2^32, announced when asked, joined with a time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "simvm_fixture.h"

namespace simvm_test {
namespace {

// Filled in by probe_entry on the system thread and read by the tests only after a successful
// join; apart from ran, the fields are plain and rely on that join.
struct SystemThreadProbe {
    std::atomic<bool> ran{false};
    std::thread::id thread;
    JNIEnv* env = nullptr;
    std::string vm_name;
};
// CreateSystemThread is given no argument for the entry, so the probe travels through this global.
// Set it before creating the thread, and keep the probe alive until the join.
SystemThreadProbe* g_probe = nullptr;

void probe_entry(void*) {
    SystemThreadProbe& p = *g_probe;
    p.thread = std::this_thread::get_id();
    simvm::Vm::current()->java_vm()->GetEnv(reinterpret_cast<void**>(&p.env), JNI_VERSION_1_2);
    if (p.env) {
        jclass system = p.env->FindClass("java/lang/System");
        jmethodID get = p.env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
        jstring v = static_cast<jstring>(p.env->CallStaticObjectMethod(system, get, p.env->NewStringUTF("java.vm.name")));
        const char* chars = p.env->GetStringUTFChars(v, nullptr);
        p.vm_name = chars;
        p.env->ReleaseStringUTFChars(v, chars);
    }
    // Stored last, so a reader that sees true also sees the fields written above.
    p.ran = true;
}

TEST_F(SimvmTest, SystemThreadRunsOnItsOwnThreadWithItsOwnLowJniEnv) {
    SystemThreadProbe probe;
    g_probe = &probe;
    enable_all();
    EXPECT_EQ(pi_->CreateSystemThread(const_cast<char*>("TALMER Background Thread"), 5, probe_entry), JNI_OK);
    EXPECT_EQ(vm_.system_threads_started(), 1);
    ASSERT_TRUE(vm_.join_system_threads(10000));
    EXPECT_TRUE(probe.ran.load());
    EXPECT_NE(probe.thread, std::this_thread::get_id());
    ASSERT_NE(probe.env, nullptr);
    EXPECT_NE(probe.env, vm_.main_env());
    EXPECT_EQ(probe.env, vm_.system_thread_env(0));
    EXPECT_LE(as_id(probe.env), 0xFFFFFFFFu);
    EXPECT_EQ(probe.vm_name, "simvm");
    // Slot 1 stays null until a second system thread has been created, as happens below.
    EXPECT_EQ(vm_.system_thread_env(1), nullptr);
    EXPECT_TRUE(seen().empty()) << "not announced unless told";
    // The log entry is the call, the thread name and the priority, separated by spaces.
    EXPECT_EQ(vm_.call_log().back(), "CreateSystemThread TALMER Background Thread 5");

    // A second one gets another JNIEnv.
    EXPECT_EQ(pi_->CreateSystemThread(const_cast<char*>("second"), 5, probe_entry), JNI_OK);
    ASSERT_TRUE(vm_.join_system_threads(10000));
    EXPECT_EQ(vm_.system_threads_started(), 2);
    // Both threads have ended by now, so the first one's address must not have been handed out
    // again.
    EXPECT_NE(vm_.system_thread_env(1), vm_.system_thread_env(0));
    EXPECT_EQ(probe.env, vm_.system_thread_env(1));
    EXPECT_LE(as_id(probe.env), 0xFFFFFFFFu);
}

TEST_F(SimvmTest, AnnouncedSystemThreadRaisesItsOwnStartAndEnd) {
    SystemThreadProbe probe;
    g_probe = &probe;
    enable_all();
    // Set before the thread is created, so that its start is reported as well as its end.
    vm_.set_announce_system_threads(true);
    ASSERT_EQ(pi_->CreateSystemThread(const_cast<char*>("bg"), 5, probe_entry), JNI_OK);
    ASSERT_TRUE(vm_.join_system_threads(10000));
    const std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].type, JVMPI_EVENT_THREAD_START);
    EXPECT_EQ(s[0].name, "bg");
    EXPECT_EQ(s[0].thread_env, as_id(probe.env));
    EXPECT_NE(s[0].thread_id, 0u);
    // The start event is raised on the new thread itself, not on the one that called
    // CreateSystemThread.
    EXPECT_EQ(s[0].thread, probe.thread);
    EXPECT_EQ(s[1].type, JVMPI_EVENT_THREAD_END);
    // An end event names its thread by the event's own env, while a start event carries it in
    // thread_env.
    EXPECT_EQ(s[1].env, as_id(probe.env));
}

// Nobody notifies this monitor, so the 300 ms wait is what keeps the thread alive.
void blocking_entry(void*) {
    JVMPI_Interface* pi = simvm::Vm::current()->profiler_interface();
    JVMPI_RawMonitor m = pi->RawMonitorCreate(const_cast<char*>("_block"));
    pi->RawMonitorEnter(m);
    pi->RawMonitorWait(m, 300);
    pi->RawMonitorExit(m);
}

TEST_F(SimvmTest, JoinSystemThreadsTimesOutWhileOneStillRuns) {
    ASSERT_EQ(pi_->CreateSystemThread(const_cast<char*>("slow"), 5, blocking_entry), JNI_OK);
    // A limit of 1 runs out well inside the 300 ms wait. The failed join leaves the thread
    // joinable, so the next call can still wait for it.
    EXPECT_FALSE(vm_.join_system_threads(1));
    EXPECT_TRUE(vm_.join_system_threads(20000));
    EXPECT_TRUE(vm_.join_system_threads(0));  // nothing left
}

}  // namespace
}  // namespace simvm_test
