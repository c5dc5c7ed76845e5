// A benchmark agent in place of orvik's, linked with the JVMTI bridge into a
// library of its own: every refresh interval it does what a snapshot does to
// the VM's threads through the interface table (status of every thread,
// suspend the runnable ones, status and trace of every thread, resume in
// reverse order), and measures the window from the first status to the last
// resume, and the time the application threads were held. At VM shutdown it
// prints one "hold-agent ..." line. Options: "refresh=MS" (default 10).
//
// Held time: the bridge's own account where it keeps one (JVMTI suspensions
// from suspend to resume, capture handlers from start to end); an older
// bridge without it suspends every runnable thread through JVMTI, so there
// the time from each suspend to its resume is what the thread was held.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "agent/entry.h"

extern "C" __attribute__((weak)) long long orvik_bridge_held_ns();

namespace {

JavaVM* vm = nullptr;
JVMPI_Interface* jvmpi = nullptr;
JVMPI_RawMonitor lock = nullptr;  // guards threads; the end handler takes it
std::map<JNIEnv*, int> threads;
long refresh_ms = 10;
volatile bool shut = false;

std::vector<long long> windows_ns;
long long held_ns = 0;
long long runnable = 0;

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void snapshot(JNIEnv* self, std::vector<JVMPI_CallFrame>& frames) {
    jvmpi->RawMonitorEnter(lock);
    const long long bridge_before = orvik_bridge_held_ns != nullptr ? orvik_bridge_held_ns() : 0;
    std::vector<std::pair<JNIEnv*, long long>> suspended;
    const long long start = now_ns();
    for (const auto& entry : threads) {
        const jint status = jvmpi->GetThreadStatus(entry.first);
        if (entry.first == self || (status & ~JVMPI_THREAD_INTERRUPTED) != JVMPI_THREAD_RUNNABLE) continue;
        jvmpi->SuspendThread(entry.first);
        suspended.emplace_back(entry.first, now_ns());
    }
    for (const auto& entry : threads) {
        jvmpi->GetThreadStatus(entry.first);
        JVMPI_CallTrace trace{entry.first, 0, frames.data()};
        jvmpi->GetCallTrace(&trace, 100);
    }
    long long visible = 0;
    for (auto it = suspended.rbegin(); it != suspended.rend(); ++it) {
        jvmpi->ResumeThread(it->first);
        visible += now_ns() - it->second;
    }
    windows_ns.push_back(now_ns() - start);
    runnable += static_cast<long long>(suspended.size());
    held_ns += orvik_bridge_held_ns != nullptr ? orvik_bridge_held_ns() - bridge_before : visible;
    jvmpi->RawMonitorExit(lock);
}

void sampler_main(void*) {
    JNIEnv* self = nullptr;
    vm->GetEnv(reinterpret_cast<void**>(&self), JNI_VERSION_1_2);
    std::vector<JVMPI_CallFrame> frames(100);
    JVMPI_RawMonitor wait = jvmpi->RawMonitorCreate(const_cast<char*>("hold agent wait"));
    jvmpi->RawMonitorEnter(wait);
    while (!shut) {
        jvmpi->RawMonitorWait(wait, refresh_ms);
        if (!shut) snapshot(self, frames);
    }
    jvmpi->RawMonitorExit(wait);
}

long long percentile(std::vector<long long> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void handle_event(JVMPI_Event* event) {
    switch (event->event_type) {
        case JVMPI_EVENT_THREAD_START:
            jvmpi->RawMonitorEnter(lock);
            threads[event->u.thread_start.thread_env_id] = 1;
            jvmpi->RawMonitorExit(lock);
            break;
        case JVMPI_EVENT_THREAD_END:
            jvmpi->RawMonitorEnter(lock);
            threads.erase(event->env_id);
            jvmpi->RawMonitorExit(lock);
            break;
        case JVMPI_EVENT_JVM_INIT_DONE:
            jvmpi->CreateSystemThread(const_cast<char*>("hold agent"), JVMPI_NORMAL_PRIORITY, sampler_main);
            break;
        case JVMPI_EVENT_JVM_SHUT_DOWN: {
            jvmpi->RawMonitorEnter(lock);
            shut = true;
            const auto n = static_cast<long long>(windows_ns.size());
            std::printf("hold-agent snapshots=%lld window_median_us=%.1f window_p99_us=%.1f "
                        "held_per_snapshot_us=%.1f runnable_per_snapshot=%.1f source=%s\n",
                        n, percentile(windows_ns, 0.5) / 1e3, percentile(windows_ns, 0.99) / 1e3,
                        n > 0 ? static_cast<double>(held_ns) / 1e3 / static_cast<double>(n) : 0.0,
                        n > 0 ? static_cast<double>(runnable) / static_cast<double>(n) : 0.0,
                        orvik_bridge_held_ns != nullptr ? "bridge" : "suspend-to-resume");
            std::fflush(stdout);
            jvmpi->RawMonitorExit(lock);
            break;
        }
        default:
            break;
    }
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* java_vm, char* options, void*) {
    vm = java_vm;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmpi), JVMPI_VERSION_1) < 0) return JNI_ERR;
    if (options != nullptr && std::strncmp(options, "refresh=", 8) == 0) refresh_ms = std::atol(options + 8);
    if (refresh_ms < 1) refresh_ms = 10;
    jvmpi->NotifyEvent = handle_event;
    lock = jvmpi->RawMonitorCreate(const_cast<char*>("hold agent lock"));
    for (jint e : {JVMPI_EVENT_JVM_INIT_DONE, JVMPI_EVENT_JVM_SHUT_DOWN, JVMPI_EVENT_THREAD_START,
                   JVMPI_EVENT_THREAD_END, JVMPI_EVENT_CLASS_LOAD, JVMPI_EVENT_CLASS_UNLOAD})
        jvmpi->EnableEvent(e, nullptr);
    return JNI_OK;
}
