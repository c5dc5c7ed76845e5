// BSD sockets behind the platform layer. Every socket call of the agent goes
// through here, so the Winsock twin can stand in on Windows.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace orvik::platform {

namespace {

// Each thread has its own buffer, so failures on two threads cannot overwrite each other. It
// starts zeroed, which reads as the empty text, and a later success does not clear it.
thread_local char failure_text[128];

void note_failure(const char* text) {
    // The text is copied because strerror may reuse its storage. strncpy adds no terminator when
    // the text has 127 characters or more, so the last byte is set separately.
    std::strncpy(failure_text, text != nullptr ? text : "unknown error", sizeof failure_text - 1);
    failure_text[sizeof failure_text - 1] = '\0';
}

}  // namespace

bool net_startup() { return true; }

void net_cleanup() {}

socket_t net_socket() {
    socket_t sock = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) note_failure(std::strerror(errno));
    return sock;
}

bool net_resolve_ipv4(const char* host, std::uint32_t* address) {
    if (host == nullptr || address == nullptr) return false;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        // errno is meaningful only for EAI_SYSTEM; other nonzero codes have their text in
        // gai_strerror, and a zero code gets here only with an empty list.
        note_failure(rc == EAI_SYSTEM ? std::strerror(errno) : rc != 0 ? ::gai_strerror(rc) : "no IPv4 address");
        return false;
    }
    bool ok = false;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            sockaddr_in in;
            std::memcpy(&in, a->ai_addr, sizeof in);
            *address = in.sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    ::freeaddrinfo(found);
    if (!ok) note_failure("no IPv4 address");
    return ok;
}

bool net_connect(socket_t sock, std::uint32_t address, std::uint16_t port) {
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    // One attempt: a connect interrupted by a signal counts as failed.
    if (::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return true;
    note_failure(std::strerror(errno));
    return false;
}

void net_set_nonblocking(socket_t sock) {
    // The current flags are read first because F_SETFL replaces the whole set; if they cannot be
    // read, the socket is left as it was.
    const int flags = ::fcntl(sock, F_GETFL, 0);
    if (flags >= 0) ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
}

std::int32_t net_send(socket_t sock, const char* bytes, std::int32_t count) {
    if (count < 0) return -1;
    // MSG_NOSIGNAL: a collector that went away gives an error, not SIGPIPE.
    ssize_t sent;
    // Only a send interrupted before it took a byte is repeated. A short count is returned as it
    // is: with 400 of 1000 bytes taken, the caller still has 600 to send.
    do {
        sent = ::send(sock, bytes, static_cast<std::size_t>(count), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kSendWouldBlock : -1;
    return static_cast<std::int32_t>(sent);
}

bool net_wait_writable(socket_t sock, int milliseconds) {
    pollfd entry;
    entry.fd = sock;
    entry.events = POLLOUT;
    entry.revents = 0;
    int ready;
    do {
        ready = ::poll(&entry, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    // poll gives 0 only on time-out, so an error on the socket or a failure of poll itself also
    // counts as ready.
    return ready != 0;
}

void net_close(socket_t sock) {
    if (sock >= 0) ::close(sock);
}

const char* net_failure_text() { return failure_text; }

std::int32_t process_id() { return static_cast<std::int32_t>(::getpid()); }

}  // namespace orvik::platform
