// The behaviours of simvm that the agent and its tests rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simvm/simvm.h"

namespace {

using simvm::Frame;
using simvm::id;
using Clock = std::chrono::steady_clock;

// One delivered event, copied out of the record while it is valid.
struct Seen {
    // Kept as delivered, so an answer to RequestEvent still has its requested flag here.
    jint type = 0;
    id env = 0;
    std::thread::id thread;
    std::string name, group, parent;  // "(null)" for a null text
    id thread_id = 0, thread_env = 0, class_id = 0, obj_id = 0;
    // Each entry reads "name(sig) XXXXXXXX start-end", built in on_event.
    std::vector<std::string> methods;
    bool has_source = false;
    std::string source;
};

std::string text_or_null(const char* s) { return s ? s : "(null)"; }

template <typename T>
id as_id(T* p) {
    return reinterpret_cast<id>(p);
}

JNIEnv* env_of(id key) { return reinterpret_cast<JNIEnv*>(key); }

class SimvmTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the callback is installed, because on_event uses this pointer without a null
        // check.
        fixture_ = this;
        void* p = nullptr;
        // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use pi_
        // without checking it.
        ASSERT_EQ(vm_.java_vm()->GetEnv(&p, JVMPI_VERSION_1), JNI_OK);
        pi_ = static_cast<JVMPI_Interface*>(p);
        pi_->NotifyEvent = &SimvmTest::on_event;
    }
    // From here on no event may be delivered, so a test has to join the threads that raise events
    // before its body ends.
    void TearDown() override { fixture_ = nullptr; }

    static void on_event(JVMPI_Event* ev) {
        Seen s;
        s.type = ev->event_type;
        s.env = as_id(ev->env_id);
        s.thread = std::this_thread::get_id();
        // Drops the requested flag so that an answer to RequestEvent takes the same branch as an
        // announced event; s.type above keeps the full value.
        const jint type = ev->event_type & ~JVMPI_REQUESTED_EVENT;
        if (type == JVMPI_EVENT_THREAD_START) {
            s.name = text_or_null(ev->u.thread_start.thread_name);
            s.group = text_or_null(ev->u.thread_start.group_name);
            s.parent = text_or_null(ev->u.thread_start.parent_name);
            s.thread_id = as_id(ev->u.thread_start.thread_id);
            s.thread_env = as_id(ev->u.thread_start.thread_env_id);
        } else if (type == JVMPI_EVENT_CLASS_LOAD) {
            s.name = text_or_null(ev->u.class_load.class_name);
            // Records whether a source was given apart from its text, since a null pointer cannot
            // be put into a std::string.
            s.has_source = ev->u.class_load.source_name != nullptr;
            if (s.has_source) s.source = ev->u.class_load.source_name;
            s.class_id = as_id(ev->u.class_load.class_id);
            for (jint i = 0; i < ev->u.class_load.num_methods; ++i) {
                const JVMPI_Method& m = ev->u.class_load.methods[i];
                char idtext[24];
                // Pads to at least eight digits, so 0x2010 becomes "00002010". The 24 bytes hold
                // the 16 digits of a full 64-bit value and the terminator.
                std::snprintf(idtext, sizeof idtext, "%08llX",
                              static_cast<unsigned long long>(as_id(m.method_id)));
                s.methods.push_back(std::string(m.method_name) + m.method_signature + " " + idtext + " " +
                                    std::to_string(m.start_lineno) + "-" + std::to_string(m.end_lineno));
            }
        } else if (type == JVMPI_EVENT_CLASS_UNLOAD) {
            s.class_id = as_id(ev->u.class_unload.class_id);
        } else if (type == JVMPI_EVENT_OBJECT_ALLOC) {
            s.class_id = as_id(ev->u.obj_alloc.class_id);
            s.obj_id = as_id(ev->u.obj_alloc.obj_id);
        }
        SimvmTest* self = fixture_;
        // Called on the raising thread while the record is still valid, and before seen_mu_ is
        // taken: a hook may therefore call seen() or raise a further event without deadlocking. An
        // event raised from a hook is recorded ahead of the one that caused it.
        if (self->hook_) self->hook_(ev);
        std::lock_guard<std::mutex> lock(self->seen_mu_);
        self->seen_.push_back(std::move(s));
        self->seen_cv_.notify_all();
    }

    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(seen_mu_);
        // Returns a copy, so a test can go through it while other threads go on adding events.
        return seen_;
    }
    bool wait_seen(std::size_t count, int timeout_ms = 10000) {
        std::unique_lock<std::mutex> lock(seen_mu_);
        return seen_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return seen_.size() >= count; });
    }
    void enable_all() {
        // In the order of the list: allocation, thread start, thread end, class load, class
        // unload, init done and shutdown.
        for (jint e : {4, 33, 34, 42, 43, 46, 47}) pi_->EnableEvent(e, nullptr);
    }
    std::vector<Frame> trace(id key, jint depth, jint room = 200) {
        std::vector<JVMPI_CallFrame> frames(static_cast<std::size_t>(room));
        // GetCallTrace is told the depth but not the size of the buffer, so depth must not exceed
        // room. With num_frames starting at -1, a call that leaves it untouched yields no frames.
        JVMPI_CallTrace t{env_of(key), -1, frames.data()};
        pi_->GetCallTrace(&t, depth);
        std::vector<Frame> out;
        for (jint i = 0; i < t.num_frames; ++i) out.push_back({frames[i].lineno, as_id(frames[i].method_id)});
        return out;
    }

    // NotifyEvent takes a plain function without user data, so the static on_event needs this
    // pointer to reach the running test.
    static inline SimvmTest* fixture_ = nullptr;
    simvm::Vm vm_;
    JVMPI_Interface* pi_ = nullptr;
    std::function<void(JVMPI_Event*)> hook_;
    std::mutex seen_mu_;
    std::condition_variable seen_cv_;
    std::vector<Seen> seen_;
};

