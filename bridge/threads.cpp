// Threads: the keys the agent knows them by, their start and end events, and
// the operations the sampler runs on them (status, suspend, trace).
//
// Keys. A thread started after VM start-up is keyed by the JNIEnv its
// ThreadStart event carries, which is what GetEnv returns on that thread, so
// the sampler's own thread (if JVMTI reports it) carries its real JNIEnv and
// the agent never suspends it. Threads already running at VMInit are listed
// with GetAllThreads; the VMInit thread is keyed by its own JNIEnv, the others
// by the address of their ThreadEntry, unique among live keys because it is a
// live allocation like every JNIEnv. JVMTI thread-local storage maps a thread
// back to its entry; threads_mutex guards key -> entry.
//
// Running. JVMTI calls a thread blocked inside a native method runnable, and
// one blocked inside the VM too (the Signal Dispatcher, the Reference
// Handler); the bridge tells the agent "runnable" only for a thread whose CPU
// time grew since the sampler last looked at it (the thread's CPU clock;
// JVMTI's GetThreadCpuTime for a thread whose clock the bridge does not
// know). A thread that has not run has the stack it had at
// its last trace, so that trace is reused without asking the VM.
//
// Lifetime. The agent calls the sampler operations only for keys in its own
// table, under its threads lock, and its thread end handler takes that lock;
// an entry and its global reference are dropped only after that handler has
// returned, so the reference the sampler uses stays valid for its call.

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "bridge/bridge.h"
#include "platform/thread.h"

