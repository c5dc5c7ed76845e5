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
// Bounds how long one send may block on a peer that takes no data.
void net_set_send_timeout(socket_t sock, int milliseconds);
// One send call; never raises a signal on a peer that has gone.
std::int32_t net_send(socket_t sock, const char* bytes, std::int32_t count);
void net_close(socket_t sock);
// What the OS said about the calling thread's latest failed net_socket,
// net_resolve_ipv4 or net_connect ("Connection refused"); empty when none of
// them failed on this thread. For the JVMTI bridge's one-line explanation
// when the collector cannot be reached; the agent itself prints nothing.
const char* net_failure_text();

std::int32_t process_id();

}  // namespace orvik::platform

#endif
