// The JVMTI bridge: offers the profiler interface table (base/vm_interface.h)
// to the unchanged agent on a JVM that has only JVMTI. Agent_OnLoad sets up
// JVMTI and hands JVM_OnLoad a JavaVM of ours whose GetEnv answers
// JVMPI_VERSION_1 with the table and forwards every other version to the VM.
//
// Locks (never entered while holding a lock listed after it):
//   registration_lock (raw monitor)  thread registration; held by the VMInit
//                                    listing and RequestEvent across the
//                                    agent's handler
//   class_lock (raw monitor)         tag check-and-set of a class
//   threads_mutex, classes_mutex, lines_mutex, gate_mutex (std::mutex)
//                                    short sections of plain C++ only, with no
//                                    JNI or JVMTI call inside: a thread holding
//                                    one can never be stuck suspended, so the
//                                    sampler's lookups under them never wait on
//                                    a thread it has suspended.
//   unload_monitor (raw monitor)     pending class unloads; the only lock the
//                                    ObjectFree callback takes.
#ifndef ORVIK_BRIDGE_BRIDGE_H
#define ORVIK_BRIDGE_BRIDGE_H

#include <jvmti.h>
#include <pthread.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/vm_interface.h"
#include "bridge/capture.h"
#include "bridge/convert.h"
#include "bridge/key_table.h"
#include "platform/thread.h"

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved);
// Time application threads were held so far (TraceCounts' suspended_ns and
// handler_ns), for the bridge's benchmark agent.
extern "C" long long orvik_bridge_held_ns();
extern "C" JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved);

namespace orvik::bridge {

// Results of EnableEvent, DisableEvent and RequestEvent.
constexpr jint kJvmpiSuccess = JVMPI_SUCCESS;
constexpr jint kJvmpiNotAvailable = JVMPI_NOT_AVAILABLE;

enum class CaptureOutcome { none, captured, failed, timed_out };

// What the sampling thread keeps about one thread between its calls; only
// that thread reads or writes it (the agent samples from one thread, under
// its threads lock).
struct SamplerView {
    jlong cpu = -1;         // CPU time at the last judgement, -1 unknown
    bool judged = false;    // judged since its last trace: the status asked
                            // again within one snapshot keeps the verdict
    bool idle = false;      // no CPU used since the last judgement: reported
                            // as waiting
    jint state = 0;         // the JVMTI state read at the last judgement
    std::int64_t state_read_at = 0;  // when the VM gave that state; 0 never
    bool held = false;      // between the agent's suspend and resume
    bool jvmti_suspended = false;
    std::int64_t suspended_at = 0;
    bool capture_pending = false;  // a capture request not yet collected
    std::int64_t capture_deadline = 0;
    jlong request_cpu = -1;  // CPU time read before the request
    CaptureOutcome outcome = CaptureOutcome::none;  // collected, not yet traced
    HandlerEnd handler_end;  // its last capture's handler, until judged
    // The frames of the last trace and the CPU time read before it was
    // taken: while the CPU time stays the same the thread has not run, so
    // its stack is still that one (after a capture, as long as it used no
    // more than the signal cost it).
    std::vector<JVMPI_CallFrame> frames;
    jlong frames_cpu = -1;
    HandlerEnd frames_signal_end;
    jint frames_depth = 0;  // the depth those frames were asked for; 0 none
};

// One Java thread known to the agent under a thread key.
struct ThreadEntry {
    JNIEnv* key = nullptr;    // its real JNIEnv, or this entry's address for a
                              // thread found running at VM start-up
    jthread thread = nullptr;  // global reference
    void* profiler_storage = nullptr;  // the interface's thread-local slot
    // Known when the thread registered itself (its start event runs on it);
    // not for a thread found running at VM start-up.
    bool native_known = false;
    pthread_t native{};
    pid_t tid = 0;
    clockid_t cpu_clock{};
    int capture_slot = -1;  // its slot for signal captures, or -1
    SamplerView view;
};

// How the bridge met the agent's trace requests, for tests and benchmarks.
struct TraceCounts {
    std::atomic<long long> captured{0};  // held thread walked by its signal handler
    std::atomic<long long> cached{0};    // stack unchanged since the last trace
    std::atomic<long long> walked{0};    // GetStackTrace of a thread not held
    // GetStackTrace where the fast path did not apply (no walker, a thread
    // whose native identity is unknown) or the walker failed (its error
    // codes are counted on their own too).
    std::atomic<long long> fallback{0};
    std::atomic<long long> walker_failed{0};
    std::atomic<long long> timed_out{0};
    // A capture the thread did not take in time (it was waiting for a CPU):
    // its last frames stand in.
    std::atomic<long long> stale{0};
    // Time application threads were held: JVMTI suspensions from suspend to
    // resume, and capture handlers from start to end (nanoseconds).
    std::atomic<long long> suspended_ns{0};
    std::atomic<long long> handler_ns{0};
};

// The counts so far (a test probe prints them).
const TraceCounts& trace_counts();

// The texts of one reported class: the agent keeps pointers to them for as
// long as the class is loaded, so they live until its unload was delivered.
struct LoadedClass {
    jlong tag = 0;  // also the class id handed to the agent
    std::string name;
    std::string source;
    bool has_source = false;
    std::vector<std::string> method_names;
    std::vector<std::string> method_signatures;
    std::vector<JVMPI_Method> methods;
};

struct MethodLines {
    bool has_table = false;
    std::vector<LineEntry> table;  // sorted by start location
};

constexpr int kEventSlots = 64;

struct Bridge {
    JavaVM* real_vm = nullptr;
    jvmtiEnv* jvmti = nullptr;
    bool ready = false;  // JVMTI is set up and the interface is offered
    bool can_line_numbers = false;
    bool can_source_names = false;
    bool can_object_free = false;
    bool can_cpu_time = false;
    bool can_thread_cpu_time = false;
    TraceCounts counts;