namespace orvik::bridge {

jlong thread_cpu_time(const ThreadEntry& entry) {
    if (entry.native_known) {
        timespec ts{};
        if (clock_gettime(entry.cpu_clock, &ts) == 0) return static_cast<jlong>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        return -1;
    }
    Bridge& b = bridge();
    jlong nanos = 0;
    if (b.can_thread_cpu_time && b.jvmti->GetThreadCpuTime(entry.thread, &nanos) == JVMTI_ERROR_NONE) return nanos;
    return -1;
}

namespace {

// The entry of THREAD; null names the calling thread, which JVMTI answers
// without resolving a thread reference (no search of the VM's thread list).
ThreadEntry* entry_of(jthread thread) {
    void* data = nullptr;
    if (bridge().jvmti->GetThreadLocalStorage(thread, &data) != JVMTI_ERROR_NONE) return nullptr;
    return static_cast<ThreadEntry*>(data);
}

// Makes the entry of a thread not yet registered; a null key gives the
// thread a key of its own. The thread registering itself (key == jni) also
// records its native identity. Caller holds registration_lock.
ThreadEntry* register_thread(JNIEnv* jni, jthread thread, JNIEnv* key) {
    Bridge& b = bridge();
    jthread global = static_cast<jthread>(jni->NewGlobalRef(thread));
    if (global == nullptr) return nullptr;
    auto* entry = new ThreadEntry();
    entry->thread = global;
    entry->key = key != nullptr ? key : reinterpret_cast<JNIEnv*>(entry);
    const bool self = key == jni;
    if (self) {
        entry->native = pthread_self();
        entry->tid = static_cast<pid_t>(syscall(SYS_gettid));
        entry->native_known = pthread_getcpuclockid(entry->native, &entry->cpu_clock) == 0;
        if (entry->native_known) entry->capture_slot = acquire_capture_slot();
    }
    // A thread registering itself runs on from its start event, so its CPU
    // time has moved by its first judgement whatever is read here: zero
    // stands in, and the start saves a clock reading (a system call).
    entry->view.cpu = self ? 0 : thread_cpu_time(*entry);
    {
        std::lock_guard<std::mutex> lock(b.threads_mutex);
        b.threads.put(entry->key, entry);
    }
    b.jvmti->SetThreadLocalStorage(self ? nullptr : thread, entry);
    return entry;
}

// Called on the ending thread itself, holding registration_lock, after the
// agent's end handler has run.
void unregister_thread(JNIEnv* jni, ThreadEntry* entry) {
    Bridge& b = bridge();
    {
        std::lock_guard<std::mutex> lock(b.threads_mutex);
        b.threads.remove(entry->key, entry);
    }
    b.jvmti->SetThreadLocalStorage(nullptr, nullptr);
    jni->DeleteGlobalRef(entry->thread);
    release_capture_slot(entry->capture_slot);
    delete entry;
}

// The entry of a key, or null for a key that is not registered.
ThreadEntry* entry_of_key(JNIEnv* key) {
    Bridge& b = bridge();
    thread_local std::size_t hint = 0;
    std::lock_guard<std::mutex> lock(b.threads_mutex);
    return b.threads.find(key, hint);
}

// The global reference of a key, or null for a key that is not registered.
jthread thread_of(JNIEnv* key) {
    ThreadEntry* entry = entry_of_key(key);
    return entry == nullptr ? nullptr : entry->thread;
}

void deallocate(void* p) {
    if (p != nullptr) bridge().jvmti->Deallocate(static_cast<unsigned char*>(p));
}

// The names of a thread group and of its parent, read at the group's first
// thread start: both are final in java.lang.ThreadGroup, so later starts in
// the group skip two GetThreadGroupInfo calls. A group is told by a weak
// global reference: a cached group can still be collected, and its slot then
// matches nothing. Slots are filled once, never changed or freed (the agent
// may keep the texts), and read without a lock up to g_group_count.
struct GroupNames {
    jweak group = nullptr;
    std::string name;
    std::string parent;
    bool has_name = false;
    bool has_parent = false;
};
constexpr int kGroupSlots = 16;
GroupNames g_groups[kGroupSlots];
std::atomic<int> g_group_count{0};
std::mutex g_groups_mutex;  // filling a slot

const GroupNames* cached_group(JNIEnv* jni, jobject group) {
    const int count = g_group_count.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i)
        if (jni->IsSameObject(group, g_groups[i].group)) return &g_groups[i];
    return nullptr;
}

// Fills a slot for GROUP; null when every slot is taken (the caller then
// uses the names it read). A group two threads add at once takes two slots,
// which is harmless.
const GroupNames* remember_group(JNIEnv* jni, jobject group, const char* name, const char* parent) {
    if (g_group_count.load(std::memory_order_acquire) >= kGroupSlots) return nullptr;
    jweak weak = jni->NewWeakGlobalRef(group);
    if (weak == nullptr) {
        jni->ExceptionClear();
        return nullptr;
    }
    GroupNames names;
    names.group = weak;
    names.has_name = name != nullptr;
    if (name != nullptr) names.name = name;
    names.has_parent = parent != nullptr;
    if (parent != nullptr) names.parent = parent;
    {
        std::lock_guard<std::mutex> lock(g_groups_mutex);
        const int count = g_group_count.load(std::memory_order_relaxed);
        if (count < kGroupSlots) {
            g_groups[count] = std::move(names);
            g_group_count.store(count + 1, std::memory_order_release);
            return &g_groups[count];
        }
    }
    jni->DeleteWeakGlobalRef(weak);
    return nullptr;
}

// Builds the start event of a registered thread from GetThreadInfo and
// hands it to the agent. Caller holds a Delivery.
void deliver_thread_start(JNIEnv* jni, ThreadEntry* entry, jint event_type) {
    Bridge& b = bridge();
    if (jni->PushLocalFrame(8) != JNI_OK) {
        jni->ExceptionClear();
        return;
    }
    jvmtiThreadInfo info{};
    jvmtiThreadGroupInfo group{};
    jvmtiThreadGroupInfo parent{};
    const GroupNames* names = nullptr;
    if (b.jvmti->GetThreadInfo(entry->thread, &info) == JVMTI_ERROR_NONE && info.thread_group != nullptr) {
        names = cached_group(jni, info.thread_group);
        if (names == nullptr && b.jvmti->GetThreadGroupInfo(info.thread_group, &group) == JVMTI_ERROR_NONE) {
            if (group.parent != nullptr) b.jvmti->GetThreadGroupInfo(group.parent, &parent);
            names = remember_group(jni, info.thread_group, group.name, parent.name);
        }
    }
    JVMPI_Event event{};
    event.event_type = event_type;
    event.env_id = jni;
    event.u.thread_start.thread_name = info.name;
    if (names != nullptr) {
        event.u.thread_start.group_name = names->has_name ? const_cast<char*>(names->name.c_str()) : nullptr;
        event.u.thread_start.parent_name = names->has_parent ? const_cast<char*>(names->parent.c_str()) : nullptr;
    } else {
        event.u.thread_start.group_name = group.name;
        event.u.thread_start.parent_name = parent.name;
    }
    event.u.thread_start.thread_id = reinterpret_cast<jobjectID>(entry->thread);
    event.u.thread_start.thread_env_id = entry->key;
    deliver(&event);
    deallocate(info.name);
    deallocate(group.name);
    deallocate(parent.name);
    jni->PopLocalFrame(nullptr);
}

bool alive(jthread thread) {
    jint state = 0;
    return bridge().jvmti->GetThreadState(thread, &state) == JVMTI_ERROR_NONE && (state & JVMTI_THREAD_STATE_ALIVE);
}

class RegistrationLock {
public:
    RegistrationLock() { bridge().jvmti->RawMonitorEnter(bridge().registration_lock); }
    ~RegistrationLock() { bridge().jvmti->RawMonitorExit(bridge().registration_lock); }
    RegistrationLock(const RegistrationLock&) = delete;
    RegistrationLock& operator=(const RegistrationLock&) = delete;
};

}  // namespace

