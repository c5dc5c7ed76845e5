// The current VM and its life: construction fills the interface tables and
// places the JavaVM and JNIEnv objects in memory below 2^32; the call log;
// the calls about the whole VM (ProfilerExit, the GC switches).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>

#include "simvm/os.h"
#include "simvm/state.h"

namespace simvm {

namespace {

// JNIEnv objects live in pages below 2^32, a page at a time.
constexpr std::size_t env_page_bytes = 4096;
// With an 8-byte JNIEnv a page holds 512 slots.
constexpr std::size_t envs_per_page = env_page_bytes / sizeof(JNIEnv);

std::atomic<State*> g_impl{nullptr};
std::atomic<Vm*> g_vm{nullptr};

void ProfilerExit(jint code) {
    State& I = vm_impl();
    bool returns;
    {
        // The lock covers only the records; it is released before the flushing and the exit, and
        // the switch is read under it.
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
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the four
    // flushes before it.
    std::_Exit(code);
}

void DisableGC() {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("DisableGC");
    // A depth and not a flag: two DisableGC calls need two EnableGC calls to get back to zero.
    ++I.gc_disabled;
}

void EnableGC() {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("EnableGC");
    --I.gc_disabled;
}

void RunGC() {}

}  // namespace

std::string hex(std::uintptr_t v) {
    char b[24];
    // Pads to eight digits, so 0x10000 gives 00010000; a wider value keeps all its digits, at most
    // 16, which fit the buffer.
    std::snprintf(b, sizeof b, "%08llX", static_cast<unsigned long long>(v));
    return b;
}

// The acquire load pairs with the release store in Vm's constructor, so a caller that sees the
// pointer also sees the finished state. It aborts rather than return without a state, so callers
// need no check.
State& vm_impl() {
    State* impl = g_impl.load(std::memory_order_acquire);
    if (!impl) {
        std::fputs("simvm: VM call with no current VM\n", stderr);
        std::abort();
    }
    return *impl;
}

void fill_vm_calls(JVMPI_Interface& iface) {
    iface.ProfilerExit = ProfilerExit;
    iface.DisableGC = DisableGC;
    iface.EnableGC = EnableGC;
    iface.RunGC = RunGC;
}

State::State(Vm* vm) : owner(vm) {
    iface.version = JVMPI_VERSION_1;
    iface.NotifyEvent = nullptr;
    fill_vm_calls(iface);
    fill_event_calls(iface);
    fill_thread_calls(iface);
    fill_system_thread_calls(iface);
    fill_class_calls(iface);
    fill_monitor_calls(iface);
    fill_jni_calls(jni, invoke);

    // The JavaVM object sits in the first low page with the JNIEnv objects.
    main_env = new_env();
    // Takes the second slot, after main_env. The object points at this State's own invoke table,
    // so the State must stay where it is.
    java_vm = new (new_slot()) JavaVM{};
    java_vm->functions = &invoke;

    properties = default_properties();
}

State::~State() {
    for (void* page : env_pages) os::free_low(page, env_page_bytes);
}

// A page is added whenever the count reaches a multiple of envs_per_page, zero included. With 512
// slots a page, the call that finds envs_used at 512 opens the second page and returns its first
// slot. Slots aren't reused; the pages are freed together in the destructor.
void* State::new_slot() {
    static_assert(sizeof(JavaVM) == sizeof(JNIEnv), "JavaVM and JNIEnv share the slot size");
    if (envs_used % envs_per_page == 0) {
        void* page = os::alloc_low(env_page_bytes);
        if (!page) {
            std::fputs("simvm: cannot allocate memory below 4 GiB\n", stderr);
            std::abort();
        }
        env_pages.push_back(page);
    }
    void* slot = static_cast<JNIEnv*>(env_pages.back()) + envs_used % envs_per_page;
    ++envs_used;
    return slot;
}

JNIEnv* State::new_env() {
    JNIEnv* env = new (new_slot()) JNIEnv{};
    env->functions = &jni;
    return env;
}

// ---- Vm

Vm::Vm() {
    Vm* expected = nullptr;
    // Claims the single place before any state is built, so two constructors running at once can't
    // both go on.
    if (!g_vm.compare_exchange_strong(expected, this)) {
        std::fputs("simvm: a second Vm while one is current\n", stderr);
        std::abort();
    }
    impl_ = std::make_unique<Impl>(this);
    g_impl.store(impl_.get(), std::memory_order_release);
}

// The order matters: system threads may still make VM calls, so g_impl stays set until they have
// all been joined. g_vm is cleared last, so a new Vm can't start before the old state is gone. The
// wait has no limit; after ten seconds it prints one warning.
Vm::~Vm() {
    const auto start = std::chrono::steady_clock::now();
    bool warned = false;
    while (!join_system_threads(1000)) {
        if (!warned && std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) {
            std::fputs("simvm: still waiting for a system thread to return\n", stderr);
            warned = true;
        }
    }
    g_impl.store(nullptr, std::memory_order_release);
    impl_.reset();
    g_vm.store(nullptr);
}

Vm* Vm::current() { return g_vm.load(); }

JavaVM* Vm::java_vm() { return impl_->java_vm; }
JVMPI_Interface* Vm::profiler_interface() { return &impl_->iface; }

JNIEnv* Vm::main_env() const { return impl_->main_env; }

void Vm::set_profiler_exit_returns(bool returns) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->profiler_exit_returns = returns;
}

void Vm::set_call_log(bool log) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->call_log = log;
}

// Returns a copy made under the lock, so the caller can read it while further calls are logged.
std::vector<std::string> Vm::call_log() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->log;
}

void Vm::clear_call_log() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->log.clear();
}

int Vm::gc_disabled_depth() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->gc_disabled;
}

std::vector<int> Vm::profiler_exit_codes() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->exit_codes;
}

}  // namespace simvm
