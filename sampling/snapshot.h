// One sampling pass: holds the registries still, suspends the runnable
// threads, builds one snapshot message, resumes, then counts and sends the
// unit under output_lock alone. Runs only on the sampler thread.
#ifndef ORVIK_SAMPLING_SNAPSHOT_H
#define ORVIK_SAMPLING_SNAPSHOT_H

#include <string>

#include "base/vm_interface.h"

namespace orvik {

void take_snapshot(const std::string& header, JNIEnv* self);

// What a snapshot calls to let a thread that waits for its processor run
// (platform::give_processor); tests put a recorder in its place, null puts
// the platform's back.
using ProcessorYield = void (*)();
void set_processor_yield(ProcessorYield yield);

}  // namespace orvik

#endif