// Start and end run on the thread itself, one after the other, so they need
// the registration lock only against the VMInit listing (which holds it until
// it has delivered every start it makes) and not across the agent's handler:
// thread starts must not queue up one by one behind snapshots.
void JNICALL on_thread_start(jvmtiEnv*, JNIEnv* jni, jthread thread) {
    Delivery delivery;
    if (!delivery) return;
    if (jobject own = bridge().unloader_thread.load(); own != nullptr && jni->IsSameObject(thread, own)) return;
    ThreadEntry* entry = nullptr;
    {
        RegistrationLock lock;
        if (entry_of(nullptr) != nullptr) return;  // already listed at VMInit
        entry = register_thread(jni, thread, jni);
    }
    if (entry != nullptr && event_enabled(JVMPI_EVENT_THREAD_START))
        deliver_thread_start(jni, entry, JVMPI_EVENT_THREAD_START);
}

void JNICALL on_thread_end(jvmtiEnv*, JNIEnv* jni, jthread) {
    Delivery delivery;
    if (!delivery) return;
    ThreadEntry* entry = nullptr;
    {
        RegistrationLock lock;
        entry = entry_of(nullptr);
    }
    if (entry == nullptr) return;  // never reported
    if (event_enabled(JVMPI_EVENT_THREAD_END)) {
        JVMPI_Event event{};
        event.event_type = JVMPI_EVENT_THREAD_END;
        event.env_id = entry->key;  // the agent takes the ending thread's key from env_id
        deliver(&event);
    }
    RegistrationLock lock;
    unregister_thread(jni, entry);
}

void report_live_threads(JNIEnv* jni, jthread init_thread) {
    Bridge& b = bridge();
    RegistrationLock lock;
    jint count = 0;
    jthread* threads = nullptr;
    if (b.jvmti->GetAllThreads(&count, &threads) != JVMTI_ERROR_NONE) return;
    // GetAllThreads made one local reference per thread.
    if (jni->EnsureLocalCapacity(count + 16) != JNI_OK) jni->ExceptionClear();
    for (jint i = 0; i < count; ++i) {
        jthread thread = threads[i];
        if (entry_of(thread) == nullptr && alive(thread)) {
            JNIEnv* key = jni->IsSameObject(thread, init_thread) ? jni : nullptr;
            ThreadEntry* entry = register_thread(jni, thread, key);
            if (entry != nullptr && event_enabled(JVMPI_EVENT_THREAD_START))
                deliver_thread_start(jni, entry, JVMPI_EVENT_THREAD_START);
        }
        jni->DeleteLocalRef(thread);
    }
    deallocate(threads);
}

