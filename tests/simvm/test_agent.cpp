// A small agent library for the simvm-run tests. JVM_OnLoad prints the
// option string it got ("options=(null)" or "options=[TEXT]") and then acts
// on it:
//   "fail"    returns -1
//   "exit:N"  calls ProfilerExit(N) (after printing "exiting")
//   "events"  follows the VM's events, samples every thread on a system
//             thread of its own, checks what it sees and prints a summary at
//             shutdown (see print_summary)
// Without the profiler interface it writes "no profiler interface" to
// standard error and returns -1.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/vm_interface.h"

namespace {

JavaVM* g_vm = nullptr;
JVMPI_Interface* g_pi = nullptr;
// Created only for "events". The sampler sleeps on it between passes, and the shutdown handler
// uses it to stop the sampler. Where both locks are needed, g_wake is taken before g_mu.
JVMPI_RawMonitor g_wake = nullptr;
std::atomic<bool> g_stop{false};

// World as the agent knows it; guarded by g_mu. The sampler holds it for a
// whole pass, so class unloads wait until the pass is done.
std::mutex g_mu;
// JNIEnv addresses of the threads to sample, added on thread start and removed on thread end.
std::set<std::uintptr_t> g_threads;
std::map<std::uintptr_t, std::uintptr_t> g_method_class;  // loaded methods
std::set<std::uintptr_t> g_loaded_classes;
std::set<std::thread::id> g_event_threads;
std::map<int, int> g_counts;  // event type -> events seen
// Names from requested start events only, appended without a separator.
std::string g_requested_names;
std::string g_property;
std::uintptr_t g_sampler_env = 0;
int g_violations = 0;
std::string g_first_violation;
// Counts one per thread in each pass, so a pass over three threads adds 3.
int g_samples = 0;
int g_max_frames = 0;
bool g_saw[4] = {false, false, false, false};  // runnable, monitor wait, condvar wait, interrupted
bool g_catchup_done = false;
bool g_summary_printed = false;

// The caller must hold g_mu. Every violation is counted, but only the first text is kept for the
// summary.
void violation(const std::string& what) {
    if (g_violations++ == 0) g_first_violation = what;
}

// Makes one pass over the known threads: read the status, suspend the thread if it is running,
// take its stack, check each method, resume. As g_mu is held throughout, a thread suspended here
// cannot be its owner.
void sample_once() {
    std::lock_guard<std::mutex> lock(g_mu);
    for (std::uintptr_t key : g_threads) {
        JNIEnv* env = reinterpret_cast<JNIEnv*>(key);
        const jint status = g_pi->GetThreadStatus(env);
        // The interrupted flag is masked out so that the state compares equal with or without it;
        // an interrupted runnable thread sets both g_saw[0] and g_saw[3].
        const jint plain = status & ~JVMPI_THREAD_INTERRUPTED;
        if (plain == JVMPI_THREAD_RUNNABLE) g_saw[0] = true;
        if (plain == JVMPI_THREAD_MONITOR_WAIT) g_saw[1] = true;
        if (plain == JVMPI_THREAD_CONDVAR_WAIT) g_saw[2] = true;
        if (status & JVMPI_THREAD_INTERRUPTED) g_saw[3] = true;
        // Waiting threads are traced without being suspended. The decision is kept in a variable
        // because the resume below must match it, whatever the status has become by then.
        const bool suspend = plain == JVMPI_THREAD_RUNNABLE;
        if (suspend) g_pi->SuspendThread(env);
        if (suspend && !(g_pi->GetThreadStatus(env) & JVMPI_THREAD_SUSPENDED)) violation("no suspended bit");
        JVMPI_CallFrame frames[100];
        JVMPI_CallTrace trace{env, 0, frames};
        g_pi->GetCallTrace(&trace, 100);
        if (trace.num_frames < 0 || trace.num_frames > 100) violation("frame count");
        for (jint i = 0; i < trace.num_frames; ++i) {
            const std::uintptr_t m = reinterpret_cast<std::uintptr_t>(frames[i].method_id);
            // A method on a stack must belong to a class whose load was seen and whose unload was
            // not.
            if (!g_method_class.count(m)) {
                char text[64];
                std::snprintf(text, sizeof text, "unknown method %08llX", static_cast<unsigned long long>(m));
                violation(text);
            }
        }
        if (trace.num_frames > g_max_frames) g_max_frames = trace.num_frames;
        if (suspend) g_pi->ResumeThread(env);
        ++g_samples;
    }
}

void read_property(JNIEnv* env) {
    jclass system = env->FindClass("java/lang/System");
    jmethodID get = system ? env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;")
                           : nullptr;
    if (!get) return;
    jstring value = static_cast<jstring>(env->CallStaticObjectMethod(system, get, env->NewStringUTF("java.vm.name")));
    if (!value) return;
    const char* text = env->GetStringUTFChars(value, nullptr);
    // Locked only after the Java calls: an event they raised on this thread would enter on_event,
    // which takes g_mu, and a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(g_mu);
    g_property = text ? text : "";
    env->ReleaseStringUTFChars(value, text);
}

void sampler(void*) {
    JNIEnv* env = nullptr;
    g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_sampler_env = reinterpret_cast<std::uintptr_t>(env);
    }
    if (env) read_property(env);
    g_pi->RawMonitorEnter(g_wake);
    // Tested before the first wait too, since a shutdown that came before this thread entered the
    // monitor has already sent its notification.
    while (!g_stop.load()) {
        // The wait gives up the monitor, but a pass runs with it held. The shutdown handler
        // therefore cannot set g_stop in mid-pass, and no pass begins once it has.
        g_pi->RawMonitorWait(g_wake, 1);
        if (g_stop.load()) break;
        sample_once();
    }
    g_pi->RawMonitorExit(g_wake);
}

