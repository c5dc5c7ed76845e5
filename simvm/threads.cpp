// Scripted threads: their start and end events, stacks and statuses,
// suspension (which holds script changes back until the resume), thread
// objects and thread-local storage.
#include <algorithm>
#include <chrono>

#include "simvm/state.h"

namespace simvm {

namespace {

// Copies the top of the stored stack into the caller's trace. The caller sets env_id to pick the
// thread and must give frames room for depth entries. num_frames starts at 0, so an unknown thread
// yields an empty trace. A 30-frame stack asked for with depth 100 gives 30 frames, with depth 10
// the top 10.
void GetCallTrace(JVMPI_CallTrace* trace, jint depth) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("GetCallTrace " + hex(as_id(trace->env_id)) + " " + std::to_string(depth));
    trace->num_frames = 0;
    auto found = I.threads.find(as_id(trace->env_id));
    // The depth test must come before the cast below: a negative depth turned into size_t would be
    // a huge bound and let the whole stack through.
    if (found == I.threads.end() || depth <= 0) return;
    const std::vector<Frame>& stack = found->second.stack;
    const std::size_t n = std::min(stack.size(), static_cast<std::size_t>(depth));
    for (std::size_t i = 0; i < n; ++i) {
        trace->frames[i].lineno = stack[i].lineno;
        trace->frames[i].method_id = as_ptr<jmethodID>(stack[i].method_id);
    }
    trace->num_frames = static_cast<jint>(n);
}

jlong GetCurrentThreadCpuTime() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Stops no host thread: it only records the key, and set_stack and set_status then hold their
// changes back. Because suspended is a set, suspending twice is undone by one resume. The key
// isn't checked against threads.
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
    // Resuming a key that isn't suspended changes nothing.
    if (!I.suspended.erase(as_id(env))) return;
    auto found = I.threads.find(as_id(env));
    if (found == I.threads.end()) return;
    // A thread that ended while suspended was kept so that its stack could still be read; its
    // entry goes now. A live thread instead gets the changes held back in the meantime.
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
    // The flag is added on reading and never stored, so the scripted status stays as it was once
    // the thread is resumed.
    if (I.suspended.count(as_id(env))) status |= JVMPI_THREAD_SUSPENDED;
    return status;
}

jboolean ThreadHasRun(JNIEnv*) { return JNI_TRUE; }

void SetThreadLocalStorage(JNIEnv* env, void* ptr) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    auto found = I.threads.find(as_id(env));
    if (found != I.threads.end()) found->second.local_storage = ptr;
}

void* GetThreadLocalStorage(JNIEnv* env) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    auto found = I.threads.find(as_id(env));
    return found == I.threads.end() ? nullptr : found->second.local_storage;
}

// Objects have a map of their own, and end_thread clears it at once. A thread that ended while
// suspended therefore has no object here although GetCallTrace still finds its stack.
jobjectID GetThreadObject(JNIEnv* env) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("GetThreadObject " + hex(as_id(env)));
    auto found = I.thread_objects.find(as_id(env));
    return found == I.thread_objects.end() ? nullptr : as_ptr<jobjectID>(found->second);
}

}  // namespace

void fill_thread_calls(JVMPI_Interface& iface) {
    iface.GetCallTrace = GetCallTrace;
    iface.GetCurrentThreadCpuTime = GetCurrentThreadCpuTime;
    iface.SuspendThread = SuspendThread;
    iface.ResumeThread = ResumeThread;
    iface.GetThreadStatus = GetThreadStatus;
    iface.ThreadHasRun = ThreadHasRun;
    iface.SetThreadLocalStorage = SetThreadLocalStorage;
    iface.GetThreadLocalStorage = GetThreadLocalStorage;
    iface.GetThreadObject = GetThreadObject;
}

// The event points into the texts held by name, group and parent, so it must not be used after
// this object is gone. An absent text becomes a null pointer, not an empty string.
ThreadStartEvent::ThreadStartEvent(jint type, id key, id object, const SimThread& t)
    : name(t.name), group(t.group), parent(t.parent) {
    event.event_type = type;
    event.env_id = as_ptr<JNIEnv*>(key);
    event.u.thread_start.thread_name = name ? name->data() : nullptr;
    event.u.thread_start.group_name = group ? group->data() : nullptr;
    event.u.thread_start.parent_name = parent ? parent->data() : nullptr;
    event.u.thread_start.thread_id = as_ptr<jobjectID>(object);
    event.u.thread_start.thread_env_id = as_ptr<JNIEnv*>(key);
}

// The caller holds mu. Both resets are needed: a moved-from optional still counts as set, so the
// next resume would otherwise overwrite the stack with the emptied one.
void State::apply_pending(SimThread& t) {
    if (t.pending_stack) t.stack = std::move(*t.pending_stack);
    if (t.pending_status) t.status = *t.pending_status;
    t.pending_stack.reset();
    t.pending_status.reset();
}

// Takes no lock itself; the caller holds mu. While the key is suspended the entry is only marked
// ended, and ResumeThread erases it.
void State::end_thread(id key) {
    thread_objects.erase(key);
    auto found = threads.find(key);
    if (found == threads.end()) return;
    if (suspended.count(key))
        found->second.ended = true;
    else
        threads.erase(found);
}

void Vm::start_thread(const ThreadSpec& spec, bool notify) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    SimThread t;
    t.name = spec.name;
    t.group = spec.group;
    t.parent = spec.parent;
    // Replaces any entry left under a reused key, with its stack and ended mark. t is copied,
    // since the start event below still reads it.
    impl_->threads[spec.key] = t;
    if (spec.thread_object)
        impl_->thread_objects[spec.key] = spec.thread_object;
    else
        impl_->thread_objects.erase(spec.key);
    if (!notify) return;
    ThreadStartEvent start(JVMPI_EVENT_THREAD_START, spec.key, spec.thread_object, t);
    impl_->deliver(lock, start.event);
}

// The records are updated before the event is delivered. The event goes out even when the key is
// unknown.
void Vm::end_thread(id key) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->end_thread(key);
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_THREAD_END;
    ev.env_id = as_ptr<JNIEnv*>(key);
    impl_->deliver(lock, ev);
}

// An unknown or ended thread is skipped. During a suspension the frames wait in pending_stack, so
// repeated GetCallTrace calls see the same stack; a later call replaces the waiting one.
void Vm::set_stack(id key, std::vector<Frame> frames) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto found = impl_->threads.find(key);
    if (found == impl_->threads.end() || found->second.ended) return;
    if (impl_->suspended.count(key))
        found->second.pending_stack = std::move(frames);
    else
        found->second.stack = std::move(frames);
}

// Follows the rule of set_stack: of two changes made during one suspension only the second is
// applied at the resume.
void Vm::set_status(id key, jint status) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto found = impl_->threads.find(key);
    if (found == impl_->threads.end() || found->second.ended) return;
    if (impl_->suspended.count(key))
        found->second.pending_status = status;
    else
        found->second.status = status;
}

void Vm::set_thread_object(id key, id object) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Zero means no object. Unlike stack and status, this takes effect at once even for a
    // suspended thread.
    if (object)
        impl_->thread_objects[key] = object;
    else
        impl_->thread_objects.erase(key);
}

int Vm::suspended_count() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return static_cast<int>(impl_->suspended.size());
}

bool Vm::is_suspended(id key) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->suspended.count(key) != 0;
}

}  // namespace simvm
