// Agent_OnLoad, the JavaVM handed to the agent, the event gate, VM start and
// death, and the interface operations that need no thread or class state.
// Agent_OnAttach (attach.cpp) shares the set-up and the VM start work.
#include "bridge/bridge.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "agent/entry.h"

namespace orvik::bridge {

Bridge& bridge() {
    static Bridge* instance = new Bridge();
    return *instance;
}

JNIEnv* current_env() {
    JavaVM* vm = bridge().real_vm;
    JNIEnv* env = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK) return nullptr;
    return env;
}

bool event_enabled(jint event_type) {
    return event_type >= 0 && event_type < kEventSlots && bridge().enabled[event_type].load();
}

namespace {

// Deliveries the calling thread has open: the shutdown event does not wait
// for its own thread.
thread_local int open_deliveries = 0;

}  // namespace

Delivery::Delivery() {
    Bridge& b = bridge();
    std::lock_guard<std::mutex> lock(b.gate_mutex);
    open_ = !b.dead;
    if (open_) {
        ++b.in_flight;
        ++open_deliveries;
    }
}

Delivery::~Delivery() {
    if (!open_) return;
    Bridge& b = bridge();
    std::lock_guard<std::mutex> lock(b.gate_mutex);
    --open_deliveries;
    if (--b.in_flight == 0) b.gate_cv.notify_all();
}

void deliver(JVMPI_Event* event) {
    void (*notify)(JVMPI_Event*) = bridge().table.NotifyEvent;
    if (notify != nullptr) notify(event);
}

jthread new_thread_object(JNIEnv* jni, const char* name) {
    jthread result = nullptr;
    jclass cls = jni->FindClass("java/lang/Thread");
    if (cls != nullptr && !jni->ExceptionCheck()) {
        jmethodID init = jni->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
        if (init != nullptr && !jni->ExceptionCheck()) {
            jstring jname = jni->NewStringUTF(name != nullptr ? name : "");
            if (jname != nullptr && !jni->ExceptionCheck()) {
                result = jni->NewObject(cls, init, jname);
                if (jni->ExceptionCheck()) result = nullptr;
                jni->DeleteLocalRef(jname);
            }
        }
    }
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    if (cls != nullptr) jni->DeleteLocalRef(cls);
    return result;
}

