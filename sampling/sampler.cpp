// The sampler thread. It holds "_background" for all of its work except
// while it waits on it, so the shutdown sequence can only notify it between
// snapshots. The monitor's lifetime is handed over through two atomics:
// background_monitor (published before first use) and background_notify_done
// (the notifier is finished with it), so it is never notified before it
// exists nor after it is destroyed.
#include "sampling/sampler.h"

#include <string>

#include "base/agent_state.h"
#include "collector/link.h"
#include "registry/class_registry.h"
#include "registry/thread_registry.h"
#include "sampling/snapshot.h"
#include "stream/stream_format.h"

namespace orvik {

std::atomic<JVMPI_RawMonitor> background_monitor{nullptr};
std::atomic<bool> background_notify_done{false};
std::atomic<bool> sampler_looping{false};

namespace {

constexpr const char* kPropertyNames[] = {
    "os.arch",         "os.name",        "os.version",        "java.vm.name",         "java.vm.info",
    "java.vm.version", "java.vm.vendor", "java.runtime.name", "java.runtime.version",
};

// How often the ending sampler looks whether the notifier is done.
constexpr jlong kHandOverPollMs = 10;

void disable_agent_events() {
    for (const jint event : kAgentEvents) jvmpi->DisableEvent(event, nullptr);
}

void clear_pending_exception(JNIEnv* env) {
    if (env->ExceptionCheck()) env->ExceptionClear();
}

// Appends the value of property NAME; nothing when the VM does not define it.
void append_property(JNIEnv* env, jclass system, jmethodID get_property, const char* name, std::string& out) {
    jstring key = env->NewStringUTF(name);
    if (key == nullptr) {
        clear_pending_exception(env);
        return;
    }
    jobject value = env->CallStaticObjectMethod(system, get_property, key);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        if (value != nullptr) env->DeleteLocalRef(value);
        value = nullptr;
    }
    if (value != nullptr) {
        auto text = static_cast<jstring>(value);
        if (const char* chars = env->GetStringUTFChars(text, nullptr)) {
            append_line_text(out, chars);
            env->ReleaseStringUTFChars(text, chars);
        } else {
            clear_pending_exception(env);
        }
        env->DeleteLocalRef(value);
    }
    env->DeleteLocalRef(key);
}

}  // namespace

void build_report_header(JNIEnv* env) {
    jclass system = nullptr;
    jmethodID get_property = nullptr;
    if (env != nullptr) {
        system = env->FindClass("java/lang/System");
        if (system == nullptr) {
            clear_pending_exception(env);
        } else {
            get_property = env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
            if (get_property == nullptr) clear_pending_exception(env);
        }
    }

    // Properties that cannot be read are written with an empty value.
    std::string work;
    for (const char* name : kPropertyNames) {
        work += name;
        work += '=';
        if (get_property != nullptr) append_property(env, system, get_property, name, work);
        work += '!';
    }
    work.pop_back();

    if (system != nullptr) env->DeleteLocalRef(system);

    report_header += " !";
    report_header += work;
    report_header += '\n';
}

namespace {

// The sampler's work from the connect on, with "_background" held. Returns
// normally on every path it knows; only an allocation failure throws.
void run_sampler(JVMPI_RawMonitor background) {
    if (!collector_connect(agent_settings.host.c_str(), agent_settings.port) || !collector_is_connected()) {
        // A shutdown already under way prints the statistics itself.
        if (!stop_requested.load()) close_and_report(registry_sizes);
        disable_agent_events();
        jvmpi->RawMonitorExit(background);
        return;
    }

    JNIEnv* env = nullptr;
    if (java_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_2) != JNI_OK) env = nullptr;
    // The snapshot must never suspend this thread. Without a JNIEnv its key
    // is the one it gave itself in its own start event, if the VM sent one.
    JNIEnv* self = env != nullptr ? env : reinterpret_cast<JNIEnv*>(own_thread_key());
    build_report_header(env);

    // Paired with the shutdown sequence: it sets stop_requested and then reads
    // this flag, so either the check below sees the stop, or the shutdown sees
    // the flag and notifies the wait.
    sampler_looping.store(true);
    for (;;) {
        if (stop_requested.load()) break;
        jvmpi->RawMonitorWait(background, static_cast<jlong>(agent_settings.refresh));
        if (stop_requested.load()) break;
        if (!collector_is_connected()) {
            disable_agent_events();
            close_and_report(registry_sizes);
            jvmpi->RawMonitorExit(background);
            return;
        }
        take_snapshot(report_header, self);
    }

    // Waiting releases the monitor, so a shutdown sequence that has yet to
    // notify can enter it; destroy only once it is done with it.
    while (!background_notify_done.load()) jvmpi->RawMonitorWait(background, kHandOverPollMs);
    background_monitor.store(nullptr);
    jvmpi->RawMonitorDestroy(background);
}

}  // namespace

void sampler_main(void* /*arg*/) {
    JVMPI_RawMonitor background = jvmpi->RawMonitorCreate(const_cast<char*>("_background"));
    background_monitor.store(background);
    jvmpi->RawMonitorEnter(background);
    // Nothing may unwind into the VM's thread. Memory that runs out before
    // the loop (snapshots catch their own) ends the agent as a lost link does.
    try {
        run_sampler(background);
    } catch (...) {
        disable_agent_events();
        if (!stop_requested.load()) close_and_report(registry_sizes);
        jvmpi->RawMonitorExit(background);
    }
}

void reset_sampler() {
    background_monitor.store(nullptr);
    background_notify_done.store(false);
    sampler_looping.store(false);
}

}  // namespace orvik
