// Events: which are enabled, how a record reaches the installed NotifyEvent
// (on the calling thread, without mu held), the events the agent requests,
// and the scripted events that concern the whole VM.
#include <algorithm>

#include "simvm/state.h"

namespace simvm {

namespace {

// The call is logged before the availability check, so refused attempts show up in the log too.
// Enabling a type twice is harmless, since enabled is a set.
jint EnableEvent(jint type, void*) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("EnableEvent " + std::to_string(type));
    if (I.unavailable.count(type)) return JVMPI_NOT_AVAILABLE;
    I.enabled.insert(type);
    return JVMPI_SUCCESS;
}

jint DisableEvent(jint type, void*) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("DisableEvent " + std::to_string(type));
    if (I.unavailable.count(type)) return JVMPI_NOT_AVAILABLE;
    I.enabled.erase(type);
    return JVMPI_SUCCESS;
}

// A thread start for a thread object, a class load for a class id; answered
// at once on the calling thread whether or not the event is enabled.
jint RequestEvent(jint type, void* arg) {
    State& I = vm_impl();
    std::unique_lock<std::mutex> lock(I.mu);
    if (I.call_log) I.log.push_back("RequestEvent " + std::to_string(type) + " " + hex(as_id(arg)));
    // The flag marks the record as an answer to a request. The handler sees it in event_type,
    // while the comparisons below use the plain type.
    const jint requested = type | JVMPI_REQUESTED_EVENT;
    if (type == JVMPI_EVENT_THREAD_START) {
        const id object = as_id(arg);
        // The map is keyed by thread, so an object has to be searched for by value. The test
        // against 0 keeps a null argument from matching a thread that has no object.
        auto found = std::find_if(I.thread_objects.begin(), I.thread_objects.end(),
                                  [&](const auto& kv) { return kv.second == object && object != 0; });
        // The count test must come before at(), which throws for a missing key. An ended thread is
        // refused like an unknown one.
        if (found == I.thread_objects.end() || !I.threads.count(found->first) || I.threads.at(found->first).ended)
            return -1;
        ThreadStartEvent start(requested, found->first, object, I.threads.at(found->first));
        // Forced delivery skips the enabled set. The record lives inside start, which stays in
        // scope until the handler has returned.
        I.deliver(lock, start.event, true);
        return 0;
    }
    if (type == JVMPI_EVENT_CLASS_LOAD) {
        auto found = I.loaded_classes.find(as_id(arg));
        if (found == I.loaded_classes.end()) return -1;
        JVMPI_Event ev = class_load_event(requested, I.current_env(), *found->second);
        I.deliver(lock, ev, true);
        return 0;
    }
    return -1;
}

}  // namespace

void fill_event_calls(JVMPI_Interface& iface) {
    iface.EnableEvent = EnableEvent;
    iface.DisableEvent = DisableEvent;
    iface.RequestEvent = RequestEvent;
}

// Must be entered with mu held and returns with it released, so callers may not touch shared state
// afterwards. The handler pointer and the enabled test are read under the lock, but the call is
// made outside it: handlers call back into functions that lock mu, and a std::mutex taken twice by
// one thread would deadlock. A null handler drops the event.
void State::deliver(std::unique_lock<std::mutex>& lock, JVMPI_Event& ev, bool always) {
    void (*notify)(JVMPI_Event*) = iface.NotifyEvent;
    const bool on = always || enabled.count(ev.event_type) != 0;
    lock.unlock();
    if (on && notify) notify(&ev);
}

// This changes how later EnableEvent and DisableEvent calls answer; a type that is already enabled
// stays in the enabled set and is still delivered.
void Vm::set_event_available(jint event_type, bool available) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (available)
        impl_->unavailable.erase(event_type);
    else
        impl_->unavailable.insert(event_type);
}

bool Vm::event_enabled(jint event_type) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->enabled.count(event_type) != 0;
}

// The key becomes the event's env_id, so a script can report an allocation for any thread,
// although the handler runs on the calling one.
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

void Vm::init_done() {
    std::unique_lock<std::mutex> lock(impl_->mu);
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_JVM_INIT_DONE;
    ev.env_id = impl_->current_env();
    impl_->deliver(lock, ev);
}

void Vm::shutdown() {
    std::unique_lock<std::mutex> lock(impl_->mu);
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_JVM_SHUT_DOWN;
    ev.env_id = impl_->current_env();
    impl_->deliver(lock, ev);
}

// Sends the caller's own record whether or not its type is enabled. The lock is taken because
// deliver expects to release it.
void Vm::send_event(JVMPI_Event& event) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->deliver(lock, event, true);
}

}  // namespace simvm
