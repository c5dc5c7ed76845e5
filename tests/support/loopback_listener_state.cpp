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
    return index < connections_.size() && connections_[index].closed;
}

bool LoopbackListener::wait_until(const std::function<bool()>& condition, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), condition);
}

bool LoopbackListener::wait_for_connections(std::size_t count, int timeout_ms) const {
    return wait_until([&] { return connections_.size() >= count; }, timeout_ms);
}

bool LoopbackListener::wait_for_bytes(std::size_t index, std::size_t count, int timeout_ms) const {
    return wait_until([&] { return index < connections_.size() && connections_[index].bytes.size() >= count; },
                      timeout_ms);
}

bool LoopbackListener::wait_for_close(std::size_t index, int timeout_ms) const {
    return wait_until([&] { return index < connections_.size() && connections_[index].closed; }, timeout_ms);
}

bool LoopbackListener::wait_for(std::size_t index, const std::function<bool(const std::string&)>& predicate,
                                int timeout_ms) const {
    return wait_until([&] { return index < connections_.size() && predicate(connections_[index].bytes); },
                      timeout_ms);
}

}  // namespace orvik::test
