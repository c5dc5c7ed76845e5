// A real TCP listener on 127.0.0.1, on a port the kernel picks, that records
// every byte of every connection it accepts. It stands in for the collector
// in tests. Its behaviour can be bent to model broken collectors: close each
// connection after N bytes, accept and never read, or pause reading for a
// while.
//
// Thread-safe: a background thread accepts and reads; every public member may
// be called from any thread. The destructor stops the thread and closes every
// socket.
#ifndef ORVIK_TESTS_SUPPORT_LOOPBACK_LISTENER_H
#define ORVIK_TESTS_SUPPORT_LOOPBACK_LISTENER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

struct ListenerOptions {
    // Close every accepted connection once it has received this many bytes
    // (0: close right after accepting). Unset: read until the peer closes.
    std::optional<std::size_t> close_after_bytes;
    // Accept connections but never read from them (the sender's buffers fill).
    bool never_read = false;
    // SO_RCVBUF for accepted connections (0: the system default). A small
    // value makes a never-reading listener stall its peer sooner.
    int receive_buffer_bytes = 0;
    // Once a connection has received this many bytes, stop reading it for
    // pause_ms, then read on as before (once per connection).
    std::optional<std::size_t> pause_after_bytes;
    int pause_ms = 0;
};

class LoopbackListener {
public:
    explicit LoopbackListener(ListenerOptions options = {});
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // The port on 127.0.0.1, in host order.
    std::uint16_t port() const { return port_; }

    std::size_t connection_count() const;
    // Everything received on the INDEX-th accepted connection so far (empty
    // when there is no such connection).
    std::string received(std::size_t index = 0) const;
    // True once the peer of connection INDEX has closed its end (or the
    // listener closed it under close_after_bytes).
    bool closed(std::size_t index = 0) const;

    // Bounded waits; each returns false on time-out.
    bool wait_for_connections(std::size_t count, int timeout_ms) const;
    bool wait_for_bytes(std::size_t index, std::size_t count, int timeout_ms) const;
    bool wait_for_close(std::size_t index, int timeout_ms) const;
    // Waits until PREDICATE holds for the bytes of connection INDEX.
    bool wait_for(std::size_t index, const std::function<bool(const std::string&)>& predicate,
                  int timeout_ms) const;

private:
    struct Connection {
        int fd = -1;
        std::string bytes;
        bool closed = false;
        bool paused = false;  // the pause has begun (it happens once)
        std::chrono::steady_clock::time_point resume_at{};
    };

    // Starts the pause of C when it is due; called with mutex_ held.
    void maybe_pause(Connection& c) const;
    // True while C is in its pause; called with mutex_ held.
    bool in_pause(const Connection& c) const;
    // Milliseconds until the next pause ends, -1 when none is running.
    int next_resume_ms() const;

    void run();
    bool wait_until(const std::function<bool()>& condition, int timeout_ms) const;

    ListenerOptions options_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Connection> connections_;
    std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections for as long as this object
// lives: a socket is bound to it and never listens. Holding the port, rather
// than taking one a listener has just released, keeps a listener of another
// test running beside this one from being handed the same port, which would
// turn an expected refusal into a connection to that test's listener.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace orvik::test

#endif
