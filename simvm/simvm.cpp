/*
 * Simulates a VM inside the process: an agent calls it through the profiler, JNI and invocation
 * tables, while the host scripts threads, classes and events through Vm. Table functions that need
 * state find it through g_impl, so one Vm can be current at a time. Host calls change State under
 * `mu`, fill in an event and pass it to deliver, which releases `mu` before calling the agent's
 * handler, so the handler may call back into the tables. Agent system threads are real threads,
 * and all of them must return before a Vm can be destroyed.
 */
#include "simvm/simvm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "simvm/os.h"

namespace simvm {

namespace {

using Clock = std::chrono::steady_clock;

// Pads to eight upper-case digits for the call log: 0x5C10 becomes "00005C10" and null "00000000".
// Longer values keep all their digits, at most 16, which the buffer holds.
std::string hex(std::uintptr_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%08llX", static_cast<unsigned long long>(v));
    return b;
}

template <typename T>
std::uintptr_t as_id(T* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

template <typename T>
T as_ptr(std::uintptr_t v) {
    return reinterpret_cast<T>(v);
}

// Handles simvm gives out for JNI objects and raw monitors: small integers,
// never dereferenced by the caller, never reused within a Vm.
constexpr std::uintptr_t system_class_handle = 0x00005C10;
constexpr std::uintptr_t get_property_handle = 0x00005C20;
// String handles step by 8 from here: 0x00100000, then 0x00100008.
constexpr std::uintptr_t string_handle_base = 0x00100000;
constexpr std::uintptr_t monitor_handle_base = 0x00200000;
// Added to a system thread's JNIEnv address to make its object id, so an env at 0x40001000 gets
// object 0x40301000.
constexpr std::uintptr_t system_thread_object_base = 0x00300000;

constexpr const char* get_property_signature = "(Ljava/lang/String;)Ljava/lang/String;";

// JNIEnv objects live in pages below 2^32, a page at a time.
constexpr std::size_t env_page_bytes = 4096;
// With 8-byte pointers a page holds 512 slots, with 4-byte pointers 1024.
constexpr std::size_t envs_per_page = env_page_bytes / sizeof(JNIEnv);

// Set at the start of run_system_thread. It stays null on other threads, which makes current_env
// fall back to the main env.
thread_local JNIEnv* t_system_env = nullptr;

// A recursive monitor built from a plain mutex. `m` is held only while the fields are read or
// changed; who holds the monitor is told by `owner` and `count`, and threads that must wait sleep
// on `cv`. A default thread id in `owner` means the monitor is free.
struct Monitor {
    std::string name;
    std::mutex m;
    std::condition_variable cv;
    std::thread::id owner;
    int count = 0;
    bool destroyed = false;
    // Entering threads and waiting threads share one condition variable, so a wake-up alone proves
    // nothing. A waiter knows it was notified when this number differs from the one it saw on
    // going to sleep.
    std::uint64_t notify_generation = 0;
};

// A scripted thread, which is data only and has no real thread behind it. While its key is in
// `suspended`, new stacks and statuses go to the pending fields, so the agent keeps seeing the
// frozen values until ResumeThread applies them.
struct SimThread {
    std::vector<Frame> stack;
    jint status = JVMPI_THREAD_RUNNABLE;
    std::optional<std::vector<Frame>> pending_stack;
    std::optional<jint> pending_status;
    std::optional<std::string> name, group, parent;
    void* local_storage = nullptr;
    bool ended = false;  // ended while suspended: kept frozen until resumed
};

// `methods` holds raw pointers into `texts`. A deque does not move its elements when it grows at
// the end, whereas a vector could move short strings and leave those pointers dangling.
struct ClassData {
    id class_id;
    std::string name;
    std::optional<std::string> source;
    std::deque<std::string> texts;  // method names and signatures
    std::vector<JVMPI_Method> methods;
};

// A real thread started by the agent. run_system_thread keeps a pointer to this record, so its
// address must not change. `done` is guarded by the State's `mu`.
struct SystemThread {
    std::string name;
    jint priority = 0;
    JNIEnv* env = nullptr;
    std::thread thread;
    bool done = false;
};

// Everything a Vm holds; Vm::Impl is this under the name the header declares.
struct State {
    explicit State(Vm* vm);
    ~State();
    // The env objects and the JavaVM point at the tables inside this object, so a copy would leave
    // them pointing at the original.
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Vm* owner;
    JVMPI_Interface iface{};
    JNINativeInterface_ jni{};
    JNIInvokeInterface_ invoke{};
    JavaVM* java_vm = nullptr;
    JNIEnv* main_env = nullptr;
    std::vector<void*> env_pages;
    // Counts every slot handed out, the JavaVM's included: the main env takes slot 0, the JavaVM
    // slot 1 and the first system thread slot 2.
    std::size_t envs_used = 0;

    mutable std::mutex mu;  // guards everything below
    std::condition_variable system_done_cv;
    std::vector<std::string> log;
    std::set<jint> enabled;
    bool profiler_interface_available = true;
    bool profiler_exit_returns = false;
    bool announce_system_threads = false;
    bool jni_lookups_fail = false;
    bool log_monitors = false;
    bool call_log = true;
    std::map<std::string, std::string> properties;
    std::map<id, SimThread> threads;
    // Thread key to object id. It is kept apart from `threads` because a thread may have no
    // object, and because set_thread_object can add an entry for a key with no thread.
    std::map<id, id> thread_objects;
    std::set<id> suspended;
    std::deque<ClassData> class_store;  // never shrinks: the agent may keep its strings
    // Points into `class_store`. Loading an id again redirects the entry to the newer ClassData,
    // and the older one stays in the store.
    std::map<id, ClassData*> loaded_classes;
    std::map<id, id> method_class;
    // A nesting depth and not a flag: two DisableGC calls need two EnableGC calls to return to 0.
    int gc_disabled = 0;
    std::map<std::uintptr_t, std::string> strings;
    // Owns the buffers given out by GetStringUTFChars, keyed by their own address because that is
    // what the agent hands back.
    std::map<const char*, std::unique_ptr<char[]>> utf_chars;
    std::uintptr_t next_string = string_handle_base;
    // Entries are not removed even after RawMonitorDestroy, since a handle encodes the position in
    // this list and a woken thread may still be using its Monitor.
    std::deque<std::unique_ptr<Monitor>> monitors;
    bool used_destroyed_monitor = false;
    std::vector<int> exit_codes;
    std::deque<SystemThread> system_threads;
    std::mutex join_mu;  // serialises joining of system threads

    void* new_slot();   // one pointer-sized object below 2^32
    JNIEnv* new_env();  // requires mu (or construction)
    // Locks `mu` itself, so a caller that already holds it must append to `log` directly instead;
    // the mutex is not recursive.
    void record(std::string line) {
        std::lock_guard<std::mutex> lock(mu);
        if (call_log) log.push_back(std::move(line));
    }
    JNIEnv* current_env() const { return t_system_env ? t_system_env : main_env; }
    // Hands the event to the installed handler when the event is enabled (or
    // when `always`); requires mu held through `lock`, which is released first.
    void deliver(std::unique_lock<std::mutex>& lock, JVMPI_Event& ev, bool always = false);
    Monitor* monitor(JVMPI_RawMonitor handle, bool log_destroyed = true);
    void apply_pending(SimThread& t);
    // Forgets a thread; one held suspended stays frozen until it is resumed.
    void end_thread(id key) {  // requires mu
        thread_objects.erase(key);
        auto found = threads.find(key);
        if (found == threads.end()) return;
        // A suspended thread keeps its entry, so GetCallTrace still returns its last stack,
        // although its thread object is already gone.
        if (suspended.count(key))
            found->second.ended = true;
        else
            threads.erase(found);
    }
};

// g_vm is claimed first and released last, while g_impl is set only for as long as a complete
// State exists behind it.
std::atomic<State*> g_impl{nullptr};
std::atomic<Vm*> g_vm{nullptr};

// Table functions receive no context they could report an error through, so a call made without a
// current Vm ends the process.
State& vm_impl() {
    State* impl = g_impl.load(std::memory_order_acquire);
    if (!impl) {
        std::fputs("simvm: VM call with no current VM\n", stderr);
        std::abort();
    }
    return *impl;
}

// ---- the profiler interface

jint EnableEvent(jint type, void*) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("EnableEvent " + std::to_string(type));
    // A set, so enabling a type twice has the same effect as once, and a single DisableEvent
    // undoes it.
    I.enabled.insert(type);
    return 0;
}

jint DisableEvent(jint type, void*) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("DisableEvent " + std::to_string(type));
    I.enabled.erase(type);
    return 0;
}

// Answers at once: the handler runs on the calling thread before this returns, whether or not the
// type is enabled. Thread start and class load can be requested; other types, unknown ids and
// ended threads give -1 and no event.
jint RequestEvent(jint type, void* arg) {
    State& I = vm_impl();
    std::unique_lock<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("RequestEvent " + std::to_string(type) + " " + hex(as_id(arg)));
    JVMPI_Event ev{};
    ev.event_type = type | JVMPI_REQUESTED_EVENT;
    // The event points at these copies and not at the SimThread, because deliver gives up `mu`
    // before the handler reads them and the thread could be replaced meanwhile.
    std::string name, group, parent;
    if (type == JVMPI_EVENT_THREAD_START) {
        const id object = as_id(arg);
        // The map is keyed by thread but the request names an object, so this searches by value.
        // Object 0 never matches.
        auto found = std::find_if(I.thread_objects.begin(), I.thread_objects.end(),
                                  [&](const auto& kv) { return kv.second == object && object != 0; });
        if (found == I.thread_objects.end() || !I.threads.count(found->first) || I.threads.at(found->first).ended)
            return -1;
        const SimThread& t = I.threads.at(found->first);
        ev.env_id = as_ptr<JNIEnv*>(found->first);
        if (t.name) name = *t.name;
        if (t.group) group = *t.group;
        if (t.parent) parent = *t.parent;
        ev.u.thread_start.thread_name = t.name ? name.data() : nullptr;
        ev.u.thread_start.group_name = t.group ? group.data() : nullptr;
        ev.u.thread_start.parent_name = t.parent ? parent.data() : nullptr;
        ev.u.thread_start.thread_id = as_ptr<jobjectID>(object);
        ev.u.thread_start.thread_env_id = as_ptr<JNIEnv*>(found->first);
    } else if (type == JVMPI_EVENT_CLASS_LOAD) {
        auto found = I.loaded_classes.find(as_id(arg));
        if (found == I.loaded_classes.end()) return -1;
        // No copies are needed here: class records stay in `class_store` even after the class is
        // unloaded.
        ClassData& c = *found->second;
        ev.env_id = I.current_env();
        ev.u.class_load.class_name = c.name.data();
        ev.u.class_load.source_name = c.source ? c.source->data() : nullptr;
        ev.u.class_load.num_methods = static_cast<jint>(c.methods.size());
        ev.u.class_load.methods = c.methods.empty() ? nullptr : c.methods.data();
        ev.u.class_load.class_id = as_ptr<jobjectID>(c.class_id);
    } else {
        return -1;
    }
    I.deliver(lock, ev, true);
    return 0;
}

// Copies the first `depth` frames at most and writes the number into num_frames, so the caller's
// array needs room for `depth` entries. A stack of 12 frames with depth 8 yields frames 0 to 7 and
// a count of 8.
void GetCallTrace(JVMPI_CallTrace* trace, jint depth) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("GetCallTrace " + hex(as_id(trace->env_id)) + " " + std::to_string(depth));
    trace->num_frames = 0;
    auto found = I.threads.find(as_id(trace->env_id));
    // The depth is tested before the cast to size_t below, where -1 would turn into a huge limit.
    // The count is already 0, so the caller sees an empty trace.
    if (found == I.threads.end() || depth <= 0) return;
    const std::vector<Frame>& stack = found->second.stack;
    const std::size_t n = std::min(stack.size(), static_cast<std::size_t>(depth));
    for (std::size_t i = 0; i < n; ++i) {
        trace->frames[i].lineno = stack[i].lineno;
        trace->frames[i].method_id = as_ptr<jmethodID>(stack[i].method_id);
    }
    trace->num_frames = static_cast<jint>(n);
}

