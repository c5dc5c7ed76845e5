// The calling thread's scheduling from Linux's per-thread scheduler
// statistics; other POSIX systems report nothing.
#include "platform/thread.h"

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvik::platform {

#if defined(__linux__)

namespace {

// The calling thread's schedstat file, opened at its first reading and kept
// open: /proc/thread-self names the thread that opens it, so the descriptor
// is the thread's own, and the sampler reads it twice a snapshot, where an
// open, read and close each time cost it more than the reading.
class OwnScheduleFile {
public:
    ~OwnScheduleFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // -1 where it cannot be opened (tried again at the next reading).
    int fd() {
        if (fd_ < 0) fd_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        return fd_;
    }

private:
    int fd_ = -1;
};

thread_local OwnScheduleFile own_schedule_file;

}  // namespace

bool read_own_schedule(ScheduleTimes& times) {
    const int fd = own_schedule_file.fd();
    if (fd < 0) return false;
    char text[96];
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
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