    JVMPI_Interface table{};
    JNIInvokeInterface_ invoke{};
    JavaVM_ vm{};
    std::atomic<bool> enabled[kEventSlots]{};

    // Delivery gate: no event reaches the agent after the shutdown event.
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    int in_flight = 0;
    bool dead = false;

    jrawMonitorID registration_lock = nullptr;
    std::mutex threads_mutex;
    KeyTable threads;

    jrawMonitorID class_lock = nullptr;
    jlong next_class_tag = 0;  // under class_lock
    std::mutex classes_mutex;
    std::unordered_map<jlong, std::unique_ptr<LoadedClass>> classes;

    jrawMonitorID unload_monitor = nullptr;
    std::vector<jlong> pending_unloads;  // under unload_monitor
    bool unloader_stop = false;          // under unload_monitor
    // The bridge's own unload thread (a global reference, set before it
    // starts): the agent never hears of it, so snapshots neither list nor
    // suspend it.
    std::atomic<jobject> unloader_thread{nullptr};

    std::mutex lines_mutex;
    std::unordered_map<jmethodID, MethodLines> lines;
};

// Created on first use and never destroyed: daemon threads (the sampler) may
// still call into the table while the process runs its exit handlers.
Bridge& bridge();

// The calling thread's JNIEnv, or null when it is not attached.
JNIEnv* current_env();

bool event_enabled(jint event_type);

// Holds the delivery gate open for one delivery; false once the VM died.
class Delivery {
public:
    Delivery();
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    explicit operator bool() const { return open_; }

private:
    bool open_;
};

// Hands an event to the agent's NotifyEvent (the caller holds a Delivery).
void deliver(JVMPI_Event* event);

// A new java.lang.Thread object named `name` (local reference), or null with
// no exception pending.
jthread new_thread_object(JNIEnv* jni, const char* name);

// Set-up shared by Agent_OnLoad and Agent_OnAttach (bridge.cpp), on the
// thread that loads the library: builds the interface table and the JavaVM
// of ours, sets up JVMTI (callbacks, capabilities, monitors); false when
// JVMTI is unusable, which the agent then reports itself.
bool prepare_bridge(JavaVM* vm);
// The VM start work: enables the thread and class events, reports the live
// threads and the loaded classes, then the VM's start to the agent. Runs at
// VMInit, or on the attaching thread.
void start_reporting(JNIEnv* jni, jthread thread);

// Failures explained on standard error beside the agent's own output
// (failures.cpp).
// Calls the agent's JVM_OnLoad. Options it refuses get a hint of a command
// line that works; at load the VM then exits as the agent asks, on attach
// REFUSED is set instead and the running VM goes on.
jint enter_agent(char* options, void* reserved, bool attaching, bool& refused);
// On the sampler's thread once its entry returned: says why, when the
// collector could not be reached at start.
void explain_unreachable_collector();
// The absolute path of this library.
std::string library_path();

// Threads (threads.cpp).
void JNICALL on_thread_start(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void JNICALL on_thread_end(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);
void report_live_threads(JNIEnv* jni, jthread init_thread);
jint get_thread_status(JNIEnv* key);
// How the sampler reads its own scheduling (platform::read_own_schedule unless
// a test sets another; null restores it). On the sampler's thread only: it
// reads once at once, and the next status compares with that reading.
void set_schedule_reader(platform::ScheduleReader reader);
// CPU time of a thread in nanoseconds, or -1 when it cannot be read.
jlong thread_cpu_time(const ThreadEntry& entry);
void suspend_thread(JNIEnv* key);
void resume_thread(JNIEnv* key);
void get_call_trace(JVMPI_CallTrace* trace, jint depth);
jobjectID get_thread_object(JNIEnv* key);
jint request_thread_start(jobjectID thread_object);
void set_thread_local_storage(JNIEnv* key, void* ptr);
void* get_thread_local_storage(JNIEnv* key);

// Classes (classes.cpp).
void JNICALL on_class_prepare(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jclass klass);
void JNICALL on_object_free(jvmtiEnv* jvmti, jlong tag);
void report_loaded_classes(JNIEnv* jni);
void start_unloader(JNIEnv* jni);
void stop_unloader();
jint line_for(jmethodID method, jlocation location);
jobjectID get_method_class(jmethodID method);

}  // namespace orvik::bridge

#endif