namespace {

// ---- the JavaVM handed to the agent ---------------------------------------

jint JNICALL vm_destroy(JavaVM*) { return bridge().real_vm->DestroyJavaVM(); }

jint JNICALL vm_attach(JavaVM*, void** penv, void* args) { return bridge().real_vm->AttachCurrentThread(penv, args); }

jint JNICALL vm_detach(JavaVM*) { return bridge().real_vm->DetachCurrentThread(); }

jint JNICALL vm_get_env(JavaVM*, void** penv, jint version) {
    Bridge& b = bridge();
    if (version == JVMPI_VERSION_1) {
        if (!b.ready) {
            *penv = nullptr;
            return JNI_EVERSION;
        }
        *penv = &b.table;
        return JNI_OK;
    }
    return b.real_vm->GetEnv(penv, version);
}

jint JNICALL vm_attach_daemon(JavaVM*, void** penv, void* args) {
    return bridge().real_vm->AttachCurrentThreadAsDaemon(penv, args);
}

// ---- interface operations without thread or class state -------------------

bool is_supported_event(jint event_type) {
    switch (event_type) {
        case JVMPI_EVENT_THREAD_START:
        case JVMPI_EVENT_THREAD_END:
        case JVMPI_EVENT_CLASS_LOAD:
        case JVMPI_EVENT_CLASS_UNLOAD:
        case JVMPI_EVENT_JVM_INIT_DONE:
        case JVMPI_EVENT_JVM_SHUT_DOWN:
            return true;
        default:
            // Object allocation (4) included: the agent asks for it only to
            // catch up on threads it has not seen, and every live thread is
            // reported at VM start-up, so there is nothing to catch up on.
            return false;
    }
}

jint JNICALL enable_event(jint event_type, void*) {
    if (!is_supported_event(event_type)) return kJvmpiNotAvailable;
    bridge().enabled[event_type].store(true);
    return kJvmpiSuccess;
}

jint JNICALL disable_event(jint event_type, void*) {
    if (!is_supported_event(event_type)) return kJvmpiNotAvailable;
    bridge().enabled[event_type].store(false);
    return kJvmpiSuccess;
}

jint JNICALL request_event(jint event_type, void* arg) {
    if (event_type == JVMPI_EVENT_THREAD_START) return request_thread_start(static_cast<jobjectID>(arg));
    return kJvmpiNotAvailable;
}

void JNICALL profiler_exit(jint code) {
    std::fflush(nullptr);
    _exit(code);
}

JVMPI_RawMonitor JNICALL raw_monitor_create(char* name) {
    jrawMonitorID monitor = nullptr;
    if (bridge().jvmti->CreateRawMonitor(name != nullptr ? name : "", &monitor) != JVMTI_ERROR_NONE) return nullptr;
    return reinterpret_cast<JVMPI_RawMonitor>(monitor);
}

jrawMonitorID raw(JVMPI_RawMonitor monitor) { return reinterpret_cast<jrawMonitorID>(monitor); }

void JNICALL raw_monitor_enter(JVMPI_RawMonitor monitor) {
    if (monitor != nullptr) bridge().jvmti->RawMonitorEnter(raw(monitor));
}

void JNICALL raw_monitor_exit(JVMPI_RawMonitor monitor) {
    if (monitor != nullptr) bridge().jvmti->RawMonitorExit(raw(monitor));
}

void JNICALL raw_monitor_wait(JVMPI_RawMonitor monitor, jlong ms) {
    if (monitor != nullptr) bridge().jvmti->RawMonitorWait(raw(monitor), ms);
}

void JNICALL raw_monitor_notify_all(JVMPI_RawMonitor monitor) {
    if (monitor != nullptr) bridge().jvmti->RawMonitorNotifyAll(raw(monitor));
}

void JNICALL raw_monitor_destroy(JVMPI_RawMonitor monitor) {
    if (monitor != nullptr) bridge().jvmti->DestroyRawMonitor(raw(monitor));
}

jlong JNICALL current_thread_cpu_time() {
    Bridge& b = bridge();
    jlong nanos = 0;
    if (!b.can_cpu_time || b.jvmti->GetCurrentThreadCpuTime(&nanos) != JVMTI_ERROR_NONE) return 0;
    return nanos;
}

jboolean JNICALL thread_has_run(JNIEnv*) { return JNI_TRUE; }

// JVMTI has no control over the collector, and stack traces by method id
// need none: a trace holds no object references.
void JNICALL disable_gc() {}
void JNICALL enable_gc() {}

void JNICALL run_gc() { bridge().jvmti->ForceGarbageCollection(); }

struct SystemThreadStart {
    void (*entry)(void*);
};

void JNICALL system_thread_main(jvmtiEnv*, JNIEnv*, void* arg) {
    SystemThreadStart start = *static_cast<SystemThreadStart*>(arg);
    delete static_cast<SystemThreadStart*>(arg);
    start.entry(nullptr);
    explain_unreachable_collector();
}

jint JNICALL create_system_thread(char* name, jint priority, void (*entry)(void*)) {
    Bridge& b = bridge();
    JNIEnv* jni = current_env();
    if (jni == nullptr || entry == nullptr) return JNI_ERR;
    jthread thread = new_thread_object(jni, name);
    if (thread == nullptr) return JNI_ERR;
    if (priority < JVMTI_THREAD_MIN_PRIORITY) priority = JVMTI_THREAD_MIN_PRIORITY;
    if (priority > JVMTI_THREAD_MAX_PRIORITY) priority = JVMTI_THREAD_MAX_PRIORITY;
    auto* start = new SystemThreadStart{entry};
    jvmtiError err = b.jvmti->RunAgentThread(thread, system_thread_main, start, priority);
    jni->DeleteLocalRef(thread);
    if (err != JVMTI_ERROR_NONE) {
        delete start;
        return JNI_ERR;
    }
    return JNI_OK;
}

void build_table(Bridge& b) {
    JVMPI_Interface& t = b.table;
    t.version = JVMPI_VERSION_1;
    t.NotifyEvent = nullptr;
    t.EnableEvent = enable_event;
    t.DisableEvent = disable_event;
    t.RequestEvent = request_event;
    t.GetCallTrace = get_call_trace;
    t.ProfilerExit = profiler_exit;
    t.RawMonitorCreate = raw_monitor_create;
    t.RawMonitorEnter = raw_monitor_enter;
    t.RawMonitorExit = raw_monitor_exit;
    t.RawMonitorWait = raw_monitor_wait;
    t.RawMonitorNotifyAll = raw_monitor_notify_all;
    t.RawMonitorDestroy = raw_monitor_destroy;
    t.GetCurrentThreadCpuTime = current_thread_cpu_time;
    t.SuspendThread = suspend_thread;
    t.ResumeThread = resume_thread;
    t.GetThreadStatus = get_thread_status;
    t.ThreadHasRun = thread_has_run;
    t.CreateSystemThread = create_system_thread;
    t.SetThreadLocalStorage = set_thread_local_storage;
    t.GetThreadLocalStorage = get_thread_local_storage;
    t.DisableGC = disable_gc;
    t.EnableGC = enable_gc;
    t.RunGC = run_gc;
    t.GetThreadObject = get_thread_object;
    t.GetMethodClass = get_method_class;

    b.invoke.DestroyJavaVM = vm_destroy;
    b.invoke.AttachCurrentThread = vm_attach;
    b.invoke.DetachCurrentThread = vm_detach;
    b.invoke.GetEnv = vm_get_env;
    b.invoke.AttachCurrentThreadAsDaemon = vm_attach_daemon;
    b.vm.functions = &b.invoke;
}

// ---- VM start and death ----------------------------------------------------

void set_mode(jvmtiEventMode mode, jvmtiEvent event) {
    bridge().jvmti->SetEventNotificationMode(mode, event, nullptr);
}

void JNICALL on_vm_init(jvmtiEnv*, JNIEnv* jni, jthread thread) {
    Delivery delivery;
    if (!delivery) return;
    Bridge& b = bridge();
    // The signal handler goes in only once the agent runs (an attach that is
    // refused unloads the library). Without the walker (a JVM that is not
    // HotSpot) every trace takes JVMTI's suspend and GetStackTrace.
    install_capture();
    // Events first, then the listings: whatever starts or is prepared in
    // between is reported by both, and the registration drops the second.
    set_mode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START);
    set_mode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_END);
    set_mode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE);
    if (b.can_object_free) set_mode(JVMTI_ENABLE, JVMTI_EVENT_OBJECT_FREE);
    report_live_threads(jni, thread);
    report_loaded_classes(jni);
    if (b.can_object_free) start_unloader(jni);
    if (event_enabled(JVMPI_EVENT_JVM_INIT_DONE)) {
        JVMPI_Event event{};
        event.event_type = JVMPI_EVENT_JVM_INIT_DONE;
        event.env_id = jni;
        deliver(&event);
    }
}

