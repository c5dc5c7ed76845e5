// A probe in place of the agent: linked with the bridge into a library of its
// own, it calls the interface table directly and prints what it finds as
// "probe: ..." lines, for the bridge tests to check. It exercises what the
// agent itself does not do on a JVM: requested events, thread objects,
// self-suspension, and calls into the table after VM death.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent/entry.h"
#include "bridge/bridge.h"

namespace {

JavaVM* vm = nullptr;
JVMPI_Interface* jvmpi = nullptr;
JVMPI_RawMonitor lock = nullptr;
std::atomic<bool> shut{false};
// Under lock.
std::map<JNIEnv*, std::string> threads;
std::map<jmethodID, std::string> method_names;  // "Class.method"
std::set<jobjectID> class_ids;

void say(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::printf("probe: %s\n", line);
    std::fflush(stdout);
}

JNIEnv* own_env() {
    JNIEnv* env = nullptr;
    vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2);
    return env;
}

JNIEnv* key_of(const char* name) {
    jvmpi->RawMonitorEnter(lock);
    JNIEnv* key = nullptr;
    for (const auto& [k, n] : threads)
        if (n == name) key = k;
    jvmpi->RawMonitorExit(lock);
    return key;
}

void pause_ms(jlong ms) {
    jvmpi->RawMonitorEnter(lock);
    jvmpi->RawMonitorWait(lock, ms);
    jvmpi->RawMonitorExit(lock);
}

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How the bridge met holds, from its counts before and after each.
struct HoldTally {
    long long captured = 0, cached = 0, walked = 0, fallback = 0, walker_failed = 0, timed_out = 0, stale = 0;

    static HoldTally now() {
        const orvik::bridge::TraceCounts& c = orvik::bridge::trace_counts();
        HoldTally t;
        t.captured = c.captured.load();
        t.cached = c.cached.load();
        t.walked = c.walked.load();
        t.fallback = c.fallback.load();
        t.walker_failed = c.walker_failed.load();
        t.timed_out = c.timed_out.load();
        t.stale = c.stale.load();
        return t;
    }
    void add(const HoldTally& after, const HoldTally& before) {
        captured += after.captured - before.captured;
        cached += after.cached - before.cached;
        walked += after.walked - before.walked;
        fallback += after.fallback - before.fallback;
        walker_failed += after.walker_failed - before.walker_failed;
        timed_out += after.timed_out - before.timed_out;
        stale += after.stale - before.stale;
    }
    // Holds of a thread that had run since its last trace and was walked.
    long long ran() const { return captured + fallback; }
    std::string text() const {
        char line[256];
        std::snprintf(line, sizeof line, "captured=%lld cached=%lld walked=%lld fallback=%lld walker-failed=%lld "
                      "timed-out=%lld stale=%lld", captured, cached, walked, fallback, walker_failed, timed_out, stale);
        return line;
    }
};

// GetThreadState calls the bridge makes on the probe's thread, counted by a
// copy of the bridge's JVMTI function table put in place of the VM's.
thread_local long long state_calls = 0;
const jvmtiInterface_1_* vm_functions = nullptr;
jvmtiInterface_1_ counting_functions;

jvmtiError JNICALL counting_get_thread_state(jvmtiEnv* env, jthread thread, jint* state) {
    ++state_calls;
    return vm_functions->GetThreadState(env, thread, state);
}

// Puts the counting table in place of the bridge's for its lifetime.
class StateCallCounting {
public:
    StateCallCounting() : jvmti_(orvik::bridge::bridge().jvmti) {
        vm_functions = jvmti_->functions;
        counting_functions = *vm_functions;
        counting_functions.GetThreadState = counting_get_thread_state;
        jvmti_->functions = &counting_functions;
    }
    ~StateCallCounting() { jvmti_->functions = vm_functions; }
    StateCallCounting(const StateCallCounting&) = delete;
    StateCallCounting& operator=(const StateCallCounting&) = delete;

private:
    jvmtiEnv* jvmti_;
};

