/*
 * Turns stream events, counts and states into text, and writes log lines to standard error under
 * one process-wide lock.
 */
#include "talmer/console.h"

#include "talmer/report.h"

#include <cstdio>
#include <mutex>

namespace talmer {

namespace {

std::mutex g_log_mutex;

}  // namespace

void log_line(const std::string& text) {
    std::string line = "talmer: " + printable_text(text) + "\n";  // no escape reaches the terminal
    // The line is complete before the lock is taken, so the lock covers just the write and the
    // flush, and a line goes out whole.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string counts(std::uint64_t units, std::uint64_t samples, std::uint64_t bytes) {
    return std::to_string(units) + " units, " + std::to_string(samples) + " samples, " + std::to_string(bytes) +
           " bytes";
}

// ERROR is read for Failed alone; the other states ignore it.
std::string status_text(StreamState state, const ParseError& error) {
    switch (state) {
    case StreamState::Open: return "running";
    case StreamState::EndMarker: return "ended with the end marker";
    case StreamState::Closed: return "connection closed without the end marker";
    case StreamState::Truncated: return "connection closed without the end marker, inside a unit";
    case StreamState::Failed:
        return "rejected at line " + std::to_string(error.line) + ": " + error.message;
    }
    // Reached when STATE holds none of the enumerators above.
    return "unknown";
}

}  // namespace talmer
