// No C++ exception crosses into the VM. The VM calls the agent from C frames
// (JVM_OnLoad, the event entry, the sampler thread's entry); an exception
// thrown below them, such as std::bad_alloc when memory runs out, must end
// there, with every lock left, every suspended thread resumed and garbage
// collection enabled again. Allocations fail on demand through a replaced
// global operator new, on the threads a test arms.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "agent/entry.h"
#include "base/agent_state.h"
#include "collector/link.h"
#include "registry/class_registry.h"
#include "registry/thread_registry.h"
#include "sampling/sampler.h"
#include "sampling/snapshot.h"
#include "support/agent_fixture.h"
#include "support/loopback_listener.h"

namespace {

// Kept per thread, so arming one thread leaves allocations on the others working, and a newly
// created thread starts unarmed.
thread_local bool t_allocations_fail = false;

// Shared by both replaced forms of operator new. An armed thread gets std::bad_alloc before malloc
// is tried.
void* allocate(std::size_t size) {
    if (t_allocations_fail) throw std::bad_alloc();
    // malloc(0) may return null without having failed, so a request for 0 bytes asks for 1. A null
    // result then always means that memory ran out.
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}

// Fails every allocation on the calling thread while it lives.
struct FailingAllocations {
    FailingAllocations() { t_allocations_fail = true; }
    // Clears the flag instead of restoring an earlier value, so these guards must not be nested:
    // the end of an inner one would disarm the outer one too.
    ~FailingAllocations() { t_allocations_fail = false; }
};

// The VM's functions are C and never throw: simvm's own allocations must not
// fail on an armed thread, so each function of its interface table runs
// with allocations working.
struct AllocationsWork {
    // The member initializer runs before the constructor body, so this holds the caller's setting
    // from before it is cleared. An armed thread is therefore armed again once the VM function
    // returns.
    bool saved = t_allocations_fail;
    AllocationsWork() { t_allocations_fail = false; }
    ~AllocationsWork() { t_allocations_fail = saved; }
};

// Only declared: the specialization below takes the return and argument types from the member's
// type, so naming the table member is enough to wrap it.
template <auto Member, typename = decltype(Member)>
struct Shielded;

template <auto Member, typename R, typename... A>
struct Shielded<Member, R (*JVMPI_Interface::*)(A...)> {
    // One pointer for each table member, since the member itself is a template argument. Two
    // functions with the same signature still keep separate originals.
    static inline R (*original)(A...) = nullptr;
    // Has the same signature as the function it replaces, so it fits in the table slot. The guard
    // is destroyed after the original has returned, which puts the caller's setting back.
    static R call(A... args) {
        AllocationsWork working;
        return original(args...);
    }
    // The original must be saved before the slot is overwritten. Installing twice on the same
    // table would save call as its own original, and the next use would recurse without end.
    static void install(JVMPI_Interface* table) {
        original = table->*Member;
        table->*Member = call;
    }
};

// A table function missing from this list keeps the caller's setting, so on an armed thread its
// own allocations would fail. Add any function that the agent starts calling on such a thread.
void shield(JVMPI_Interface* t) {
    Shielded<&JVMPI_Interface::EnableEvent>::install(t);
    Shielded<&JVMPI_Interface::DisableEvent>::install(t);
    Shielded<&JVMPI_Interface::RequestEvent>::install(t);
    Shielded<&JVMPI_Interface::GetCallTrace>::install(t);
    Shielded<&JVMPI_Interface::RawMonitorCreate>::install(t);
    Shielded<&JVMPI_Interface::RawMonitorEnter>::install(t);
    Shielded<&JVMPI_Interface::RawMonitorExit>::install(t);
    Shielded<&JVMPI_Interface::RawMonitorWait>::install(t);
    Shielded<&JVMPI_Interface::RawMonitorNotifyAll>::install(t);
    Shielded<&JVMPI_Interface::RawMonitorDestroy>::install(t);
    Shielded<&JVMPI_Interface::SuspendThread>::install(t);
    Shielded<&JVMPI_Interface::ResumeThread>::install(t);
    Shielded<&JVMPI_Interface::GetThreadStatus>::install(t);
    Shielded<&JVMPI_Interface::CreateSystemThread>::install(t);
    Shielded<&JVMPI_Interface::DisableGC>::install(t);
    Shielded<&JVMPI_Interface::EnableGC>::install(t);
    Shielded<&JVMPI_Interface::GetThreadObject>::install(t);
    Shielded<&JVMPI_Interface::GetMethodClass>::install(t);
}

}  // namespace

