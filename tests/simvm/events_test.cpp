// simvm's events: delivered only while enabled, with their fields, on the
// raising thread and without simvm's lock held; send_event and requested
// events answered at once.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "simvm_fixture.h"

namespace simvm_test {
namespace {

// Each case is raised three times: before its event is enabled, while it is enabled and after it
// is disabled. Only the middle raise may add a record. All cases share one VM, so the script calls
// must bear repeating: the unload of 0x80001000 runs first with the event off, and the second
// unload must still deliver.
TEST_F(SimvmTest, ScriptedEventsArriveOnlyWhileEnabledWithTheirFields) {
    struct Case {
        const char* what;
        // The cases give the event numbers as literals, so a wrong constant in a header would not
        // go unnoticed here.
        jint type;
        std::function<void(simvm::Vm&)> raise;
        std::function<void(const Seen&)> check;
    };
    const std::vector<Case> cases = {
        {"thread start", 33,
         [](simvm::Vm& vm) { vm.start_thread({0xA000, "main", "main", "system", 0x80000010}); },
         [](const Seen& s) {
             EXPECT_EQ(s.name, "main");
             EXPECT_EQ(s.group, "main");
             EXPECT_EQ(s.parent, "system");
             // This id is above 0x7FFFFFFF, so it would be negative as a signed 32-bit number; it
             // must come back unchanged.
             EXPECT_EQ(s.thread_id, 0x80000010u);
             EXPECT_EQ(s.thread_env, 0xA000u);
         }},
        {"thread start without names", 33,
         [](simvm::Vm& vm) { vm.start_thread({0xB000, std::nullopt, std::nullopt, std::nullopt, 0}); },
         [](const Seen& s) {
             // A missing name is recorded as the text "(null)", which keeps it apart from an empty
             // name.
             EXPECT_EQ(s.name, "(null)");
             EXPECT_EQ(s.group, "(null)");
             EXPECT_EQ(s.parent, "(null)");
             EXPECT_EQ(s.thread_env, 0xB000u);
         }},
        {"thread end", 34, [](simvm::Vm& vm) { vm.end_thread(0xA000); },
         [](const Seen& s) { EXPECT_EQ(s.env, 0xA000u); }},
        {"allocation", 4, [](simvm::Vm& vm) { vm.allocate(0xC000, 0x90000001, 0x90000002); },
         [](const Seen& s) {
             EXPECT_EQ(s.env, 0xC000u);
             EXPECT_EQ(s.class_id, 0x90000001u);
             EXPECT_EQ(s.obj_id, 0x90000002u);
         }},
        {"class load", 42,
         [](simvm::Vm& vm) {
             vm.load_class(0x80001000, "demo/A", std::string("A.java"),
                           {{"run", "()V", 0x80002000, 10, 20}, {"<init>", "()V", 0x2010, 3, 4}});
         },
         [](const Seen& s) {
             EXPECT_EQ(s.name, "demo/A");
             EXPECT_TRUE(s.has_source);
             EXPECT_EQ(s.source, "A.java");
             EXPECT_EQ(s.class_id, 0x80001000u);
             // Each method is recorded as name and signature, then the id as eight hex digits,
             // then its last two numbers: {"<init>", "()V", 0x2010, 3, 4} becomes "<init>()V
             // 00002010 3-4".
             EXPECT_EQ(s.methods, (std::vector<std::string>{"run()V 80002000 10-20", "<init>()V 00002010 3-4"}));
         }},
        {"class load without source or methods", 42,
         [](simvm::Vm& vm) { vm.load_class(0x3000, "$Proxy1", std::nullopt, {}); },
         [](const Seen& s) {
             // The missing source has a flag of its own, so it cannot be taken for an empty file
             // name.
             EXPECT_FALSE(s.has_source);
             EXPECT_TRUE(s.methods.empty());
         }},
        {"class unload", 43, [](simvm::Vm& vm) { vm.unload_class(0x80001000); },
         [](const Seen& s) { EXPECT_EQ(s.class_id, 0x80001000u); }},
        {"init done", 46, [](simvm::Vm& vm) { vm.init_done(); }, [](const Seen&) {}},
        {"shutdown", 47, [](simvm::Vm& vm) { vm.shutdown(); }, [](const Seen&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The records pile up over the cases, so each case counts from where the one before it
        // stopped: the second case starts at 1.
        const std::size_t before = seen().size();
        c.raise(vm_);  // not enabled yet
        EXPECT_EQ(seen().size(), before);
        pi_->EnableEvent(c.type, nullptr);
        EXPECT_TRUE(vm_.event_enabled(c.type));
        c.raise(vm_);
        // This has to be an ASSERT: without a new record, back() would give the previous case's
        // record, or read an empty list in the first case.
        ASSERT_EQ(seen().size(), before + 1);
        const Seen s = seen().back();
        EXPECT_EQ(s.type, c.type);
        // The event has to be delivered on the thread that called raise, here the test's own.
        EXPECT_EQ(s.thread, std::this_thread::get_id());
        c.check(s);
        pi_->DisableEvent(c.type, nullptr);
        EXPECT_FALSE(vm_.event_enabled(c.type));
        c.raise(vm_);
        EXPECT_EQ(seen().size(), before + 1);
    }
}

TEST_F(SimvmTest, EventsArriveOnTheRaisingThreadWithoutTheVmLockHeld) {
    enable_all();
    // The handler calls back into the VM: that deadlocks if simvm held its lock.
    hook_ = [this](JVMPI_Event* ev) {
        // With every event enabled the hook can be called for other types, and the thread_start
        // fields hold good only for this one.
        if (ev->event_type == JVMPI_EVENT_THREAD_START) {
            pi_->GetThreadStatus(ev->u.thread_start.thread_env_id);
            (void)vm_.call_log();
            // This changes the VM's state from inside the handler; the last check of the test
            // looks for the new status.
            vm_.set_status(as_id(ev->u.thread_start.thread_env_id), JVMPI_THREAD_CONDVAR_WAIT);
        }
    };
    // Written by the new thread and read only after join(), which orders the two accesses, so no
    // lock is needed.
    std::thread::id other;
    std::thread t([&] {
        other = std::this_thread::get_id();
        vm_.start_thread({0xA100, "t", "g", "p", 0});
    });
    t.join();
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].thread, other);
    // The status set in the handler must survive the rest of start_thread, so the VM may not write
    // its own starting status after delivering the event.
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xA100)), JVMPI_THREAD_CONDVAR_WAIT);
}