// Takes g_mu itself, so the caller must not hold it. A second call prints nothing.
void print_summary() {
    std::lock_guard<std::mutex> lock(g_mu);
    if (g_summary_printed) return;
    g_summary_printed = true;
    // Event types never seen print as 0, because operator[] creates the missing entry.
    std::printf("starts=%d ends=%d loads=%d unloads=%d allocs=%d init=%d shutdown=%d\n", g_counts[33], g_counts[34],
                g_counts[42], g_counts[43], g_counts[4], g_counts[46], g_counts[47]);
    std::printf("event_threads=%zu samples=%d max_frames=%d violations=%d %s\n", g_event_threads.size(), g_samples,
                g_max_frames, g_violations, g_first_violation.c_str());
    // One digit per g_saw entry: 1101 means that everything but a condvar wait was seen.
    std::printf("statuses=%d%d%d%d\n", g_saw[0], g_saw[1], g_saw[2], g_saw[3]);
    std::printf("requested=[%s]\n", g_requested_names.c_str());
    std::printf("property=[%s]\n", g_property.c_str());
    // Shifting twice by 16 stays defined where uintptr_t has 32 bits, unlike one shift by 32.
    // 0xFFFFFFFF gives 1, while 0x100000000 leaves 1 after the shifts and gives 0, as does a null
    // env.
    std::printf("sampler_env_low=%d\n", g_sampler_env != 0 && (g_sampler_env >> 16 >> 16) == 0);
    std::fflush(stdout);
}

