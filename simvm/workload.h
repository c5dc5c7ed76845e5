// The Java-like world simvm-run plays to the agent it has loaded: classes
// that stay loaded, the VM's own threads (one of them met only through an
// allocation), worker threads whose stacks and statuses change every step,
// with thread churn and a plugin class loaded and unloaded over and over.
#ifndef ORVIK_SIMVM_WORKLOAD_H
#define ORVIK_SIMVM_WORKLOAD_H

#include "simvm/simvm.h"

namespace simvm {

struct WorkloadOptions {
    double seconds = 5.0;  // how long the workers and the class loader run
    int threads = 4;       // worker threads
    int step_ms = 5;       // pause between two changes of a worker's stack
};

// Loads the classes, starts the VM's own threads and raises init done, then
// runs the workers and the class loader for `seconds`; returns once all of
// them have ended. The shutdown is the caller's.
void play_workload(Vm& vm, const WorkloadOptions& options);

}  // namespace simvm

#endif