void ProfilerExit(jint code) {
    State& I = vm_impl();
    // Read under the lock but acted on after it is released, so in the returning case the agent
    // can go on making VM calls.
    bool returns;
    {
        std::lock_guard<std::mutex> lock(I.mu);
        if (I.call_log) I.log.push_back("ProfilerExit " + std::to_string(code));
        I.exit_codes.push_back(code);
        returns = I.profiler_exit_returns;
    }
    if (returns) return;
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Ends the process without running destructors. A normal exit path through the Vm destructor
    // would wait for system threads, and the caller may be one of them.
    std::_Exit(code);
}

JVMPI_RawMonitor RawMonitorCreate(char* name) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    const std::string text = name ? name : "";
    if (I.call_log) I.log.push_back("RawMonitorCreate " + text);
    auto m = std::make_unique<Monitor>();
    m->name = text;
    I.monitors.push_back(std::move(m));
    // Uses the size after the insertion, so the first handle is 0x00200010 and the second
    // 0x00200020. The base itself is never given out.
    return as_ptr<JVMPI_RawMonitor>(monitor_handle_base + 16 * I.monitors.size());
}

// Takes `mu`, so it must be called before the monitor's own mutex is locked. State::monitor locks
// `mu` first and the monitor second, and the opposite order here could deadlock.
void log_monitor(State& I, const char* what, const Monitor& m, const std::string& extra = "") {
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.log_monitors && I.call_log) I.log.push_back(std::string(what) + " " + m.name + extra);
}

