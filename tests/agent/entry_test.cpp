// JVM_OnLoad and the event dispatcher on simvm: attaching, the events in
// their order, the routing table, the sampler's creation and the shutdown.
#include "agent/entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/agent_state.h"
#include "collector/link.h"
#include "registry/class_registry.h"
#include "registry/thread_registry.h"
#include "sampling/sampler.h"
#include "support/agent_fixture.h"
#include "support/loopback_listener.h"

namespace orvik {
namespace {

using test::capture_stderr_of;
using test::capture_stdout_of;

// Turns a made-up number into a pointer for the event records. The numbers serve as keys to
// compare, not as addresses of real objects.
template <typename T>
T* as(std::uintptr_t v) {
    return reinterpret_cast<T*>(v);
}

jobjectID obj(std::uintptr_t v) { return reinterpret_cast<jobjectID>(v); }

// The event builders point into this fixture's own arrays, so a record stays valid as long as the
// test runs. The arrays are writable because the JVMPI structures take plain char pointers.
class Entry : public test::AgentFixture {
protected:
    // Where no collector listens, held for the whole test.
    test::RefusingPort refusing_;

    // Logging is switched on and the log cleared after the load, so a test that then reads the
    // call log sees what its own events caused and not the monitors and events set up by the load.
    // A failed ASSERT here leaves this helper, not the calling test.
    void load_quiet() {
        ASSERT_EQ(load_agent(("server=127.0.0.1,port=" + std::to_string(refusing_.port()) + ",refresh=40").c_str()),
                  JNI_OK);
        vm().set_log_monitors(true);
        vm().clear_call_log();
    }

    // Builds a record whose thread object id is the key plus one: key 0xA000 gives object 0xA001.
    // A test can therefore tell which of the two fields was stored.
    JVMPI_Event thread_start(jint type, std::uintptr_t key, char* name) {
        JVMPI_Event e{};
        e.event_type = type;
        e.env_id = as<JNIEnv>(0xDEAD0);  // not the key: the key is thread_env_id
        e.u.thread_start.thread_name = name;
        e.u.thread_start.group_name = group_;
        e.u.thread_start.parent_name = nullptr;
        e.u.thread_start.thread_id = obj(key + 1);
        e.u.thread_start.thread_env_id = as<JNIEnv>(key);
        return e;
    }

    // Every record made here carries the same single method, method_ with id 0x6010, whatever
    // class id is passed.
    JVMPI_Event class_load(jint type, std::uintptr_t class_id) {
        JVMPI_Event e{};
        e.event_type = type;
        e.u.class_load.class_name = class_name_;
        e.u.class_load.source_name = nullptr;
        e.u.class_load.num_methods = 1;
        e.u.class_load.methods = &method_;
        e.u.class_load.class_id = obj(class_id);
        return e;
    }

