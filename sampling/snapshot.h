// One sampling pass: holds the registries still, suspends the runnable
// threads, builds one snapshot message, resumes, then counts and sends the
// unit under output_lock alone. Runs only on the sampler thread.
#ifndef ORVIK_SAMPLING_SNAPSHOT_H
#define ORVIK_SAMPLING_SNAPSHOT_H

#include <string>

#include "base/vm_interface.h"

namespace orvik {

void take_snapshot(const std::string& header, JNIEnv* self);

}  // namespace orvik

#endif
