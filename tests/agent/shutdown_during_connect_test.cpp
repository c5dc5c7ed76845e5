// A VM that shuts down while the sampler is still connecting must not wait
// for the connect: the shutdown prints the statistics once and returns, and
// the sampler ends on its own when the connect finally fails.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <thread>
#include <vector>

#include "agent/entry.h"
#include "collector/link.h"
#include "sampling/sampler.h"
#include "support/agent_fixture.h"

namespace orvik {
namespace {

// A listener on 127.0.0.1 that never accepts, with its accept queue filled,
// so a further connect hangs: the kernel drops its SYNs and the client keeps
// retrying.
class StuffedListener {
public:
    StuffedListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Fill the queue: connects complete until it is full.
        for (int i = 0; i < 8; ++i) {
            int c = ::socket(AF_INET, SOCK_STREAM, 0);
            ::fcntl(c, F_SETFL, O_NONBLOCK);
            ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            clients_.push_back(c);
        }
    }
    ~StuffedListener() {
        if (fd_ >= 0) ::close(fd_);
        for (int c : clients_) ::close(c);
    }
    // Closing the listener makes the hanging connect fail at its next retry.
    // The port stays bound, never listening, so that retry is refused rather
    // than taken by a listener of a test running beside this one.
    void close_listener() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> clients_;
};

class ShutdownDuringConnect : public test::AgentFixture {};

TEST_F(ShutdownDuringConnect, ShutdownReturnsAtOnceAndTheBlockIsPrintedOnce) {
    StuffedListener listener;
    const std::string options = "server=127.0.0.1,port=" + std::to_string(listener.port()) + ",refresh=50";
    ASSERT_EQ(load_agent(options.c_str()), JNI_OK);

    std::string out = test::capture_stdout_of([&] {
        vm().init_done();
        // Let the sampler reach its connect.
        for (int i = 0; i < 2000 && background_monitor.load() == nullptr; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_FALSE(collector_is_connected());

        const auto start = std::chrono::steady_clock::now();
        vm().shutdown();
        const auto took = std::chrono::steady_clock::now() - start;
        // Generous bound: the connect itself would hang for minutes.
        EXPECT_LT(took, std::chrono::seconds(5));

        listener.close_listener();
        ASSERT_TRUE(vm().join_system_threads(60000));
    });
    const std::string block = "\npackets\tbytes\trefresh\n0\t0\t50\n";
    const auto first = out.find(block);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(block, first + 1), std::string::npos) << "statistics printed twice:\n" << out;
    EXPECT_FALSE(vm().used_destroyed_monitor());
}

}  // namespace
}  // namespace orvik
