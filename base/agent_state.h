// Agent-wide state: the VM handles, the three locks, the settings, the report
// header and the stop flag. Set once at load (JVM_OnLoad, parse_options), only
// read afterwards; stop_requested is the one value written later, atomically.
#ifndef ORVIK_BASE_AGENT_STATE_H
#define ORVIK_BASE_AGENT_STATE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/vm_interface.h"

namespace orvik {

// VM identifiers (thread keys, method, class and object ids) are opaque
// pointer-width values; ordered as unsigned integers.
using vm_id = std::uintptr_t;

template <typename T>
inline vm_id id_of(T* p) {
    return reinterpret_cast<vm_id>(p);
}

// The registry's table sizes, as the statistics block prints them.
struct RegistrySizes {
    std::size_t methods, classes, method_cache, class_cache;
};

struct AgentSettings {
    std::string host;
    std::int32_t port = 1337;
    std::int32_t refresh = 2000;
    bool hotspot = false;
};

extern JavaVM* java_vm;
extern JVMPI_Interface* jvmpi;

extern JVMPI_RawMonitor threads_lock;  // "_threads_lock": thread registry
extern JVMPI_RawMonitor methods_lock;  // "_methods_lock": class and method registry, caches
extern JVMPI_RawMonitor output_lock;   // "_output_lock": building and sending of units

extern AgentSettings& agent_settings;  // never destroyed, like every agent-wide table
extern std::string& report_header;  // ReportHeader: pid piece at load, completed by the sampler
extern std::atomic<bool> stop_requested;

// Hot-path flag read by the registry without touching agent_settings' string.
inline bool hotspot_mode() { return agent_settings.hotspot; }

// Holds a raw monitor for one scope and leaves it on every way out, an
// exception's included, so a failed allocation never leaves a lock held.
class MonitorHold {
public:
    explicit MonitorHold(JVMPI_RawMonitor monitor) : monitor_(monitor) { jvmpi->RawMonitorEnter(monitor_); }
    ~MonitorHold() { jvmpi->RawMonitorExit(monitor_); }
    MonitorHold(const MonitorHold&) = delete;
    MonitorHold& operator=(const MonitorHold&) = delete;

private:
    JVMPI_RawMonitor monitor_;
};

// Creates "_output_lock", "_methods_lock" and "_threads_lock", in that order.
void create_locks();

// Returns every agent-wide value of this unit to its load-time state
// (tests only; the agent itself never resets).
void reset_agent_state();

}  // namespace orvik

#endif
