// Runs under wine in the win32 build: the Winsock 1.1 side of the OS layer
// against a real listener on 127.0.0.1.
#include <winsock.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/net.h"

namespace {

using namespace orvik::platform;
using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network byte order

// A listening socket on 127.0.0.1 with a port the system picked.
class WinsockLink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(net_startup());
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(listener_, INVALID_SOCKET);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        address.sin_port = 0;
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
        int length = sizeof address;
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port_ = ntohs(address.sin_port);
    }
    void TearDown() override {
        if (peer_ != INVALID_SOCKET) closesocket(peer_);
        if (listener_ != INVALID_SOCKET) closesocket(listener_);
        net_cleanup();
    }

    // Connects a fresh socket through the layer and accepts it.
    socket_t connect_and_accept() {
        socket_t sock = net_socket();
        EXPECT_GT(sock, 0);
        EXPECT_TRUE(net_connect(sock, kLoopback, port_));
        peer_ = accept(listener_, nullptr, nullptr);
        EXPECT_NE(peer_, INVALID_SOCKET);
        return sock;
    }

    std::string receive_exactly(std::size_t count) {
        std::string got;
        char buffer[4096];
        while (got.size() < count) {
            int n = recv(peer_, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }

    SOCKET listener_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    std::uint16_t port_ = 0;
};

TEST_F(WinsockLink, ResolvesLiteralAndLocalNamesAndRefusesUnknownOnes) {
    std::uint32_t address = 0;
    ASSERT_TRUE(net_resolve_ipv4("127.0.0.1", &address));
    EXPECT_EQ(address, kLoopback);
    address = 0;
    ASSERT_TRUE(net_resolve_ipv4("localhost", &address));
    EXPECT_EQ(address & 0xFFu, 127u) << std::hex << address;
    EXPECT_FALSE(net_resolve_ipv4("no-such-host.invalid", &address));
    EXPECT_FALSE(net_resolve_ipv4(nullptr, &address));
}

TEST_F(WinsockLink, SendsBytesUnchangedToThePeer) {
    socket_t sock = connect_and_accept();
    std::string message = "HEADER\n";
    message.push_back('\0');  // a count is a count: embedded zero bytes go out too
    message += std::string(100000, 'x');
    std::int32_t sent = 0;
    while (sent < static_cast<std::int32_t>(message.size())) {
        std::int32_t n = net_send(sock, message.data() + sent, static_cast<std::int32_t>(message.size()) - sent);
        ASSERT_GT(n, 0);
        sent += n;
    }
    EXPECT_EQ(net_send(sock, message.data(), 0), 0);
    EXPECT_EQ(net_send(sock, message.data(), -1), SOCKET_ERROR) << "a negative count sends nothing";
    EXPECT_EQ(receive_exactly(message.size()), message);
    net_close(sock);
    char byte;
    EXPECT_EQ(recv(peer_, &byte, 1, 0), 0) << "close reaches the peer as end of stream";
}

TEST_F(WinsockLink, ConnectToAPortWithoutListenerFails) {
    closesocket(listener_);  // the port is free again and nobody listens on it
    listener_ = INVALID_SOCKET;
    socket_t sock = net_socket();
    ASSERT_GT(sock, 0);
    EXPECT_FALSE(net_connect(sock, kLoopback, port_));
    net_close(sock);
}

TEST_F(WinsockLink, SendToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
    socket_t sock = connect_and_accept();
    closesocket(peer_);
    peer_ = INVALID_SOCKET;
    const std::string chunk(4096, 'y');
    std::int32_t last = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        last = net_send(sock, chunk.data(), static_cast<std::int32_t>(chunk.size()));
        if (last == SOCKET_ERROR) break;
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(last, SOCKET_ERROR);
    EXPECT_EQ(net_send(sock, chunk.data(), 1), SOCKET_ERROR) << "later sends fail the same way";
    net_close(sock);
}

TEST_F(WinsockLink, NonBlockingSendStopsAtFullBuffersAndTheWaitForRoomIsBounded) {
    socket_t sock = connect_and_accept();
    net_set_nonblocking(sock);
    // Were the socket still blocking, a send would hang here for good: a
    // watchdog resets the connection after a generous bound, which the test
    // then reports.
    std::atomic<bool> done{false};
    std::atomic<bool> watchdog_fired{false};
    SOCKET peer = peer_;
    std::thread watchdog([&] {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!done.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        if (!done.load()) {
            watchdog_fired.store(true);
            linger reset{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
            closesocket(peer);
        }
    });
    const std::string chunk(65536, 'z');
    std::int32_t result = 0;
    std::size_t queued = 0;
    for (int i = 0; i < 100000 && result != kSendWouldBlock && result != SOCKET_ERROR; ++i) {
        result = net_send(sock, chunk.data(), static_cast<std::int32_t>(chunk.size()));
        if (result > 0) queued += static_cast<std::size_t>(result);
    }
    done.store(true);
    watchdog.join();
    if (watchdog_fired.load()) peer_ = INVALID_SOCKET;
    ASSERT_FALSE(watchdog_fired.load()) << "the send blocked until the peer was shut down";
    EXPECT_EQ(result, kSendWouldBlock);

    // Nobody reads: the wait for room ends at its bound.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(net_wait_writable(sock, 300));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 10s);

    // The peer reads everything queued: there is room again, and the bytes
    // that went out are all there.
    EXPECT_EQ(receive_exactly(queued).size(), queued);
    EXPECT_TRUE(net_wait_writable(sock, 10000));
    EXPECT_GT(net_send(sock, chunk.data(), 1), 0);
    net_close(sock);
}

TEST(WinsockProcess, ProcessIdIsThatOfThisProcess) {
    EXPECT_GT(process_id(), 0);
    EXPECT_EQ(static_cast<DWORD>(process_id()), GetCurrentProcessId());
}

TEST(WinsockStartup, StartupAndCleanupPairUp) {
    // Each successful start-up is released once; the library stays usable
    // while one start-up is outstanding.
    ASSERT_TRUE(net_startup());
    ASSERT_TRUE(net_startup());
    net_cleanup();
    socket_t sock = net_socket();
    EXPECT_GT(sock, 0);
    net_close(sock);
    net_cleanup();
}

}  // namespace
