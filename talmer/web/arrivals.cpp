/*
 * Records how many stream bytes had come in at which wall-clock time, and reads such records back.
 * received() keeps pairs in memory until open() has created the file, then appends a line per
 * call; a failed create or write sets failed_, after which nothing more is recorded.
 * parse_arrivals() can be called repeatedly on a growing file, since it reports how far it got.
 */
#include "talmer/web/arrivals.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace talmer {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ArrivalLog::~ArrivalLog() { close(); }

bool ArrivalLog::write_line(std::uint64_t bytes, std::int64_t ms) {
    // Two 64-bit numbers of at most 20 characters, a space and a newline make 42 bytes, so neither
    // to_chars call can run out of room.
    char line[48];
    char* p = std::to_chars(line, line + 20, bytes).ptr;
    *p++ = ' ';
    p = std::to_chars(p, line + sizeof line - 1, ms).ptr;
    *p++ = '\n';
    const char* at = line;
    std::size_t left = static_cast<std::size_t>(p - line);
    while (left > 0) {
        ssize_t w = ::write(fd_, at, left);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
            failed_ = true;
            error_ = std::string("cannot write ") + kArrivalsFile + ": " + std::strerror(errno);
            return false;
        }
        at += w;
        left -= static_cast<std::size_t>(w);
    }
    return true;
}

bool ArrivalLog::received(std::uint64_t total_bytes) {
    if (failed_) return false;
    std::int64_t ms = now_ms();
    // After 5000, a clock reading of 4200 is stored as 5000; parse_arrivals() would drop a line
    // whose time falls.
    if (ms < last_ms_) ms = last_ms_;
    last_ms_ = ms;
    if (fd_ < 0) {
        early_.emplace_back(total_bytes, ms);
        return true;
    }
    return write_line(total_bytes, ms);
}

bool ArrivalLog::open(const std::string& dir) {
    if (fd_ >= 0 || failed_) return !failed_;
    std::string path = dir + "/" + kArrivalsFile;
    // O_EXCL makes an existing file an error, so two recordings are not mixed in one file.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        failed_ = true;
        error_ = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    for (const auto& [bytes, ms] : early_)
        if (!write_line(bytes, ms)) return false;
    early_.clear();
    early_.shrink_to_fit();
    return true;
}

void ArrivalLog::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::size_t parse_arrivals(std::string_view text, std::vector<Arrival>& out) {
    std::size_t used = 0;
    while (used < text.size()) {
        std::size_t nl = text.find('\n', used);
        if (nl == std::string_view::npos) break;
        std::string_view line = text.substr(used, nl - used);
        // Moved on before the checks, so a skipped line still counts as used, while an unfinished
        // last line does not.
        used = nl + 1;
        std::size_t sp = line.find(' ');
        if (sp == std::string_view::npos) continue;
        Arrival a{};
        auto r1 = std::from_chars(line.data(), line.data() + sp, a.bytes);
        auto r2 = std::from_chars(line.data() + sp + 1, line.data() + line.size(), a.ms);
        if (r1.ec != std::errc() || r1.ptr != line.data() + sp || r2.ec != std::errc() ||
            r2.ptr != line.data() + line.size())
            continue;
        if (!out.empty() && (a.bytes < out.back().bytes || a.ms < out.back().ms)) continue;
        out.push_back(a);
    }
    return used;
}

}  // namespace talmer