// ---- events

TEST_F(SimvmTest, ScriptedEventsArriveOnlyWhileEnabledWithTheirFields) {
    // One event to script: raise makes the Vm produce it and check looks at the fields recorded
    // for it. The loop below calls raise three times, so it has to be repeatable.
    struct Case {
        const char* what;
        jint type;
        std::function<void(simvm::Vm&)> raise;
        std::function<void(const Seen&)> check;
    };
    // The cases share one Vm and run in order. Because the first raise acts on the Vm even though
    // its event is disabled, the thread end must be delivered again for 0xA000 after that thread
    // has already ended, and the unload likewise for a class already unloaded.
    const std::vector<Case> cases = {
        {"thread start", 33,
         [](simvm::Vm& vm) { vm.start_thread({0xA000, "main", "main", "system", 0x80000010}); },
         [](const Seen& s) {
             EXPECT_EQ(s.name, "main");
             EXPECT_EQ(s.group, "main");
             EXPECT_EQ(s.parent, "system");
             EXPECT_EQ(s.thread_id, 0x80000010u);
             EXPECT_EQ(s.thread_env, 0xA000u);
         }},
        {"thread start without names", 33,
         [](simvm::Vm& vm) { vm.start_thread({0xB000, std::nullopt, std::nullopt, std::nullopt, 0}); },
         [](const Seen& s) {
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
             EXPECT_EQ(s.methods, (std::vector<std::string>{"run()V 80002000 10-20", "<init>()V 00002010 3-4"}));
         }},
        {"class load without source or methods", 42,
         [](simvm::Vm& vm) { vm.load_class(0x3000, "$Proxy1", std::nullopt, {}); },
         [](const Seen& s) {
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
        // Records pile up over the cases, so each case compares with the count at its own start.
        const std::size_t before = seen().size();
        c.raise(vm_);  // not enabled yet
        EXPECT_EQ(seen().size(), before);
        pi_->EnableEvent(c.type, nullptr);
        EXPECT_TRUE(vm_.event_enabled(c.type));
        c.raise(vm_);
        // Delivery is synchronous on the calling thread, so the record is there as soon as raise
        // returns and no waiting is needed. ASSERT guards the back() that follows.
        ASSERT_EQ(seen().size(), before + 1);
        const Seen s = seen().back();
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.thread, std::this_thread::get_id());
        c.check(s);
        // Switching the type off again also keeps the next case of the same type valid, since that
        // one starts by expecting no event.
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
        if (ev->event_type == JVMPI_EVENT_THREAD_START) {
            pi_->GetThreadStatus(ev->u.thread_start.thread_env_id);
            (void)vm_.call_log();
            // Works only if the Vm registers the thread before it announces it. The status set
            // here must survive the rest of start_thread, as the last check of the test shows.
            vm_.set_status(as_id(ev->u.thread_start.thread_env_id), JVMPI_THREAD_CONDVAR_WAIT);
        }
    };
    std::thread::id other;
    std::thread t([&] {
        other = std::this_thread::get_id();
        vm_.start_thread({0xA100, "t", "g", "p", 0});
    });
    // Joining first makes it correct to read `other` and to expect the event without a wait.
    t.join();
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].thread, other);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xA100)), JVMPI_THREAD_CONDVAR_WAIT);
}

TEST_F(SimvmTest, SendEventDeliversAnyRecordAsIsEvenWhenNotEnabled) {
    // Covers two values that on_event has no branch for, a thread end with the requested flag, and
    // a class load whose record is otherwise zeroed: on_event turns its null name into "(null)"
    // and finds no methods to go through.
    for (jint type : std::initializer_list<jint>{0, -5, 34 | JVMPI_REQUESTED_EVENT, 42}) {
        JVMPI_Event ev{};
        ev.event_type = type;
        ev.env_id = env_of(0x1234);
        vm_.send_event(ev);
        ASSERT_FALSE(seen().empty());
        EXPECT_EQ(seen().back().type, type);
        EXPECT_EQ(seen().back().env, 0x1234u);
    }
    EXPECT_EQ(seen().size(), 4u);
}

TEST_F(SimvmTest, RequestEventAnswersSynchronouslyWithTheRequestedType) {
    // With notify false the thread is registered without being announced, so the first record can
    // only be the answer to the request.
    vm_.start_thread({0xA000, "worker", std::nullopt, "main", 0x80000040}, /*notify=*/false);
    vm_.load_class(0x80005000, "demo/B", std::nullopt, {{"f", "(I)V", 0x80006000, 1, 2}});
    EXPECT_TRUE(seen().empty());  // nothing enabled

    // A thread is requested by its object id, 0x80000040, and not by the environment key 0xA000
    // that most other calls use.
    EXPECT_EQ(pi_->RequestEvent(JVMPI_EVENT_THREAD_START, reinterpret_cast<void*>(0x80000040)), 0);
    ASSERT_EQ(seen().size(), 1u);  // delivered before RequestEvent returned
    Seen s = seen()[0];
    // The requested flag 0x10000000 combined with event 33, which is 0x21. The class load below is
    // 42, or 0x2a, in the same way.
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
    // A null object must be refused too, and not be matched with a thread whose object id is 0.
    EXPECT_NE(pi_->RequestEvent(JVMPI_EVENT_THREAD_START, nullptr), 0);
    // Ending the thread withdraws its object id, so the request that was answered above now fails.
    vm_.end_thread(0xA000);
    EXPECT_NE(pi_->RequestEvent(JVMPI_EVENT_THREAD_START, reinterpret_cast<void*>(0x80000040)), 0);
    EXPECT_EQ(seen().size(), 2u);

    const std::vector<std::string> log = vm_.call_log();
    // An entry gives the event number in decimal and the object as eight hex digits. Failed
    // requests are logged as well, as the third entry shows.
    EXPECT_EQ(log[0], "RequestEvent 33 80000040");
    EXPECT_EQ(log[1], "RequestEvent 42 80005000");
    EXPECT_EQ(log[2], "RequestEvent 33 00000077");
}

