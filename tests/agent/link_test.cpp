// The collector link against real sockets on 127.0.0.1: connecting, the port
// and host failures, sending, the statistics block and its closing.
#include "collector/link.h"
#include "registry/class_registry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_state.h"
#include "support/agent_fixture.h"
#include "support/descriptors.h"
#include "support/loopback_listener.h"

namespace orvik {
namespace {

using test::capture_stderr_of;
using test::capture_stdout_of;
using test::LoopbackListener;
using test::RefusingPort;
using test::ListenerOptions;
using test::open_descriptor_count;

// Every send call that reached the network, by size.
std::mutex g_sends_mutex;
std::vector<std::int32_t> g_send_sizes;

// Installed as a plain function pointer, which cannot capture a fixture, so the log it fills lives
// at namespace scope. Only the byte count is kept.
void record_send(const char*, std::int32_t count, std::int32_t) {
    std::lock_guard<std::mutex> lock(g_sends_mutex);
    g_send_sizes.push_back(count);
}

// Returns a copy made under the lock, so a test can compare it while another thread is still
// recording.
std::vector<std::int32_t> send_sizes() {
    std::lock_guard<std::mutex> lock(g_sends_mutex);
    return g_send_sizes;
}

// Builds the expected statistics text. block(2, 30, 100, 2, 1, 0, 0) gives the row "2, 30, 100"
// separated by tabs, then "Methods=2, Classes=1, MethodCache=0,ClassCache=0". The missing space
// before ClassCache is part of the compared text.
std::string block(int packets, int bytes, int refresh, int methods, int classes, int mcache, int ccache) {
    return "\npackets\tbytes\trefresh\n" + std::to_string(packets) + "\t" + std::to_string(bytes) + "\t" +
           std::to_string(refresh) + "\nMethods=" + std::to_string(methods) + ", Classes=" + std::to_string(classes) +
           ", MethodCache=" + std::to_string(mcache) + ",ClassCache=" + std::to_string(ccache) + "\n";
}

// Starts each test with a loaded agent, an empty send log and no collector connection; tests
// connect to their own listeners. The refresh=100 given here is the 100 in every expected
// statistics block.
class Link : public test::AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        ASSERT_EQ(load_agent("server=127.0.0.1,port=1337,refresh=100"), JNI_OK);
        {
            // The log outlives a single test, so entries from the previous one must go before
            // sizes are compared.
            std::lock_guard<std::mutex> lock(g_sends_mutex);
            g_send_sizes.clear();
        }
        collector_send_observer.store(record_send);
    }

    // Closing takes locks that other agent code needs. This shows that both were released on the
    // way out, whichever path the close took.
    void expect_locks_free() {
        EXPECT_TRUE(vm().monitor_is_free("_methods_lock"));
        EXPECT_TRUE(vm().monitor_is_free("_output_lock"));
    }
};

TEST_F(Link, ConnectsAndSendsToARealListener) {
    LoopbackListener listener;
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        // Drops the connection of the previous host, so the second pass really connects again. The
        // observer is stored once more so that recording does not depend on what the reset leaves.
        reset_collector_link();
        collector_send_observer.store(record_send);
        // The listener outlives both passes, so the count so far is the index of the connection
        // about to arrive: 0 for the first host, 1 for the second.
        const std::size_t index = listener.connection_count();
        ASSERT_TRUE(collector_connect(host, listener.port()));
        EXPECT_TRUE(collector_is_connected());
        EXPECT_GT(collector_link.socket_handle.load(), 0);
        ASSERT_TRUE(listener.wait_for_connections(index + 1, 10000));

        // Without a count the text is sent up to its terminator, which is not sent itself: six
        // bytes for "hello ".
        EXPECT_EQ(collector_send("hello "), 6);
        EXPECT_EQ(collector_send("world\n", 6), 6);
        EXPECT_EQ(collector_send("x", 0), 0);  // a call that sends nothing
        // TCP keeps no message borders, so the test waits for the total of 6 + 6 bytes before it
        // compares.
        ASSERT_TRUE(listener.wait_for_bytes(index, 12, 10000));
        EXPECT_EQ(listener.received(index), "hello world\n");
    }
}