void JNICALL on_vm_death(jvmtiEnv*, JNIEnv* jni) {
    Bridge& b = bridge();
    {
        // Close the gate, then let deliveries under way finish, so the
        // shutdown event is the last one the agent sees. The bound keeps a
        // stuck handler from holding up the exit for ever.
        std::unique_lock<std::mutex> lock(b.gate_mutex);
        if (b.dead) return;
        b.dead = true;
        b.gate_cv.wait_for(lock, std::chrono::seconds(10), [&] { return b.in_flight <= open_deliveries; });
    }
    stop_unloader();
    if (event_enabled(JVMPI_EVENT_JVM_SHUT_DOWN)) {
        JVMPI_Event event{};
        event.event_type = JVMPI_EVENT_JVM_SHUT_DOWN;
        event.env_id = jni;
        deliver(&event);
    }
}

// Enabled only for what they make the VM do (the JIT record debug
// information everywhere; the asynchronous walker, which refuses to walk
// while no one listens to class loads, walk); the events themselves carry
// nothing the bridge needs.
void JNICALL on_class_load(jvmtiEnv*, JNIEnv*, jthread, jclass) {}
void JNICALL on_compiled_method_load(jvmtiEnv*, jmethodID, jint, const void*, jint, const jvmtiAddrLocationMap*,
                                     const void*) {}
void JNICALL on_dynamic_code_generated(jvmtiEnv*, const char*, const void*, jint) {}