TEST_F(SimvmTest, ThreadObjectsAnswerGetThreadObject) {
    vm_.start_thread({0xA000, "a", "g", "p", 0x80000100}, false);
    // An object id of 0 means the thread has no object, which must be answered with null, just as
    // for the unknown key 0xC000.
    vm_.start_thread({0xB000, "b", "g", "p", 0}, false);
    EXPECT_EQ(as_id(pi_->GetThreadObject(env_of(0xA000))), 0x80000100u);
    EXPECT_EQ(pi_->GetThreadObject(env_of(0xB000)), nullptr);
    EXPECT_EQ(pi_->GetThreadObject(env_of(0xC000)), nullptr);
    vm_.set_thread_object(0xB000, 0x200);
    EXPECT_EQ(as_id(pi_->GetThreadObject(env_of(0xB000))), 0x200u);
    // Setting 0 takes the object away again from a thread that had one.
    vm_.set_thread_object(0xA000, 0);
    EXPECT_EQ(pi_->GetThreadObject(env_of(0xA000)), nullptr);
    EXPECT_EQ(vm_.call_log()[0], "GetThreadObject 0000A000");
}

// ---- stacks, statuses, suspension

TEST_F(SimvmTest, CallTraceGivesTheScriptedFramesCappedAtDepth) {
    std::vector<Frame> deep;
    // Line number and method id both follow the index, so a dropped, repeated or reordered frame
    // makes the comparison fail.
    for (int i = 0; i < 150; ++i) deep.push_back({i, 0x80000000u + static_cast<id>(i)});
    vm_.start_thread({0xA000, "a", "g", "p", 0}, false);
    vm_.set_stack(0xA000, deep);

    // A capped trace keeps the beginning of the scripted stack: depth 100 gives frames 0 to 99 of
    // the 150, and depth 3 gives frames 0 to 2.
    EXPECT_EQ(trace(0xA000, 100), std::vector<Frame>(deep.begin(), deep.begin() + 100));
    EXPECT_EQ(trace(0xA000, 3), std::vector<Frame>(deep.begin(), deep.begin() + 3));
    EXPECT_EQ(trace(0xA000, 150), deep);
    EXPECT_EQ(trace(0xA000, 0).size(), 0u);
    // A new stack replaces the old one entirely, so no frame of the 150 may be left behind the
    // single one.
    vm_.set_stack(0xA000, {{7, 0x10}});
    EXPECT_EQ(trace(0xA000, 100), (std::vector<Frame>{{7, 0x10}}));
    // 0 frames for a thread simvm does not know, or that has ended.
    EXPECT_EQ(trace(0xDEAD, 100).size(), 0u);
    // Ending a thread that is not suspended drops its stack at once; the suspended case has its
    // own test below.
    vm_.end_thread(0xA000);
    EXPECT_EQ(trace(0xA000, 100).size(), 0u);

    const std::vector<std::string> log = vm_.call_log();
    EXPECT_EQ(log[0], "GetCallTrace 0000A000 100");
    EXPECT_EQ(log[1], "GetCallTrace 0000A000 3");
}

TEST_F(SimvmTest, SuspendedThreadIsFrozenUntilResumedAndCarriesTheSuspendedBit) {
    // The top bit of the 32 is set, so a sign extension on the way through the pointer types would
    // show up in the eight-digit log entries.
    const id key = 0x8000A000;
    vm_.start_thread({key, "a", "g", "p", 0}, false);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(key)), JVMPI_THREAD_RUNNABLE);  // default after start
    const std::vector<Frame> before = {{1, 0x100}, {2, 0x200}};
    vm_.set_stack(key, before);
    vm_.set_status(key, JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED);

    pi_->SuspendThread(env_of(key));
    EXPECT_TRUE(vm_.is_suspended(key));
    EXPECT_EQ(vm_.suspended_count(), 1);
    // The suspended bit, 0x8000, is added to the scripted status and does not replace it; the
    // interrupted flag stays visible next to it.
    EXPECT_EQ(pi_->GetThreadStatus(env_of(key)), JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED | 0x8000);

    // While the thread is suspended, setters are held back and traces and statuses keep showing
    // the state from before. ResumeThread then applies what was set last: the stack {3, 0x300}
    // instead of {9, 0x900}, and the monitor wait.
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
    // Searched for by value because the traces and status calls in between also add entries.
    EXPECT_NE(std::find(log.begin(), log.end(), "ResumeThread 8000A000"), log.end());
}

