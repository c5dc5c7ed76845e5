// The Winsock twin of support/loopback_listener.cpp, for the suites that run
// under wine: the same listener on 127.0.0.1 with the same options, built on
// select() and a loopback UDP pair that wakes the reader thread to stop.
#define FD_SETSIZE 256
#include <winsock.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/loopback_listener.h"

namespace orvik::test {

namespace {

// On this little-endian target the value lies in memory as the bytes 7F 00 00 01, so it goes into
// s_addr without htonl.
constexpr std::uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network byte order

// Ends the whole test process: without its sockets the listener can't give a meaningful result,
// and callers need no error path.
[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "loopback listener: %s: Winsock error %d\n", what, WSAGetLastError());
    std::abort();
}

// Winsock handles are 32-bit on this target; the shared header keeps them as int.
SOCKET native(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
// INVALID_SOCKET has all bits set and becomes -1, which fits the "fd >= 0" test for an open
// connection.
int handle(SOCKET s) { return static_cast<int>(s); }

// Returns a socket the caller must close. Port 0 lets the system choose a free port, and
// getsockname writes the chosen one back into address, in network byte order.
SOCKET bound_loopback_socket(int type, sockaddr_in* address) {
    SOCKET s = socket(AF_INET, type, 0);
    if (s == INVALID_SOCKET) die("socket");
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = kLoopback;
    address->sin_port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(address), sizeof *address) != 0) die("bind");
    int length = sizeof *address;
    if (getsockname(s, reinterpret_cast<sockaddr*>(address), &length) != 0) die("getsockname");
    return s;
}

}  // namespace

// The listener is bound and listening before the constructor returns, so a client may connect at
// once, even if the thread hasn't reached accept yet.
LoopbackListener::LoopbackListener(ListenerOptions options) : options_(options) {
    WSADATA data;
    // Winsock counts start-ups per process, so each successful one is paired with a WSACleanup in
    // the destructor.
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) die("WSAStartup");
    SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == INVALID_SOCKET) die("socket");
    if (options_.receive_buffer_bytes > 0) {
        // Set before listen so accepted sockets inherit it from the start.
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&options_.receive_buffer_bytes),
                   sizeof options_.receive_buffer_bytes);
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
    if (listen(listener, 16) != 0) die("listen");
    int length = sizeof address;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
    port_ = ntohs(address.sin_port);
    listen_fd_ = handle(listener);

    // Windows has no pipe that select() can watch: a datagram to a loopback
    // UDP socket wakes the reader instead.
    sockaddr_in wake_address;
    SOCKET wake_in = bound_loopback_socket(SOCK_DGRAM, &wake_address);
    SOCKET wake_out = socket(AF_INET, SOCK_DGRAM, 0);
    if (wake_out == INVALID_SOCKET) die("socket");
    // On a UDP socket connect exchanges no packets; it only fixes the peer, so that the destructor
    // can use send without an address.
    if (connect(wake_out, reinterpret_cast<sockaddr*>(&wake_address), sizeof wake_address) != 0) die("connect");
    wake_pipe_[0] = handle(wake_in);
    wake_pipe_[1] = handle(wake_out);
    // Started last, because run() reads the sockets and options set above.
    thread_ = std::thread([this] { run(); });
}

// The order matters: the thread is woken and joined before a socket is closed, so select never
// works on a closed handle. After the join no lock is needed to walk the connections here.
LoopbackListener::~LoopbackListener() {
    const char stop = 'x';
    // The byte's value has no meaning; run() checks only that the socket is readable.
    send(native(wake_pipe_[1]), &stop, 1, 0);
    thread_.join();
    for (Connection& c : connections_) {
        if (c.fd >= 0) closesocket(native(c.fd));
    }
    closesocket(native(listen_fd_));
    closesocket(native(wake_pipe_[0]));
    closesocket(native(wake_pipe_[1]));
    WSACleanup();
}

