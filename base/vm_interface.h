// Declarations of the VM's profiler interface (version 1) as the agent uses it.
// The memory layout follows the published 32-bit interface: one pointer-sized
// slot per function in the table, records laid out field by field as below.
// On 64-bit builds the same declarations give the natural layout. JNI types
// come from the JDK's jni.h.
#ifndef ORVIK_BASE_VM_INTERFACE_H
#define ORVIK_BASE_VM_INTERFACE_H

#include <jni.h>

#ifdef __cplusplus
extern "C" {
#endif

// JVM_OnLoad asks GetEnv for this version and refuses to load when the VM does not offer it.
#define JVMPI_VERSION_1 ((jint)0x10000001)

// Event numbers.
#define JVMPI_EVENT_OBJECT_ALLOC ((jint)4)
// These numbers are case labels in dispatch. Thread start and class load have a second label with
// JVMPI_REQUESTED_EVENT or-ed in, so 33 also arrives as 0x10000021.
#define JVMPI_EVENT_THREAD_START ((jint)33)
#define JVMPI_EVENT_THREAD_END ((jint)34)
#define JVMPI_EVENT_CLASS_LOAD ((jint)42)
#define JVMPI_EVENT_CLASS_UNLOAD ((jint)43)
// dispatch creates the sampler thread on this event rather than in JVM_OnLoad.
#define JVMPI_EVENT_JVM_INIT_DONE ((jint)46)
#define JVMPI_EVENT_JVM_SHUT_DOWN ((jint)47)
// Set in event_type for an event sent in answer to RequestEvent.
#define JVMPI_REQUESTED_EVENT ((jint)0x10000000)

// Thread status values and flag bits.
#define JVMPI_THREAD_RUNNABLE ((jint)1)
#define JVMPI_THREAD_MONITOR_WAIT ((jint)2)
#define JVMPI_THREAD_CONDVAR_WAIT ((jint)3)
// The two flags are or-ed onto a status value and must be masked off before a comparison: an
// interrupted runnable thread reports 0x4001, not 1.
#define JVMPI_THREAD_SUSPENDED ((jint)0x8000)
#define JVMPI_THREAD_INTERRUPTED ((jint)0x4000)

#define JVMPI_NORMAL_PRIORITY ((jint)5)

// Result codes of the interface's calls.
#define JVMPI_SUCCESS ((jint)0)
// JVM_OnLoad compares only with JVMPI_SUCCESS, so this and any other non-zero code count as
// failure there.
#define JVMPI_NOT_AVAILABLE ((jint)1)

// Opaque VM object identifier (classes, objects, threads).
struct _jobjectID;
// The struct is never defined here, so the agent can compare or convert the pointer, as id_of
// does, but cannot look behind it.
typedef struct _jobjectID* jobjectID;

struct _JVMPI_RawMonitor;
typedef struct _JVMPI_RawMonitor* JVMPI_RawMonitor;

typedef struct {
    jint lineno;
    jmethodID method_id;
} JVMPI_CallFrame;

// The caller supplies the thread and a frame buffer, and GetCallTrace fills in num_frames. The
// buffer must have room for as many frames as the depth passed with it.
typedef struct {
    JNIEnv* env_id;
    jint num_frames;
    JVMPI_CallFrame* frames;
} JVMPI_CallTrace;

// A class load event points to num_methods of these in a row, so the record's size is also the
// array stride: five 4-byte fields, 20 bytes, on a 32-bit build.
typedef struct {
    char* method_name;
    char* method_signature;
    jint start_lineno;
    jint end_lineno;
    jmethodID method_id;
} JVMPI_Method;

// Fields of a loaded class; the agent never reads them.
struct JVMPI_Field;

// event_type decides which union member is valid, so it must be tested before u is read.
typedef struct {
    jint event_type;
    JNIEnv* env_id;
    // On a 32-bit build the largest member is class_load with ten 4-byte fields. Its 40 bytes and
    // the 8 before the union make the 48 asserted below.
    union {
        struct {
            char* class_name;
            char* source_name;
            jint num_interfaces;
            jint num_methods;
            JVMPI_Method* methods;
            jint num_static_fields;
            struct JVMPI_Field* statics;
            jint num_instance_fields;
            struct JVMPI_Field* instances;
            jobjectID class_id;
        } class_load;
        struct {
            jobjectID class_id;
        } class_unload;
        // dispatch passes on only class_id and obj_id, but the other fields must stay to keep
        // those two at their offsets.
        struct {
            jint arena_id;
            jobjectID class_id;
            jint is_array;
            jint size;
            jobjectID obj_id;
        } obj_alloc;
        struct {
            char* thread_name;
            char* group_name;
            char* parent_name;
            jobjectID thread_id;
            // This is the thread being described, while the outer env_id is the one the event is
            // delivered on. They can differ, so thread_start compares them before noting a
            // thread's own start.
            JNIEnv* thread_env_id;
        } thread_start;
        // Heap figures of the GC events; the three 64-bit members give the
        // union its 8-byte alignment.
        struct {
            jlong used_objects;
            jlong used_object_space;
            jlong total_object_space;
        } gc_info;
    } u;
} JVMPI_Event;

// The VM and the agent find each function by its position, so adding, removing or reordering a
// member shifts every slot after it. One version field and 25 pointers make the 26 slots.
typedef struct {
    jint version;
    // The one slot the agent fills in and the VM calls. JVM_OnLoad sets it before enabling events,
    // so that none arrives without a handler.
    void (*NotifyEvent)(JVMPI_Event* event);
    jint (*EnableEvent)(jint event_type, void* arg);
    jint (*DisableEvent)(jint event_type, void* arg);
    jint (*RequestEvent)(jint event_type, void* arg);
    void (*GetCallTrace)(JVMPI_CallTrace* trace, jint depth);
    // Callers must be ready for this to return, as parse_options is.
    void (*ProfilerExit)(jint code);
    JVMPI_RawMonitor (*RawMonitorCreate)(char* name);
    void (*RawMonitorEnter)(JVMPI_RawMonitor monitor);
    void (*RawMonitorExit)(JVMPI_RawMonitor monitor);
    void (*RawMonitorWait)(JVMPI_RawMonitor monitor, jlong ms);
    // Called with the monitor held, which is why shut_down enters it first.
    void (*RawMonitorNotifyAll)(JVMPI_RawMonitor monitor);
    void (*RawMonitorDestroy)(JVMPI_RawMonitor monitor);
    jlong (*GetCurrentThreadCpuTime)(void);
    void (*SuspendThread)(JNIEnv* env);
    void (*ResumeThread)(JNIEnv* env);
    jint (*GetThreadStatus)(JNIEnv* env);
    jboolean (*ThreadHasRun)(JNIEnv* env);
    jint (*CreateSystemThread)(char* name, jint priority, void (*entry)(void*));
    void (*SetThreadLocalStorage)(JNIEnv* env, void* ptr);
    void* (*GetThreadLocalStorage)(JNIEnv* env);
    void (*DisableGC)(void);
    void (*EnableGC)(void);
    void (*RunGC)(void);
    jobjectID (*GetThreadObject)(JNIEnv* env);
    jobjectID (*GetMethodClass)(jmethodID method);
} JVMPI_Interface;

#ifdef __cplusplus
}
#endif