TEST_F(Link, FailedConnectsPrintNothingAndLeaveNoSocket) {
    // Must live through the whole loop: it holds the port, so no other listener can take it while
    // a refusal is expected.
    const RefusingPort refusing;
    const std::uint16_t refused = refusing.port();
    struct Case {
        const char* host;
        std::int32_t port;
    } cases[] = {
        {"127.0.0.1", refused},
        {"no.such.host.invalid", 1337},
        {"", 1337},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
        reset_collector_link();
        // Taken before the attempt and compared afterwards, this exposes a socket that a failed
        // connect left open.
        const int fds_before = open_descriptor_count();
        // Starts as true, so the false expected below can only come from the call.
        bool connected = true;
        const std::string err = capture_stderr_of([&] { connected = collector_connect(c.host, c.port); });
        EXPECT_FALSE(connected);
        EXPECT_FALSE(collector_is_connected());
        EXPECT_EQ(collector_link.socket_handle.load(), -1);
        EXPECT_EQ(err, "");
        EXPECT_EQ(open_descriptor_count(), fds_before);
    }
}

TEST_F(Link, PortWhoseLow16BitsAreZeroIsRefusedWithAMessage) {
    // As 16-bit values all of these are 0: 65536 is 0x10000, 131072 is 0x20000, and -65536 is
    // 0xFFFF0000.
    for (std::int32_t port : {0, 65536, -65536, 131072}) {
        SCOPED_TRACE(port);
        reset_collector_link();
        const int fds_before = open_descriptor_count();
        bool connected = true;
        const std::string err = capture_stderr_of([&] { connected = collector_connect("127.0.0.1", port); });
        EXPECT_FALSE(connected);
        EXPECT_EQ(err, "TALMER ERROR: bad port number\n");
        EXPECT_EQ(collector_link.socket_handle.load(), -1);
        EXPECT_EQ(open_descriptor_count(), fds_before);
    }
}

TEST_F(Link, PortIsTakenModulo65536) {
    // 65537 means port 1. As root a listener on 127.0.0.1:1 shows the
    // connection arrive; otherwise nothing listens there and it is refused
    // quietly (no port message: the low bits are not zero).
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(1);
    int one = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Binding a port this low normally needs privileges, so failure is an accepted outcome that
    // picks the other branch below.
    const bool listening = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(probe, 4) == 0;

    bool connected = false;
    const std::string err = capture_stderr_of([&] { connected = collector_connect("127.0.0.1", 65537); });
    EXPECT_EQ(err, "");
    if (listening) {
        EXPECT_TRUE(connected);
        // The kernel completes the handshake from the listen backlog, so the connect above can
        // succeed before anyone accepts. Accepting here shows that the connection reached port 1.
        const int accepted = ::accept(probe, nullptr, nullptr);
        EXPECT_GE(accepted, 0);
        if (accepted >= 0) ::close(accepted);
    } else {
        EXPECT_FALSE(connected);
        EXPECT_EQ(collector_link.socket_handle.load(), -1);
    }
    ::close(probe);
}

TEST_F(Link, SendWithoutConnectionMakesNoNetworkCall) {
    // -1: never connected, after a failed connect, and again after a close.
    EXPECT_EQ(collector_link.socket_handle.load(), -1);
    EXPECT_FALSE(collector_is_connected());
    collector_send("abc");
    collector_send("abc", 3);
    {
        const RefusingPort refusing;
        collector_connect("127.0.0.1", refusing.port());
    }
    collector_send("abc");
    LoopbackListener listener;
    ASSERT_TRUE(collector_connect("127.0.0.1", listener.port()));
    // The close sends the end marker over the live connection; the captured statistics text does
    // not matter here.
    capture_stdout_of([] { close_and_report(registry_sizes); });
    collector_send("abc");
    collector_send("abc", 3);
    // The braces make a list holding the single value 8, not eight elements. Any "abc" that got
    // out would add a 3.
    EXPECT_EQ(send_sizes(), std::vector<std::int32_t>{8});  // only the end marker
}

TEST_F(Link, CloseTwicePrintsTwiceAndSendsTheEndMarkerOnce) {
    // One class with two methods supplies the Classes=1 and Methods=2 of the expected block.
    vm().load_class(0x7000, "Worker", std::string("Worker.java"),
                    {{"run", "()V", 0x7010}, {"compute", "(I)I", 0x7020}});
    LoopbackListener listener;
    ASSERT_TRUE(collector_connect("127.0.0.1", listener.port()));
    // Only the counters move: two messages and 10 + 20 = 30 bytes. No network send belongs to
    // them, as the send log below shows.
    record_message(10);
    record_message(20);

    const std::string first = capture_stdout_of([] { close_and_report(registry_sizes); });
    EXPECT_EQ(first, block(2, 30, 100, 2, 1, 0, 0));
    EXPECT_EQ(collector_link.socket_handle.load(), -1);
    // Waiting for the end of the stream first makes the received text complete, so a second marker
    // could not arrive unseen.
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    EXPECT_EQ(listener.received(0), "/*done*/");

    const std::string second = capture_stdout_of([] { close_and_report(registry_sizes); });
    // The second close finds no connection: it prints the same block again but has nowhere to send
    // a marker.
    EXPECT_EQ(second, first);
    EXPECT_EQ(send_sizes(), std::vector<std::int32_t>{8});
    EXPECT_EQ(message_stats.message_count, 2);  // never reset
    expect_locks_free();
}

