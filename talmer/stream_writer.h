// A session's stream.txt, appended on a thread of its own.
#ifndef TALMER_STREAM_WRITER_H
#define TALMER_STREAM_WRITER_H

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talmer {

// Writes all N bytes at P to FD, retrying short writes. False with errno set.
bool write_all(int fd, const char* p, std::size_t n);

// Appends a session's bytes to its stream.txt on a thread of its own, so
// the file system's time overlaps with parsing. At most kMaxPending bytes
// wait at any moment (a killed talmer loses no more than that).
class StreamWriter {
public:
    static constexpr std::size_t kMaxPending = 4 << 20;
    using Chunk = std::shared_ptr<const std::vector<char>>;

    explicit StreamWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~StreamWriter() { finish(); }
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Queues N bytes of CHUNK from OFFSET on, which are never written to
    // again; waits while the queue is full. False once a write failed.
    bool append(Chunk chunk, std::size_t offset, std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        space_.wait(lock, [&] { return pending_bytes_ < kMaxPending || error_ != 0; });
        if (error_ != 0) return false;
        pending_.push_back(Piece{std::move(chunk), offset, n});
        pending_bytes_ += n;
        work_.notify_one();
        return true;
    }

    // Writes what is queued and stops. Returns 0 or the errno of a failed write.
    int finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
            work_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
        return error_;
    }

    int error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }

private:
    struct Piece {
        Chunk chunk;
        std::size_t offset, n;
    };

    void run();

    int fd_;
    std::mutex mutex_;  // guards pending_, pending_bytes_, done_, error_
    std::condition_variable work_, space_;
    std::vector<Piece> pending_;
    std::size_t pending_bytes_ = 0;
    bool done_ = false;
    int error_ = 0;
    std::thread thread_;
};

}  // namespace talmer

#endif