jint request_thread_start(jobjectID thread_object) {
    JNIEnv* jni = current_env();
    if (jni == nullptr || thread_object == nullptr) return kJvmpiNotAvailable;
    Delivery delivery;
    if (!delivery) return kJvmpiNotAvailable;
    auto thread = reinterpret_cast<jthread>(thread_object);
    RegistrationLock lock;
    ThreadEntry* entry = entry_of(thread);
    if (entry == nullptr) {
        if (!alive(thread)) return kJvmpiNotAvailable;
        entry = register_thread(jni, thread, nullptr);
        if (entry == nullptr) return kJvmpiNotAvailable;
    }
    deliver_thread_start(jni, entry, JVMPI_EVENT_THREAD_START | JVMPI_REQUESTED_EVENT);
    return kJvmpiSuccess;
}

namespace {

// CPU a blocked thread spends taking a capture signal after its handler
// ended: returning from the handler and back into its blocking call.
constexpr jlong kSignalCostNs = 100000;

// How long a capture may take. A thread on a CPU takes its signal within
// microseconds; one that has not taken it by then is waiting for a CPU
// (more runnable threads than CPUs), and the snapshot does not wait for it:
// it keeps its status (it did use CPU since it was last looked at) and its
// last frames.
constexpr std::int64_t kCaptureWaitNs = 3000000;
// How long the state of a thread that has not run stands for a new reading.
constexpr std::int64_t kStateReuseNs = 100000000;

// The thread's last frames still hold: it has not run since they were taken
// (or, after a capture, only went back into its wait). A trace cut at the
// depth it was taken with is complete only that deep.
bool frames_reusable(const SamplerView& v, jlong cpu, jint depth) {
    const bool complete = static_cast<jint>(v.frames.size()) < v.frames_depth || depth <= v.frames_depth;
    if (!complete) return false;
    if (idle_between(v.frames_cpu, cpu)) return true;
    return v.frames_signal_end.cpu >= 0 && idle_after_signal(v.frames_signal_end.cpu, cpu, v.frames_signal_end.wall,
                                                             monotonic_ns(), kSignalCostNs);
}

bool start_capture(ThreadEntry& entry, jlong cpu) {
    SamplerView& v = entry.view;
    if (!request_capture(entry.capture_slot, entry.native, entry.tid, entry.key, kCaptureDepth)) return false;
    v.capture_pending = true;
    v.request_cpu = cpu;
    v.capture_deadline = monotonic_ns() + kCaptureWaitNs;
    return true;
}

// Every thread the sampler judges will need a fresh trace (it ran since its
// last one) gets its capture request at once, so that the snapshot's
// captures run in parallel while the sampler goes on: a waiting thread is
// walked too, in its wait, instead of by a JVMTI stack walk that would wait
// for it to reach a safepoint whenever it has woken meanwhile. The sampler's
// own thread is walked by JVMTI.
void prefetch_capture(ThreadEntry& entry, JNIEnv* key) {
    SamplerView& v = entry.view;
    if (entry.capture_slot < 0 || v.capture_pending || frames_reusable(v, v.cpu, kCaptureDepth)) return;
    if (key == current_env()) return;
    start_capture(entry, v.cpu);
}

jint line_of_async_frame(const AsgctFrame& frame) {
    if (frame.lineno == kAsgctNativeFrame) return kLineNative;
    if (frame.lineno < 0) return kLineUnknown;
    return line_for(frame.method_id, frame.lineno);
}

// Waits for the thread's pending capture and keeps its outcome; captured
// frames become the thread's last frames.
void collect_pending(ThreadEntry& entry) {
    Bridge& b = bridge();
    SamplerView& v = entry.view;
    v.capture_pending = false;
    thread_local AsgctFrame frames[kCaptureDepth];
    HandlerEnd ended;
    jint count = collect_capture(entry.capture_slot, frames, kCaptureDepth, v.capture_deadline, &ended);
    v.handler_end = ended;
    b.counts.handler_ns.fetch_add(ended.took, std::memory_order_relaxed);
    if (count == kCaptureTimedOut) {
        b.counts.timed_out.fetch_add(1, std::memory_order_relaxed);
        v.outcome = CaptureOutcome::timed_out;
        return;
    }
    bool ok = count > 0;
    // A method without an id is one the agent could not name.
    for (jint i = 0; ok && i < count; ++i) ok = frames[i].method_id != nullptr;
    if (!ok) {
        b.counts.walker_failed.fetch_add(1, std::memory_order_relaxed);
        v.outcome = CaptureOutcome::failed;
        return;
    }
    v.frames.clear();
    for (jint i = 0; i < count; ++i) v.frames.push_back({line_of_async_frame(frames[i]), frames[i].method_id});
    v.frames_cpu = v.request_cpu;
    v.frames_signal_end = ended;
    v.frames_depth = kCaptureDepth;
    v.outcome = CaptureOutcome::captured;
    b.counts.captured.fetch_add(1, std::memory_order_relaxed);
}

platform::ScheduleReader g_read_schedule = platform::read_own_schedule;
std::int64_t g_schedule_due = 0;  // the next reading of the sampler's schedule
platform::ScheduleTimes g_schedule{};
bool g_schedule_known = false;
bool g_to_spare = false;

// Whether the sampler had processors to spare: over its last stretch of at
// least kScheduleEveryNs it waited for a processor no longer than it ran.
// Only then is a thread that ran but waits now left out of the early capture
// requests: its signal would wake it, and where processors are free that
// wake-up takes one a starting or waking thread was about to get (measured:
// the p99 of thread starts beside 500 blocked threads). Where processors are
// short, such a thread is often running again by its trace, and its JVMTI
// walk then waits for it (measured: the longest hold beside 100 busy
// threads), so it is captured early as before. Unknown (no reading yet, or
// the OS does not tell): short. Sampler thread only.
constexpr std::int64_t kScheduleEveryNs = 10000000;

bool processors_to_spare() {
    const std::int64_t now = monotonic_ns();
    if (now < g_schedule_due) return g_to_spare;
    g_schedule_due = now + kScheduleEveryNs;
    platform::ScheduleTimes times;
    if (!g_read_schedule(times)) {
        g_schedule_known = false;
        g_to_spare = false;
        return false;
    }
    g_to_spare = g_schedule_known && platform::waited_no_longer_than_ran(g_schedule, times);
    g_schedule = times;
    g_schedule_known = true;
    return g_to_spare;
}

}  // namespace

