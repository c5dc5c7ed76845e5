/*
 * Each result depends on the arguments alone; no state is kept between calls.
 * reported_thread_status builds on thread_status_from_state, taking its idle verdict from
 * idle_between or idle_after_signal. line_at needs the ascending order that sort_line_table
 * establishes.
 */
#include "bridge/convert.h"

#include <algorithm>
#include <cstring>

#include "base/vm_interface.h"

namespace orvik::bridge {

std::string class_name_from_signature(const char* signature) {
    if (signature == nullptr) return std::string();
    std::size_t n = std::strlen(signature);
    if (n < 3 || signature[0] != 'L' || signature[n - 1] != ';') return std::string(signature);
    std::string name(signature + 1, n - 2);
    // One pass swaps both characters; two successive replacements would undo each other.
    // "Lp/A$$Lambda$1.0x123;" becomes "p.A$$Lambda$1/0x123".
    for (char& c : name) {
        if (c == '/')
            c = '.';
        else if (c == '.')
            c = '/';
    }
    return name;
}

jint thread_status_from_state(jint state) {
    if ((state & JVMTI_THREAD_STATE_ALIVE) == 0) return 0;
    jint status = 0;
    if (state & JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER)
        status = JVMPI_THREAD_MONITOR_WAIT;
    else if (state & JVMTI_THREAD_STATE_WAITING)
        status = JVMPI_THREAD_CONDVAR_WAIT;
    else
        status = JVMPI_THREAD_RUNNABLE;
    if (state & JVMTI_THREAD_STATE_SUSPENDED) status |= JVMPI_THREAD_SUSPENDED;
    if (state & JVMTI_THREAD_STATE_INTERRUPTED) status |= JVMPI_THREAD_INTERRUPTED;
    return status;
}

jint reported_thread_status(jint state, bool idle, bool held) {
    jint status = thread_status_from_state(state);
    if (status == 0) return 0;
    // The low byte is the base status, with flags above it: idle turns 0x4001 into 0x4003, while a
    // monitor wait (2) stays.
    if (idle && (status & 0xff) == JVMPI_THREAD_RUNNABLE)
        status = (status & ~0xff) | JVMPI_THREAD_CONDVAR_WAIT;
    if (held) status |= JVMPI_THREAD_SUSPENDED;
    return status;
}

bool idle_between(jlong cpu_before, jlong cpu_now) { return cpu_before >= 0 && cpu_now >= 0 && cpu_now == cpu_before; }

bool idle_after_signal(jlong cpu_before, jlong cpu_now, jlong wall_before, jlong wall_now, jlong slack) {
    if (cpu_before < 0 || cpu_now < cpu_before || wall_before < 0 || wall_now < wall_before) return false;
    const jlong used = cpu_now - cpu_before;
    // With slack 100000, 40000 used over 90000 elapsed is idle; over 80000 it is not, since the
    // comparison is strict.
    return used <= slack && used * 2 < wall_now - wall_before;
}

void sort_line_table(std::vector<LineEntry>& table) {
    // Stability keeps entries with equal starts in their given order, and line_at picks the last
    // of them.
    std::stable_sort(table.begin(), table.end(),
                     [](const LineEntry& a, const LineEntry& b) { return a.start < b.start; });
}

jint line_at(const std::vector<LineEntry>& table, jlocation location) {
    auto it = std::upper_bound(table.begin(), table.end(), location,
                               [](jlocation loc, const LineEntry& e) { return loc < e.start; });
    // For starts 0, 5, 9 and location 7, the search stops at 9 and the entry before it applies.
    if (it == table.begin()) return kLineUnknown;
    return std::prev(it)->line;
}

}  // namespace orvik::bridge