void RawMonitorEnter(JVMPI_RawMonitor handle) {
    State& I = vm_impl();
    Monitor* m = I.monitor(handle);
    if (!m) return;
    log_monitor(I, "RawMonitorEnter", *m);
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m->m);
    // Passes when the monitor is free or already belongs to this thread, which is what makes entry
    // recursive. A thread woken by destruction returns without holding anything.
    m->cv.wait(lock, [&] { return m->destroyed || m->owner == std::thread::id() || m->owner == me; });
    if (m->destroyed) return;
    m->owner = me;
    ++m->count;
}

void RawMonitorExit(JVMPI_RawMonitor handle) {
    State& I = vm_impl();
    Monitor* m = I.monitor(handle);
    if (!m) return;
    log_monitor(I, "RawMonitorExit", *m);
    std::lock_guard<std::mutex> lock(m->m);
    if (m->owner != std::this_thread::get_id() || m->count <= 0) return;  // not the holder: ignored
    // Only the exit that matches the first enter frees the monitor: after two enters, the first
    // exit leaves `count` at 1 and the owner unchanged.
    if (--m->count == 0) {
        m->owner = std::thread::id();
        // Wakes every sleeper because they wait for different conditions. A single wake-up could
        // go to a thread in RawMonitorWait that has not been notified, and a thread trying to
        // enter would sleep on.
        m->cv.notify_all();
    }
}

// Gives the monitor up entirely for the wait and takes it back with the same
// recursion count. 0 ms waits for a notification only; a negative time does
// not wait.
void RawMonitorWait(JVMPI_RawMonitor handle, jlong ms) {
    State& I = vm_impl();
    Monitor* m = I.monitor(handle);
    if (!m) return;
    log_monitor(I, "RawMonitorWait", *m, " " + std::to_string(ms));
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m->m);
    if (m->owner != me) return;  // waiting needs the monitor
    // Kept so that a thread which entered three times still needs three exits after the wait.
    const int saved = m->count;
    m->owner = std::thread::id();
    m->count = 0;
    // The monitor is free from here on, so threads blocked in RawMonitorEnter are woken to compete
    // for it.
    m->cv.notify_all();
    // Read while `m` is still held, so a notification cannot fall between giving up the monitor
    // and starting to wait.
    const std::uint64_t generation = m->notify_generation;
    auto woken = [&] { return m->destroyed || m->notify_generation != generation; };
    if (ms == 0) {
        m->cv.wait(lock, woken);
    } else if (ms > 0) {
        // The deadline is fixed once, so spurious wake-ups do not lengthen the wait.
        m->cv.wait_until(lock, Clock::now() + std::chrono::milliseconds(ms), woken);
    }
    // Regaining the monitor has no time limit. A 10 ms wait can last longer if another thread
    // holds the monitor when the time runs out.
    m->cv.wait(lock, [&] { return m->destroyed || m->owner == std::thread::id(); });
    if (m->destroyed) return;
    m->owner = me;
    m->count = saved;
}

// Works whether or not the caller holds the monitor. Waiters see the new generation but still have
// to regain the monitor before their wait returns.
void RawMonitorNotifyAll(JVMPI_RawMonitor handle) {
    State& I = vm_impl();
    Monitor* m = I.monitor(handle);
    if (!m) return;
    log_monitor(I, "RawMonitorNotifyAll", *m);
    std::lock_guard<std::mutex> lock(m->m);
    ++m->notify_generation;
    m->cv.notify_all();
}

void RawMonitorDestroy(JVMPI_RawMonitor handle) {
    State& I = vm_impl();
    Monitor* m = I.monitor(handle);
    if (!m) return;
    // Logged before the monitor's mutex is locked, to keep the order `mu` first, monitor second.
    I.record("RawMonitorDestroy " + m->name);
    std::lock_guard<std::mutex> lock(m->m);
    // Makes every wait condition on this monitor true, so all threads blocked in enter or wait
    // return without owning it. Later calls with the handle are turned away by State::monitor.
    m->destroyed = true;
    m->owner = std::thread::id();
    m->count = 0;
    m->cv.notify_all();
}

