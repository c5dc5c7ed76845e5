// Where the VM enters the agent: JVM_OnLoad and the event dispatcher.
#ifndef ORVIK_AGENT_ENTRY_H
#define ORVIK_AGENT_ENTRY_H

#include "base/vm_interface.h"

extern "C" JNIEXPORT jint JNICALL JVM_OnLoad(JavaVM* vm, char* options, void* reserved);

namespace orvik {

void handle_event(JVMPI_Event* event);
jint start_sampler();

}  // namespace orvik

#endif