void set_schedule_reader(platform::ScheduleReader reader) {
    g_read_schedule = reader != nullptr ? reader : platform::read_own_schedule;
    // A first reading at once: the next status compares with it.
    g_schedule_known = g_read_schedule(g_schedule);
    g_schedule_due = 0;
    g_to_spare = false;
}

// The first status asked after a trace judges whether the thread ran; the
// second one of the same snapshot keeps that verdict, so a thread the agent
// has just suspended does not turn idle for lack of CPU. A thread judged idle
// and not held since is answered from the state read at its judgement, with
// no VM call: its trace reuses the frames that held then (get_call_trace
// takes the CPU time of the judgement), so status and trace tell of one
// moment, and the VM's thread list is not searched again for a thread that
// has not run. (Each JVMTI call naming a thread takes and searches that list,
// which thread starts and ends must then wait out.)
//
// A thread whose CPU time has not moved since its last judgement (and that
// took no capture signal since) is judged from the state read then as well:
// of what JVMTI reports, only the suspended and interrupted bits can change
// while a thread does not run (other threads set them), so that state is
// read from the VM again once it is kStateReuseNs old. Hundreds of threads
// waiting in I/O then cost a snapshot one CPU clock reading each.
jint get_thread_status(JNIEnv* key) {
    ThreadEntry* entry = entry_of_key(key);
    if (entry == nullptr) return 0;
    SamplerView& v = entry->view;
    if (v.judged && v.idle && !v.held) return reported_thread_status(v.state, true, false);
    jint state = 0;
    jlong unmoved_cpu = -1;
    if (!v.judged && v.cpu >= 0 && v.handler_end.cpu < 0 && v.state_read_at != 0 &&
        monotonic_ns() - v.state_read_at < kStateReuseNs) {
        const jlong cpu = thread_cpu_time(*entry);
        if (idle_between(v.cpu, cpu)) unmoved_cpu = cpu;
    }
    if (unmoved_cpu >= 0)
        state = v.state;
    else if (bridge().jvmti->GetThreadState(entry->thread, &state) != JVMTI_ERROR_NONE)
        return 0;
    if (!v.judged) {
        v.judged = true;
        if (unmoved_cpu < 0) {
            v.state = state;
            v.state_read_at = monotonic_ns();
        }
        // Read after the state where the state was read, as a thread that
        // runs in between then shows as having run.
        jlong cpu = unmoved_cpu >= 0 ? unmoved_cpu : thread_cpu_time(*entry);
        // After a capture, what the signal itself cost the thread is not its
        // own work.
        v.idle = v.handler_end.cpu >= 0
                     ? idle_after_signal(v.handler_end.cpu, cpu, v.handler_end.wall, monotonic_ns(), kSignalCostNs)
                     : idle_between(v.cpu, cpu);
        v.handler_end = HandlerEnd{};
        v.cpu = cpu;
        if (!processors_to_spare() || (reported_thread_status(state, v.idle, false) & 0xff) == JVMPI_THREAD_RUNNABLE)
            prefetch_capture(*entry, key);
    }
    return reported_thread_status(state, v.idle, v.held);
}

