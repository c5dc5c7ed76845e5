// Raw monitors: re-entrant, with waits that give the monitor up entirely and
// take it back with the same recursion count. A destroyed monitor wakes its
// waiters; later calls on it (or on a handle never created) do nothing and
// are flagged.
#include <chrono>

#include "simvm/state.h"

namespace simvm {

namespace {

// The handle encodes the monitor's position, counted from 1 after the push: the first gets the
// base plus 16, the third the base plus 48. A null name is stored as an empty one.
JVMPI_RawMonitor RawMonitorCreate(char* name) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    const std::string text = name ? name : "";
    if (I.call_log) I.log.push_back("RawMonitorCreate " + text);
    auto m = std::make_unique<Monitor>();
    m->name = text;
    I.monitors.push_back(std::move(m));
    return as_ptr<JVMPI_RawMonitor>(monitor_handle_base + 16 * I.monitors.size());
}

// Locks mu, so it must be called before the monitor's own mutex is taken; State::monitor locks mu
// first and then the monitor, and the reverse order could deadlock.
void log_monitor(State& I, const char* what, const Monitor& m, const std::string& extra = "") {
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.log_monitors && I.call_log) I.log.push_back(std::string(what) + " " + m.name + extra);
}

void RawMonitorEnter(JVMPI_RawMonitor handle) {
    State& I = vm_impl();
    Monitor* m = I.monitor(handle);
    if (!m) return;
    log_monitor(I, "RawMonitorEnter", *m);
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m->m);
    // The third test makes the monitor re-entrant: the holder passes at once and its count goes
    // up. Destruction also ends the wait, and the caller then returns without owning anything.
    m->cv.wait(lock, [&] { return m->destroyed || m->owner == std::thread::id() || m->owner == me; });
    if (m->destroyed) return;
    m->owner = me;
    ++m->count;
}

void RawMonitorExit(JVMPI_RawMonitor handle) {
    State& I = vm_impl();
    Monitor* m = I.monitor(handle);
    if (!m) return;
    log_monitor(I, "RawMonitorExit", *m);
    std::lock_guard<std::mutex> lock(m->m);
    if (m->owner != std::this_thread::get_id() || m->count <= 0) return;  // not the holder: ignored
    // Just the exit that matches the first enter frees the monitor. After two enters, the first
    // exit leaves a count of 1 and the owner in place.
    if (--m->count == 0) {
        m->owner = std::thread::id();
        m->cv.notify_all();
    }
}

// Gives the monitor up entirely for the wait and takes it back with the same
// recursion count. 0 ms waits for a notification only; a negative time does
// not wait.
void RawMonitorWait(JVMPI_RawMonitor handle, jlong ms) {
    State& I = vm_impl();
    Monitor* m = I.monitor(handle);
    if (!m) return;
    log_monitor(I, "RawMonitorWait", *m, " " + std::to_string(ms));
    const auto me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(m->m);
    if (m->owner != me) return;  // waiting needs the monitor
    // Saved because the monitor is given up whatever its depth; a thread that entered three times
    // waits with a count of 0 and gets 3 back.
    const int saved = m->count;
    m->owner = std::thread::id();
    m->count = 0;
    m->cv.notify_all();
    // Read under the lock, so a notification sent after this point is not missed and a spurious
    // wake-up is not taken for one. If the value is 4, every waiter that saw 4 is released once it
    // becomes 5.
    const std::uint64_t generation = m->notify_generation;
    auto woken = [&] { return m->destroyed || m->notify_generation != generation; };
    if (ms == 0) {
        m->cv.wait(lock, woken);
    } else if (ms > 0) {
        m->cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), woken);
    }
    // Being notified or timing out is not enough to return: the thread must also find the monitor
    // free, so it stays here until the notifier exits. Negative times come straight to this step.
    m->cv.wait(lock, [&] { return m->destroyed || m->owner == std::thread::id(); });
    if (m->destroyed) return;
    m->owner = me;
    m->count = saved;
}

void RawMonitorNotifyAll(JVMPI_RawMonitor handle) {
    State& I = vm_impl();
    Monitor* m = I.monitor(handle);
    if (!m) return;
    log_monitor(I, "RawMonitorNotifyAll", *m);
    // The caller's ownership is not checked, so a thread that does not hold the monitor can wake
    // its waiters too.
    std::lock_guard<std::mutex> lock(m->m);
    ++m->notify_generation;
    m->cv.notify_all();
}

void RawMonitorDestroy(JVMPI_RawMonitor handle) {
    State& I = vm_impl();
    Monitor* m = I.monitor(handle);
    if (!m) return;
    I.record("RawMonitorDestroy " + m->name);
    std::lock_guard<std::mutex> lock(m->m);
    // The object is marked, not freed, because threads woken by the notification below still read
    // it. Later calls are turned away by State::monitor.
    m->destroyed = true;
    m->owner = std::thread::id();
    m->count = 0;
    m->cv.notify_all();
}

}  // namespace

void fill_monitor_calls(JVMPI_Interface& iface) {
    iface.RawMonitorCreate = RawMonitorCreate;
    iface.RawMonitorEnter = RawMonitorEnter;
    iface.RawMonitorExit = RawMonitorExit;
    iface.RawMonitorWait = RawMonitorWait;
    iface.RawMonitorNotifyAll = RawMonitorNotifyAll;
    iface.RawMonitorDestroy = RawMonitorDestroy;
}

Monitor* State::monitor(JVMPI_RawMonitor handle, bool log_destroyed) {
    std::lock_guard<std::mutex> lock(mu);
    const std::uintptr_t h = as_id(handle);
    // Reverses the handle made by RawMonitorCreate. The base plus 48 gives 48 / 16 = 3, so index
    // 2, and needs at least three monitors. The base itself is refused, since it would give index
    // -1.
    if (h <= monitor_handle_base || (h - monitor_handle_base) % 16 != 0 ||
        (h - monitor_handle_base) / 16 > monitors.size()) {
        used_destroyed_monitor = true;  // null or never created: as bad as destroyed
        return nullptr;
    }
    Monitor* m = monitors[(h - monitor_handle_base) / 16 - 1].get();
    std::lock_guard<std::mutex> mlock(m->m);
    if (m->destroyed) {
        // With log_destroyed false a caller can probe a destroyed monitor without setting the
        // flag; a malformed handle sets it either way.
        if (log_destroyed) used_destroyed_monitor = true;
        return nullptr;
    }
    return m;
}

void Vm::set_log_monitors(bool log) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->log_monitors = log;
}

// Names need not be unique, so every monitor with this name must be free; if none has it, the
// answer is true. The pointers are gathered under mu and checked after its release, so the result
// describes each monitor at the moment it was looked at.
bool Vm::monitor_is_free(const std::string& name) const {
    std::vector<Monitor*> named;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        for (const auto& m : impl_->monitors)
            if (m->name == name) named.push_back(m.get());
    }
    for (Monitor* m : named) {
        std::lock_guard<std::mutex> lock(m->m);
        if (m->owner != std::thread::id()) return false;
    }
    return true;
}

bool Vm::used_destroyed_monitor() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->used_destroyed_monitor;
}

}  // namespace simvm
