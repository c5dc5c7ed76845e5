// Pure translations between JVMTI's view of the VM and the profiler
// interface's: class names, thread states and source line lookup. No VM
// calls here, so they are tested without a JVM.
#ifndef ORVIK_BRIDGE_CONVERT_H
#define ORVIK_BRIDGE_CONVERT_H

#include <jvmti.h>

#include <cstddef>
#include <string>
#include <vector>

namespace orvik::bridge {

// Line numbers the profiler interface reports for frames without a source
// line: a method that has no line number table, and a native method.
constexpr jint kLineUnknown = -1;
constexpr jint kLineNative = -3;

// "Ljava/lang/String;" -> "java.lang.String", the name as Class.getName()
// gives it. A hidden class's signature carries a '.' before its suffix
// ("Lp/A$$Lambda$1.0x123;"), which getName() writes as '/'.
// Anything that is not an object type signature is returned unchanged.
std::string class_name_from_signature(const char* signature);

// JVMTI thread state bits -> profiler thread status: runnable 1, blocked on
// monitor entry 2, waiting (object wait, sleep, park) 3, plus the suspended
// (0x8000) and interrupted (0x4000) flags. A thread not alive gives 0.
jint thread_status_from_state(jint state);

// The status the agent is told: as above, except that a thread JVMTI calls
// runnable that used no CPU since it was last looked at ("idle": blocked in
// native code or inside the VM, or never given a CPU) is waiting (3), and a thread the agent holds ("held", whatever way the bridge
// met the suspension) carries the suspended flag.
jint reported_thread_status(jint state, bool idle, bool held);

// Whether a thread used no CPU between two readings of its
// CPU time (nanoseconds; -1 when a reading failed, which never counts as
// idle).
bool idle_between(jlong cpu_before, jlong cpu_now);

// Whether a thread used no CPU of its own since a capture signal's handler
// ended on it (at CPU time cpu_before, monotonic time wall_before): going
// back into a blocking call costs a blocked thread a few microseconds of CPU,
// which must not make it look busy next time. Idle when it used at most
// slack nanoseconds, and less than half the time that passed (a thread
// looked at again at once cannot be told from a busy one, and is not idle).
bool idle_after_signal(jlong cpu_before, jlong cpu_now, jlong wall_before, jlong wall_now, jlong slack);

struct LineEntry {
    jlocation start;
    jint line;
};

// Sorts a line number table by start location so line_at can search it.
void sort_line_table(std::vector<LineEntry>& table);

// The line of the table entry with the greatest start <= location;
// kLineUnknown when the table is empty or starts after the location.
jint line_at(const std::vector<LineEntry>& table, jlocation location);

}  // namespace orvik::bridge

#endif