// The agent's snapshot asks a thread's status twice, the second time just
// before its trace (after suspending it, where it holds it). Pairs of the
// kind a snapshot makes, on an idle thread (the Signal Dispatcher: JVMTI
// calls it runnable, so a first status of "waiting" says the bridge judged
// it idle) and on the spinning one (a first status of "runnable": judged
// running), each free and held; tells for each kind how many GetThreadState
// calls the second statuses made, of how many pairs.
void second_status_calls(JNIEnv* busy) {
    JNIEnv* dispatcher = key_of("Signal Dispatcher");
    if (dispatcher == nullptr) {
        say("no Signal Dispatcher");
        return;
    }
    StateCallCounting counting;
    struct Kind {
        JNIEnv* key;
        bool hold;
        jint judged;  // the first status that counts the pair
        long long pairs = 0, calls = 0;
    };
    Kind kinds[] = {{dispatcher, false, JVMPI_THREAD_CONDVAR_WAIT},
                    {dispatcher, true, JVMPI_THREAD_CONDVAR_WAIT},
                    {busy, false, JVMPI_THREAD_RUNNABLE},
                    {busy, true, JVMPI_THREAD_RUNNABLE}};
    std::vector<JVMPI_CallFrame> frames(100);
    auto enough = [&] {
        for (const Kind& k : kinds)
            if (k.pairs < 20) return false;
        return true;
    };
    for (const std::int64_t give_up = now_ms() + 60000; !enough() && now_ms() < give_up;) {
        for (Kind& k : kinds) {
            const jint first = jvmpi->GetThreadStatus(k.key);
            if (k.hold) jvmpi->SuspendThread(k.key);
            const long long before = state_calls;
            jvmpi->GetThreadStatus(k.key);
            const long long calls = state_calls - before;
            JVMPI_CallTrace t{k.key, 0, frames.data()};
            jvmpi->GetCallTrace(&t, 100);
            if (k.hold) jvmpi->ResumeThread(k.key);
            if (first != k.judged) continue;
            ++k.pairs;
            k.calls += calls;
        }
        pause_ms(1);
    }
    say("second-status-calls idle=%lld/%lld idle-held=%lld/%lld running=%lld/%lld running-held=%lld/%lld",
        kinds[0].calls, kinds[0].pairs, kinds[1].calls, kinds[1].pairs, kinds[2].calls, kinds[2].pairs,
        kinds[3].calls, kinds[3].pairs);
}

// Snapshot-like rounds (status, status, trace) on the idle Signal Dispatcher
// for at least 350 ms, a millisecond apart: tells how many GetThreadState
// calls the first statuses made, of how many rounds that judged it idle, and
// how long the rounds took.
void first_status_calls() {
    JNIEnv* dispatcher = key_of("Signal Dispatcher");
    if (dispatcher == nullptr) {
        say("no Signal Dispatcher");
        return;
    }
    StateCallCounting counting;
    std::vector<JVMPI_CallFrame> frames(100);
    long long rounds = 0, calls = 0;
    const std::int64_t start = now_ms();
    while ((now_ms() - start < 350 || rounds < 20) && now_ms() - start < 60000) {
        const long long before = state_calls;
        const jint first = jvmpi->GetThreadStatus(dispatcher);
        const long long made = state_calls - before;
        jvmpi->GetThreadStatus(dispatcher);
        JVMPI_CallTrace t{dispatcher, 0, frames.data()};
        jvmpi->GetCallTrace(&t, 100);
        if (first == JVMPI_THREAD_CONDVAR_WAIT) {
            ++rounds;
            calls += made;
        }
        pause_ms(1);
    }
    say("first-status-calls idle=%lld/%lld ms=%lld", calls, rounds, static_cast<long long>(now_ms() - start));
}

// "probe waker": spins in Java (Workload.spin) for about a millisecond, then
// sleeps in Thread.sleep for five, until the probe is done with it; then
// sleeps for good.
std::atomic<bool> waker_done{false};

