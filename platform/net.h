// The OS layer: stream sockets (Winsock 1.1 on Windows, BSD sockets
// elsewhere) and the process id. Nothing else in the agent is #ifdef'd by OS.
#ifndef ORVIK_PLATFORM_NET_H
#define ORVIK_PLATFORM_NET_H

#include <cstdint>

namespace orvik::platform {

// Socket handles are carried as signed 32-bit values; -1 means none.
using socket_t = std::int32_t;

// Starts the socket library (WSAStartup 1.1); true when ready.
bool net_startup();
// Releases it (WSACleanup); no-op on POSIX.
void net_cleanup();
// A TCP stream socket, or -1.
socket_t net_socket();
// First IPv4 address of HOST in network byte order; false when it does not resolve.
bool net_resolve_ipv4(const char* host, std::uint32_t* address);
// Blocking connect to ADDRESS (network order) and PORT (host order).
bool net_connect(socket_t sock, std::uint32_t address, std::uint16_t port);
// Makes later sends on SOCK return at once when the peer takes no data, so
// the caller decides how long to wait (net_wait_writable). Connects stay
// blocking: call this after net_connect.
void net_set_nonblocking(socket_t sock);
// What net_send returns when the socket buffers are full on a non-blocking socket.
inline constexpr std::int32_t kSendWouldBlock = -2;
// One send call: the bytes taken (0 only for a count of 0), kSendWouldBlock,
// or -1 when the connection has failed. Never raises a signal on a peer that
// has gone.
std::int32_t net_send(socket_t sock, const char* bytes, std::int32_t count);
// Waits up to MILLISECONDS for SOCK to take data again; true when it can (or
// has failed, which the next send reports), false on time-out.
bool net_wait_writable(socket_t sock, int milliseconds);
void net_close(socket_t sock);
// What the OS said about the calling thread's latest failed net_socket,
// net_resolve_ipv4 or net_connect ("Connection refused"); empty when none of
// them failed on this thread. For the JVMTI bridge's one-line explanation
// when the collector cannot be reached; the agent itself prints nothing.
const char* net_failure_text();

std::int32_t process_id();

}  // namespace orvik::platform

#endif
