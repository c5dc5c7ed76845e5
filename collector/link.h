// The agent's one TCP connection to the collector and the message statistics.
// The socket handle is atomic (read without a lock); MessageStats is written
// under output_lock by take_snapshot.
#ifndef ORVIK_COLLECTOR_LINK_H
#define ORVIK_COLLECTOR_LINK_H

#include <atomic>
#include <cstdint>

#include "base/agent_state.h"

namespace orvik {

struct CollectorLink {
    // 0 at load, -1 after a failed connect or a close; connected when > 0.
    std::atomic<std::int32_t> socket_handle{0};
};

struct MessageStats {
    std::int32_t message_count = 0;  // "packets"
    std::int32_t byte_total = 0;     // "bytes"; wraps modulo 2^32
};

extern CollectorLink collector_link;
extern MessageStats message_stats;

bool collector_connect(const char* host, std::int32_t port);
bool collector_is_connected();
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

// How long one send may block on a collector that takes no data.
inline constexpr int kSendTimeoutMs = 2000;

}  // namespace orvik

#endif