void waker_main(void*) {
    JNIEnv* jni = own_env();
    jclass thread_class = jni->FindClass("java/lang/Thread");
    jclass system_class = jni->FindClass("java/lang/System");
    jclass workload = jni->FindClass("orviktest/Workload");
    jmethodID sleep = thread_class != nullptr ? jni->GetStaticMethodID(thread_class, "sleep", "(J)V") : nullptr;
    jmethodID nano_time = system_class != nullptr ? jni->GetStaticMethodID(system_class, "nanoTime", "()J") : nullptr;
    jmethodID spin = workload != nullptr ? jni->GetStaticMethodID(workload, "spin", "(J)J") : nullptr;
    if (sleep == nullptr || nano_time == nullptr || spin == nullptr) {
        jni->ExceptionClear();
        say("waker-failed");
        return;
    }
    while (true) {
        const bool done = waker_done.load();
        if (!done) {
            const jlong now = jni->CallStaticLongMethod(system_class, nano_time);
            if (jni->ExceptionCheck()) break;
            jni->CallStaticLongMethod(workload, spin, now + 1000000);
            if (jni->ExceptionCheck()) break;
        }
        jni->CallStaticVoidMethod(thread_class, sleep, static_cast<jlong>(done ? 60000 : 5));
        if (jni->ExceptionCheck()) break;
    }
    jni->ExceptionClear();
}

// Stand-ins for the sampler's reading of its own scheduling: it ran a
// millisecond more at each reading, and waited for a processor no longer
// (processors to spare) or two milliseconds longer (processors short).
std::uint64_t schedule_ticks = 0;

bool schedule_to_spare(orvik::platform::ScheduleTimes& times) {
    times.ran_ns = ++schedule_ticks * 1000000;
    times.waited_ns = 0;
    return true;
}

bool schedule_short(orvik::platform::ScheduleTimes& times) {
    times.ran_ns = ++schedule_ticks * 1000000;
    times.waited_ns = schedule_ticks * 3000000;
    return true;
}

// Snapshot-like pairs (status, then trace; held between where runnable) on
// the waker until 20 pairs met it waiting and (where asked) 20 running, each
// after it ran (frames not reused); tells how the bridge met their traces.
void waker_pairs(const char* name, JNIEnv* waker, bool running_too) {
    std::vector<JVMPI_CallFrame> frames(100);
    long long waiting_pairs = 0, running_pairs = 0;
    HoldTally waiting, running;
    auto enough = [&] { return waiting_pairs >= 20 && (!running_too || running_pairs >= 20); };
    for (const std::int64_t give_up = now_ms() + 60000; !enough() && now_ms() < give_up;) {
        const HoldTally before = HoldTally::now();
        const jint status = jvmpi->GetThreadStatus(waker);
        const bool runnable = status == JVMPI_THREAD_RUNNABLE;
        if (runnable) jvmpi->SuspendThread(waker);
        JVMPI_CallTrace t{waker, 0, frames.data()};
        jvmpi->GetCallTrace(&t, 100);
        if (runnable) jvmpi->ResumeThread(waker);
        const HoldTally after = HoldTally::now();
        if (after.cached == before.cached) {
            if (status == JVMPI_THREAD_CONDVAR_WAIT) {
                ++waiting_pairs;
                waiting.add(after, before);
            } else if (runnable) {
                ++running_pairs;
                running.add(after, before);
            }
        }
        pause_ms(1 + (waiting_pairs + running_pairs) % 3);
    }
    say("%s-pairs waiting=%lld running=%lld", name, waiting_pairs, running_pairs);
    say("%s-waiting-holds %s", name, waiting.text().c_str());
    say("%s-running-holds %s", name, running.text().c_str());
}

// A thread that ran since its last trace and waits at its first status is
// left in its wait (no capture signal) and walked by JVMTI at its trace where
// the sampler has processors to spare, and captured early where they are
// short; one judged running is captured either way.
void ran_then_waiting(JNIEnv* self) {
    jvmpi->CreateSystemThread(const_cast<char*>("probe waker"), JVMPI_NORMAL_PRIORITY, waker_main);
    JNIEnv* waker = nullptr;
    for (const std::int64_t give_up = now_ms() + 60000; waker == nullptr && now_ms() < give_up;) {
        waker = key_of("probe waker");
        if (waker == nullptr) pause_ms(10);
    }
    if (waker == nullptr || waker == self) {
        say("no probe waker");
        return;
    }
    orvik::bridge::set_schedule_reader(schedule_to_spare);
    waker_pairs("spare", waker, true);
    orvik::bridge::set_schedule_reader(schedule_short);
    waker_pairs("short", waker, false);
    orvik::bridge::set_schedule_reader(nullptr);
    waker_done.store(true);
}

