// The listener's platform-independent half: what it has recorded and the
// bounded waits on it. The socket side is loopback_listener.cpp (BSD) or
// win32/loopback_listener_win32.cpp (Winsock).
#include <chrono>

#include "support/loopback_listener.h"

namespace orvik::test {

std::size_t LoopbackListener::connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_.size();
}

std::string LoopbackListener::received(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < connections_.size() ? connections_[index].bytes : std::string();
}

bool LoopbackListener::closed(std::size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // An index not accepted yet reads as not closed, the same answer as for an open connection.
    return index < connections_.size() && connections_[index].closed;
}

void LoopbackListener::maybe_pause(Connection& c) const {
    // c.paused stays set after the pause has ended, which is what keeps a connection from pausing
    // twice.
    if (!options_.pause_after_bytes || c.paused || c.bytes.size() < *options_.pause_after_bytes) return;
    c.paused = true;
    c.resume_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.pause_ms);
}

bool LoopbackListener::in_pause(const Connection& c) const {
    return c.paused && std::chrono::steady_clock::now() < c.resume_at;
}

// Called with mutex_ held, as it walks connections_. The result becomes the poll time-out, so -1
// means waiting without limit.
int LoopbackListener::next_resume_ms() const {
    int soonest = -1;
    const auto now = std::chrono::steady_clock::now();
    for (const Connection& c : connections_) {
        if (c.closed || !in_pause(c)) continue;
        // The cast drops fractions, so 1 is added: with 4.6 ms left it gives 5, not 4, and poll
        // does not wake just before the pause ends. It also keeps the result above 0 for a running
        // pause.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.resume_at - now).count() + 1;
        if (soonest < 0 || left < soonest) soonest = static_cast<int>(left);
    }
    return soonest;
}

// The condition runs with mutex_ held, first before any waiting and then after each wake-up, so
// one that already holds returns at once. It must read connections_ directly: calling received()
// or closed() would lock mutex_ a second time.
bool LoopbackListener::wait_until(const std::function<bool()>& condition, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), condition);
}

bool LoopbackListener::wait_for_connections(std::size_t count, int timeout_ms) const {
    return wait_until([&] { return connections_.size() >= count; }, timeout_ms);
}

bool LoopbackListener::wait_for_bytes(std::size_t index, std::size_t count, int timeout_ms) const {
    // The index test comes first, so a wait may begin before the connection exists; even a COUNT
    // of 0 waits for it to be accepted.
    return wait_until([&] { return index < connections_.size() && connections_[index].bytes.size() >= count; },
                      timeout_ms);
}

bool LoopbackListener::wait_for_close(std::size_t index, int timeout_ms) const {
    return wait_until([&] { return index < connections_.size() && connections_[index].closed; }, timeout_ms);
}

// PREDICATE sees all bytes received so far on each check, not just the new ones. It runs under
// mutex_, so it should be quick and must not call this listener's public methods that take the
// lock.
bool LoopbackListener::wait_for(std::size_t index, const std::function<bool(const std::string&)>& predicate,
                                int timeout_ms) const {
    return wait_until([&] { return index < connections_.size() && predicate(connections_[index].bytes); },
                      timeout_ms);
}

}  // namespace orvik::test
