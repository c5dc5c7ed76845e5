// Where the VM enters the agent: JVM_OnLoad attaches it, handle_event routes
// every VM event, start_sampler creates the sampler thread and the shutdown
// sequence stops it and closes the link.
#include "agent/entry.h"

#include <cstdio>

#include "base/agent_state.h"
#include "agent/options.h"
#include "collector/link.h"
#include "registry/class_registry.h"
#include "registry/thread_registry.h"
#include "sampling/sampler.h"

namespace orvik {

namespace {

constexpr jint kRequestedThreadStart = JVMPI_EVENT_THREAD_START | JVMPI_REQUESTED_EVENT;
constexpr jint kRequestedClassLoad = JVMPI_EVENT_CLASS_LOAD | JVMPI_REQUESTED_EVENT;

void class_load(const JVMPI_Event& event) {
    const auto& e = event.u.class_load;
    MonitorHold hold(methods_lock);
    on_class_load(e.class_name, e.source_name, e.num_methods, e.methods, e.class_id);
}

void thread_start(const JVMPI_Event& event) {
    const auto& e = event.u.thread_start;
    // Delivered on the starting thread itself: its own key.
    if (event.event_type == JVMPI_EVENT_THREAD_START && e.thread_env_id == event.env_id)
        note_own_thread_start(e.thread_env_id);
    on_thread_start(e.thread_name, e.group_name, e.parent_name, e.thread_id, e.thread_env_id);
}

void shut_down() {
    stop_requested.store(true);
    // Wake a waiting sampler. Entering the monitor first means the sampler is
    // between snapshots or waiting; background_notify_done then lets it
    // destroy the monitor. A sampler that has not reached its loop yet (it may
    // be blocked in connect, holding the monitor) sees stop_requested before
    // it ever waits, so it needs no notification and the VM does not wait.
    JVMPI_RawMonitor background = sampler_looping.load() ? background_monitor.load() : nullptr;
    if (background != nullptr) {
        jvmpi->RawMonitorEnter(background);
        jvmpi->RawMonitorNotifyAll(background);
        jvmpi->RawMonitorExit(background);
    }
    background_notify_done.store(true);
    close_and_report(registry_sizes);
}

void dispatch(JVMPI_Event* event) {
    switch (event->event_type) {
        case JVMPI_EVENT_OBJECT_ALLOC:
            on_object_alloc(event->env_id, event->u.obj_alloc.class_id, event->u.obj_alloc.obj_id);
            break;
        case JVMPI_EVENT_THREAD_START:
        case kRequestedThreadStart:
            thread_start(*event);
            break;
        case JVMPI_EVENT_THREAD_END:
            on_thread_end(event->env_id);
            break;
        case JVMPI_EVENT_CLASS_LOAD:
        case kRequestedClassLoad:
            class_load(*event);
            break;
        case JVMPI_EVENT_CLASS_UNLOAD:
            on_class_unload(event->u.class_unload.class_id);
            break;
        case JVMPI_EVENT_JVM_INIT_DONE:
            start_sampler();
            break;
        case JVMPI_EVENT_JVM_SHUT_DOWN:
            shut_down();
            break;
        default:
            break;
    }
}

}  // namespace

void handle_event(JVMPI_Event* event) {
    // Nothing may unwind into the VM's frames. An allocation that fails in a
    // handler loses that one event; every lock was left on the way out.
    try {
        dispatch(event);
    } catch (...) {
    }
}

jint start_sampler() {
    return jvmpi->CreateSystemThread(const_cast<char*>("TALMER Background Thread"), JVMPI_NORMAL_PRIORITY,
                                     sampler_main);
}

}  // namespace orvik

extern "C" JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* /*reserved*/) {
    JVMPI_Interface* iface = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&iface), JVMPI_VERSION_1) < 0) {
        std::fputs("error in obtaining jvmpi interface pointer", stderr);
        std::fflush(stderr);
        return JNI_ERR;
    }
    orvik::java_vm = vm;
    orvik::jvmpi = iface;
    try {
        iface->NotifyEvent = orvik::handle_event;
        orvik::create_locks();
        for (const jint event : orvik::kAgentEvents) {
            // A VM that reports no allocations never gives the catch-up a
            // chance: it counts as done from the start.
            if (iface->EnableEvent(event, nullptr) != JVMPI_SUCCESS && event == JVMPI_EVENT_OBJECT_ALLOC)
                orvik::catchup_done.store(true);
        }
        orvik::parse_options(options);
    } catch (...) {
        // Out of memory this early: refuse the load rather than run half set up.
        for (const jint event : orvik::kAgentEvents) iface->DisableEvent(event, nullptr);
        std::fputs("orvik: out of memory while loading\n", stderr);
        std::fflush(stderr);
        return JNI_ERR;
    }
    return JNI_OK;
}