const TraceCounts& trace_counts() { return bridge().counts; }

}  // namespace orvik::bridge

extern "C" long long orvik_bridge_held_ns() {
    const orvik::bridge::TraceCounts& c = orvik::bridge::trace_counts();
    return c.suspended_ns.load() + c.handler_ns.load();
}

namespace orvik::bridge {

// Holding a thread for the agent: where the signal capture applies, the
// request is out already (or goes out now) and the trace collects it, so the
// thread runs on (resume has nothing left to do); a thread that has not run
// since its last trace needs neither; any other thread is suspended through
// JVMTI.
void suspend_thread(JNIEnv* key) {
    // Suspending the calling thread would stop it until someone resumes it;
    // the sampler asking for its own key is refused.
    if (key == nullptr || key == current_env()) return;
    ThreadEntry* entry = entry_of_key(key);
    if (entry == nullptr) return;
    SamplerView& v = entry->view;
    if (v.held) return;
    if (v.capture_pending) {  // requested when its status was judged
        v.held = true;
        return;
    }
    if (entry->capture_slot >= 0) {
        jlong cpu = thread_cpu_time(*entry);
        if (frames_reusable(v, cpu, kCaptureDepth) || start_capture(*entry, cpu)) {
            v.held = true;
            return;
        }
    }
    v.jvmti_suspended = bridge().jvmti->SuspendThread(entry->thread) == JVMTI_ERROR_NONE;
    v.held = v.jvmti_suspended;
    v.suspended_at = monotonic_ns();
}

void resume_thread(JNIEnv* key) {
    ThreadEntry* entry = entry_of_key(key);
    if (entry == nullptr) return;
    SamplerView& v = entry->view;
    if (v.jvmti_suspended) {
        bridge().counts.suspended_ns.fetch_add(monotonic_ns() - v.suspended_at, std::memory_order_relaxed);
        bridge().jvmti->ResumeThread(entry->thread);
    }
    v.jvmti_suspended = false;
    v.held = false;
}

namespace {

// Copies at most depth frames of the thread's last trace into the request.
void copy_frames(const std::vector<JVMPI_CallFrame>& frames, JVMPI_CallTrace* trace, jint depth) {
    jint count = std::min(depth, static_cast<jint>(frames.size()));
    std::copy(frames.begin(), frames.begin() + count, trace->frames);
    trace->num_frames = count;
}

}  // namespace

void get_call_trace(JVMPI_CallTrace* trace, jint depth) {
    if (trace == nullptr) return;
    trace->num_frames = 0;
    if (depth <= 0 || trace->frames == nullptr) return;
    ThreadEntry* entry = entry_of_key(trace->env_id);
    if (entry == nullptr) return;
    Bridge& b = bridge();
    SamplerView& v = entry->view;
    // Its status was asked since its last trace and it was not held since:
    // the CPU time read then stands for the reading below. (Holding a thread
    // costs it CPU of its own, so a held one is read again.)
    const bool judged = v.judged && !v.held;
    v.judged = false;
    if (v.capture_pending) collect_pending(*entry);
    const CaptureOutcome outcome = v.outcome;
    v.outcome = CaptureOutcome::none;
    if (outcome == CaptureOutcome::captured) {
        copy_frames(v.frames, trace, depth);
        return;
    }
    // Not on a CPU in time: its last frames, where it was when last seen,
    // rather than a JVMTI walk that would wait as long again for it to run.
    if (outcome == CaptureOutcome::timed_out && v.frames_depth > 0) {
        copy_frames(v.frames, trace, depth);
        b.counts.stale.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Read before the stack: a thread that runs after this reading shows a
    // larger CPU time next time, so its trace is not reused. A thread whose
    // status was just judged idle keeps the frames it had then, as that
    // status says.
    jlong cpu = judged ? v.cpu : thread_cpu_time(*entry);
    if (outcome == CaptureOutcome::none && frames_reusable(v, cpu, depth)) {
        copy_frames(v.frames, trace, depth);
        b.counts.cached.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    v.frames_cpu = -1;
    v.frames_signal_end = HandlerEnd{};
    v.frames_depth = 0;
    // Reused for every trace the calling thread takes: no allocation once it
    // has grown to the depth asked for.
    thread_local std::vector<jvmtiFrameInfo> buffer(256);
    if (buffer.size() < static_cast<std::size_t>(depth)) buffer.resize(static_cast<std::size_t>(depth));
    jint count = 0;
    if (b.jvmti->GetStackTrace(entry->thread, 0, depth, buffer.data(), &count) != JVMTI_ERROR_NONE) return;
    (outcome != CaptureOutcome::none || v.held ? b.counts.fallback : b.counts.walked)
        .fetch_add(1, std::memory_order_relaxed);
    v.frames.clear();
    for (jint i = 0; i < count; ++i) {
        trace->frames[i].method_id = buffer[i].method;
        trace->frames[i].lineno = line_for(buffer[i].method, buffer[i].location);
        v.frames.push_back(trace->frames[i]);
    }
    trace->num_frames = count;
    v.frames_cpu = cpu;
    v.frames_depth = depth;
}

jobjectID get_thread_object(JNIEnv* key) { return reinterpret_cast<jobjectID>(thread_of(key)); }

void set_thread_local_storage(JNIEnv* key, void* ptr) {
    Bridge& b = bridge();
    std::size_t hint = 0;
    std::lock_guard<std::mutex> lock(b.threads_mutex);
    if (ThreadEntry* entry = b.threads.find(key, hint)) entry->profiler_storage = ptr;
}

void* get_thread_local_storage(JNIEnv* key) {
    Bridge& b = bridge();
    std::size_t hint = 0;
    std::lock_guard<std::mutex> lock(b.threads_mutex);
    ThreadEntry* entry = b.threads.find(key, hint);
    return entry == nullptr ? nullptr : entry->profiler_storage;
}

}  // namespace orvik::bridge
