// simvm: a scriptable VM that offers the profiler interface and the part of
// JNI the agent uses, for tests, benchmarks and the demo. One Vm is current
// per process at a time (the interface table holds plain function pointers).
// Every public member is safe to call from any thread; events are delivered
// without simvm's internal lock held, so handlers may call back into the VM.
//
// Identifiers: thread keys, method, class and object ids are the test's
// choice. Everything simvm hands out itself (JNIEnv and JavaVM addresses,
// jclass, jmethodID, jstring and raw monitor handles) is below 2^32.
//
// Call log, one string per call (XXXXXXXX: the argument as at least eight
// upper-case hex digits, N and D decimal):
//   "EnableEvent N"  "DisableEvent N"  "RequestEvent N XXXXXXXX"
//   "SuspendThread XXXXXXXX"  "ResumeThread XXXXXXXX"  "DisableGC"  "EnableGC"
//   "GetThreadStatus XXXXXXXX"  "GetCallTrace XXXXXXXX D"  "GetThreadObject XXXXXXXX"
//   "ProfilerExit N"  "RawMonitorCreate NAME"  "RawMonitorDestroy NAME"
//   "CreateSystemThread NAME PRIORITY"
// and with set_log_monitors(true) also
//   "RawMonitorEnter NAME"  "RawMonitorExit NAME"  "RawMonitorWait NAME MS"
//   "RawMonitorNotifyAll NAME"
// Other calls (GetEnv, JNI, GetCurrentThreadCpuTime, ...) are not logged.
//
// Behaviour the agent relies on:
// - Scripted events go through the installed NotifyEvent on the calling
//   thread, only while enabled. send_event delivers its record as is,
//   enabled or not (for tests of odd event types). RequestEvent(33, thread
//   object) answers at once on the calling thread with a start event typed
//   0x10000021, RequestEvent(42, class id) with a class load typed
//   0x1000002a; both whether or not the event is enabled; -1 when the object
//   is unknown.
// - Raw monitors are re-entrant. RawMonitorWait(ms) gives the monitor up
//   entirely and takes it back with the same recursion count; ms == 0 waits
//   for a notification only, ms < 0 does not wait. Calls on a destroyed
//   monitor (or on a handle never created, null included) do nothing and
//   set used_destroyed_monitor().
// - GetThreadStatus: the scripted status (JVMPI_THREAD_RUNNABLE after
//   start_thread), plus 0x8000 while the thread is held suspended; 0 for an
//   unknown thread. GetCallTrace: the scripted frames, at most `depth`; 0
//   frames for an unknown thread. While a thread is suspended set_stack and
//   set_status are held back and applied when it is resumed; a thread ended
//   while suspended (its end event goes out at once) keeps its frozen stack
//   and status until it is resumed, and is gone after that.
// - GetEnv(JVMPI_VERSION_1) gives the interface (or JNI_EVERSION when switched
//   off); GetEnv(JNI_VERSION_1_2) gives the calling system thread's own
//   JNIEnv, on any other thread main_env(); with
//   set_system_thread_env_fails(true) it fails on system threads. JNI: FindClass("java/lang/System"),
//   GetStaticMethodID(getProperty), NewStringUTF, CallStaticObjectMethod(V/A),
//   GetStringUTFChars, ReleaseStringUTFChars, GetStringUTFLength,
//   DeleteLocalRef over a property table; an unset property gives null.
// - CreateSystemThread runs the entry (argument null) on a new OS thread
//   with its own JNIEnv; with set_announce_system_threads(true) that thread
//   raises its own start event (group "system", env = its JNIEnv) before the
//   entry and an end event after it, and is known to GetThreadStatus as
//   runnable meanwhile.
// - ProfilerExit(code): logged, code recorded; unless told to return, stdout
//   and stderr are flushed and the process ends with the code (std::_Exit).
#ifndef ORVIK_SIMVM_SIMVM_H
#define ORVIK_SIMVM_SIMVM_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/vm_interface.h"