#if defined(__cplusplus) && defined(_WIN32) && !defined(_WIN64)
#include <cstddef>
// The 32-bit layout an old VM relies on.
static_assert(sizeof(JVMPI_Interface) == 104, "interface table is 26 slots");
static_assert(sizeof(JVMPI_CallFrame) == 8 && offsetof(JVMPI_CallFrame, method_id) == 4, "call frame");
static_assert(sizeof(JVMPI_CallTrace) == 12 && offsetof(JVMPI_CallTrace, num_frames) == 4 &&
                  offsetof(JVMPI_CallTrace, frames) == 8,
              "call trace");
static_assert(sizeof(JVMPI_Method) == 20 && offsetof(JVMPI_Method, start_lineno) == 8 &&
                  offsetof(JVMPI_Method, end_lineno) == 12 && offsetof(JVMPI_Method, method_id) == 16,
              "method");
static_assert(sizeof(JVMPI_Event) == 48 && offsetof(JVMPI_Event, env_id) == 4 && offsetof(JVMPI_Event, u) == 8,
              "event");
// Offsets count from the start of the event, including the 8 bytes before the union: class_name
// sits at 8, source_name at 12, and the tenth field, class_id, at 8 + 9 * 4 = 44.
static_assert(offsetof(JVMPI_Event, u.class_load.source_name) == 12 &&
                  offsetof(JVMPI_Event, u.class_load.num_interfaces) == 16 &&
                  offsetof(JVMPI_Event, u.class_load.num_methods) == 20 &&
                  offsetof(JVMPI_Event, u.class_load.methods) == 24 &&
                  offsetof(JVMPI_Event, u.class_load.num_static_fields) == 28 &&
                  offsetof(JVMPI_Event, u.class_load.statics) == 32 &&
                  offsetof(JVMPI_Event, u.class_load.num_instance_fields) == 36 &&
                  offsetof(JVMPI_Event, u.class_load.instances) == 40 &&
                  offsetof(JVMPI_Event, u.class_load.class_id) == 44,
              "class load event");
static_assert(offsetof(JVMPI_Event, u.obj_alloc.arena_id) == 8 && offsetof(JVMPI_Event, u.obj_alloc.class_id) == 12 &&
                  offsetof(JVMPI_Event, u.obj_alloc.is_array) == 16 && offsetof(JVMPI_Event, u.obj_alloc.size) == 20 &&
                  offsetof(JVMPI_Event, u.obj_alloc.obj_id) == 24,
              "object alloc event");
static_assert(offsetof(JVMPI_Event, u.thread_start.thread_name) == 8 &&
                  offsetof(JVMPI_Event, u.thread_start.group_name) == 12 &&
                  offsetof(JVMPI_Event, u.thread_start.parent_name) == 16 &&
                  offsetof(JVMPI_Event, u.thread_start.thread_id) == 20 &&
                  offsetof(JVMPI_Event, u.thread_start.thread_env_id) == 24,
              "thread start event");
static_assert(offsetof(JVMPI_Event, u.class_unload.class_id) == 8, "class unload event");
#endif

#endif