// Replacements must stand at global scope, outside the namespaces. They serve the whole test
// binary, gtest included, which is why checks should run on an unarmed thread.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
// Memory comes from malloc in allocate, so each form of delete has to hand it to free. The sized
// forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace orvik {
namespace {

class VmBoundary : public test::AgentFixture {
protected:
    // The table is shielded before the test body runs, and so before any load_agent call.
    void SetUp() override {
        AgentFixture::SetUp();
        shield(vm().profiler_interface());
    }

    void expect_locks_free() {
        for (const char* lock : {"_threads_lock", "_methods_lock", "_output_lock"})
            EXPECT_TRUE(vm().monitor_is_free(lock)) << lock;
    }

    // The key stands both as the event's own environment and as the started thread's. It is also
    // the key under which the thread table is searched afterwards.
    static JVMPI_Event thread_start_event(simvm::id key, char* name) {
        JVMPI_Event e{};
        e.event_type = JVMPI_EVENT_THREAD_START;
        e.env_id = reinterpret_cast<JNIEnv*>(key);
        e.u.thread_start.thread_name = name;
        e.u.thread_start.thread_env_id = reinterpret_cast<JNIEnv*>(key);
        return e;
    }
};

TEST_F(VmBoundary, EventHandlersThatRunOutOfMemoryReturnAndLeaveTheirLocks) {
    ASSERT_EQ(load_agent("server=127.0.0.1,port=9,refresh=50"), JNI_OK);
    char name[] = "worker";
    // The method id is the key looked up in the method table at the end of the test.
    JVMPI_Method method{const_cast<char*>("run"), const_cast<char*>("()V"), 0, 0,
                        reinterpret_cast<jmethodID>(0x7010)};
    JVMPI_Event start = thread_start_event(0xA000, name);
    JVMPI_Event load{};
    load.event_type = JVMPI_EVENT_CLASS_LOAD;
    load.u.class_load.class_name = const_cast<char*>("Worker");
    load.u.class_load.num_methods = 1;
    load.u.class_load.methods = &method;
    load.u.class_load.class_id = reinterpret_cast<jobjectID>(0x7000);
    // Ends a thread for which no start event was sent in this test, so the handler meets an
    // environment that it has not registered.
    JVMPI_Event end{};
    end.event_type = JVMPI_EVENT_THREAD_END;
    end.env_id = reinterpret_cast<JNIEnv*>(0xB000);
    for (JVMPI_Event* event : {&start, &load, &end}) {
        SCOPED_TRACE(event->event_type);
        bool escaped = false;
        {
            // The inner block ends the failure before the expectations run, because gtest
            // allocates when it builds messages. While armed, the catch block only sets a flag.
            FailingAllocations failing;
            try {
                handle_event(event);
            } catch (...) {
                escaped = true;
            }
        }
        EXPECT_FALSE(escaped) << "an exception reached the VM";
        expect_locks_free();
    }
    // With memory back, the same events register as usual.
    handle_event(&start);
    handle_event(&load);
    // The failed attempts must leave nothing behind that keeps the second ones from registering.
    EXPECT_EQ(thread_table.count(0xA000), 1u);
    EXPECT_EQ(method_table.count(0x7010), 1u);
}

TEST_F(VmBoundary, SnapshotThatRunsOutOfMemoryReleasesTheVmAndSendsNothing) {
    ASSERT_EQ(load_agent("server=127.0.0.1,port=9,refresh=50,hotspot=true"), JNI_OK);
    test::LoopbackListener listener;
    // Connects the test's own thread to the listener, whose port differs from the one in the
    // options. The snapshots below are then taken directly, without waiting for a sampler.
    ASSERT_TRUE(collector_connect("127.0.0.1", listener.port()));
    vm().load_class(0x7000, "Worker", std::string("Worker.java"), {{"run", "()V", 0x7010}});
    // Three threads share one method on their stacks, so there are several threads to suspend and
    // resume, yet only one method to look up.
    for (simvm::id key : {0xA000, 0xA100, 0xA200}) {
        vm().start_thread({key, "worker", "main", "system"});
        vm().set_stack(key, {{1, 0x7010}});
    }
    bool escaped = false;
    {
        // The first method entering the cache needs memory.
        FailingAllocations failing;
        try {
            take_snapshot("header\n", nullptr);
        } catch (...) {
            escaped = true;
        }
    }
    EXPECT_FALSE(escaped) << "an exception left the snapshot";
    // Each suspension and each disabling of garbage collection must have been undone, even though
    // the exception cut the work short.
    EXPECT_EQ(vm().suspended_count(), 0);
    EXPECT_EQ(vm().gc_disabled_depth(), 0);
    expect_locks_free();
    EXPECT_EQ(message_stats.message_count, 0);

    // The same call with memory available: it would hang or miscount if the failed one had left a
    // lock held or a partial message counted.
    take_snapshot("header\n", nullptr);
    EXPECT_EQ(message_stats.message_count, 1);
    // The bytes arrive through a socket, so the test waits for the end marker before it compares
    // the beginning.
    ASSERT_TRUE(listener.wait_for(0, [](const std::string& s) { return s.find("// end_message\n") != s.npos; },
                                  10000));
    // rfind with position 0 can match only at the start, which makes this a prefix test. The count
    // of 3 is the three threads started above.
    EXPECT_EQ(listener.received(0).rfind("header\n// start_message; num threads: 3\n", 0), 0u);
}

// Arms the sampler thread: its first call into the VM creates "_background".
JVMPI_RawMonitor (*g_vm_raw_monitor_create)(char*) = nullptr;
JVMPI_RawMonitor create_and_fail_later_allocations(char* name) {
    JVMPI_RawMonitor monitor = g_vm_raw_monitor_create(name);
    // Arms whichever thread makes this call, after the monitor has been created, so the creation
    // itself succeeds. Other monitor names pass through unchanged.
    if (std::strcmp(name, "_background") == 0) t_allocations_fail = true;
    return monitor;
}

TEST_F(VmBoundary, SamplerThatRunsOutOfMemoryEndsQuietlyAndTurnsTheAgentOff) {
    test::LoopbackListener listener;
    const std::string options = "server=127.0.0.1,port=" + std::to_string(listener.port()) + ",refresh=10";
    ASSERT_EQ(load_agent(options.c_str()), JNI_OK);
    vm().set_jni_lookups_fail(true);  // the header is then the agent's own work
    g_vm_raw_monitor_create = jvmpi->RawMonitorCreate;
    // Swapped in after loading and before init_done, so the load runs normally and the hook is in
    // place when the sampler starts.
    jvmpi->RawMonitorCreate = create_and_fail_later_allocations;
    const std::string out = test::capture_stdout_of([&] {
        vm().init_done();
        // A failed ASSERT returns only from this lambda, and the checks below still run. The join
        // must come before the hook is removed, since the sampler may still call through it.
        ASSERT_TRUE(vm().join_system_threads(10000));  // had it thrown, the test binary would have ended
    });
    jvmpi->RawMonitorCreate = g_vm_raw_monitor_create;
    // The 10 is the refresh option. The zeros show that no message was counted and that the tables
    // and caches were empty when the summary was printed.
    EXPECT_EQ(out, "\npackets\tbytes\trefresh\n0\t0\t10\nMethods=0, Classes=0, MethodCache=0,ClassCache=0\n");
    for (jint e : kAgentEvents) EXPECT_FALSE(vm().event_enabled(e)) << e;
    EXPECT_TRUE(vm().monitor_is_free("_background"));
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    // The closing marker is all that was received, so neither a header nor part of a snapshot went
    // out first.
    EXPECT_EQ(listener.received(0), "/*done*/");
}

TEST_F(VmBoundary, LoadThatRunsOutOfMemoryIsRefusedWithoutAnException) {
    // Starts as success, so the check for JNI_ERR passes only if load_agent really returned an
    // error.
    jint result = JNI_OK;
    bool escaped = false;
    const std::string err = test::capture_stderr_of([&] {
        // Armed inside the lambda, so the capture of stderr can still allocate before and after
        // the load.
        FailingAllocations failing;
        try {
            result = load_agent("server=127.0.0.1,port=9,refresh=50");
        } catch (...) {
            escaped = true;
        }
    });
    EXPECT_FALSE(escaped);
    EXPECT_EQ(result, JNI_ERR);
    EXPECT_EQ(err, "orvik: out of memory while loading\n");
    for (jint e : kAgentEvents) EXPECT_FALSE(vm().event_enabled(e)) << e;
}

}  // namespace
}  // namespace orvik
