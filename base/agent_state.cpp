#include "base/agent_state.h"

namespace orvik {

JavaVM* java_vm = nullptr;
JVMPI_Interface* jvmpi = nullptr;
JVMPI_RawMonitor threads_lock = nullptr;
JVMPI_RawMonitor methods_lock = nullptr;
JVMPI_RawMonitor output_lock = nullptr;
// Never destroyed: the sampler may still be inside a snapshot while the
// process exits and runs static destructors.
AgentSettings& agent_settings = *new AgentSettings;
std::string& report_header = *new std::string;
std::atomic<bool> stop_requested{false};

void create_locks() {
    output_lock = jvmpi->RawMonitorCreate(const_cast<char*>("_output_lock"));
    methods_lock = jvmpi->RawMonitorCreate(const_cast<char*>("_methods_lock"));
    threads_lock = jvmpi->RawMonitorCreate(const_cast<char*>("_threads_lock"));
}

void reset_agent_state() {
    java_vm = nullptr;
    jvmpi = nullptr;
    threads_lock = methods_lock = output_lock = nullptr;
    agent_settings = AgentSettings{};
    report_header.clear();
    stop_requested.store(false);
}

}  // namespace orvik
