/*
 * Plays the sending side of a TCP connection to the loopback address and reads back what the
 * server recorded. TcpClient owns one socket from construction to close(), and its chunked send
 * goes through the plain one. The free functions keep no state: they read the summary or the /proc
 * entry afresh on each call, so a test can poll them.
 */
#include "support/talmer_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>

#include "support/session_files.h"

namespace orvik::test {

TcpClient::TcpClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    // Without this the kernel could merge small chunks while waiting for acknowledgements, and the
    // random chunk sizes would matter less.
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool TcpClient::send(const char* data, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // test binary.
        const ssize_t w = ::send(fd_, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool TcpClient::send(const std::string& data, std::size_t max_chunk, unsigned seed) {
    if (max_chunk == 0) return send(data.data(), data.size());
    // A fixed seed makes the chunk sizes repeatable from run to run.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, max_chunk);
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t n = std::min(data.size() - pos, size(rng));
        if (!send(data.data() + pos, n)) return false;
        pos += n;
    }
    return true;
}

bool TcpClient::closed_by_peer(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Recomputed on every round, so data that keeps arriving cannot stretch the time-out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[256];
        // End of file and a reset connection both count as closed.
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
}

void TcpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string summary_status(const std::filesystem::path& dir) {
    const std::string s = read_file(dir / "summary.txt");
    // The leading line feed ties the match to the start of a line; the 9 below is the length of
    // this pattern.
    const std::size_t at = s.find("\nstatus: ");
    if (at == std::string::npos) return "";
    return s.substr(at + 9, s.find('\n', at + 9) - at - 9);
}

bool session_ended(const std::filesystem::path& dir) {
    const std::string status = summary_status(dir);
    // A summary that is missing or has no status line yet counts as not ended.
    return !status.empty() && status != "running";
}

long summary_units(const std::filesystem::path& dir) {
    const std::string s = read_file(dir / "summary.txt");
    const std::size_t at = s.find("\nunits: ");
    return at == std::string::npos ? -1 : std::stol(s.substr(at + 8));
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace orvik::test