// Bound but never listening: a TCP connect to this port is refused, and holding the socket keeps
// the port from being handed to another program.
RefusingPort::RefusingPort() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0) die("WSAStartup");
    sockaddr_in address;
    fd_ = handle(bound_loopback_socket(SOCK_STREAM, &address));
    port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    closesocket(native(fd_));
    WSACleanup();
}

// The mutex is held only while shared state is read or changed, never across select or recv, so a
// test can query the listener while this thread waits.
void LoopbackListener::run() {
    std::vector<std::size_t> watched;  // indexes of the connections being read
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(native(wake_pipe_[0]), &readable);
        FD_SET(native(listen_fd_), &readable);
        watched.clear();
        int timeout_ms = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // With never_read the connections are accepted but left out of the set, so the
            // sender's data piles up in the socket buffers.
            if (!options_.never_read) {
                // Two of the FD_SETSIZE places belong to the wake socket and the listener, which
                // leaves 254 of 256 for connections.
                for (std::size_t i = 0; i < connections_.size() && watched.size() + 2 < FD_SETSIZE; ++i) {
                    if (!connections_[i].closed && !in_pause(connections_[i])) {
                        FD_SET(native(connections_[i].fd), &readable);
                        watched.push_back(i);
                    }
                }
            }
            timeout_ms = next_resume_ms();
        }
        // 1500 ms becomes 1 s and 500000 us. A negative time-out passes a null pointer instead,
        // and select then waits without limit.
        timeval limit;
        limit.tv_sec = timeout_ms / 1000;
        limit.tv_usec = (timeout_ms % 1000) * 1000;
        // Winsock ignores the first argument. When the time runs out the set comes back empty, and
        // the next round looks at the pauses again.
        if (select(0, &readable, nullptr, nullptr, timeout_ms < 0 ? nullptr : &limit) == SOCKET_ERROR) die("select");
        if (FD_ISSET(native(wake_pipe_[0]), &readable)) return;
        if (FD_ISSET(native(listen_fd_), &readable)) {
            SOCKET accepted = accept(native(listen_fd_), nullptr, nullptr);
            if (accepted != INVALID_SOCKET) {
                std::lock_guard<std::mutex> lock(mutex_);
                Connection c;
                c.fd = handle(accepted);
                // A limit of zero closes the connection on accept, yet it is still recorded, so it
                // counts as a connection.
                if (options_.close_after_bytes && *options_.close_after_bytes == 0) {
                    closesocket(accepted);
                    c.fd = -1;
                    c.closed = true;
                }
                connections_.push_back(std::move(c));
                changed_.notify_all();
            }
        }
        // A connection accepted just above isn't in watched; its first read comes in the next
        // round.
        for (std::size_t index : watched) {
            int fd;
            std::size_t want = buffer.size();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const Connection& c = connections_[index];
                fd = c.fd;
                // Caps the read so that the limit is met exactly: with a limit of 6000 and 5000
                // bytes held, at most 1000 are asked for. The subtraction can't wrap, as a
                // connection at its limit is closed and no longer watched.
                if (options_.close_after_bytes) want = std::min(want, *options_.close_after_bytes - c.bytes.size());
            }
            if (!FD_ISSET(native(fd), &readable)) continue;
            const int n = recv(native(fd), buffer.data(), static_cast<int>(want), 0);
            std::lock_guard<std::mutex> lock(mutex_);
            // Looked up again by index, because the earlier reference was only used under the
            // earlier lock.
            Connection& c = connections_[index];
            if (n > 0) c.bytes.append(buffer.data(), static_cast<std::size_t>(n));
            maybe_pause(c);
            const bool limit_reached = options_.close_after_bytes && c.bytes.size() >= *options_.close_after_bytes;
            // Zero means the peer closed its side and a negative value is an error such as a
            // reset; both end the connection, and the bytes received so far are kept.
            if (n <= 0 || limit_reached) {
                closesocket(native(c.fd));
                c.fd = -1;
                c.closed = true;
            }
            changed_.notify_all();
        }
    }
}

}  // namespace orvik::test
