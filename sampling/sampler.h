// The sampler thread: connects, completes the report header from nine system
// properties, then takes a snapshot every refresh interval until stopped.
#ifndef ORVIK_SAMPLING_SAMPLER_H
#define ORVIK_SAMPLING_SAMPLER_H

#include <atomic>

#include "base/vm_interface.h"

namespace orvik {

// "_background": the sampler holds it while it works and waits on it between
// snapshots; the shutdown sequence notifies it.
extern std::atomic<JVMPI_RawMonitor> background_monitor;
// Set by the shutdown sequence once it is done with background_monitor (or
// found none); the sampler destroys the monitor only after seeing it.
extern std::atomic<bool> background_notify_done;
// Set by the sampler once its header is complete, just before its first look
// at stop_requested. Until then it never waits, so a shutdown need not (and,
// while a connect may block for long, must not) enter "_background".
extern std::atomic<bool> sampler_looping;

void sampler_main(void* arg);
void build_report_header(JNIEnv* env);

// The seven events the agent enables, in the order it enables and disables them.
inline constexpr jint kAgentEvents[] = {JVMPI_EVENT_JVM_INIT_DONE,   JVMPI_EVENT_JVM_SHUT_DOWN, JVMPI_EVENT_THREAD_START,
                                        JVMPI_EVENT_THREAD_END,      JVMPI_EVENT_CLASS_LOAD,    JVMPI_EVENT_CLASS_UNLOAD,
                                        JVMPI_EVENT_OBJECT_ALLOC};

// Back to the load-time state (tests only).
void reset_sampler();

}  // namespace orvik

#endif
