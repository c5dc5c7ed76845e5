/*
 * Prepares folders and java arguments for tests that run talmer against a real JVM, and reads back
 * what such a run leaves behind. A test takes a folder, starts a program that spins until a stop
 * file appears, polls the session summary until enough units are in, then creates the stop file.
 * The folders handed out are kept in one list for the whole process, which a gtest listener
 * empties as each test ends. The remaining helpers pick values out of folded stacks, standard
 * error and HTTP replies, and report a missing value as -1, 0 or an empty string.
 */
#include "run/run_suite.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <sstream>

#include "support/session_files.h"
#include "support/talmer_client.h"

namespace orvik::test {

void suppress_jvm_own_sanitizer_reports() {
#if defined(__SANITIZE_ADDRESS__)
    const char* options = std::getenv("ASAN_OPTIONS");
    // Suppressions already named are kept. This also makes later calls do nothing, since the
    // fixture calls this before each test and the first call adds the option itself.
    if (options == nullptr || std::string(options).find("suppressions=") != std::string::npos) return;
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("orvik-run-asan-" + std::to_string(getpid()) + ".supp");
    std::ofstream(file) << "interceptor_via_lib:libjvm.so\n";
    // The change is for the JVMs started later, which inherit the environment; the sanitizer in
    // this process read its options at startup.
    setenv("ASAN_OPTIONS", (std::string(options) + ":suppressions=" + file.string()).c_str(), 1);
#endif
}

double method_share(const std::string& folded, const std::string& method) {
    std::istringstream in(folded);
    std::string line;
    long long total = 0, matching = 0;
    while (std::getline(in, line)) {
        // The count follows the last space, so spaces within frame names do no harm.
        std::size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        long long count = std::stoll(line.substr(space + 1));
        // Semicolons at both ends let whole frames match: "main;A.hot 30" becomes ";main;A.hot;",
        // which contains ";A.hot;" but not ";A.ho;". A method that recurs in a stack still counts
        // that stack once.
        std::string stack = ";" + line.substr(0, space) + ";";
        total += count;
        if (stack.find(";" + method + ";") != std::string::npos) matching += count;
    }
    return total == 0 ? -1 : static_cast<double>(matching) / static_cast<double>(total);
}

std::vector<std::filesystem::path> sessions_in(const std::filesystem::path& out) {
    std::vector<std::filesystem::path> found;
    // A session folder without its summary yet is passed over, so callers can read the summary of
    // each folder returned.
    for (const std::filesystem::path& dir : session_dirs(out))
        if (std::filesystem::exists(dir / "summary.txt")) found.push_back(dir);
    return found;
}

namespace {

// A passed test's folders go when it ends (each holds copies of talmer and
// the agent); a failed test's stay, to be looked at.
class FolderCleaner : public ::testing::EmptyTestEventListener {
public:
    void add(std::filesystem::path dir) {
        std::lock_guard<std::mutex> lock(mutex_);
        folders_.push_back(std::move(dir));
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        std::vector<std::filesystem::path> folders;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The list is emptied whatever the result, so a later test that passes does not delete
            // the folders of one that failed. The swap also keeps the slow deletion outside the
            // lock.
            folders.swap(folders_);
        }
        if (!info.result()->Passed()) return;
        // With an error code, a folder that cannot be removed does not throw out of the listener.
        std::error_code ignored;
        for (const std::filesystem::path& dir : folders) std::filesystem::remove_all(dir, ignored);
    }

private:
    std::mutex mutex_;
    std::vector<std::filesystem::path> folders_;
};

FolderCleaner& folder_cleaner() {
    // Owned by gtest's listener list once appended.
    static FolderCleaner* cleaner = [] {
        auto* c = new FolderCleaner;
        ::testing::UnitTest::GetInstance()->listeners().Append(c);
        return c;
    }();
    return *cleaner;
}

}  // namespace

std::filesystem::path fresh_folder(const std::string& name) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("orvik-run-" + std::to_string(getpid()) + "-" + name);
    // Clears what an earlier process with the same pid left. A second call with the same name in
    // one run also wipes the first folder.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    folder_cleaner().add(dir);
    return dir;
}

std::string line_starting(const std::string& text, const std::string& prefix) {
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        // A match in the middle of a line does not count; the search goes on one character later.
        if (at > 0 && text[at - 1] != '\n') continue;
        // On a last line without a line break, find gives npos and the huge length is cut to the
        // end of the text.
        return text.substr(at, text.find('\n', at) - at);
    }
    return "";
}

std::vector<std::string> until_stopped_args(const std::filesystem::path& stop, int status) {
    return {"-cp", ORVIK_RUN_JAVA_CLASSES, "orviktest.UntilStopped", stop.string(), std::to_string(status)};
}

void create_stop_file(const std::filesystem::path& stop) { std::ofstream(stop) << "stop\n"; }

long session_units(const std::filesystem::path& out) {
    std::vector<std::filesystem::path> sessions = sessions_in(out);
    // Two or more sessions also give -1, so wait_for_units then keeps waiting until its time is
    // up.
    return sessions.size() == 1 ? summary_units(sessions[0]) : -1;
}

bool wait_for_units(const std::filesystem::path& out, long units, int timeout_ms) {
    return poll_until([&] { return session_units(out) >= units; }, timeout_ms);
}

std::string web_view_address(const std::string& err) {
    const std::string key = "talmer: web view on http://";
    std::size_t at = err.find(key);
    if (at == std::string::npos || (at > 0 && err[at - 1] != '\n')) return "";
    std::size_t begin = at + key.size();
    // The closing slash and line break must both be there, so a line still being written gives an
    // empty result and not a shortened port.
    std::size_t end = err.find("/\n", begin);
    return end == std::string::npos ? "" : err.substr(begin, end - begin);
}

int http_get(const std::string& address, const std::string& target, std::string& body) {
    body.clear();
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
    // Takes numeric IPv4 addresses only; a host name gives 0.
    if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    // The limit of 30 seconds holds for each recv, not for the whole reply.
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Connection: close asks the server to close after its reply; the loop below reads until
        // that close, or until the limit runs out.
        std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a connection closed by the other side into an error from send, where
        // SIGPIPE would end the test process.
        if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    // "HTTP/1.1 200 OK\r\n...\r\n\r\nBODY"
    if (reply.rfind("HTTP/1.1 ", 0) != 0) return 0;
    std::size_t head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) body = reply.substr(head_end + 4);
    // The status starts after the 9 characters of "HTTP/1.1 ", and atoi stops at the space behind
    // it: "HTTP/1.1 200 OK" gives 200.
    return std::atoi(reply.c_str() + 9);
}

}  // namespace orvik::test
