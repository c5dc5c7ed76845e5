// The collector link: one outgoing TCP stream, the message statistics and the
// closing report. The handle is atomic because the sampler tests it without a
// lock; close_and_report takes methods_lock then output_lock so the end marker
// and the close never fall inside a unit being sent.
#include "collector/link.h"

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

void fail_connect() { collector_link.socket_handle.store(-1); }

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
    if (sock < 0) {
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
    // A collector that stops reading must not hold the VM at exit.
    platform::net_set_send_timeout(sock, kSendTimeoutMs);
    collector_link.socket_handle.store(sock);
    return collector_is_connected();
}

bool collector_is_connected() { return collector_link.socket_handle.load() > 0; }

std::int32_t collector_send(const char* bytes, std::int32_t count) {
    const std::int32_t sock = collector_link.socket_handle.load();
    if (sock <= 0) return -1;
    const std::int32_t result = platform::net_send(sock, bytes, count);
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

    const std::int32_t sock = collector_link.socket_handle.load();
    if (sock > 0) {
        platform::net_close(sock);
        platform::net_cleanup();
    }
    collector_link.socket_handle.store(-1);

    leave(output_lock);
    leave(methods_lock);
}

void reset_collector_link() {
    const std::int32_t sock = collector_link.socket_handle.exchange(0);
    if (sock > 0) {
        platform::net_close(sock);
        platform::net_cleanup();
    }
    message_stats = MessageStats{};
    collector_send_observer.store(nullptr);
}

}  // namespace orvik
