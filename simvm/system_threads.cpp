// System threads: CreateSystemThread runs its entry on a new OS thread with a
// JNIEnv of its own, announced as a thread of group "system" when asked;
// the Vm joins them.
#include <algorithm>
#include <chrono>

#include "simvm/state.h"

namespace simvm {

namespace {

// Stays null on threads not started here, which is how current_env() tells them apart and falls
// back to main_env.
thread_local JNIEnv* t_system_env = nullptr;

void run_system_thread(State* I, SystemThread* self, void (*entry)(void*)) {
    t_system_env = self->env;
    bool announce;
    {
        std::unique_lock<std::mutex> lock(I->mu);
        // Read once under mu and kept for the whole run, so flipping the switch while the entry
        // runs cannot produce an end event without its start, or the reverse.
        announce = I->announce_system_threads;
        if (announce) {
            const id key = as_id(self->env);
            // Derived from the key, so it needs no counter: an env at 0x10000 gives object
            // 0x310000.
            const id object = system_thread_object_base + key;
            SimThread t;
            t.name = self->name;
            t.group = "system";
            I->threads[key] = t;
            I->thread_objects[key] = object;
            ThreadStartEvent start(JVMPI_EVENT_THREAD_START, key, object, t);
            // Releases mu before the handler runs; the thread is already registered by then, so
            // the handler can query it.
            I->deliver(lock, start.event);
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
        // deliver() gave mu up, and `done` must be set under it or a waiter in join_system_threads
        // could miss the wake-up.
        lock.lock();
    }
    self->done = true;
    I->system_done_cv.notify_all();
}

jint CreateSystemThread(char* name, jint priority, void (*entry)(void*)) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    const std::string text = name ? name : "";
    if (I.call_log) I.log.push_back("CreateSystemThread " + text + " " + std::to_string(priority));
    // A null entry is logged but leaves no record, so it does not count as started.
    if (!entry) return JNI_ERR;
    // The deque keeps element addresses stable as it grows at the back; running threads hold a
    // pointer to their record.
    I.system_threads.emplace_back();
    SystemThread& t = I.system_threads.back();
    t.name = text;
    t.priority = priority;
    t.env = I.new_env();
    // The new thread's first step takes mu, so it waits until `thread` is set.
    t.thread = std::thread(run_system_thread, &I, &t, entry);
    return JNI_OK;
}

}  // namespace

void fill_system_thread_calls(JVMPI_Interface& iface) { iface.CreateSystemThread = CreateSystemThread; }

JNIEnv* State::current_env() const { return t_system_env ? t_system_env : main_env; }

void Vm::set_announce_system_threads(bool announce) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->announce_system_threads = announce;
}

int Vm::system_threads_started() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return static_cast<int>(impl_->system_threads.size());
}

bool Vm::join_system_threads(int timeout_ms) {
    // Taken before mu and held through the joins. Otherwise a second caller would find the handles
    // already moved out and return before those threads were joined.
    std::lock_guard<std::mutex> join_lock(impl_->join_mu);
    std::vector<std::thread> finished;
    bool all_done;
    {
        std::unique_lock<std::mutex> lock(impl_->mu);
        auto done = [&] {
            return std::all_of(impl_->system_threads.begin(), impl_->system_threads.end(),
                               [](const SystemThread& t) { return t.done; });
        };
        // Waiting releases mu so threads can finish. A negative time-out counts as 0, and with no
        // system threads the result is true at once.
        all_done = impl_->system_done_cv.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)), done);
        // Runs after a time-out too: with two of three threads done, those two are joined, the
        // third stays joinable for a later call, and the result is false.
        for (SystemThread& t : impl_->system_threads)
            if (t.done && t.thread.joinable()) finished.push_back(std::move(t.thread));
    }
    for (std::thread& t : finished) t.join();
    return all_done;
}

// Indexes follow creation order and stay valid after a thread finishes; out of range gives null.
JNIEnv* Vm::system_thread_env(int index) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (index < 0 || static_cast<std::size_t>(index) >= impl_->system_threads.size()) return nullptr;
    return impl_->system_threads[static_cast<std::size_t>(index)].env;
}

}  // namespace simvm
