/*
 * Accepts and reads loopback connections on one background thread, which polls a wake pipe, the
 * listening socket and the connections due for reading. What it receives is stored under mutex_
 * and announced through changed_, so test threads can wait for it. The destructor writes to the
 * pipe to end the loop and joins the thread before closing any descriptor the loop uses. A second
 * class merely holds a bound port without listening on it.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvik::test {

namespace {

// Reports errno, so it must be called straight after the failing call, before anything else can
// change it.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "loopback listener: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

}  // namespace

LoopbackListener::LoopbackListener(ListenerOptions options) : options_(options) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) die("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (options_.receive_buffer_bytes > 0) {
        // Set before listen so accepted sockets inherit it from the start.
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer_bytes,
                     sizeof options_.receive_buffer_bytes);
    }
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname below reads back which one it was.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    if (::listen(listen_fd_, 16) != 0) die("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) die("pipe");
    // Started last, because run() uses the listening socket and the wake pipe as soon as it
    // begins.
    thread_ = std::thread([this] { run(); });
}

LoopbackListener::~LoopbackListener() {
    char stop = 'x';
    // Retried when a signal interrupts it: without this byte the thread could stay in poll with no
    // time-out and the join below would hang.
    while (::write(wake_pipe_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    // No lock is needed once the thread has been joined. Connections that run() closed already
    // hold -1 and are skipped.
    for (Connection& c : connections_) {
        if (c.fd >= 0) ::close(c.fd);
    }
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
}

RefusingPort::RefusingPort() {
    // No SO_REUSEADDR: while this socket holds the port nothing else binds it.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) die("socket");
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the memset, so here too the kernel picks the port.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) die("getsockname");
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

void LoopbackListener::run() {
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;  // connection index of each fds entry past the first two
    char buffer[64 * 1024];
    for (;;) {
        fds.clear();
        owners.clear();
        fds.push_back({wake_pipe_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        int timeout_ms = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Under never_read the connections are not polled at all, so a peer's close goes
            // unnoticed as well. A paused connection is left out until its pause is over; the poll
            // time-out then brings the loop round to add it again.
            if (!options_.never_read) {
                for (std::size_t i = 0; i < connections_.size(); ++i) {
                    if (!connections_[i].closed && !in_pause(connections_[i])) {
                        fds.push_back({connections_[i].fd, POLLIN, 0});
                        owners.push_back(i);
                    }
                }
            }
            timeout_ms = next_resume_ms();
        }
        int ready = ::poll(fds.data(), fds.size(), timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        // Checked before any other event, so a stop request wins over pending connections and
        // data.
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) {
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                Connection c;
                c.fd = fd;
                // A limit of 0 has to be handled at accept, since the check further down runs only
                // after a recv. The connection is still recorded, already closed, so it counts and
                // keeps its index.
                if (options_.close_after_bytes && *options_.close_after_bytes == 0) {
                    ::close(fd);
                    c.fd = -1;
                    c.closed = true;
                }
                connections_.push_back(std::move(c));
                changed_.notify_all();
            }
        }
        for (std::size_t k = 2; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            // With connection 0 paused and 1 and 2 readable, owners is {1, 2}, so fds[2] belongs
            // to connection 1. Indexes stay valid because connections_ only grows; a reference
            // might not survive the push_back above.
            const std::size_t index = owners[k - 2];
            std::size_t want = sizeof buffer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const Connection& c = connections_[index];
                // Never reads past the limit: with a limit of 100 and 60 bytes held, at most 40
                // are taken. The subtraction cannot wrap, as a connection that reaches its limit
                // is closed and no longer polled.
                if (options_.close_after_bytes) want = std::min(want, *options_.close_after_bytes - c.bytes.size());
            }
            ssize_t n = ::recv(fds[k].fd, buffer, want, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            Connection& c = connections_[index];
            if (n > 0) c.bytes.append(buffer, static_cast<std::size_t>(n));
            // Checked after the append, so a single recv may carry the count well past the
            // threshold before the pause begins; those bytes are kept.
            maybe_pause(c);
            const bool limit_reached = options_.close_after_bytes && c.bytes.size() >= *options_.close_after_bytes;
            // An end of stream and a receive error are both recorded as a close.
            if (n <= 0 || limit_reached) {
                ::close(c.fd);
                c.fd = -1;
                c.closed = true;
            }
            changed_.notify_all();
        }
    }
}

}  // namespace orvik::test
