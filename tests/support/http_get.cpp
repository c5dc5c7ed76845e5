/*
 * Sends one request over a fresh loopback connection, gathers the answer until recv reports the
 * end or an error, and splits it at the first blank line. http_get builds the request text and
 * hands it to http_request; its "Connection: close" matters because the read loop has no other
 * sign that the answer is complete.
 */
#include "support/http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace orvik::test {

HttpReply http_request(int port, const std::string& raw) {
    HttpReply r;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return r;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return r;
    }
    ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::size_t end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return r;
    // In "HTTP/1.1 200 OK" the prefix fills offsets 0 to 8, so the three characters from offset 9
    // are "200".
    r.status = std::stoi(all.substr(9, 3));
    r.head = all.substr(0, end);
    // Skips the four characters of the blank-line separator, which belong to neither head nor
    // body.
    r.body = all.substr(end + 4);
    return r;
}

HttpReply http_get(int port, const std::string& target) {
    return http_request(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nConnection: close\r\n\r\n");
}

}  // namespace orvik::test
