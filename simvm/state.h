// What a Vm holds, shared by simvm's own files (not part of its public face,
// which is simvm.h). One lock, State::mu, guards the world; each raw monitor
// has its own lock besides, taken after mu or alone, never before it.
//
// The interface tables hold plain functions, which find the current VM
// through vm_impl(). Each file fills the entries of the calls it implements:
//   vm.cpp              the current VM, its life, low memory, the call log,
//                       ProfilerExit and the GC calls
//   events.cpp          enabling, delivering and requesting events; the
//                       VM-wide scripted events
//   threads.cpp         scripted threads: stacks, statuses, suspension,
//                       thread objects, local storage
//   system_threads.cpp  CreateSystemThread and joining its threads
//   classes.cpp         class loads and unloads, GetMethodClass
//   monitors.cpp        raw monitors
//   jni.cpp             the JNI functions, GetEnv and the system properties
#ifndef ORVIK_SIMVM_STATE_H
#define ORVIK_SIMVM_STATE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simvm/simvm.h"

namespace simvm {

// The argument as at least eight upper-case hex digits, as the call log writes it.
std::string hex(std::uintptr_t v);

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
constexpr std::uintptr_t string_handle_base = 0x00100000;
constexpr std::uintptr_t monitor_handle_base = 0x00200000;
constexpr std::uintptr_t system_thread_object_base = 0x00300000;

struct Monitor {
    std::string name;
    std::mutex m;  // guards everything below
    std::condition_variable cv;
    std::thread::id owner;
    int count = 0;
    bool destroyed = false;
    std::uint64_t notify_generation = 0;
};

struct SimThread {
    std::vector<Frame> stack;
    jint status = JVMPI_THREAD_RUNNABLE;
    std::optional<std::vector<Frame>> pending_stack;
    std::optional<jint> pending_status;
    std::optional<std::string> name, group, parent;
    void* local_storage = nullptr;
    bool ended = false;  // ended while suspended: kept frozen until resumed
};

struct ClassData {
    id class_id;
    std::string name;
    std::optional<std::string> source;
    std::deque<std::string> texts;  // method names and signatures
    std::vector<JVMPI_Method> methods;
};

struct SystemThread {
    std::string name;
    jint priority = 0;
    JNIEnv* env = nullptr;
    std::thread thread;
    bool done = false;
};

// A thread start record and copies of the texts it points at, so it stays
// valid after mu is released for the delivery.
struct ThreadStartEvent {
    ThreadStartEvent(jint type, id key, id object, const SimThread& t);
    ThreadStartEvent(const ThreadStartEvent&) = delete;
    ThreadStartEvent& operator=(const ThreadStartEvent&) = delete;

    std::optional<std::string> name, group, parent;
    JVMPI_Event event{};
};

struct State {
    explicit State(Vm* vm);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Vm* owner;
    JVMPI_Interface iface{};
    JNINativeInterface_ jni{};
    JNIInvokeInterface_ invoke{};
    JavaVM* java_vm = nullptr;
    JNIEnv* main_env = nullptr;
    std::vector<void*> env_pages;
    std::size_t envs_used = 0;

    mutable std::mutex mu;  // guards everything below
    std::condition_variable system_done_cv;
    std::vector<std::string> log;
    std::set<jint> enabled;
    std::set<jint> unavailable;  // events this VM cannot report
    bool profiler_interface_available = true;
    bool profiler_exit_returns = false;
    bool announce_system_threads = false;
    bool jni_lookups_fail = false;
    bool system_thread_env_fails = false;
    bool log_monitors = false;
    bool call_log = true;
    std::map<std::string, std::string> properties;
    std::map<id, SimThread> threads;
    std::map<id, id> thread_objects;
    std::set<id> suspended;
    std::deque<ClassData> class_store;  // never shrinks: the agent may keep its strings
    std::map<id, ClassData*> loaded_classes;
    std::map<id, id> method_class;
    int gc_disabled = 0;
    std::map<std::uintptr_t, std::string> strings;
    std::map<const char*, std::unique_ptr<char[]>> utf_chars;
    std::uintptr_t next_string = string_handle_base;
    std::deque<std::unique_ptr<Monitor>> monitors;
    bool used_destroyed_monitor = false;
    std::vector<int> exit_codes;
    std::deque<SystemThread> system_threads;
    std::mutex join_mu;  // serialises joining of system threads

    void* new_slot();   // one pointer-sized object below 2^32
    JNIEnv* new_env();  // requires mu (or construction)
    void record(std::string line) {
        std::lock_guard<std::mutex> lock(mu);
        if (call_log) log.push_back(std::move(line));
    }
    // The calling system thread's JNIEnv, main_env on any other thread.
    JNIEnv* current_env() const;
    // Hands the event to the installed handler when the event is enabled (or
    // when `always`); requires mu held through `lock`, which is released first.
    void deliver(std::unique_lock<std::mutex>& lock, JVMPI_Event& ev, bool always = false);
    // The live monitor behind a handle; null (and the misuse flagged) for a
    // destroyed, never created or null handle.
    Monitor* monitor(JVMPI_RawMonitor handle, bool log_destroyed = true);
    void apply_pending(SimThread& t);  // requires mu
    // Forgets a thread; one held suspended stays frozen until it is resumed.
    void end_thread(id key);  // requires mu
};

// The current VM's state; aborts when there is none.
State& vm_impl();

// The class load record of a loaded class (its texts live in the class store).
JVMPI_Event class_load_event(jint type, JNIEnv* env, ClassData& c);

// The defaults System.getProperty answers for.
std::map<std::string, std::string> default_properties();

// Each fills the table entries of the calls its file implements.
void fill_vm_calls(JVMPI_Interface& iface);
void fill_event_calls(JVMPI_Interface& iface);
void fill_thread_calls(JVMPI_Interface& iface);
void fill_system_thread_calls(JVMPI_Interface& iface);
void fill_class_calls(JVMPI_Interface& iface);
void fill_monitor_calls(JVMPI_Interface& iface);
void fill_jni_calls(JNINativeInterface_& jni, JNIInvokeInterface_& invoke);

struct Vm::Impl : State {
    using State::State;
};

}  // namespace simvm

#endif