// Steady-clock nanoseconds from an arbitrary start, so only differences mean anything, and they
// measure elapsed time whichever thread asks.
jlong GetCurrentThreadCpuTime() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Only notes the key; no real thread is stopped. The effect shows in set_stack and set_status,
// which hold back changes for keys in this set. Suspending twice does not nest, and a single
// resume undoes both.
void SuspendThread(JNIEnv* env) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("SuspendThread " + hex(as_id(env)));
    I.suspended.insert(as_id(env));
}

void ResumeThread(JNIEnv* env) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("ResumeThread " + hex(as_id(env)));
    // Resuming a thread that is not suspended changes nothing, though the call is still logged.
    if (!I.suspended.erase(as_id(env))) return;
    auto found = I.threads.find(as_id(env));
    if (found == I.threads.end()) return;
    // The thread ended while it was frozen, so its entry, kept only for the agent to look at, goes
    // now. Otherwise the held-back changes become visible.
    if (found->second.ended)
        I.threads.erase(found);
    else
        I.apply_pending(found->second);
}

// An unknown thread has status 0: neither runnable nor waiting.
jint GetThreadStatus(JNIEnv* env) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("GetThreadStatus " + hex(as_id(env)));
    auto found = I.threads.find(as_id(env));
    jint status = found == I.threads.end() ? 0 : found->second.status;
    // The flag comes from the set and not from the stored status, so a suspended key with no
    // thread reports the flag alone.
    if (I.suspended.count(as_id(env))) status |= JVMPI_THREAD_SUSPENDED;
    return status;
}

jboolean ThreadHasRun(JNIEnv*) { return JNI_TRUE; }

jint CreateSystemThread(char* name, jint priority, void (*entry)(void*));

void SetThreadLocalStorage(JNIEnv* env, void* ptr) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    auto found = I.threads.find(as_id(env));
    // A pointer for an unknown env is dropped, and GetThreadLocalStorage then returns null for
    // that env.
    if (found != I.threads.end()) found->second.local_storage = ptr;
}

void* GetThreadLocalStorage(JNIEnv* env) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    auto found = I.threads.find(as_id(env));
    return found == I.threads.end() ? nullptr : found->second.local_storage;
}

void DisableGC() {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("DisableGC");
    ++I.gc_disabled;
}

void EnableGC() {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("EnableGC");
    --I.gc_disabled;
}

void RunGC() {}

jobjectID GetThreadObject(JNIEnv* env) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("GetThreadObject " + hex(as_id(env)));
    auto found = I.thread_objects.find(as_id(env));
    return found == I.thread_objects.end() ? nullptr : as_ptr<jobjectID>(found->second);
}

jobjectID GetMethodClass(jmethodID method) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    auto found = I.method_class.find(as_id(method));
    // Null for a method that was never loaded or whose class has been unloaded.
    return found == I.method_class.end() ? nullptr : as_ptr<jobjectID>(found->second);
}

// ---- JNI

jint JNICALL GetVersion(JNIEnv*) { return JNI_VERSION_1_2; }

// The one class the simulation knows is java/lang/System, just enough for an agent to read system
// properties.
jclass JNICALL FindClass(JNIEnv*, const char* name) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.jni_lookups_fail || !name || std::strcmp(name, "java/lang/System") != 0) return nullptr;
    return as_ptr<jclass>(system_class_handle);
}

jmethodID JNICALL GetStaticMethodID(JNIEnv*, jclass cls, const char* name, const char* sig) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.jni_lookups_fail || as_id(cls) != system_class_handle || !name || !sig ||
        std::strcmp(name, "getProperty") != 0 || std::strcmp(sig, get_property_signature) != 0)
        return nullptr;
    return as_ptr<jmethodID>(get_property_handle);
}

// Each call makes a new handle, even for equal text. The entry lasts until DeleteLocalRef removes
// it.
jstring new_string(State& I, std::string text) {  // requires I.mu
    const std::uintptr_t handle = I.next_string;
    I.next_string += 8;
    I.strings.emplace(handle, std::move(text));
    return as_ptr<jstring>(handle);
}

jstring JNICALL NewStringUTF(JNIEnv*, const char* utf) {
    if (!utf) return nullptr;
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    return new_string(I, utf);
}

// The common end of the three call forms, acting as System.getProperty: the argument's handle
// gives the key text, the key gives the value, and the value goes into a new string. An unknown
// handle or an unset property gives null, with no pending exception.
jobject call_static_object(jclass cls, jmethodID method, jstring arg) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (as_id(cls) != system_class_handle || as_id(method) != get_property_handle) return nullptr;
    auto key = I.strings.find(as_id(arg));
    if (key == I.strings.end()) return nullptr;
    auto value = I.properties.find(key->second);
    if (value == I.properties.end()) return nullptr;
    return new_string(I, value->second);
}

// Reads exactly one variable argument, because the only method id that leads anywhere takes a
// single string.
jobject JNICALL CallStaticObjectMethod(JNIEnv*, jclass cls, jmethodID method, ...) {
    va_list args;
    va_start(args, method);
    jstring arg = va_arg(args, jstring);
    va_end(args);
    return call_static_object(cls, method, arg);
}

jobject JNICALL CallStaticObjectMethodV(JNIEnv*, jclass cls, jmethodID method, va_list args) {
    return call_static_object(cls, method, va_arg(args, jstring));
}

jobject JNICALL CallStaticObjectMethodA(JNIEnv*, jclass cls, jmethodID method, const jvalue* args) {
    return call_static_object(cls, method, static_cast<jstring>(args[0].l));
}