TEST_F(SimvmTest, SuspensionCountsThreadsAndSurvivesUnknownKeys) {
    vm_.start_thread({0xA000, "a", "g", "p", 0}, false);
    vm_.start_thread({0xB000, "b", "g", "p", 0}, false);
    pi_->SuspendThread(env_of(0xA000));
    pi_->SuspendThread(env_of(0xB000));
    pi_->SuspendThread(env_of(0xF000));  // unknown: held anyway, status just the bit
    // The unknown key counts like the two known ones, which makes three. It has no scripted
    // status, so only the suspended bit is reported for it.
    EXPECT_EQ(vm_.suspended_count(), 3);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xF000)), 0x8000);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xE000)), 0);  // unknown, not suspended
    // The unknown key must be resumed as well, or the count would stay at 1.
    for (id k : {0xA000, 0xB000, 0xF000}) pi_->ResumeThread(env_of(k));
    EXPECT_EQ(vm_.suspended_count(), 0);
    pi_->ResumeThread(env_of(0xA000));  // resuming a running thread changes nothing
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xA000)), JVMPI_THREAD_RUNNABLE);
}

TEST_F(SimvmTest, ThreadEndedWhileSuspendedStaysFrozenUntilResumed) {
    enable_all();
    // Started without an announcement, so the end event is the only record in the test.
    vm_.start_thread({0xA000, "a", "g", "p", 0x80000001}, false);
    vm_.set_stack(0xA000, {{5, 0x50}});
    vm_.set_status(0xA000, JVMPI_THREAD_MONITOR_WAIT);
    pi_->SuspendThread(env_of(0xA000));
    // The end takes effect in two parts. The event goes out and the thread object disappears at
    // once, while stack and status stay readable until the resume, so a sampler in the middle of a
    // suspension sees a steady picture.
    vm_.end_thread(0xA000);
    ASSERT_EQ(seen().size(), 1u);  // the end event goes out at once
    EXPECT_EQ(seen()[0].type, JVMPI_EVENT_THREAD_END);
    vm_.set_stack(0xA000, {{6, 0x60}});  // ignored: the thread has ended
    EXPECT_EQ(trace(0xA000, 100), (std::vector<Frame>{{5, 0x50}}));
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xA000)), JVMPI_THREAD_MONITOR_WAIT | 0x8000);
    EXPECT_EQ(pi_->GetThreadObject(env_of(0xA000)), nullptr);
    EXPECT_NE(pi_->RequestEvent(JVMPI_EVENT_THREAD_START, reinterpret_cast<void*>(0x80000001)), 0);
    pi_->ResumeThread(env_of(0xA000));
    // The resume completes the end: the key now answers like one that was never started, with no
    // frames and status 0.
    EXPECT_EQ(trace(0xA000, 100).size(), 0u);
    EXPECT_EQ(pi_->GetThreadStatus(env_of(0xA000)), 0);
}

TEST_F(SimvmTest, GcSwitchesAreCountedAndLogged) {
    pi_->DisableGC();
    pi_->DisableGC();
    // The switch is a depth and not a flag: two disables need two enables to get back to 0.
    EXPECT_EQ(vm_.gc_disabled_depth(), 2);
    pi_->EnableGC();
    pi_->EnableGC();
    EXPECT_EQ(vm_.gc_disabled_depth(), 0);
    EXPECT_EQ(vm_.call_log(), (std::vector<std::string>{"DisableGC", "DisableGC", "EnableGC", "EnableGC"}));
    vm_.clear_call_log();
    EXPECT_TRUE(vm_.call_log().empty());
}

TEST_F(SimvmTest, CallLogCanBeSwitchedOffAndOn) {
    // Monitor logging is switched on first, so that an empty log below can only come from
    // set_call_log(false).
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
    pi_->RawMonitorEnter(m);
    // Calls made while the log was off are not added later: the creation of the monitor is absent,
    // though its name is known to the new entry.
    EXPECT_EQ(vm_.call_log(), (std::vector<std::string>{"DisableGC", "RawMonitorEnter _m"}));
    // Comes after the log has been compared, because the exit would add an entry of its own.
    pi_->RawMonitorExit(m);
}

TEST_F(SimvmTest, GetMethodClassFollowsLoadsAndUnloads) {
    vm_.load_class(0x5000, "demo/C", std::string("C.java"), {{"m", "()V", 0x5010, 0, 0}});
    // The method id 0x5010 belongs to class 0x5000 only through the load; the unload must remove
    // that link, so the same query then gives null.
    EXPECT_EQ(as_id(pi_->GetMethodClass(reinterpret_cast<jmethodID>(0x5010))), 0x5000u);
    vm_.unload_class(0x5000);
    EXPECT_EQ(pi_->GetMethodClass(reinterpret_cast<jmethodID>(0x5010)), nullptr);
}

TEST_F(SimvmTest, ClassStringsOutliveTheUnload) {
    enable_all();
    const char* kept_name = nullptr;
    const char* kept_method = nullptr;
    // Keeps the raw pointers on purpose. Copied strings, as in Seen, would say nothing about how
    // long the Vm keeps its own text alive.
    hook_ = [&](JVMPI_Event* ev) {
        if (ev->event_type == JVMPI_EVENT_CLASS_LOAD && as_id(ev->u.class_load.class_id) == 0x6000) {
            kept_name = ev->u.class_load.class_name;
            kept_method = ev->u.class_load.methods[0].method_name;
        }
    };
    vm_.load_class(0x6000, "demo/Kept", std::nullopt, {{"kept", "()V", 0x6010, 0, 0}});
    vm_.unload_class(0x6000);
    // Fifty further loads give the allocator reason to reuse memory, so a name that had been freed
    // would probably be overwritten by now.
    for (int i = 0; i < 50; ++i) vm_.load_class(0x7000 + i, "demo/Other", std::nullopt, {{"o", "()V", 0x7100u + i, 0, 0}});
    // Also catches a hook that never matched the class, before the null pointers reach the string
    // comparisons.
    ASSERT_NE(kept_name, nullptr);
    EXPECT_STREQ(kept_name, "demo/Kept");  // ASan reports a use after free here if not kept
    EXPECT_STREQ(kept_method, "kept");
}

