// The agent's one TCP connection to the collector and the message statistics.
// The socket handle is atomic (read without a lock); MessageStats is written
// under output_lock by take_snapshot. A send goes out whole or closes the
// link: bytes of one unit are never followed by bytes of another after a
// part of it was lost.
#ifndef ORVIK_COLLECTOR_LINK_H
#define ORVIK_COLLECTOR_LINK_H

#include <atomic>
#include <cstdint>

#include "base/agent_state.h"

namespace orvik {

struct CollectorLink {
    // -1 when not connected (at load, after a failed connect, after a close);
    // any other value is the socket, descriptor 0 included.
    std::atomic<std::int32_t> socket_handle{-1};
};

struct MessageStats {
    std::int32_t message_count = 0;  // "packets"
    std::int32_t byte_total = 0;     // "bytes"; wraps modulo 2^32
};

extern CollectorLink collector_link;
extern MessageStats message_stats;

bool collector_connect(const char* host, std::int32_t port);
bool collector_is_connected();
// Sends all COUNT bytes and returns COUNT; -1 when not connected, or when
// they could not all go out, in which case the link is closed. While the VM
// runs a collector that takes no data is waited for, however long; once
// stop_requested is set, every send together has kShutdownSendGraceMs.
std::int32_t collector_send(const char* bytes, std::int32_t count);
std::int32_t collector_send(const char* text);
void record_message(std::int32_t byte_count);
// Sends the end marker if connected, prints the statistics block, closes.
// READ_SIZES is called with methods_lock held (the registry's registry_sizes).
void close_and_report(RegistrySizes (*read_sizes)());

// Back to the load-time state (tests only).
void reset_collector_link();

// Test seam: when set, called after every send call that reached the network
// with the count handed to it and the call's result.
using SendObserver = void (*)(const char* bytes, std::int32_t count, std::int32_t result);
extern std::atomic<SendObserver> collector_send_observer;

// How long, from the first send that meets stop_requested, the link still
// waits for a collector that takes no data: bounds the VM's exit.
inline constexpr int kShutdownSendGraceMs = 2000;

}  // namespace orvik

#endif
