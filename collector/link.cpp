// The collector link: one outgoing TCP stream, the message statistics and the
// closing report. The handle is atomic because the sampler tests it without a
// lock; close_and_report takes methods_lock then output_lock so the end marker
// and the close never fall inside a unit being sent.
//
// The socket is non-blocking once connected, and a send waits for room in
// short slices, looking at stop_requested between them: a paused collector is
// waited for while the VM runs, and only a shutdown bounds the wait.
#include "collector/link.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/agent_state.h"
#include "platform/net.h"
#include "stream/stream_format.h"

namespace orvik {

CollectorLink collector_link;
MessageStats message_stats;
std::atomic<SendObserver> collector_send_observer{nullptr};

namespace {

// How often a send waiting for room looks whether the VM is shutting down.
constexpr int kStallCheckMs = 100;

// Steady-clock time (ns) by which every send must be done once the VM is
// shutting down; set by the first send that has to wait after the stop.
std::atomic<std::int64_t> shutdown_deadline_ns{0};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long a send that found no room may wait before it looks again; 0 when
// the shutdown's grace is used up and the send must give up.
int wait_slice_ms() {
    if (!stop_requested.load()) return kStallCheckMs;
    const std::int64_t now = now_ns();
    std::int64_t deadline = shutdown_deadline_ns.load();
    if (deadline == 0) {
        const std::int64_t mine = now + static_cast<std::int64_t>(kShutdownSendGraceMs) * 1000000;
        deadline = shutdown_deadline_ns.compare_exchange_strong(deadline, mine) ? mine : deadline;
    }
    const std::int64_t left_ms = (deadline - now) / 1000000;
    return left_ms <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left_ms, kStallCheckMs));
}

// Hands all COUNT bytes to the socket, waiting for room as long as
// wait_slice_ms allows; false when the connection failed or the wait ran out.
bool send_all(platform::socket_t sock, const char* bytes, std::int32_t count) {
    std::int32_t done = 0;
    do {
        const std::int32_t result = platform::net_send(sock, bytes + done, count - done);
        if (result > 0 || (result == 0 && count == 0)) {
            done += result;
            continue;
        }
        if (result != platform::kSendWouldBlock && result != 0) return false;
        const int slice = wait_slice_ms();
        if (slice <= 0) return false;
        platform::net_wait_writable(sock, slice);
    } while (done < count);
    return true;
}

void fail_connect() { collector_link.socket_handle.store(-1); }

// Closes the connection once, whoever gets here first.
void close_link() {
    const std::int32_t sock = collector_link.socket_handle.exchange(-1);
    if (sock != -1) {
        platform::net_close(sock);
        platform::net_cleanup();
    }
}

void enter(JVMPI_RawMonitor monitor) {
    if (jvmpi != nullptr && monitor != nullptr) jvmpi->RawMonitorEnter(monitor);
}

void leave(JVMPI_RawMonitor monitor) {
    if (jvmpi != nullptr && monitor != nullptr) jvmpi->RawMonitorExit(monitor);
}

}  // namespace

bool collector_connect(const char* host, std::int32_t port) {
    if (!platform::net_startup()) {
        fail_connect();
        return false;
    }
    const auto port16 = static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu);
    if (port16 == 0) {
        std::fputs("TALMER ERROR: bad port number\n", stderr);
        std::fflush(stderr);
        platform::net_cleanup();
        fail_connect();
        return false;
    }
    const platform::socket_t sock = platform::net_socket();
    if (sock == -1) {
        platform::net_cleanup();
        fail_connect();
        return false;
    }
    std::uint32_t address = 0;
    if (!platform::net_resolve_ipv4(host, &address) || !platform::net_connect(sock, address, port16)) {
        platform::net_close(sock);
        platform::net_cleanup();
        fail_connect();
        return false;
    }
    // Sends wait in slices of their own, so a stalled collector can be waited
    // for while the VM runs and given up on at its exit.
    platform::net_set_nonblocking(sock);
    collector_link.socket_handle.store(sock);
    return collector_is_connected();
}

bool collector_is_connected() { return collector_link.socket_handle.load() != -1; }

std::int32_t collector_send(const char* bytes, std::int32_t count) {
    const std::int32_t sock = collector_link.socket_handle.load();
    if (sock == -1 || count < 0) return -1;
    const bool whole = send_all(sock, bytes, count);
    // Part of these bytes may be out: whatever came next would splice into
    // them, so the connection ends here.
    if (!whole) close_link();
    const std::int32_t result = whole ? count : -1;
    if (SendObserver observer = collector_send_observer.load()) observer(bytes, count, result);
    return result;
}

std::int32_t collector_send(const char* text) {
    return collector_send(text, static_cast<std::int32_t>(std::strlen(text)));
}

void record_message(std::int32_t byte_count) {
    // Wraps modulo 2^32 like the 32-bit counters it mirrors, without signed overflow.
    message_stats.message_count =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(message_stats.message_count) + 1u);
    message_stats.byte_total = static_cast<std::int32_t>(static_cast<std::uint32_t>(message_stats.byte_total) +
                                                         static_cast<std::uint32_t>(byte_count));
}

void close_and_report(RegistrySizes (*read_sizes)()) {
    enter(methods_lock);
    enter(output_lock);

    if (collector_is_connected()) collector_send(kEndMarker);

    const RegistrySizes sizes = read_sizes();
    std::printf("\npackets\tbytes\trefresh\n");
    std::printf("%d\t%d\t%d\n", message_stats.message_count, message_stats.byte_total, agent_settings.refresh);
    std::printf("Methods=%d, Classes=%d, MethodCache=%d,ClassCache=%d\n", static_cast<int>(sizes.methods),
                static_cast<int>(sizes.classes), static_cast<int>(sizes.method_cache),
                static_cast<int>(sizes.class_cache));
    std::fflush(stdout);

    close_link();

    leave(output_lock);
    leave(methods_lock);
}

void reset_collector_link() {
    close_link();
    shutdown_deadline_ns.store(0);
    message_stats = MessageStats{};
    collector_send_observer.store(nullptr);
}

}  // namespace orvik