// ---- raw monitors

class MonitorTest : public SimvmTest {
protected:
    // The interface takes a non-const char*, hence the cast for string literals.
    JVMPI_RawMonitor create(const char* name) { return pi_->RawMonitorCreate(const_cast<char*>(name)); }
};

TEST_F(MonitorTest, MonitorIsReentrantAndExclusive) {
    JVMPI_RawMonitor m = create("_lock");
    EXPECT_TRUE(vm_.monitor_is_free("_lock"));
    pi_->RawMonitorEnter(m);
    pi_->RawMonitorEnter(m);
    EXPECT_FALSE(vm_.monitor_is_free("_lock"));

    std::atomic<bool> entered{false};
    // Started while this thread holds the monitor twice, so the other one has to block in its
    // first enter.
    std::thread other([&] {
        pi_->RawMonitorEnter(m);
        entered = true;
        pi_->RawMonitorExit(m);
    });
    // Brings the count from 2 to 1. The monitor must stay closed to the other thread until the
    // second exit brings it to 0.
    pi_->RawMonitorExit(m);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a chance to enter wrongly
    EXPECT_FALSE(entered.load()) << "entered while the first thread still held it once";
    EXPECT_FALSE(vm_.monitor_is_free("_lock"));
    pi_->RawMonitorExit(m);
    // Only after the join has the other thread surely made its own exit, so the checks for a free
    // monitor have to follow it.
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
    // The wait gives up both entries and must take both back before it returns. The first exit
    // below therefore leaves the count at 1, still held, and the second frees the monitor.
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
            // Counted while the monitor is held, and the monitor is released only by the wait.
            // When the main thread holds it and reads 3, all three waiters are already waiting,
            // and the notification cannot come too early for one of them.
            ++waiting;
            pi_->RawMonitorWait(m, 60000);  // only the notification ends this in time
            ++woke;
            // A woken thread must own the monitor again. The waiters therefore leave their waits
            // one after another, each once the previous one has made both its exits.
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
        // Enters anew on each pass, because the waiters need the monitor free to reach their own
        // waits.
        pi_->RawMonitorEnter(m);
        if (waiting.load() == 3) {
            pi_->RawMonitorNotifyAll(m);
            notified = true;
        }
        pi_->RawMonitorExit(m);
        // Sleeps after the exit, so that waiters that have not yet entered get a chance at the
        // monitor.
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
    // Nobody waits yet, so this must have no effect. Were it stored, the wait below would return
    // at once instead of after its 30 ms.
    pi_->RawMonitorNotifyAll(m);
    const auto start = Clock::now();
    pi_->RawMonitorWait(m, 30);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(30));
    pi_->RawMonitorExit(m);
}

TEST_F(MonitorTest, MonitorCallsAreLoggedByName) {
    // Its creation is logged although monitor logging is still off, whereas its enter and exit are
    // not; the expected list starts with that single entry.
    JVMPI_RawMonitor quiet = create("_quiet");
    pi_->RawMonitorEnter(quiet);
    pi_->RawMonitorExit(quiet);
    vm_.set_log_monitors(true);
    JVMPI_RawMonitor m = create("_background");
    pi_->RawMonitorEnter(m);
    // The time-out becomes part of the log entry, here the final 1. Nobody notifies, so the wait
    // ends by itself.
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
    // Using a different, living monitor must not set the flag; only a call on the destroyed one
    // may.
    pi_->RawMonitorExit(other);
    EXPECT_FALSE(vm_.used_destroyed_monitor());
    pi_->RawMonitorNotifyAll(m);  // must not hang or crash
    EXPECT_TRUE(vm_.used_destroyed_monitor());
    pi_->RawMonitorEnter(m);
    // On a destroyed monitor the wait must return at once. If it honoured its time-out, the test
    // would stall for 100 seconds.
    pi_->RawMonitorWait(m, 100000);
    pi_->RawMonitorExit(m);
}

TEST_F(MonitorTest, DestroyWakesAWaiter) {
    JVMPI_RawMonitor m = create("_dying");
    std::atomic<bool> waiting{false};
    std::thread waiter([&] {
        pi_->RawMonitorEnter(m);
        // Set while the monitor is held. The main thread can then enter only after the wait has
        // released it, so the destroy surely meets a waiting thread.
        waiting = true;
        pi_->RawMonitorWait(m, 0);  // no time-out: only a notification or the destroy ends it
    });
    while (!waiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pi_->RawMonitorEnter(m);  // the waiter is inside its wait once this succeeds
    // The waiter makes no exit after its wait, since the destroy leaves it no monitor to give
    // back.
    pi_->RawMonitorDestroy(m);
    // Returns only if the destroy ended the wait, as nothing else in the test would.
    waiter.join();
}

// ---- GetEnv and JNI

TEST_F(SimvmTest, GetEnvAnswersBothVersionsAndFailsWhenSwitchedOff) {
    void* p = nullptr;
    ASSERT_EQ(vm_.java_vm()->GetEnv(&p, JVMPI_VERSION_1), JNI_OK);
    EXPECT_EQ(p, vm_.profiler_interface());
    EXPECT_EQ(static_cast<JVMPI_Interface*>(p)->version, JVMPI_VERSION_1);
    // The pointer must fit into 32 bits, as must the JNI environments checked below and in the
    // system thread test.
    EXPECT_LE(as_id(vm_.java_vm()), 0xFFFFFFFFu);

    JNIEnv* env = nullptr;
    ASSERT_EQ(vm_.java_vm()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2), JNI_OK);
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env, vm_.main_env());
    EXPECT_LE(as_id(env), 0xFFFFFFFFu);
    JNIEnv* env2 = nullptr;
    // The temporary thread is joined within the same statement, so env2 is written before it is
    // compared.
    std::thread([&] { vm_.java_vm()->GetEnv(reinterpret_cast<void**>(&env2), JNI_VERSION_1_2); }).join();
    EXPECT_EQ(env2, env);  // any thread that is not a system thread

    // An unknown version must give a negative result, the usual form of a JNI error.
    EXPECT_LT(vm_.java_vm()->GetEnv(&p, 0x7777), 0);

    vm_.set_profiler_interface_available(false);
    // Starts with a non-null value, so the null found afterwards proves that the failing GetEnv
    // cleared it.
    p = reinterpret_cast<void*>(1);
    EXPECT_LT(vm_.java_vm()->GetEnv(&p, JVMPI_VERSION_1), 0);
    EXPECT_EQ(p, nullptr);
    // The switch affects only the profiler interface; the same Vm still hands out its JNI
    // environment.
    EXPECT_EQ(vm_.java_vm()->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2), JNI_OK);
    vm_.set_profiler_interface_available(true);
    EXPECT_EQ(vm_.java_vm()->GetEnv(&p, JVMPI_VERSION_1), JNI_OK);
}