    char name_[8] = "worker";
    char group_[8] = "main";
    char class_name_[8] = "Main";
    char method_name_[8] = "run";
    char signature_[8] = "()V";
    JVMPI_Method method_{method_name_, signature_, 0, 0, reinterpret_cast<jmethodID>(0x6010)};
};

TEST_F(Entry, NoProfilerInterfaceLeavesTheAgentInert) {
    vm().set_profiler_interface_available(false);
    vm().set_log_monitors(true);
    // Starts at 0, which is JNI_OK, so the check for JNI_ERR cannot pass unless the load really
    // returned it.
    jint rc = 0;
    const std::string err = capture_stderr_of([&] { rc = load_agent("server=127.0.0.1,port=1,refresh=10"); });
    EXPECT_EQ(rc, JNI_ERR);
    EXPECT_EQ(err, "error in obtaining jvmpi interface pointer");
    EXPECT_TRUE(vm().call_log().empty());  // no monitor, no event
    // The callback must not be installed when the load fails, or the VM could call into an agent
    // that has no locks.
    EXPECT_EQ(vm().profiler_interface()->NotifyEvent, nullptr);
    EXPECT_EQ(jvmpi, nullptr);
    EXPECT_EQ(threads_lock, nullptr);
}

TEST_F(Entry, AttachesCreatesLocksEnablesEventsInOrderThenParses) {
    vm().set_log_monitors(true);
    // "help" shows that the options are read after the events are enabled.
    std::string out;
    // A value that is neither JNI_OK nor JNI_ERR, so a result that was never assigned is noticed.
    jint rc = -5;
    out = capture_stdout_of([&] { rc = load_agent("help"); });
    EXPECT_EQ(rc, JNI_OK);
    EXPECT_NE(out.find("ORVIK Usage:"), std::string::npos);
    // ProfilerExit returns here, so the later checks of the options call it again.
    std::vector<std::string> log = vm().call_log();
    // Checked before the resize, which would otherwise pad a short log with empty strings and blur
    // the failure.
    ASSERT_GE(log.size(), 11u);
    log.resize(11);
    // Three monitors, seven events, then the exit asked for by "help". The locks come first
    // because an event may arrive as soon as it is enabled, and its handler may need them.
    EXPECT_EQ(log, (std::vector<std::string>{
                                   "RawMonitorCreate _output_lock",
                                   "RawMonitorCreate _methods_lock",
                                   "RawMonitorCreate _threads_lock",
                                   "EnableEvent 46",
                                   "EnableEvent 47",
                                   "EnableEvent 33",
                                   "EnableEvent 34",
                                   "EnableEvent 42",
                                   "EnableEvent 43",
                                   "EnableEvent 4",
                                   "ProfilerExit 0",
                               }));
    EXPECT_EQ(vm().profiler_interface()->NotifyEvent, &handle_event);
    EXPECT_EQ(jvmpi, vm().profiler_interface());
    EXPECT_EQ(java_vm, vm().java_vm());
}

TEST_F(Entry, ThreadEventsRouteToTheThreadRegistry) {
    load_quiet();
    // A start may be announced by the VM or sent on request, and both forms must register the
    // thread. The second pass uses the same key again, so it also covers a repeated start.
    for (jint type : {JVMPI_EVENT_THREAD_START, JVMPI_EVENT_THREAD_START | JVMPI_REQUESTED_EVENT}) {
        SCOPED_TRACE(type);
        JVMPI_Event start = thread_start(type, 0xA000, name_);
        handle_event(&start);
        ASSERT_EQ(thread_table.count(0xA000), 1u);
        EXPECT_EQ(thread_table.at(0xA000).name, "worker");
        EXPECT_EQ(thread_table.at(0xA000).thread_object_id, 0xA001u);
        EXPECT_EQ(thread_table.count(0xDEAD0), 0u);
    }
    // The sequence advances for both starts, although they share one key and leave one table
    // entry.
    EXPECT_EQ(thread_sequence, 2u);

    // A thread end carrying the requested bit is not a thread end.
    JVMPI_Event end{};
    end.event_type = JVMPI_EVENT_THREAD_END | JVMPI_REQUESTED_EVENT;
    end.env_id = as<JNIEnv>(0xA000);
    handle_event(&end);
    EXPECT_EQ(thread_table.count(0xA000), 1u);
    end.event_type = JVMPI_EVENT_THREAD_END;
    handle_event(&end);
    EXPECT_EQ(thread_table.count(0xA000), 0u);
    // The key moves from the table to the ended set, which the catch-up consults later.
    EXPECT_EQ(ended_threads.count(0xA000), 1u);
}

TEST_F(Entry, AllocationRoutesToTheCatchUpButNotWithTheRequestedBit) {
    load_quiet();
    vm().start_thread({0xB000, "late", "main", "system", 0xB001}, false);  // never announced
    JVMPI_Event alloc{};
    alloc.event_type = JVMPI_EVENT_OBJECT_ALLOC | JVMPI_REQUESTED_EVENT;
    alloc.env_id = as<JNIEnv>(0xB000);
    alloc.u.obj_alloc.class_id = obj(0x7000);
    alloc.u.obj_alloc.obj_id = obj(0x9000);
    // With the requested bit the event must be dropped before any work: no call reaches the VM and
    // the catch-up stays pending for a real allocation.
    handle_event(&alloc);
    EXPECT_TRUE(vm().call_log().empty());
    EXPECT_FALSE(catchup_done.load());

    alloc.event_type = JVMPI_EVENT_OBJECT_ALLOC;
    handle_event(&alloc);
    EXPECT_TRUE(catchup_done.load());
    EXPECT_EQ(thread_table.count(0xB000), 1u);  // its requested start event came back through the dispatcher
}

// The catch-up is the only reader of the ended threads' keys. A VM that
// cannot report allocations never runs it, so it is done from the load on
// and no ended key is kept (a process that starts and ends threads for days
// would otherwise grow by one for each).
TEST_F(Entry, WithoutAllocationEventsTheCatchUpIsDoneAtLoadAndNoEndedKeyIsKept) {
    struct Case {
        const char* what;
        bool allocations;
        std::size_t kept;
    };
    for (const Case& c : {Case{"allocation events", true, 2}, Case{"no allocation events", false, 0}}) {
        SCOPED_TRACE(c.what);
        // Both cases load the agent in one test, so the two keys kept by the first pass must be
        // cleared or the second would not end at 0.
        reset_thread_registry();
        // Must precede load_quiet, since it is during the load that the agent finds out whether
        // allocations can be reported.
        vm().set_event_available(JVMPI_EVENT_OBJECT_ALLOC, c.allocations);
        load_quiet();
        EXPECT_EQ(catchup_done.load(), !c.allocations);
        for (std::uintptr_t key : {0xA000, 0xB000}) {
            JVMPI_Event start = thread_start(JVMPI_EVENT_THREAD_START, key, name_);
            handle_event(&start);
            JVMPI_Event end{};
            end.event_type = JVMPI_EVENT_THREAD_END;
            end.env_id = as<JNIEnv>(key);
            handle_event(&end);
        }
        EXPECT_TRUE(thread_table.empty());
        // Two threads start and end in each pass. With allocation events both keys are kept for
        // the catch-up; without them none is.
        EXPECT_EQ(ended_threads.size(), c.kept);
    }
}

TEST_F(Entry, ClassLoadHoldsTheMethodsLockWithOrWithoutTheRequestedBit) {
    load_quiet();
    for (jint type : {JVMPI_EVENT_CLASS_LOAD, JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT}) {
        SCOPED_TRACE(type);
        vm().clear_call_log();
        JVMPI_Event load = class_load(type, 0x6000);
        handle_event(&load);
        // The exact log shows one enter and one exit per load: the lock is neither taken twice nor
        // left held.
        EXPECT_EQ(vm().call_log(),
                  (std::vector<std::string>{"RawMonitorEnter _methods_lock", "RawMonitorExit _methods_lock"}));
        ASSERT_EQ(class_table.count(0x6000), 1u);
        EXPECT_EQ(method_table.count(0x6010), 1u);
    }
    // The index is a list that grows with each load, whereas the class and method tables still
    // hold one entry for the repeated ids.
    EXPECT_EQ(class_method_index.at(0x6000).size(), 2u);  // both loads appended

    // Unload: the handler takes the lock itself, once.
    vm().clear_call_log();
    JVMPI_Event unload{};
    unload.event_type = JVMPI_EVENT_CLASS_UNLOAD;
    unload.u.class_unload.class_id = obj(0x6000);
    const std::string out = capture_stdout_of([&] { handle_event(&unload); });
    // The method id 0x6010 is printed as eight hex digits. The method is reported once even though
    // the index lists it twice.
    EXPECT_EQ(out, "~MI 00006010\n");
    EXPECT_EQ(class_table.count(0x6000), 0u);
    // A second enter here would mean that the dispatcher had locked around a handler that already
    // locks for itself.
    EXPECT_EQ(vm().call_log(),
              (std::vector<std::string>{"RawMonitorEnter _methods_lock", "RawMonitorExit _methods_lock"}));
}

TEST_F(Entry, EventsOutsideTheTableAreIgnored) {
    load_quiet();
    JVMPI_Event start = thread_start(JVMPI_EVENT_THREAD_START, 0xA000, name_);
    handle_event(&start);
    JVMPI_Event load = class_load(JVMPI_EVENT_CLASS_LOAD, 0x6000);
    handle_event(&load);
    vm().clear_call_log();

    // The list mixes unknown numbers, numbers next to handled ones, and handled events that carry
    // the requested bit but are not accepted with it. The last value is 33 with the sign bit set:
    // a dispatcher that masked off all high bits would take it for event 33, which the agent
    // enables.
    const jint ignored[] = {0,
                            -1,
                            1,
                            3,
                            5,
                            JVMPI_EVENT_CLASS_UNLOAD | JVMPI_REQUESTED_EVENT,
                            JVMPI_EVENT_JVM_INIT_DONE | JVMPI_REQUESTED_EVENT,
                            JVMPI_EVENT_JVM_SHUT_DOWN | JVMPI_REQUESTED_EVENT,
                            JVMPI_EVENT_THREAD_END | JVMPI_REQUESTED_EVENT,
                            JVMPI_EVENT_OBJECT_ALLOC | JVMPI_REQUESTED_EVENT,
                            48,
                            100,
                            JVMPI_REQUESTED_EVENT,
                            0x7FFFFFFF,
                            static_cast<jint>(0x80000021)};
    for (jint type : ignored) {
        SCOPED_TRACE(type);
        // A record whose every member names the registered thread and class.
        JVMPI_Event e{};
        e.event_type = type;
        e.env_id = as<JNIEnv>(0xA000);
        // The event data is a union, so this one store also sets the bytes that other event types
        // would read as their first member.
        e.u.class_unload.class_id = obj(0x6000);
        const std::string out = capture_stdout_of([&] { handle_event(&e); });
        EXPECT_EQ(out, "");
    }
    // Not even a lock may be taken for an ignored event. The checks after it show that no thread,
    // class, stop flag or sampler was affected.
    EXPECT_TRUE(vm().call_log().empty());
    EXPECT_EQ(thread_table.count(0xA000), 1u);
    EXPECT_EQ(class_table.count(0x6000), 1u);
    EXPECT_TRUE(ended_threads.empty());
    EXPECT_FALSE(stop_requested.load());
    EXPECT_EQ(vm().system_threads_started(), 0);
}

TEST_F(Entry, InitDoneCreatesOneSamplerThread) {
    load_quiet();
    JVMPI_Event e{};
    e.event_type = JVMPI_EVENT_JVM_INIT_DONE;
    const std::string out = capture_stdout_of([&] {
        handle_event(&e);
        // Joined inside the capture, so what the sampler prints before it ends still lands in out.
        // A failed ASSERT leaves the lambda and not the test.
        ASSERT_TRUE(vm().join_system_threads(10000));  // no collector: it ends at once
    });
    EXPECT_EQ(vm().system_threads_started(), 1);
    const std::vector<std::string> log = vm().call_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "CreateSystemThread TALMER Background Thread 5");
    // front() shows that creating the thread is the first call made to the VM, and the count shows
    // that it is not repeated later in the log.
    EXPECT_EQ(std::count(log.begin(), log.end(), "CreateSystemThread TALMER Background Thread 5"), 1);
    EXPECT_NE(out.find("packets"), std::string::npos);
}

TEST_F(Entry, ShutdownSetsTheFlagAndReportsWithoutTouchingTheRegistries) {
    test::LoopbackListener listener;
    // The long refresh parks the sampler between snapshots. The 10-second join below is shorter
    // than the 30-second wait, so it succeeds only if the shutdown wakes the thread.
    ASSERT_EQ(load_agent(("server=127.0.0.1,port=" + std::to_string(listener.port()) + ",refresh=30000").c_str()),
              JNI_OK);
    vm().start_thread({0xA000, "main", "main", "system"});
    vm().set_log_monitors(true);
    vm().init_done();
    ASSERT_TRUE(listener.wait_for_connections(1, 10000));
    // Wait for the sampler to be waiting between snapshots.
    for (int i = 0; i < 5000; ++i) {
        const auto log = vm().call_log();
        if (std::count(log.begin(), log.end(), "RawMonitorWait _background 30000") > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Cleared so that the lock counts below cover the shutdown and not the snapshot that came
    // before it.
    vm().clear_call_log();
    JVMPI_Event e{};
    e.event_type = JVMPI_EVENT_JVM_SHUT_DOWN;
    const std::string out = capture_stdout_of([&] { handle_event(&e); });
    EXPECT_TRUE(stop_requested.load());
    EXPECT_TRUE(background_notify_done.load());
    // No message had been sent and no class loaded, so every count is 0 and the refresh is the
    // 30000 given at load.
    EXPECT_EQ(out, "\npackets\tbytes\trefresh\n0\t0\t30000\nMethods=0, Classes=0, MethodCache=0,ClassCache=0\n");
    ASSERT_TRUE(vm().join_system_threads(10000));
    const std::vector<std::string> log = vm().call_log();
    // Notified under the monitor; no lock of the three but those of the report.
    const auto notify = std::find(log.begin(), log.end(), "RawMonitorNotifyAll _background");
    ASSERT_NE(notify, log.end());
    // The log is read after the join, so this covers the sampler's last steps as well as the
    // shutdown handler.
    EXPECT_EQ(std::count(log.begin(), log.end(), "RawMonitorEnter _threads_lock"), 0);
    // The monitor is destroyed once, and the next check makes sure that neither thread used it
    // afterwards.
    EXPECT_EQ(std::count(log.begin(), log.end(), "RawMonitorDestroy _background"), 1);
    EXPECT_FALSE(vm().used_destroyed_monitor());
    for (jint ev : kAgentEvents) EXPECT_TRUE(vm().event_enabled(ev)) << ev;  // events stay on
    EXPECT_EQ(thread_table.count(0xA000), 1u);
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    // The end marker is all that arrives, while the report says 0 packets and 0 bytes: the marker
    // is not counted as a message.
    EXPECT_EQ(listener.received(0), "/*done*/");
}

}  // namespace
}  // namespace orvik