const char* JNICALL GetStringUTFChars(JNIEnv*, jstring str, jboolean* is_copy) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    auto found = I.strings.find(as_id(str));
    if (found == I.strings.end()) return nullptr;
    // One extra byte for the terminator: "5.0" takes four. As a separate copy, it outlives a
    // DeleteLocalRef on the string.
    auto copy = std::make_unique<char[]>(found->second.size() + 1);
    std::memcpy(copy.get(), found->second.c_str(), found->second.size() + 1);
    const char* chars = copy.get();
    // `chars` was saved beforehand because `copy` is empty once it has been moved into the map.
    I.utf_chars.emplace(chars, std::move(copy));
    if (is_copy) *is_copy = JNI_TRUE;
    return chars;
}

// Finds the buffer by its address and ignores the string argument; an address not in the map is
// ignored. Buffers not released here are what unreleased_strings counts.
void JNICALL ReleaseStringUTFChars(JNIEnv*, jstring, const char* chars) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    I.utf_chars.erase(chars);
}

jsize JNICALL GetStringUTFLength(JNIEnv*, jstring str) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    auto found = I.strings.find(as_id(str));
    return found == I.strings.end() ? 0 : static_cast<jsize>(found->second.size());
}

void JNICALL DeleteLocalRef(JNIEnv*, jobject obj) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    // Only string handles are tracked, so deleting the class handle removes nothing.
    I.strings.erase(as_id(obj));
}

jboolean JNICALL ExceptionCheck(JNIEnv*) { return JNI_FALSE; }
jthrowable JNICALL ExceptionOccurred(JNIEnv*) { return nullptr; }
void JNICALL ExceptionClear(JNIEnv*) {}

// ---- the invocation interface

jint JNICALL GetEnv(JavaVM*, void** penv, jint version) {
    State& I = vm_impl();
    // The profiler version is the only one that can be switched off; the JNI versions below work
    // regardless.
    if (version == JVMPI_VERSION_1) {
        std::lock_guard<std::mutex> lock(I.mu);
        if (!I.profiler_interface_available) {
            *penv = nullptr;
            return JNI_EVERSION;
        }
        *penv = &I.iface;
        return JNI_OK;
    }
    if (version == JNI_VERSION_1_1 || version == JNI_VERSION_1_2 || version == JNI_VERSION_1_4) {
        *penv = I.current_env();
        return JNI_OK;
    }
    *penv = nullptr;
    return JNI_EVERSION;
}

// Creates no env and registers nothing. A thread not started by CreateSystemThread simply receives
// the main env.
jint JNICALL AttachCurrentThread(JavaVM* vm, void** penv, void*) { return GetEnv(vm, penv, JNI_VERSION_1_2); }
jint JNICALL DetachCurrentThread(JavaVM*) { return JNI_OK; }

// The body of each real system thread: optionally registers and announces itself, runs the agent's
// entry function, undoes the registration and reports itself done.
void run_system_thread(State* I, SystemThread* self, void (*entry)(void*)) {
    // Must precede the agent's code, so that GetEnv on this thread finds the right env.
    t_system_env = self->env;
    bool announce;
    {
        std::unique_lock<std::mutex> lock(I->mu);
        // Read once and reused after entry returns, so a start event is always paired with an end
        // event even if the setting changes in between.
        announce = I->announce_system_threads;
        if (announce) {
            const id key = as_id(self->env);
            const id object = system_thread_object_base + key;
            SimThread t;
            t.name = self->name;
            t.group = "system";
            I->threads[key] = t;
            I->thread_objects[key] = object;
            JVMPI_Event ev{};
            ev.event_type = JVMPI_EVENT_THREAD_START;
            ev.env_id = self->env;
            // The name can be passed without a copy, as the SystemThread record stays in its deque
            // for the life of the State.
            ev.u.thread_start.thread_name = self->name.data();
            ev.u.thread_start.group_name = const_cast<char*>("system");
            ev.u.thread_start.parent_name = nullptr;
            ev.u.thread_start.thread_id = as_ptr<jobjectID>(object);
            ev.u.thread_start.thread_env_id = self->env;
            I->deliver(lock, ev);
        }
    }
    entry(nullptr);
    std::unique_lock<std::mutex> lock(I->mu);
    if (announce) {
        I->end_thread(as_id(self->env));
        JVMPI_Event ev{};
        ev.event_type = JVMPI_EVENT_THREAD_END;
        ev.env_id = self->env;
        I->deliver(lock, ev);
        // deliver returned with the lock released, and `done` may only be changed under `mu`.
        lock.lock();
    }
    // The last use of shared state. Once `mu` is free, join_system_threads may take the thread and
    // join it.
    self->done = true;
    I->system_done_cv.notify_all();
}

jint CreateSystemThread(char* name, jint priority, void (*entry)(void*)) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    const std::string text = name ? name : "";
    if (I.call_log) I.log.push_back("CreateSystemThread " + text + " " + std::to_string(priority));
    // A call without an entry function is logged but leaves no record, so system_threads_started
    // does not count it.
    if (!entry) return JNI_ERR;
    // Added in place at the end of a deque, which keeps the addresses of earlier records valid for
    // threads already running.
    I.system_threads.emplace_back();
    SystemThread& t = I.system_threads.back();
    t.name = text;
    t.priority = priority;
    t.env = I.new_env();
    // The new thread's first step takes mu, so it waits until `thread` is set.
    t.thread = std::thread(run_system_thread, &I, &t, entry);
    return JNI_OK;
}