class JniTest : public SimvmTest {
protected:
    void SetUp() override {
        // The base has to run first, because it sets up the recorder and pi_; env_ is then fetched
        // for the calling thread.
        SimvmTest::SetUp();
        ASSERT_EQ(vm_.java_vm()->GetEnv(reinterpret_cast<void**>(&env_), JNI_VERSION_1_2), JNI_OK);
    }
    // The lookups and calls exactly as the agent makes them; "(null)" for a
    // null value. Releases what it takes.
    std::string property(const char* name) {
        // Each step needs the result of the one before, and each failure returns its own text, so
        // a test can tell a missing class from a missing method or an unset property.
        jclass system = env_->FindClass("java/lang/System");
        if (!system) return "(no class)";
        jmethodID get = env_->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
        if (!get) return "(no method)";
        jstring value = static_cast<jstring>(env_->CallStaticObjectMethod(system, get, env_->NewStringUTF(name)));
        if (!value) return "(null)";
        const char* chars = env_->GetStringUTFChars(value, nullptr);
        // Copied before the release, after which the characters may no longer be read.
        std::string text = chars;
        env_->ReleaseStringUTFChars(value, chars);
        return text;
    }
    JNIEnv* env_ = nullptr;
};

TEST_F(JniTest, DefaultPropertiesAreTheNineTheAgentReads) {
    for (const char* name : {"os.arch", "os.name", "os.version", "java.vm.name", "java.vm.info", "java.vm.version",
                             "java.vm.vendor", "java.runtime.name", "java.runtime.version"}) {
        SCOPED_TRACE(name);
        const std::string value = property(name);
        EXPECT_FALSE(value.empty());
        // The opening parenthesis catches the failure texts of property(), such as "(null)" or
        // "(no class)", which would otherwise pass as values.
        EXPECT_EQ(value.find_first_of("(!\n"), std::string::npos) << value;
    }
    EXPECT_EQ(property("java.vm.name"), "simvm");
    // Each lookup above took and released one string, so the count must be back at 0.
    EXPECT_EQ(vm_.unreleased_strings(), 0);
}

TEST_F(JniTest, PropertiesCanBeSetEmptiedAndUnset) {
    vm_.set_property("os.name", std::string("Solaris"));
    vm_.set_property("java.vm.info", std::string(""));
    vm_.set_property("my.own", std::string("x=y!z"));
    // An absent value unsets even a default property, so it reads like "never.set", a name that
    // never had one.
    vm_.set_property("os.arch", std::nullopt);
    EXPECT_EQ(property("os.name"), "Solaris");
    EXPECT_EQ(property("java.vm.info"), "");
    EXPECT_EQ(property("my.own"), "x=y!z");
    EXPECT_EQ(property("os.arch"), "(null)");
    EXPECT_EQ(property("never.set"), "(null)");
}

TEST_F(JniTest, UnreleasedStringsAreCounted) {
    jclass system = env_->FindClass("java/lang/System");
    jmethodID get = env_->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    jstring a = static_cast<jstring>(env_->CallStaticObjectMethod(system, get, env_->NewStringUTF("os.name")));
    jstring b = static_cast<jstring>(env_->CallStaticObjectMethod(system, get, env_->NewStringUTF("os.arch")));
    jboolean copy = JNI_FALSE;
    const char* ca = env_->GetStringUTFChars(a, &copy);
    // A second call on the same string must give a separate copy with its own count. With the one
    // for b that makes 3 unreleased, and releasing ca leaves 2.
    const char* ca2 = env_->GetStringUTFChars(a, nullptr);
    const char* cb = env_->GetStringUTFChars(b, nullptr);
    EXPECT_EQ(copy, JNI_TRUE);
    EXPECT_EQ(vm_.unreleased_strings(), 3);
    // Saved first, since ca may not be read once it is released.
    const std::string first = ca;
    env_->ReleaseStringUTFChars(a, ca);
    EXPECT_EQ(vm_.unreleased_strings(), 2);
    EXPECT_EQ(std::string(ca2), first);  // the second copy stays valid
    env_->ReleaseStringUTFChars(a, ca2);
    env_->ReleaseStringUTFChars(b, cb);
    EXPECT_EQ(vm_.unreleased_strings(), 0);
    // A null string gives null and does not crash.
    EXPECT_EQ(env_->GetStringUTFChars(nullptr, nullptr), nullptr);
}

