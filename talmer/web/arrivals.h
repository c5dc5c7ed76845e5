// When each part of a session's stream arrived: arrivals.txt beside
// stream.txt, one line "BYTES MS" per read from the agent (the stream's byte
// count so far and the wall clock in ms since the epoch). A unit arrived when
// its last byte did, so the stream itself needs no time stamps and
// `talmer report` can rebuild the timeline from the two files.
//
// ArrivalLog is used by one session's owner (its socket's strand) only.
#ifndef TALMER_WEB_ARRIVALS_H
#define TALMER_WEB_ARRIVALS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talmer {

inline constexpr const char* kArrivalsFile = "arrivals.txt";

// Wall clock, ms since the epoch.
std::int64_t now_ms();

class ArrivalLog {
public:
    ArrivalLog() = default;
    ~ArrivalLog();
    ArrivalLog(const ArrivalLog&) = delete;
    ArrivalLog& operator=(const ArrivalLog&) = delete;

    // The stream has TOTAL_BYTES bytes now. Kept in memory until open().
    // False once writing failed (error() says why); later calls do nothing.
    bool received(std::uint64_t total_bytes);
    // Creates DIR/arrivals.txt and writes what was received before.
    bool open(const std::string& dir);
    void close();
    const std::string& error() const { return error_; }

private:
    bool write_line(std::uint64_t bytes, std::int64_t ms);

    int fd_ = -1;
    bool failed_ = false;
    std::string error_;
    std::vector<std::pair<std::uint64_t, std::int64_t>> early_;  // before open()
    std::int64_t last_ms_ = 0;  // times never go back, even if the clock does
};

struct Arrival {
    std::uint64_t bytes;  // stream bytes received by then
    std::int64_t ms;
};

// Appends the records of the complete lines of TEXT to OUT (skipping lines
// that do not parse, and any whose bytes or time go back) and returns how
// many bytes of TEXT those lines took.
std::size_t parse_arrivals(std::string_view text, std::vector<Arrival>& out);

}  // namespace talmer

#endif
