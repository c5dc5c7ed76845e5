// A plain TCP client of a talmer on 127.0.0.1, and what tests read back from
// a session's summary.txt.
#ifndef ORVIK_TESTS_SUPPORT_TALMER_CLIENT_H
#define ORVIK_TESTS_SUPPORT_TALMER_CLIENT_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace orvik::test {

class TcpClient {
public:
    explicit TcpClient(int port);  // connects at once; see connected()
    ~TcpClient() { close(); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool connected() const { return connected_; }
    // Sends all N bytes at DATA; false once the peer has closed or reset.
    bool send(const char* data, std::size_t n);
    // Sends DATA in random chunks of 1..MAX_CHUNK bytes (0: at once).
    bool send(const std::string& data, std::size_t max_chunk = 0, unsigned seed = 1);
    // True once the server has closed its end (within TIMEOUT_MS); what it
    // sends before that is read and dropped.
    bool closed_by_peer(int timeout_ms);
    void close();

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The value of the "status: " line of DIR/summary.txt, empty when absent.
std::string summary_status(const std::filesystem::path& dir);
// The summary states a status other than "running".
bool session_ended(const std::filesystem::path& dir);
// The "units: N" count of the summary, -1 when absent.
long summary_units(const std::filesystem::path& dir);
// Resident set size of process PID in kB, from /proc (-1 when unreadable).
long rss_kb(pid_t pid);

}  // namespace orvik::test

#endif
