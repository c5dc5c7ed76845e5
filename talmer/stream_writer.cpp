/*
 * Runs the writer thread's side of the queue: each round takes all waiting pieces in one swap,
 * writes them with the lock released, then gives their bytes back to the limit and wakes waiting
 * appenders.
 */
#include "talmer/stream_writer.h"

#include <cerrno>
#include <unistd.h>

namespace talmer {

bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void StreamWriter::run() {
    std::vector<Piece> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [&] { return !pending_.empty() || done_; });
            // done_ ends the loop only once the queue is empty.
            if (pending_.empty()) return;
            batch.swap(pending_);
        }
        bool ok = true;
        std::size_t written = 0;
        for (const Piece& piece : batch) {
            if (ok) ok = write_all(fd_, piece.chunk->data() + piece.offset, piece.n);
            written += piece.n;
        }
        // Read before clear(), whose frees may change errno.
        int e = ok ? 0 : errno;
        batch.clear();  // the chunks go back to their owners
        std::lock_guard<std::mutex> lock(mutex_);
        pending_bytes_ -= written;
        if (!ok && error_ == 0) error_ = e;
        space_.notify_all();
        if (error_ != 0) return;
    }
}

}  // namespace talmer