State::State(Vm* vm) : owner(vm) {
    iface.version = JVMPI_VERSION_1;
    // The agent installs its handler here. While it is null, deliver drops events silently.
    iface.NotifyEvent = nullptr;
    iface.EnableEvent = EnableEvent;
    iface.DisableEvent = DisableEvent;
    iface.RequestEvent = RequestEvent;
    iface.GetCallTrace = GetCallTrace;
    iface.ProfilerExit = ProfilerExit;
    iface.RawMonitorCreate = RawMonitorCreate;
    iface.RawMonitorEnter = RawMonitorEnter;
    iface.RawMonitorExit = RawMonitorExit;
    iface.RawMonitorWait = RawMonitorWait;
    iface.RawMonitorNotifyAll = RawMonitorNotifyAll;
    iface.RawMonitorDestroy = RawMonitorDestroy;
    iface.GetCurrentThreadCpuTime = GetCurrentThreadCpuTime;
    iface.SuspendThread = SuspendThread;
    iface.ResumeThread = ResumeThread;
    iface.GetThreadStatus = GetThreadStatus;
    iface.ThreadHasRun = ThreadHasRun;
    iface.CreateSystemThread = CreateSystemThread;
    iface.SetThreadLocalStorage = SetThreadLocalStorage;
    iface.GetThreadLocalStorage = GetThreadLocalStorage;
    iface.DisableGC = DisableGC;
    iface.EnableGC = EnableGC;
    iface.RunGC = RunGC;
    iface.GetThreadObject = GetThreadObject;
    iface.GetMethodClass = GetMethodClass;

    jni.GetVersion = GetVersion;
    jni.FindClass = FindClass;
    jni.GetStaticMethodID = GetStaticMethodID;
    jni.NewStringUTF = NewStringUTF;
    jni.CallStaticObjectMethod = CallStaticObjectMethod;
    jni.CallStaticObjectMethodV = CallStaticObjectMethodV;
    jni.CallStaticObjectMethodA = CallStaticObjectMethodA;
    jni.GetStringUTFChars = GetStringUTFChars;
    jni.ReleaseStringUTFChars = ReleaseStringUTFChars;
    jni.GetStringUTFLength = GetStringUTFLength;
    jni.DeleteLocalRef = DeleteLocalRef;
    jni.ExceptionCheck = ExceptionCheck;
    jni.ExceptionOccurred = ExceptionOccurred;
    jni.ExceptionClear = ExceptionClear;

    invoke.GetEnv = GetEnv;
    invoke.AttachCurrentThread = AttachCurrentThread;
    invoke.AttachCurrentThreadAsDaemon = AttachCurrentThread;
    invoke.DetachCurrentThread = DetachCurrentThread;

    // The JavaVM object sits in the first low page with the JNIEnv objects.
    main_env = new_env();
    // Built in place in page memory, so it is never deleted on its own; the memory goes back with
    // the page in the destructor.
    java_vm = new (new_slot()) JavaVM{};
    java_vm->functions = &invoke;

    // Starting values for getProperty, which set_property can replace or remove.
    properties = {
        {"os.arch", "x86"},
        {"os.name", "Windows 2000"},
        {"os.version", "5.0"},
        {"java.vm.name", "simvm"},
        {"java.vm.info", "interpreted mode"},
        {"java.vm.version", "1.4.2-simvm"},
        {"java.vm.vendor", "orvik"},
        {"java.runtime.name", "simvm Runtime Environment"},
        {"java.runtime.version", "1.4.2-simvm"},
    };
}

State::~State() {
    for (void* page : env_pages) os::free_low(page, env_page_bytes);
}

void* State::new_slot() {
    static_assert(sizeof(JavaVM) == sizeof(JNIEnv), "JavaVM and JNIEnv share the slot size");
    // True at 0 and again each time a page is full, for example at 512 and 1024 with 8-byte slots.
    // Slots are not handed back, so an env address stays unique within this State.
    if (envs_used % envs_per_page == 0) {
        void* page = os::alloc_low(env_page_bytes);
        if (!page) {
            std::fputs("simvm: cannot allocate memory below 4 GiB\n", stderr);
            std::abort();
        }
        env_pages.push_back(page);
    }
    // The remainder is the position within the newest page: with 512 slots a page, slot number 513
    // is position 1 of the second page.
    void* slot = static_cast<JNIEnv*>(env_pages.back()) + envs_used % envs_per_page;
    ++envs_used;
    return slot;
}

JNIEnv* State::new_env() {
    JNIEnv* env = new (new_slot()) JNIEnv{};
    env->functions = &jni;
    return env;
}

// Calls the handler on the current thread and returns only when the handler does, so strings the
// event points at need to live just that long. `lock` comes back released in every case, even when
// nothing was sent.
void State::deliver(std::unique_lock<std::mutex>& lock, JVMPI_Event& ev, bool always) {
    // The handler and the enabled set are both read before unlocking. Calling the handler with
    // `mu` held would deadlock as soon as it used a table function that locks it.
    void (*notify)(JVMPI_Event*) = iface.NotifyEvent;
    const bool on = always || enabled.count(ev.event_type) != 0;
    lock.unlock();
    if (on && notify) notify(&ev);
}

Monitor* State::monitor(JVMPI_RawMonitor handle, bool log_destroyed) {
    std::lock_guard<std::mutex> lock(mu);
    const std::uintptr_t h = as_id(handle);
    // Accepts only multiples of 16 above the base, up to the number created. With one monitor,
    // 0x00200010 passes, 0x00200018 fails on the remainder and 0x00200020 fails on the count.
    if (h <= monitor_handle_base || (h - monitor_handle_base) % 16 != 0 ||
        (h - monitor_handle_base) / 16 > monitors.size()) {
        used_destroyed_monitor = true;  // null or never created: as bad as destroyed
        return nullptr;
    }
    // Undoes RawMonitorCreate's numbering: 0x00200020 is the second monitor, at index 1.
    Monitor* m = monitors[(h - monitor_handle_base) / 16 - 1].get();
    // Locked while `mu` is held, which sets the lock order for the whole program: never take `mu`
    // while holding a monitor's mutex.
    std::lock_guard<std::mutex> mlock(m->m);
    if (m->destroyed) {
        if (log_destroyed) used_destroyed_monitor = true;
        return nullptr;
    }
    return m;
}