namespace simvm {

using id = std::uintptr_t;  // every identifier simvm hands out is below 2^32

struct Frame {
    jint lineno;
    id method_id;
};

inline bool operator==(const Frame& a, const Frame& b) { return a.lineno == b.lineno && a.method_id == b.method_id; }
inline bool operator!=(const Frame& a, const Frame& b) { return !(a == b); }

struct MethodSpec {
    std::string name;
    std::string signature;
    id method_id;
    jint start_lineno = 0;
    jint end_lineno = 0;
};

struct ThreadSpec {
    id key;                             // the thread's JNIEnv identifier (thread key)
    std::optional<std::string> name;    // nullopt: the VM gives none (null in the event)
    std::optional<std::string> group;
    std::optional<std::string> parent;
    id thread_object = 0;               // the thread object's id (thread_id, GetThreadObject)
};

class Vm {
public:
    Vm();   // becomes the current VM; aborts if another is current
    ~Vm();  // joins system threads still running (after asking nothing of them)
    Vm(const Vm&) = delete;
    Vm& operator=(const Vm&) = delete;

    JavaVM* java_vm();
    JVMPI_Interface* profiler_interface();
    JNIEnv* main_env() const;  // what GetEnv(JNI) gives threads that are not system threads

    // --- behaviour switches
    void set_profiler_interface_available(bool available);  // false: GetEnv(JVMPI_VERSION_1) fails
    void set_profiler_exit_returns(bool returns);  // true: ProfilerExit logs and returns; false (default): exit(code)
    void set_announce_system_threads(bool announce);  // system threads get a start event of their own
    void set_property(const std::string& name, std::optional<std::string> value);  // nullopt: undefined
    void set_jni_lookups_fail(bool fail);  // FindClass returns null
    void set_system_thread_env_fails(bool fail);  // GetEnv(JNI) on a system thread: JNI_EDETACHED
    void set_log_monitors(bool log);       // also log RawMonitorEnter/Exit/Wait/NotifyAll by name
    void set_call_log(bool log);           // false: log nothing (benchmarks: no cost, no growth); default true
    void set_event_available(jint event_type, bool available);  // false: Enable/DisableEvent answer JVMPI_NOT_AVAILABLE

    // --- scripted world; each delivers its event through NotifyEvent on the
    // calling thread when that event is enabled
    void start_thread(const ThreadSpec& spec, bool notify = true);  // event 33
    void end_thread(id key);                                        // event 34, env_id = key
    void set_stack(id key, std::vector<Frame> frames);  // top frame first; deferred while suspended
    void set_status(id key, jint status);               // deferred while suspended
    void set_thread_object(id key, id object);          // what GetThreadObject answers (0: null)
    void allocate(id key, id class_id, id object_id);   // event 4 with env_id = key
    void load_class(id class_id, const std::string& name, std::optional<std::string> source,
                    const std::vector<MethodSpec>& methods);  // event 42; strings live as long as the Vm
    void unload_class(id class_id);                           // event 43
    void init_done();                                         // event 46
    void shutdown();                                          // event 47
    void send_event(JVMPI_Event& event);                      // any record, as is

    // --- observation
    std::vector<std::string> call_log() const;  // e.g. "EnableEvent 46", "SuspendThread 0000A000"
    void clear_call_log();
    bool event_enabled(jint event_type) const;
    int gc_disabled_depth() const;              // DisableGC minus EnableGC
    int suspended_count() const;                // threads currently held suspended
    bool is_suspended(id key) const;
    int unreleased_strings() const;             // GetStringUTFChars not yet released
    bool monitor_is_free(const std::string& name) const;  // no thread holds it
    bool used_destroyed_monitor() const;        // any call on a destroyed monitor
    std::vector<int> profiler_exit_codes() const;
    int system_threads_started() const;
    // Waits until every system thread has returned; false on time-out.
    bool join_system_threads(int timeout_ms);
    JNIEnv* system_thread_env(int index) const;  // JNIEnv of the index-th system thread

    static Vm* current();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace simvm

#endif