bool setup_jvmti(Bridge& b) {
    if (b.real_vm->GetEnv(reinterpret_cast<void**>(&b.jvmti), JVMTI_VERSION_1_2) != JNI_OK || b.jvmti == nullptr) {
        std::fputs("orvik: this JVM offers no JVMTI 1.2 environment\n", stderr);
        return false;
    }
    jvmtiCapabilities potential{};
    b.jvmti->GetPotentialCapabilities(&potential);
    if (!potential.can_suspend || !potential.can_tag_objects) {
        std::fputs("orvik: this JVM cannot suspend threads or tag objects through JVMTI\n", stderr);
        return false;
    }
    jvmtiCapabilities caps{};
    caps.can_suspend = 1;
    caps.can_tag_objects = 1;
    caps.can_get_line_numbers = potential.can_get_line_numbers;
    caps.can_get_source_file_name = potential.can_get_source_file_name;
    caps.can_generate_object_free_events = potential.can_generate_object_free_events;
    caps.can_get_current_thread_cpu_time = potential.can_get_current_thread_cpu_time;
    caps.can_get_thread_cpu_time = potential.can_get_thread_cpu_time;
    // Compiled-method-load events make the JIT record debug information at
    // every instruction, not only at safepoints, so the asynchronous walker
    // names inlined methods and their lines where the time is spent.
    caps.can_generate_compiled_method_load_events = potential.can_generate_compiled_method_load_events;
    if (b.jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) {
        std::fputs("orvik: JVMTI refused the capabilities the profiler needs\n", stderr);
        return false;
    }
    b.can_line_numbers = caps.can_get_line_numbers;
    b.can_source_names = caps.can_get_source_file_name;
    b.can_object_free = caps.can_generate_object_free_events;
    b.can_cpu_time = caps.can_get_current_thread_cpu_time;
    b.can_thread_cpu_time = caps.can_get_thread_cpu_time;
    const bool compiled_method_events = caps.can_generate_compiled_method_load_events;

    if (b.jvmti->CreateRawMonitor("orvik bridge registration", &b.registration_lock) != JVMTI_ERROR_NONE ||
        b.jvmti->CreateRawMonitor("orvik bridge classes", &b.class_lock) != JVMTI_ERROR_NONE ||
        b.jvmti->CreateRawMonitor("orvik bridge unloads", &b.unload_monitor) != JVMTI_ERROR_NONE) {
        std::fputs("orvik: JVMTI could not create the bridge's monitors\n", stderr);
        return false;
    }

    jvmtiEventCallbacks callbacks{};
    callbacks.VMInit = on_vm_init;
    callbacks.VMDeath = on_vm_death;
    callbacks.ThreadStart = on_thread_start;
    callbacks.ThreadEnd = on_thread_end;
    callbacks.ClassPrepare = on_class_prepare;
    callbacks.ObjectFree = on_object_free;
    callbacks.ClassLoad = on_class_load;
    callbacks.CompiledMethodLoad = on_compiled_method_load;
    callbacks.DynamicCodeGenerated = on_dynamic_code_generated;
    if (b.jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof(callbacks))) != JVMTI_ERROR_NONE) {
        std::fputs("orvik: JVMTI refused the bridge's event callbacks\n", stderr);
        return false;
    }
    set_mode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT);
    set_mode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH);
    set_mode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_LOAD);
    if (compiled_method_events) {
        set_mode(JVMTI_ENABLE, JVMTI_EVENT_COMPILED_METHOD_LOAD);
        set_mode(JVMTI_ENABLE, JVMTI_EVENT_DYNAMIC_CODE_GENERATED);
    }
    return true;
}

}  // namespace

void start_reporting(JNIEnv* jni, jthread thread) { on_vm_init(bridge().jvmti, jni, thread); }

bool prepare_bridge(JavaVM* vm) {
    Bridge& b = bridge();
    b.real_vm = vm;
    build_table(b);
    // Without JVMTI the agent's own GetEnv for the interface fails, and it
    // reports that as an old VM without the interface would.
    b.ready = setup_jvmti(b);
    std::fflush(stderr);
    return b.ready;
}

}  // namespace orvik::bridge

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void* reserved) {
    using namespace orvik::bridge;
    prepare_bridge(vm);
    bool refused = false;
    return enter_agent(options, reserved, false, refused);
}