// Ends the "held" program's spin (Workload.released), so the program ends.
void release_busy(JNIEnv* jni) {
    jclass workload = jni->FindClass("orviktest/Workload");
    jfieldID released = workload != nullptr ? jni->GetStaticFieldID(workload, "released", "Z") : nullptr;
    if (released == nullptr) {
        jni->ExceptionClear();
        say("release-failed");
        return;
    }
    jni->SetStaticBooleanField(workload, released, JNI_TRUE);
    jni->DeleteLocalRef(workload);
    say("released");
}

void probe_main(void*) {
    JNIEnv* self = own_env();
    jvmpi->RawMonitorEnter(lock);
    say("self-registered=%d", threads.count(self) == 1 ? 1 : 0);
    jvmpi->RawMonitorExit(lock);

    // Each wait below is bounded generously: a loaded machine may take its
    // time, but a fault must not hang the test.
    constexpr std::int64_t kPatienceMs = 60000;
    JNIEnv* busy = nullptr;
    for (const std::int64_t give_up = now_ms() + kPatienceMs; busy == nullptr && now_ms() < give_up;) {
        busy = key_of("orvik-busy");
        if (busy == nullptr) pause_ms(10);
    }
    if (busy == nullptr) {
        say("no orvik-busy");
        return;
    }
    // Wait, bounded, until it runs in its loop: on a loaded machine it may
    // still be starting up when the probe first finds it.
    for (const std::int64_t give_up = now_ms() + kPatienceMs; now_ms() < give_up;) {
        std::vector<JVMPI_CallFrame> peek(100);
        JVMPI_CallTrace t{busy, 0, peek.data()};
        jvmpi->GetCallTrace(&t, 100);
        jvmpi->RawMonitorEnter(lock);
        const bool spinning = t.num_frames > 0 && method_names[peek[0].method_id] == "orviktest.Workload.spin";
        jvmpi->RawMonitorExit(lock);
        if (spinning && jvmpi->GetThreadStatus(busy) == JVMPI_THREAD_RUNNABLE) break;
        pause_ms(20);
    }
    // Hold, read and let go of the busy thread. On a loaded machine it may be
    // waiting for a CPU just then (it then did not run since it was last
    // looked at, and is not runnable, or does not take its capture signal in
    // time), and the walker now and then cannot walk where it stopped
    // (JVMTI then walks it): try again, bounded, until one hold met it
    // running and captured it.
    const orvik::bridge::TraceCounts& counts = orvik::bridge::trace_counts();
    std::vector<JVMPI_CallFrame> frames(100);
    JVMPI_CallTrace trace{busy, 0, frames.data()};
    jint status = 0, suspended_status = 0, resumed_status = 0;
    long long captured = 0, fallback = 0;
    for (const std::int64_t give_up = now_ms() + kPatienceMs; now_ms() < give_up;) {
        const long long captured_before = counts.captured.load(), fallback_before = counts.fallback.load();
        const long long timed_out_before = counts.timed_out.load();
        status = jvmpi->GetThreadStatus(busy);
        jvmpi->SuspendThread(busy);
        suspended_status = jvmpi->GetThreadStatus(busy);
        trace.num_frames = 0;
        jvmpi->GetCallTrace(&trace, 100);
        jvmpi->ResumeThread(busy);
        pause_ms(2);
        resumed_status = jvmpi->GetThreadStatus(busy);
        captured = counts.captured.load() - captured_before;
        fallback = counts.fallback.load() - fallback_before;
        if (counts.timed_out.load() == timed_out_before && captured > 0 && fallback == 0 &&
            status == JVMPI_THREAD_RUNNABLE && resumed_status == JVMPI_THREAD_RUNNABLE)
            break;
        pause_ms(20);
    }
    say("busy-status=%d", status);
    say("busy-suspended-status=%d", suspended_status);
    jvmpi->RawMonitorEnter(lock);
    // The loop calls System.nanoTime, so the suspension may land inside it:
    // the loop's own frame is then the second.
    jint at = 0;
    if (trace.num_frames > 1 && method_names[frames[0].method_id] == "java.lang.System.nanoTime") at = 1;
    std::string top = trace.num_frames > 0 ? method_names[frames[at].method_id] : "none";
    bool all_known = true;
    for (jint i = 0; i < trace.num_frames; ++i) all_known = all_known && method_names.count(frames[i].method_id) == 1;
    bool class_known = trace.num_frames > 0 && class_ids.count(jvmpi->GetMethodClass(frames[at].method_id)) == 1;
    jvmpi->RawMonitorExit(lock);
    say("busy-top=%s line=%d frames=%d all-known=%d class-known=%d", top.c_str(),
        trace.num_frames > 0 ? frames[at].lineno : 0, trace.num_frames, all_known ? 1 : 0, class_known ? 1 : 0);
    say("busy-resumed-status=%d", resumed_status);
    // A thread on a CPU is walked by its signal handler, not through JVMTI.
    say("busy-captured=%d fallback=%lld", captured > 0 ? 1 : 0, fallback);

    // The sampler asking to suspend itself must not stop it.
    jvmpi->SuspendThread(self);
    say("self-suspend-returned status=%d", jvmpi->GetThreadStatus(self));

    jobjectID object = jvmpi->GetThreadObject(busy);
    say("thread-object known=%d unknown=%d", object != nullptr ? 1 : 0,
        jvmpi->GetThreadObject(reinterpret_cast<JNIEnv*>(&object)) != nullptr ? 1 : 0);
    say("request=%d", jvmpi->RequestEvent(JVMPI_EVENT_THREAD_START, object));
    JVMPI_CallTrace unknown{reinterpret_cast<JNIEnv*>(&object), 7, frames.data()};
    jvmpi->GetCallTrace(&unknown, 100);
    say("unknown-trace frames=%d status=%d", unknown.num_frames,
        jvmpi->GetThreadStatus(reinterpret_cast<JNIEnv*>(&object)));
    say("checks-done");
    second_status_calls(busy);
    first_status_calls();
    ran_then_waiting(self);

    // Hold every thread it knows every millisecond, as a sampler does, until
    // the busy thread was met running 200 times (bounded), and tell how each
    // hold was met: the busy thread's and the idle ones' apart.
    HoldTally busy_holds, idle_holds;
    for (const std::int64_t give_up = now_ms() + kPatienceMs; busy_holds.ran() < 200 && now_ms() < give_up;) {
        jvmpi->RawMonitorEnter(lock);
        for (const auto& entry : threads) {
            JNIEnv* key = entry.first;
            if (key == self) continue;
            const HoldTally before = HoldTally::now();
            jvmpi->GetThreadStatus(key);
            jvmpi->SuspendThread(key);
            JVMPI_CallTrace t{key, 0, frames.data()};
            jvmpi->GetCallTrace(&t, 100);
            jvmpi->ResumeThread(key);
            (key == busy ? busy_holds : idle_holds).add(HoldTally::now(), before);
        }
        jvmpi->RawMonitorExit(lock);
        pause_ms(1);
    }
    say("busy-holds %s", busy_holds.text().c_str());
    say("idle-holds %s", idle_holds.text().c_str());
    release_busy(self);

    // Keep calling in until the process ends, VM death included. Like the
    // agent, it holds the lock its thread end handler takes, so no key ends
    // while it is in use.
    while (true) {
        jvmpi->RawMonitorEnter(lock);
        for (const auto& entry : threads) {
            JNIEnv* key = entry.first;
            if (key == self) continue;
            jvmpi->SuspendThread(key);
            JVMPI_CallTrace t{key, 0, frames.data()};
            jvmpi->GetCallTrace(&t, 100);
            jvmpi->GetThreadStatus(key);
            jvmpi->ResumeThread(key);
        }
        jvmpi->RawMonitorExit(lock);
        pause_ms(1);
    }
}