TEST_F(SimvmTest, SendEventDeliversAnyRecordAsIsEvenWhenNotEnabled) {
    // 0 and -5 are no JVMPI event types, 34 with the request flag is 0x10000022, and 42 is sent
    // without any class having been loaded. None of them is enabled, and each must arrive with its
    // type unaltered.
    for (jint type : std::initializer_list<jint>{0, -5, 34 | JVMPI_REQUESTED_EVENT, 42}) {
        JVMPI_Event ev{};
        ev.event_type = type;
        ev.env_id = env_of(0x1234);
        vm_.send_event(ev);
        ASSERT_FALSE(seen().empty());
        EXPECT_EQ(seen().back().type, type);
        EXPECT_EQ(seen().back().env, 0x1234u);
    }
    // One record for each of the four types, so nothing was delivered twice.
    EXPECT_EQ(seen().size(), 4u);
}

TEST_F(SimvmTest, RequestEventAnswersSynchronouslyWithTheRequestedType) {
    vm_.start_thread({0xA000, "worker", std::nullopt, "main", 0x80000040}, /*notify=*/false);
    vm_.load_class(0x80005000, "demo/B", std::nullopt, {{"f", "(I)V", 0x80006000, 1, 2}});
    EXPECT_TRUE(seen().empty());  // nothing enabled

    // A thread is requested by its object id, 0x80000040, and not by its environment, 0xA000. The
    // event is not enabled, yet the request is answered.
    EXPECT_EQ(pi_->RequestEvent(JVMPI_EVENT_THREAD_START, reinterpret_cast<void*>(0x80000040)), 0);
    ASSERT_EQ(seen().size(), 1u);  // delivered before RequestEvent returned
    Seen s = seen()[0];
    // The request flag 0x10000000 is added to the type: thread start is 33, or 0x21, which gives
    // 0x10000021. For class load, 42 or 0x2a, the same sum gives 0x1000002a.
    EXPECT_EQ(s.type, 0x10000021);
    EXPECT_EQ(s.thread, std::this_thread::get_id());
    EXPECT_EQ(s.name, "worker");
    EXPECT_EQ(s.group, "(null)");
    EXPECT_EQ(s.parent, "main");
    EXPECT_EQ(s.thread_id, 0x80000040u);
    EXPECT_EQ(s.thread_env, 0xA000u);

    EXPECT_EQ(pi_->RequestEvent(JVMPI_EVENT_CLASS_LOAD, reinterpret_cast<void*>(0x80005000)), 0);
    ASSERT_EQ(seen().size(), 2u);
    s = seen()[1];
    EXPECT_EQ(s.type, 0x1000002a);
    EXPECT_EQ(s.name, "demo/B");
    EXPECT_FALSE(s.has_source);
    EXPECT_EQ(s.methods, std::vector<std::string>{"f(I)V 80006000 1-2"});

    // Unknown objects get no event.
    EXPECT_NE(pi_->RequestEvent(JVMPI_EVENT_THREAD_START, reinterpret_cast<void*>(0x77)), 0);
    EXPECT_NE(pi_->RequestEvent(JVMPI_EVENT_THREAD_START, nullptr), 0);
    // Once ended, the thread counts as unknown, so the request that succeeded above now fails. The
    // end itself adds no record because its event is not enabled.
    vm_.end_thread(0xA000);
    EXPECT_NE(pi_->RequestEvent(JVMPI_EVENT_THREAD_START, reinterpret_cast<void*>(0x80000040)), 0);
    EXPECT_EQ(seen().size(), 2u);

    const std::vector<std::string> log = vm_.call_log();
    // The log holds the type in decimal and the object id as eight hex digits. The scripted
    // start_thread and load_class calls came first but leave no entry, and the failed request for
    // 0x77 is logged like the others.
    EXPECT_EQ(log[0], "RequestEvent 33 80000040");
    EXPECT_EQ(log[1], "RequestEvent 42 80005000");
    EXPECT_EQ(log[2], "RequestEvent 33 00000077");
}

}  // namespace
}  // namespace simvm_test