TEST_F(Link, CloseWithoutConnectionPrintsTheBlockOnly) {
    const std::string out = capture_stdout_of([] { close_and_report(registry_sizes); });
    // With no class loaded and no message recorded everything is zero except the refresh value
    // from the options.
    EXPECT_EQ(out, block(0, 0, 100, 0, 0, 0, 0));
    EXPECT_TRUE(send_sizes().empty());
    EXPECT_EQ(collector_link.socket_handle.load(), -1);
    expect_locks_free();
}

TEST_F(Link, CountersWrapAroundAndPrintNegative) {
    record_message(INT32_MAX);
    // INT32_MAX + 1 wraps to INT32_MIN and the other nine bytes count up from there, giving
    // -2147483639.
    record_message(10);
    EXPECT_EQ(message_stats.byte_total, INT32_MIN + 9);
    // Set directly, since reaching the limit by counting would take over two billion calls.
    message_stats.message_count = INT32_MAX;
    record_message(0);
    EXPECT_EQ(message_stats.message_count, INT32_MIN);
    const std::string out = capture_stdout_of([] { close_and_report(registry_sizes); });
    EXPECT_NE(out.find("\n-2147483648\t-2147483639\t100\n"), std::string::npos) << out;
}

TEST_F(Link, PeerThatClosedMakesASendFailQuietlyAndClosesTheLink) {
    ListenerOptions options;
    // Makes the listener close the connection without waiting for any data.
    options.close_after_bytes = 0;
    LoopbackListener listener(options);
    ASSERT_TRUE(collector_connect("127.0.0.1", listener.port()));
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    // The first sends may still be buffered; soon the reset shows. No SIGPIPE
    // may end the test binary on the way.
    const std::string piece(4096, 'x');
    bool failed = false;
    // How many sends succeed before the reset arrives depends on timing, so the loop stops at the
    // first negative result and gives up after 2000 tries.
    for (int i = 0; i < 2000 && !failed; ++i) {
        failed = collector_send(piece.data(), static_cast<std::int32_t>(piece.size())) < 0;
        if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(failed);
    // What followed the failed send would splice into a torn unit: the link
    // is closed instead, and nothing more goes out, the end marker neither.
    EXPECT_FALSE(collector_is_connected());
    // The number of attempts varies from run to run, so the later check compares with this count
    // rather than a fixed one.
    const std::size_t sends_after_failure = send_sizes().size();
    EXPECT_LT(collector_send("more"), 0);
    const std::string out = capture_stdout_of([] { close_and_report(registry_sizes); });
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix:
    // the block is printed even though the link is gone.
    EXPECT_EQ(out.rfind("\npackets\tbytes\trefresh\n", 0), 0u);
    EXPECT_EQ(send_sizes().size(), sends_after_failure);
}

TEST_F(Link, SendWaitsForACollectorThatPausesAndGoesOutWhole) {
    ListenerOptions options;
    // The listener stops reading for three seconds after the first byte. Its small receive buffer
    // keeps the kernel from absorbing the data meanwhile, so the sender really has to wait.
    options.pause_after_bytes = 1;
    options.pause_ms = 3000;
    options.receive_buffer_bytes = 4096;
    LoopbackListener listener(options);
    ASSERT_TRUE(collector_connect("127.0.0.1", listener.port()));
    ASSERT_TRUE(listener.wait_for_connections(1, 10000));
    // Far more than the socket buffers hold: the send must wait out the
    // pause, however long, and then finish.
    std::string big(8 * 1024 * 1024, 'y');
    // Marks each 4096-byte stretch with the next letter, so lost or swapped stretches show up in
    // the comparison. The letters repeat after 26 stretches.
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(collector_send(big.data(), static_cast<std::int32_t>(big.size())), static_cast<std::int32_t>(big.size()));
    // The bound sits below the 3000 ms pause to leave room for timing. A faster return would mean
    // that the buffers swallowed the data and no waiting was tested.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << "the pause was not met";
    EXPECT_TRUE(collector_is_connected());
    ASSERT_TRUE(listener.wait_for_bytes(0, big.size(), 20000));
    // Compared as a plain condition, so a failure does not print two strings of eight megabytes.
    EXPECT_TRUE(listener.received(0) == big);
}

TEST_F(Link, AfterStopASendToACollectorThatNeverReadsGivesUpAndClosesTheLink) {
    ListenerOptions options;
    options.never_read = true;
    options.receive_buffer_bytes = 4096;
    LoopbackListener listener(options);
    ASSERT_TRUE(collector_connect("127.0.0.1", listener.port()));
    ASSERT_TRUE(listener.wait_for_connections(1, 10000));
    // Set only after the connection stands. Without it the send would wait as long as the
    // collector pauses, and this one never reads.
    stop_requested.store(true);
    // Far more than the socket buffers hold: once the VM is shutting down
    // the wait is bounded, and the part-sent bytes close the link.
    const std::string big(64 * 1024 * 1024, 'y');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_LT(collector_send(big.data(), static_cast<std::int32_t>(big.size())), 0);
    // A generous ceiling rather than the exact limit: it only has to tell a bounded wait from an
    // endless one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(collector_is_connected());
    const std::size_t sends = send_sizes().size();
    const std::string out = capture_stdout_of([] { close_and_report(registry_sizes); });
    EXPECT_EQ(send_sizes().size(), sends) << "no end marker after a torn send";
}

TEST_F(Link, SocketOnDescriptorZeroCountsAsConnected) {
    // A VM started with standard input closed gets descriptor 0 for the link.
    LoopbackListener listener;
    // Keeps standard input reachable under another number. The check comes before descriptor 0 is
    // closed, because leaving the test after that would lose standard input.
    const int saved_stdin = ::dup(0);
    ASSERT_GE(saved_stdin, 0);
    ::close(0);
    // POSIX hands out the lowest free descriptor, so the new socket gets 0. The listener was
    // opened earlier and cannot take it.
    const bool connected = collector_connect("127.0.0.1", listener.port());
    // Results are only stored here and checked after standard input is back.
    const std::int32_t handle = collector_link.socket_handle.load();
    std::int32_t sent = 0;
    std::string out;
    if (connected) {
        sent = collector_send("unit\n");
        // The listener must accept while the link still holds descriptor 0:
        // accepting after the close would hand it descriptor 0, and giving
        // standard input back below would silently close that socket.
        listener.wait_for_connections(1, 10000);
        out = capture_stdout_of([] { close_and_report(registry_sizes); });
    } else {
        reset_collector_link();
    }
    // Give standard input back before anything can fail the test.
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    EXPECT_EQ(handle, 0);
    EXPECT_TRUE(connected);
    EXPECT_EQ(sent, 5);
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    EXPECT_EQ(listener.received(0), "unit\n/*done*/");
    EXPECT_EQ(collector_link.socket_handle.load(), -1);
}

TEST_F(Link, CloseWaitsForAUnitBeingSent) {
    // A unit is sent under output_lock; the end marker must not cut into it.
    LoopbackListener listener;
    ASSERT_TRUE(collector_connect("127.0.0.1", listener.port()));
    std::atomic<bool> holding{false}, release{false}, closed{false};
    std::thread sender([&] {
        // The lock is held across both parts and the wait between them, which leaves a closer time
        // to cut in if it did not take the same lock.
        jvmpi->RawMonitorEnter(output_lock);
        collector_send("unit-part-1|");
        holding.store(true);
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        collector_send("unit-part-2|");
        jvmpi->RawMonitorExit(output_lock);
    });
    while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string out;
    // Capture is started by hand because it has to span two threads and both joins; the text is
    // read only after the closer has ended.
    testing::internal::CaptureStdout();
    std::thread closer([&] {
        close_and_report(registry_sizes);
        closed.store(true);
    });
    // Gives the closer time to reach the lock. Had it ignored the lock, it would have finished by
    // now and closed would be true.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed.load());
    release.store(true);
    sender.join();
    closer.join();
    out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    // Both parts come before the marker, so the close waited for the whole unit and not just for
    // one send call.
    EXPECT_EQ(listener.received(0), "unit-part-1|unit-part-2|/*done*/");
    EXPECT_NE(out.find("packets"), std::string::npos);
    expect_locks_free();
}

}  // namespace
}  // namespace orvik
