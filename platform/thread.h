// The OS layer for what the calling thread learns of its own scheduling.
#ifndef ORVIK_PLATFORM_THREAD_H
#define ORVIK_PLATFORM_THREAD_H

#include <cstdint>

namespace orvik::platform {

// How long the calling thread has run on a processor and how long it has
// been ready to run but waited for one, since it started.
struct ScheduleTimes {
    std::uint64_t ran_ns = 0;
    std::uint64_t waited_ns = 0;
};

// Fills TIMES for the calling thread; false where the OS does not tell
// (Windows, a Linux kernel without scheduler statistics).
bool read_own_schedule(ScheduleTimes& times);

// read_own_schedule, or a stand-in a test puts in its place.
using ScheduleReader = bool (*)(ScheduleTimes& times);

// Whether, between two readings, the thread waited for a processor no
// longer than it ran: it had processors to spare.
inline bool waited_no_longer_than_ran(const ScheduleTimes& from, const ScheduleTimes& to) {
    return to.waited_ns - from.waited_ns <= to.ran_ns - from.ran_ns;
}

}  // namespace orvik::platform

#endif