// Runs on whichever thread raises the event. The bookkeeping is done under g_mu, which is released
// before any call into the profiler interface.
void on_event(JVMPI_Event* ev) {
    const jint type = ev->event_type & ~JVMPI_REQUESTED_EVENT;
    const bool requested = (ev->event_type & JVMPI_REQUESTED_EVENT) != 0;
    std::unique_lock<std::mutex> lock(g_mu);
    g_event_threads.insert(std::this_thread::get_id());
    ++g_counts[type];
    switch (type) {
        case JVMPI_EVENT_THREAD_START:
            // A set, so a requested start for a thread already known adds no second entry.
            g_threads.insert(reinterpret_cast<std::uintptr_t>(ev->u.thread_start.thread_env_id));
            if (requested && ev->u.thread_start.thread_name) g_requested_names += ev->u.thread_start.thread_name;
            break;
        case JVMPI_EVENT_THREAD_END:
            g_threads.erase(reinterpret_cast<std::uintptr_t>(ev->env_id));
            break;
        case JVMPI_EVENT_CLASS_LOAD: {
            const std::uintptr_t c = reinterpret_cast<std::uintptr_t>(ev->u.class_load.class_id);
            if (!ev->u.class_load.class_name) violation("class without name");
            g_loaded_classes.insert(c);
            for (jint i = 0; i < ev->u.class_load.num_methods; ++i)
                g_method_class[reinterpret_cast<std::uintptr_t>(ev->u.class_load.methods[i].method_id)] = c;
            break;
        }
        case JVMPI_EVENT_CLASS_UNLOAD: {
            const std::uintptr_t c = reinterpret_cast<std::uintptr_t>(ev->u.class_unload.class_id);
            if (!g_loaded_classes.erase(c)) violation("unload of a class not loaded");
            // Forgets the methods of the unloaded class, so that a later frame naming one counts
            // as unknown. map::erase returns the next iterator, which keeps the walk valid.
            for (auto it = g_method_class.begin(); it != g_method_class.end();)
                it = it->second == c ? g_method_class.erase(it) : std::next(it);
            break;
        }
        case JVMPI_EVENT_OBJECT_ALLOC: {
            const std::uintptr_t key = reinterpret_cast<std::uintptr_t>(ev->env_id);
            // An allocation by an unknown thread means its start was never seen, so a start event
            // is requested for it. This is done once, for the first such thread.
            if (g_catchup_done || g_threads.count(key)) break;
            g_catchup_done = true;
            // The requested start event comes back through on_event, which would deadlock if this
            // thread still held g_mu.
            lock.unlock();
            jobjectID object = g_pi->GetThreadObject(ev->env_id);
            if (object) g_pi->RequestEvent(JVMPI_EVENT_THREAD_START, object);
            break;
        }
        case JVMPI_EVENT_JVM_INIT_DONE:
            // The sampler locks g_mu as soon as it runs, so it is not held while the thread is
            // created.
            lock.unlock();
            g_pi->CreateSystemThread(const_cast<char*>("test sampler"), JVMPI_NORMAL_PRIORITY, sampler);
            break;
        case JVMPI_EVENT_JVM_SHUT_DOWN:
            // Keeping g_mu here could deadlock: a sampler in mid-pass owns g_wake and may be
            // waiting for g_mu.
            lock.unlock();
            g_pi->RawMonitorEnter(g_wake);
            g_stop.store(true);
            g_pi->RawMonitorNotifyAll(g_wake);
            g_pi->RawMonitorExit(g_wake);
            print_summary();
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void*) {
    if (options)
        std::printf("options=[%s]\n", options);
    else
        std::printf("options=(null)\n");
    std::fflush(stdout);
    const std::string text = options ? options : "";
    if (text == "fail") return -1;
    void* pi = nullptr;
    if (vm->GetEnv(&pi, JVMPI_VERSION_1) < 0 || !pi) {
        std::fputs("no profiler interface\n", stderr);
        return -1;
    }
    g_vm = vm;
    g_pi = static_cast<JVMPI_Interface*>(pi);
    // rfind with position 0 is a prefix test. For "exit:3" the number starts at offset 5 and gives
    // 3; without digits atoi gives 0.
    if (text.rfind("exit:", 0) == 0) {
        std::printf("exiting\n");
        g_pi->ProfilerExit(std::atoi(text.c_str() + 5));
        return -1;  // not reached: the VM has ended
    }
    if (text == "events") {
        // The callback and the monitor must be in place before the first EnableEvent, as the
        // handlers use both.
        g_pi->NotifyEvent = on_event;
        g_wake = g_pi->RawMonitorCreate(const_cast<char*>("_wake"));
        // These are the types print_summary reports; one left out here would keep a count of 0.
        for (jint e : {46, 47, 33, 34, 42, 43, 4}) g_pi->EnableEvent(e, nullptr);
    }
    return 0;
}