// Each set_stack or set_status during the suspension overwrote the one before, so only the newest
// values arrive here and the steps between are lost.
void State::apply_pending(SimThread& t) {
    if (t.pending_stack) t.stack = std::move(*t.pending_stack);
    if (t.pending_status) t.status = *t.pending_status;
    // Moving out of an optional leaves it engaged, so without the reset the next resume would
    // apply an emptied stack.
    t.pending_stack.reset();
    t.pending_status.reset();
}

}  // namespace

struct Vm::Impl : State {
    using State::State;
};

// ---- Vm

Vm::Vm() {
    Vm* expected = nullptr;
    // An atomic exchange, so if two threads construct a Vm at the same time exactly one succeeds.
    if (!g_vm.compare_exchange_strong(expected, this)) {
        std::fputs("simvm: a second Vm while one is current\n", stderr);
        std::abort();
    }
    impl_ = std::make_unique<Impl>(this);
    // Published only once fully built. The release store pairs with the acquire load in vm_impl,
    // so an agent thread sees the filled-in tables.
    g_impl.store(impl_.get(), std::memory_order_release);
}

Vm::~Vm() {
    const auto start = Clock::now();
    bool warned = false;
    // Waits as long as it takes, in rounds of one second, because running system threads hold
    // pointers into the State. The warning appears once, after about ten seconds.
    while (!join_system_threads(1000)) {
        if (!warned && Clock::now() - start > std::chrono::seconds(10)) {
            std::fputs("simvm: still waiting for a system thread to return\n", stderr);
            warned = true;
        }
    }
    // The State is withdrawn before it is destroyed, and g_vm is cleared last so that a new Vm
    // cannot start while this one is being taken down.
    g_impl.store(nullptr, std::memory_order_release);
    impl_.reset();
    g_vm.store(nullptr);
}

Vm* Vm::current() { return g_vm.load(); }

JavaVM* Vm::java_vm() { return impl_->java_vm; }
JVMPI_Interface* Vm::profiler_interface() { return &impl_->iface; }

JNIEnv* Vm::main_env() const { return impl_->main_env; }

void Vm::set_profiler_interface_available(bool available) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->profiler_interface_available = available;
}

void Vm::set_profiler_exit_returns(bool returns) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->profiler_exit_returns = returns;
}

void Vm::set_announce_system_threads(bool announce) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->announce_system_threads = announce;
}

// No value removes the property, so getProperty gives null; an empty value gives an empty string.
void Vm::set_property(const std::string& name, std::optional<std::string> value) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (value)
        impl_->properties[name] = std::move(*value);
    else
        impl_->properties.erase(name);
}

// Affects FindClass and GetStaticMethodID only. Handles obtained earlier keep working.
void Vm::set_jni_lookups_fail(bool fail) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->jni_lookups_fail = fail;
}

void Vm::set_log_monitors(bool log) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->log_monitors = log;
}

void Vm::set_call_log(bool log) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->call_log = log;
}

void Vm::start_thread(const ThreadSpec& spec, bool notify) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    SimThread t;
    t.name = spec.name;
    t.group = spec.group;
    t.parent = spec.parent;
    // Replaces any entry with the same key, so the thread starts runnable, with an empty stack and
    // no local storage.
    impl_->threads[spec.key] = t;
    if (spec.thread_object)
        impl_->thread_objects[spec.key] = spec.thread_object;
    else
        impl_->thread_objects.erase(spec.key);
    // Without notification the thread exists but the agent hears nothing of it, and can still ask
    // for it with RequestEvent if it has an object.
    if (!notify) return;
    // Writable copies, because the event fields are non-const pointers and `spec` is const. An
    // absent name is sent as null and not as the empty copy.
    std::string name = spec.name.value_or(""), group = spec.group.value_or(""), parent = spec.parent.value_or("");
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_THREAD_START;
    ev.env_id = as_ptr<JNIEnv*>(spec.key);
    ev.u.thread_start.thread_name = spec.name ? name.data() : nullptr;
    ev.u.thread_start.group_name = spec.group ? group.data() : nullptr;
    ev.u.thread_start.parent_name = spec.parent ? parent.data() : nullptr;
    ev.u.thread_start.thread_id = as_ptr<jobjectID>(spec.thread_object);
    ev.u.thread_start.thread_env_id = as_ptr<JNIEnv*>(spec.key);
    impl_->deliver(lock, ev);
}

void Vm::end_thread(id key) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    // Removed before the event goes out, so a handler asking for the thread's object already gets
    // null. The event is sent even if the key was unknown.
    impl_->end_thread(key);
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_THREAD_END;
    ev.env_id = as_ptr<JNIEnv*>(key);
    impl_->deliver(lock, ev);
}

void Vm::set_stack(id key, std::vector<Frame> frames) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto found = impl_->threads.find(key);
    // A thread that ended while suspended stays frozen as it was; later changes to it are dropped.
    if (found == impl_->threads.end() || found->second.ended) return;
    if (impl_->suspended.count(key))
        found->second.pending_stack = std::move(frames);
    else
        found->second.stack = std::move(frames);
}

void Vm::set_status(id key, jint status) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto found = impl_->threads.find(key);
    if (found == impl_->threads.end() || found->second.ended) return;
    if (impl_->suspended.count(key))
        found->second.pending_status = status;
    else
        found->second.status = status;
}

// Changes the object id without an event. It needs no existing thread, and object 0 removes the
// entry.
void Vm::set_thread_object(id key, id object) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (object)
        impl_->thread_objects[key] = object;
    else
        impl_->thread_objects.erase(key);
}

// Sends an event and stores nothing. Each allocation is reported as a 16-byte object that is not
// an array.
void Vm::allocate(id key, id class_id, id object_id) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_OBJECT_ALLOC;
    ev.env_id = as_ptr<JNIEnv*>(key);
    ev.u.obj_alloc.arena_id = 0;
    ev.u.obj_alloc.class_id = as_ptr<jobjectID>(class_id);
    ev.u.obj_alloc.is_array = 0;
    ev.u.obj_alloc.size = 16;
    ev.u.obj_alloc.obj_id = as_ptr<jobjectID>(object_id);
    impl_->deliver(lock, ev);
}