TEST_F(JniTest, LookupsFailWhenToldOrForOtherNames) {
    EXPECT_EQ(env_->FindClass("java/lang/Runtime"), nullptr);
    jclass system = env_->FindClass("java/lang/System");
    ASSERT_NE(system, nullptr);
    // The right name with a wrong signature, then a wrong name with the right signature: a lookup
    // succeeds only when both match.
    EXPECT_EQ(env_->GetStaticMethodID(system, "getProperty", "()Ljava/lang/String;"), nullptr);
    EXPECT_EQ(env_->GetStaticMethodID(system, "setProperty", "(Ljava/lang/String;)Ljava/lang/String;"), nullptr);
    vm_.set_jni_lookups_fail(true);
    EXPECT_EQ(property("os.name"), "(no class)");
    // Uses the class found before the switch, because property() already stops at FindClass and so
    // never reaches the method lookup.
    EXPECT_EQ(env_->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;"), nullptr);
    vm_.set_jni_lookups_fail(false);
    EXPECT_EQ(property("java.vm.name"), "simvm");
}

// ---- system threads

struct SystemThreadProbe {
    // Set last by probe_entry. The plain fields below are written on the system thread, so a test
    // may read them only after join_system_threads has succeeded.
    std::atomic<bool> ran{false};
    std::thread::id thread;
    JNIEnv* env = nullptr;
    std::string vm_name;
};
// CreateSystemThread is given an entry function but no argument for it, so the probe is passed
// through this pointer. It must be set before the thread is created and its target must outlive
// the thread.
SystemThreadProbe* g_probe = nullptr;

void probe_entry(void*) {
    SystemThreadProbe& p = *g_probe;
    p.thread = std::this_thread::get_id();
    // Asks on the system thread itself, since GetEnv answers with the environment of the calling
    // thread.
    simvm::Vm::current()->java_vm()->GetEnv(reinterpret_cast<void**>(&p.env), JNI_VERSION_1_2);
    if (p.env) {
        jclass system = p.env->FindClass("java/lang/System");
        jmethodID get = p.env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
        // Goes through the thread's own environment, which shows that it is usable for real calls
        // and not merely a different pointer.
        jstring v = static_cast<jstring>(p.env->CallStaticObjectMethod(system, get, p.env->NewStringUTF("java.vm.name")));
        const char* chars = p.env->GetStringUTFChars(v, nullptr);
        p.vm_name = chars;
        p.env->ReleaseStringUTFChars(v, chars);
    }
    p.ran = true;
}

TEST_F(SimvmTest, SystemThreadRunsOnItsOwnThreadWithItsOwnLowJniEnv) {
    SystemThreadProbe probe;
    g_probe = &probe;
    enable_all();
    EXPECT_EQ(pi_->CreateSystemThread(const_cast<char*>("TALMER Background Thread"), 5, probe_entry), JNI_OK);
    EXPECT_EQ(vm_.system_threads_started(), 1);
    // ASSERT, because the checks that follow read fields the thread writes, and these are settled
    // only once it has been joined.
    ASSERT_TRUE(vm_.join_system_threads(10000));
    EXPECT_TRUE(probe.ran.load());
    EXPECT_NE(probe.thread, std::this_thread::get_id());
    ASSERT_NE(probe.env, nullptr);
    EXPECT_NE(probe.env, vm_.main_env());
    EXPECT_EQ(probe.env, vm_.system_thread_env(0));
    EXPECT_LE(as_id(probe.env), 0xFFFFFFFFu);
    EXPECT_EQ(probe.vm_name, "simvm");
    // Only index 0 exists so far; an index past the threads started gives null.
    EXPECT_EQ(vm_.system_thread_env(1), nullptr);
    // All events are enabled, so an empty record means that none was raised, not that one was
    // filtered out.
    EXPECT_TRUE(seen().empty()) << "not announced unless told";
    EXPECT_EQ(vm_.call_log().back(), "CreateSystemThread TALMER Background Thread 5");

    // A second one gets another JNIEnv.
    EXPECT_EQ(pi_->CreateSystemThread(const_cast<char*>("second"), 5, probe_entry), JNI_OK);
    ASSERT_TRUE(vm_.join_system_threads(10000));
    EXPECT_EQ(vm_.system_threads_started(), 2);
    EXPECT_NE(vm_.system_thread_env(1), vm_.system_thread_env(0));
    EXPECT_EQ(probe.env, vm_.system_thread_env(1));
    EXPECT_LE(as_id(probe.env), 0xFFFFFFFFu);
}

TEST_F(SimvmTest, AnnouncedSystemThreadRaisesItsOwnStartAndEnd) {
    SystemThreadProbe probe;
    g_probe = &probe;
    enable_all();
    vm_.set_announce_system_threads(true);
    ASSERT_EQ(pi_->CreateSystemThread(const_cast<char*>("bg"), 5, probe_entry), JNI_OK);
    ASSERT_TRUE(vm_.join_system_threads(10000));
    const std::vector<Seen> s = seen();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].type, JVMPI_EVENT_THREAD_START);
    EXPECT_EQ(s[0].name, "bg");
    EXPECT_EQ(s[0].thread_env, as_id(probe.env));
    EXPECT_NE(s[0].thread_id, 0u);
    // The start must be raised by the new thread itself and not by the caller of
    // CreateSystemThread, or the ids would differ.
    EXPECT_EQ(s[0].thread, probe.thread);
    EXPECT_EQ(s[1].type, JVMPI_EVENT_THREAD_END);
    EXPECT_EQ(s[1].env, as_id(probe.env));
}

