// The port the agent's suites use where no collector may listen. Suites run
// side by side, each with listeners on ports the kernel picks; a port that is
// only known to have been free a moment ago can be handed to one of them, and
// a connect that should be refused then reaches another test's listener.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/loopback_listener.h"

namespace orvik::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

TEST(RefusingPort, NoListenerCanTakeItsPortAndConnectsAreRefused) {
    const RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);

    // A listener set up the way the test listener sets itself up.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    int one = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(refusing.port());
    const bool bound = ::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(other, 1) == 0;
    const int bind_errno = errno;
    ::close(other);
    EXPECT_FALSE(bound) << "another socket listens on the refusing port";
    if (!bound) {
        EXPECT_EQ(bind_errno, EADDRINUSE);
    }

    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    const int rc = ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int connect_errno = errno;
    ::close(client);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(connect_errno, ECONNREFUSED);
}

}  // namespace
}  // namespace orvik::test
