// One sampling pass: holds the registries still, suspends the runnable
// threads, builds one snapshot message, resumes, then counts and sends the
// unit under output_lock alone. Runs only on the sampler thread.
#ifndef ORVIK_SAMPLING_SNAPSHOT_H
#define ORVIK_SAMPLING_SNAPSHOT_H

#include <string>

#include "base/vm_interface.h"
#include "platform/thread.h"

namespace orvik {

void take_snapshot(const std::string& header, JNIEnv* self);

// What a snapshot calls to let a thread that waits for its processor run
// (a yield), and what tells it how long the sampler has run and waited for
// a processor (platform::read_own_schedule); tests put their own in place,
// null puts the library's back. Either way the next snapshot only measures.
using ProcessorGive = void (*)();
void set_processor_give(ProcessorGive give, platform::ScheduleReader read_schedule);

}  // namespace orvik

#endif