void handle_event(JVMPI_Event* event) {
    if (shut.load()) say("event-after-shutdown type=%d", event->event_type);
    switch (event->event_type) {
        case JVMPI_EVENT_THREAD_START:
        case JVMPI_EVENT_THREAD_START | JVMPI_REQUESTED_EVENT: {
            const auto& e = event->u.thread_start;
            const char* name = e.thread_name != nullptr ? e.thread_name : "null";
            jvmpi->RawMonitorEnter(lock);
            bool again = threads.count(e.thread_env_id) == 1;
            threads[e.thread_env_id] = name;
            jvmpi->RawMonitorExit(lock);
            if (event->event_type != JVMPI_EVENT_THREAD_START) {
                say("requested-start name=%s group=%s parent=%s same-key=%d", name,
                    e.group_name != nullptr ? e.group_name : "null", e.parent_name != nullptr ? e.parent_name : "null",
                    again ? 1 : 0);
            } else {
                if (again) say("duplicate-start name=%s", name);
                // Delivered on the thread itself, which holds that key.
                if (std::strcmp(name, "main") == 0 || std::strcmp(name, "orvik-busy") == 0)
                    say("start name=%s own-env=%d", name, own_env() == e.thread_env_id ? 1 : 0);
                // Threads of three groups, each met after threads of another.
                for (const char* shown : {"main", "orvik-busy", "probe waker", "Signal Dispatcher", "Common-Cleaner"})
                    if (std::strcmp(name, shown) == 0)
                        say("start-group name=%s group=%s parent=%s", name,
                            e.group_name != nullptr ? e.group_name : "null",
                            e.parent_name != nullptr ? e.parent_name : "null");
            }
            break;
        }
        case JVMPI_EVENT_THREAD_END:
            jvmpi->RawMonitorEnter(lock);
            if (threads.erase(event->env_id) == 0) say("end-of-unknown-key");
            jvmpi->RawMonitorExit(lock);
            break;
        case JVMPI_EVENT_CLASS_LOAD: {
            const auto& e = event->u.class_load;
            jvmpi->RawMonitorEnter(lock);
            bool again = !class_ids.insert(e.class_id).second;
            for (jint i = 0; i < e.num_methods; ++i)
                method_names[e.methods[i].method_id] = std::string(e.class_name) + "." + e.methods[i].method_name;
            jvmpi->RawMonitorExit(lock);
            if (again) say("duplicate-class %s", e.class_name);
            if (std::strcmp(e.class_name, "java.lang.String") == 0 || std::strcmp(e.class_name, "orviktest.Workload") == 0)
                say("class %s source=%s", e.class_name, e.source_name != nullptr ? e.source_name : "none");
            break;
        }
        case JVMPI_EVENT_JVM_INIT_DONE:
            say("init-done");
            jvmpi->CreateSystemThread(const_cast<char*>("probe sampler"), JVMPI_NORMAL_PRIORITY, probe_main);
            break;
        case JVMPI_EVENT_JVM_SHUT_DOWN: {
            const orvik::bridge::TraceCounts& c = orvik::bridge::trace_counts();
            say("counts captured=%lld cached=%lld walked=%lld fallback=%lld walker-failed=%lld timed-out=%lld",
                c.captured.load(), c.cached.load(), c.walked.load(), c.fallback.load(), c.walker_failed.load(),
                c.timed_out.load());
            say("shutdown");
            shut.store(true);
            break;
        }
        default:
            say("unexpected-event type=%d", event->event_type);
            break;
    }
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* java_vm, char*, void*) {
    vm = java_vm;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmpi), JVMPI_VERSION_1) < 0) return JNI_ERR;
    jvmpi->NotifyEvent = handle_event;
    lock = jvmpi->RawMonitorCreate(const_cast<char*>("probe lock"));
    for (jint e : {JVMPI_EVENT_JVM_INIT_DONE, JVMPI_EVENT_JVM_SHUT_DOWN, JVMPI_EVENT_THREAD_START,
                   JVMPI_EVENT_THREAD_END, JVMPI_EVENT_CLASS_LOAD, JVMPI_EVENT_CLASS_UNLOAD})
        jvmpi->EnableEvent(e, nullptr);
    say("enable-object-alloc=%d", jvmpi->EnableEvent(JVMPI_EVENT_OBJECT_ALLOC, nullptr));
    return JNI_OK;
}
