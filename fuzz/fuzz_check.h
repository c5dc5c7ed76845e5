// Shared bits of the fuzz targets: a check that aborts with a message (so
// libFuzzer records the input), a byte reader that yields zeros once the
// input is used up, and standard output redirected into memory so that what
// the agent prints can be checked and nothing floods the terminal.
#ifndef ORVIK_FUZZ_FUZZ_CHECK_H
#define ORVIK_FUZZ_FUZZ_CHECK_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond, ...)                                                                    \
    do {                                                                                         \
        if (!(cond)) {                                                                           \
            std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, "  " __VA_ARGS__);                                             \
            std::fprintf(stderr, "\n");                                                          \
            std::abort();                                                                        \
        }                                                                                        \
    } while (0)

namespace orvik::fuzz {

class ByteReader {
public:
    ByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t u16() { return byte() | static_cast<std::uint32_t>(byte()) << 8; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Standard output goes to an in-memory file; clear() empties it and
// take() returns what was printed since the last take() or clear().
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        fd_ = ::memfd_create("fuzz-stdout", 0);
        if (fd_ < 0 || ::dup2(fd_, 1) < 0) {
            std::perror("fuzz: redirecting standard output");
            std::abort();
        }
    }
    void clear() {
        std::fflush(stdout);
        if (::ftruncate(1, 0) != 0 || ::lseek(1, 0, SEEK_SET) != 0) std::abort();
        read_ = 0;
    }
    std::string take() {
        std::fflush(stdout);
        std::string out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::pread(1, buf, sizeof buf, static_cast<off_t>(read_));
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            read_ += static_cast<std::size_t>(n);
        }
        return out;
    }

private:
    int fd_ = -1;
    std::size_t read_ = 0;
};

}  // namespace orvik::fuzz

#endif
