// Windows side of the OS layer: Windows Sockets 1.1 (wsock32.dll), which every
// 32-bit Windows that an old VM runs on provides, and the process id.
#include "platform/net.h"

#include <winsock.h>

#include <cstdio>
#include <cstring>

namespace orvik::platform {

namespace {

SOCKET to_native(socket_t sock) { return static_cast<SOCKET>(static_cast<std::uint32_t>(sock)); }

thread_local char failure_text[64];

// Winsock 1.1 has no message text of its own: the common codes by name,
// every code by number.
void note_failure(int code) {
    const char* name = "";
    switch (code) {
        case WSAECONNREFUSED: name = "connection refused, "; break;
        case WSAETIMEDOUT: name = "timed out, "; break;
        case WSAEHOSTUNREACH: name = "host unreachable, "; break;
        case WSAENETUNREACH: name = "network unreachable, "; break;
        case WSAHOST_NOT_FOUND: name = "host not found, "; break;
        default: break;
    }
    std::snprintf(failure_text, sizeof failure_text, "%sWinsock error %d", name, code);
}

}  // namespace

bool net_startup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

void net_cleanup() { WSACleanup(); }

socket_t net_socket() {
    SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock == INVALID_SOCKET) {
        note_failure(WSAGetLastError());
        return -1;
    }
    return static_cast<socket_t>(sock);
}

bool net_resolve_ipv4(const char* host, std::uint32_t* address) {
    if (host == nullptr || address == nullptr) return false;
    const hostent* entry = gethostbyname(host);
    if (entry == nullptr) {
        note_failure(WSAGetLastError());
        return false;
    }
    if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr) {
        std::snprintf(failure_text, sizeof failure_text, "no IPv4 address");
        return false;
    }
    std::memcpy(address, entry->h_addr_list[0], 4);
    return true;
}

bool net_connect(socket_t sock, std::uint32_t address, std::uint16_t port) {
    sockaddr_in target;
    std::memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = address;
    if (connect(to_native(sock), reinterpret_cast<const sockaddr*>(&target), sizeof target) != SOCKET_ERROR) return true;
    note_failure(WSAGetLastError());
    return false;
}

void net_set_nonblocking(socket_t sock) {
    // Not a send time-out: after a timed-out send Winsock leaves the socket
    // in an undefined state, while a non-blocking send can be tried again.
    u_long on = 1;
    ioctlsocket(to_native(sock), FIONBIO, &on);
}

std::int32_t net_send(socket_t sock, const char* bytes, std::int32_t count) {
    if (count < 0) return SOCKET_ERROR;
    // Windows raises no signal for a peer that has gone; send just fails.
    const int sent = send(to_native(sock), bytes, count, 0);
    if (sent == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? kSendWouldBlock : SOCKET_ERROR;
    return sent;
}

bool net_wait_writable(socket_t sock, int milliseconds) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(to_native(sock), &writable);
    FD_SET(to_native(sock), &failed);
    timeval limit;
    limit.tv_sec = milliseconds / 1000;
    limit.tv_usec = (milliseconds % 1000) * 1000;
    return select(0, nullptr, &writable, &failed, &limit) != 0;
}

void net_close(socket_t sock) {
    if (sock != -1) closesocket(to_native(sock));
}

const char* net_failure_text() { return failure_text; }

std::int32_t process_id() { return static_cast<std::int32_t>(GetCurrentProcessId()); }

}  // namespace orvik::platform