void Vm::load_class(id class_id, const std::string& name, std::optional<std::string> source,
                    const std::vector<MethodSpec>& methods) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    // A new record for every load, even of a known id, so pointers the agent kept from an earlier
    // load stay valid.
    impl_->class_store.emplace_back();
    ClassData& c = impl_->class_store.back();
    c.class_id = class_id;
    c.name = name;
    c.source = std::move(source);
    for (const MethodSpec& m : methods) {
        // The method table points at the stored copy and not at the caller's `methods`, which may
        // be gone after this call.
        char* method_name = c.texts.emplace_back(m.name).data();
        char* signature = c.texts.emplace_back(m.signature).data();
        c.methods.push_back(JVMPI_Method{method_name, signature, m.start_lineno, m.end_lineno,
                                         as_ptr<jmethodID>(m.method_id)});
        impl_->method_class[m.method_id] = class_id;
    }
    impl_->loaded_classes[class_id] = &c;
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_CLASS_LOAD;
    ev.env_id = impl_->current_env();
    ev.u.class_load.class_name = c.name.data();
    ev.u.class_load.source_name = c.source ? c.source->data() : nullptr;
    ev.u.class_load.num_methods = static_cast<jint>(c.methods.size());
    ev.u.class_load.methods = c.methods.empty() ? nullptr : c.methods.data();
    ev.u.class_load.class_id = as_ptr<jobjectID>(class_id);
    impl_->deliver(lock, ev);
}

void Vm::unload_class(id class_id) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    auto found = impl_->loaded_classes.find(class_id);
    if (found != impl_->loaded_classes.end()) {
        for (const JVMPI_Method& m : found->second->methods) {
            auto mc = impl_->method_class.find(as_id(m.method_id));
            // Removes a method only if it still belongs to this class. If classes A and B both
            // loaded method 7, B last, unloading A leaves the entry for B.
            if (mc != impl_->method_class.end() && mc->second == class_id) impl_->method_class.erase(mc);
        }
        // Drops only the lookup pointer. Class requests for this id now fail, while the strings
        // remain in `class_store`.
        impl_->loaded_classes.erase(found);
    }
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_CLASS_UNLOAD;
    ev.env_id = impl_->current_env();
    ev.u.class_unload.class_id = as_ptr<jobjectID>(class_id);
    impl_->deliver(lock, ev);
}

void Vm::init_done() {
    std::unique_lock<std::mutex> lock(impl_->mu);
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_JVM_INIT_DONE;
    ev.env_id = impl_->current_env();
    impl_->deliver(lock, ev);
}

// Only tells the agent, if it enabled the event. No thread is stopped and VM calls still work, so
// callers follow this with join_system_threads.
void Vm::shutdown() {
    std::unique_lock<std::mutex> lock(impl_->mu);
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_JVM_SHUT_DOWN;
    ev.env_id = impl_->current_env();
    impl_->deliver(lock, ev);
}

// Passes the caller's event on unchanged and ignores the enabled set, so types the agent never
// asked for can be delivered too.
void Vm::send_event(JVMPI_Event& event) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->deliver(lock, event, true);
}

std::vector<std::string> Vm::call_log() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->log;
}

void Vm::clear_call_log() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->log.clear();
}

bool Vm::event_enabled(jint event_type) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->enabled.count(event_type) != 0;
}

int Vm::gc_disabled_depth() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->gc_disabled;
}

int Vm::suspended_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return static_cast<int>(impl_->suspended.size());
}

bool Vm::is_suspended(id key) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->suspended.count(key) != 0;
}

int Vm::unreleased_strings() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return static_cast<int>(impl_->utf_chars.size());
}

// True if every monitor of that name is unowned, and also if there is none. Names need not be
// unique, so all matches are collected first and then checked one at a time after `mu` is
// released.
bool Vm::monitor_is_free(const std::string& name) const {
    std::vector<Monitor*> named;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        for (const auto& m : impl_->monitors)
            if (m->name == name) named.push_back(m.get());
    }
    for (Monitor* m : named) {
        std::lock_guard<std::mutex> lock(m->m);
        if (m->owner != std::thread::id()) return false;
    }
    return true;
}

bool Vm::used_destroyed_monitor() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->used_destroyed_monitor;
}

std::vector<int> Vm::profiler_exit_codes() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->exit_codes;
}

int Vm::system_threads_started() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Includes threads that have already finished, since their records are kept.
    return static_cast<int>(impl_->system_threads.size());
}

bool Vm::join_system_threads(int timeout_ms) {
    // Held for the whole call, so a second caller cannot report success while this one is still
    // joining.
    std::lock_guard<std::mutex> join_lock(impl_->join_mu);
    std::vector<std::thread> finished;
    bool all_done;
    {
        std::unique_lock<std::mutex> lock(impl_->mu);
        auto done = [&] {
            return std::all_of(impl_->system_threads.begin(), impl_->system_threads.end(),
                               [](const SystemThread& t) { return t.done; });
        };
        // A negative timeout counts as 0 and makes this a simple check. With no system threads the
        // condition holds at once.
        all_done = impl_->system_done_cv.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)), done);
        // Runs after a timeout too, so threads that did finish are joined even if others have not.
        // A moved-out thread is no longer joinable, which keeps later calls from taking it again.
        for (SystemThread& t : impl_->system_threads)
            if (t.done && t.thread.joinable()) finished.push_back(std::move(t.thread));
    }
    // Joined with `mu` released, so a thread slow to exit does not hold up other VM calls.
    for (std::thread& t : finished) t.join();
    return all_done;
}

JNIEnv* Vm::system_thread_env(int index) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The index follows creation order and stays valid after the thread has finished; one out of
    // range gives null.
    if (index < 0 || static_cast<std::size_t>(index) >= impl_->system_threads.size()) return nullptr;
    return impl_->system_threads[static_cast<std::size_t>(index)].env;
}

}  // namespace simvm
