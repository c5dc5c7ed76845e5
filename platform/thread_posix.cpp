// The calling thread's scheduling from Linux's per-thread scheduler
// statistics; other POSIX systems report nothing.
#include "platform/thread.h"

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvik::platform {

#if defined(__linux__)

bool read_own_schedule(ScheduleTimes& times) {
    const int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[96];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = '\0';
    // "RAN_NS WAITED_NS SLICES\n"
    const char* p = text;
    std::uint64_t values[2] = {0, 0};
    for (std::uint64_t& value : values) {
        if (*p < '0' || *p > '9') return false;
        for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        if (*p == ' ') ++p;
    }
    times.ran_ns = values[0];
    times.waited_ns = values[1];
    return true;
}

#else

bool read_own_schedule(ScheduleTimes& /*times*/) { return false; }

#endif

}  // namespace orvik::platform