void blocking_entry(void*) {
    // The entry function has no access to the fixture, so it reaches the interface through the
    // current Vm.
    JVMPI_Interface* pi = simvm::Vm::current()->profiler_interface();
    JVMPI_RawMonitor m = pi->RawMonitorCreate(const_cast<char*>("_block"));
    pi->RawMonitorEnter(m);
    // Nobody notifies this monitor, so the wait keeps the thread alive for 300 ms, long enough for
    // a join with a short limit to fail.
    pi->RawMonitorWait(m, 300);
    pi->RawMonitorExit(m);
}

TEST_F(SimvmTest, JoinSystemThreadsTimesOutWhileOneStillRuns) {
    ASSERT_EQ(pi_->CreateSystemThread(const_cast<char*>("slow"), 5, blocking_entry), JNI_OK);
    // The limit of 1 ms is far below the 300 ms wait. A join that times out must leave the thread
    // joinable, so that the second call can still collect it.
    EXPECT_FALSE(vm_.join_system_threads(1));
    EXPECT_TRUE(vm_.join_system_threads(20000));
    EXPECT_TRUE(vm_.join_system_threads(0));  // nothing left
}

// ---- ProfilerExit

TEST_F(SimvmTest, ProfilerExitReturnsWhenTold) {
    vm_.set_profiler_exit_returns(true);
    // With returning switched on, the process goes on, and each code is kept in call order, so two
    // calls give {0, 3}.
    pi_->ProfilerExit(0);
    pi_->ProfilerExit(3);
    EXPECT_EQ(vm_.profiler_exit_codes(), (std::vector<int>{0, 3}));
    EXPECT_EQ(vm_.call_log(), (std::vector<std::string>{"ProfilerExit 0", "ProfilerExit 3"}));
}

TEST(SimvmExitTest, ProfilerExitEndsTheProcessWithTheCode) {
    // This style runs the binary anew for the child instead of only forking, which is the sound
    // choice when a process may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process. If ProfilerExit came back, the abort would end that child
    // by a signal, and ExitedWithCode(7) would not match.
    EXPECT_EXIT(
        {
            simvm::Vm vm;
            std::printf("flushed first");
            vm.profiler_interface()->ProfilerExit(7);
            std::abort();  // not reached
        },
        ::testing::ExitedWithCode(7), "");
}

// ---- one VM at a time; callable from many threads

TEST(SimvmCurrentTest, CurrentFollowsTheVmsLifetime) {
    // Written as a plain TEST, because SimvmTest has a Vm as a member and current() would then not
    // be null here.
    EXPECT_EQ(simvm::Vm::current(), nullptr);
    {
        simvm::Vm vm;
        EXPECT_EQ(simvm::Vm::current(), &vm);
    }
    EXPECT_EQ(simvm::Vm::current(), nullptr);
    // A second Vm must be able to become the current one after the first has been destroyed.
    simvm::Vm again;
    EXPECT_EQ(simvm::Vm::current(), &again);
}

TEST_F(SimvmTest, ConcurrentScriptingSamplingAndEvents) {
    enable_all();
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            // Each worker scripts its own thread key, from 0xA000 to 0xA300, and the sampler
            // computes the same keys.
            const id key = 0xA000 + 0x100 * static_cast<id>(w);
            vm_.start_thread({key, "w", "g", "p", 0x80000000u + key});
            // Ends when the sampler is done or after 2000 rounds, whichever comes first.
            for (int i = 0; !stop.load() && i < 2000; ++i) {
                // The depth changes from 1 to 20 frames, and all frames of a stack carry the same
                // i: for i = 45 it is 6 frames. A stack that changed between two traces is
                // therefore easy to notice.
                std::vector<Frame> frames(static_cast<std::size_t>(1 + i % 20), Frame{i, 0x10u + static_cast<id>(i)});
                vm_.set_stack(key, frames);
                vm_.set_status(key, i % 3 == 0 ? JVMPI_THREAD_MONITOR_WAIT : JVMPI_THREAD_RUNNABLE);
                // The factor 10000 keeps the class ids of the workers apart, as i stays below
                // 2000: worker 1 at i = 50 uses the offset 10050.
                if (i % 50 == 0) vm_.load_class(0x900000u + static_cast<id>(w * 10000 + i), "c", std::nullopt, {});
            }
            vm_.end_thread(key);
        });
    }
    std::thread sampler([&] {
        for (int pass = 0; pass < 300; ++pass) {
            for (int w = 0; w < 4; ++w) {
                const id key = 0xA000 + 0x100 * static_cast<id>(w);
                // The worker may not have started yet or may have ended. Suspending is still valid
                // then: an unknown key reports the suspended bit and gives two equal, empty
                // traces.
                pi_->SuspendThread(env_of(key));
                const std::vector<Frame> a = trace(key, 100);
                const jint status = pi_->GetThreadStatus(env_of(key));
                const std::vector<Frame> b = trace(key, 100);
                // The worker goes on calling its setters during the suspension, so a difference
                // between a and b means that one of them took effect before the resume.
                if (!(a == b) || !(status & 0x8000)) ++bad;  // frozen while suspended
                pi_->ResumeThread(env_of(key));
            }
        }
    });
    // Joined before stop is set, so that workers still in their loop keep scripting for as long as
    // the sampler runs.
    sampler.join();
    stop = true;
    for (std::thread& t : workers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Each suspension was paired with a resume, including those of threads that ended while
    // suspended, so none may be left over.
    EXPECT_EQ(vm_.suspended_count(), 0);
}

}  // namespace
