// The sampler thread: connects, completes the report header from nine system
// properties, then takes a snapshot every refresh interval until stopped.
#ifndef ORVIK_SAMPLING_SAMPLER_H
#define ORVIK_SAMPLING_SAMPLER_H

#include <atomic>

#include "agent/vm_interface.h"

namespace orvik {

// "_background": the sampler holds it while it works and waits on it between
// snapshots; the shutdown sequence notifies it.
extern std::atomic<JVMPI_RawMonitor> background_monitor;

void sampler_main(void* arg);
void build_report_header(JNIEnv* env);

}  // namespace orvik

#endif
