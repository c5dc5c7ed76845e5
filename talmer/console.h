// What talmer tells its terminal and its summaries about a stream: one
// line on standard error per event, the counts and the state of a stream.
#ifndef TALMER_CONSOLE_H
#define TALMER_CONSOLE_H

#include <cstdint>
#include <string>

#include "talmer/stream_parser.h"

namespace talmer {

// One line on standard error, "talmer: " first; lines of concurrent
// sessions never interleave.
void log_line(const std::string& text);
// "N units, N samples, N bytes".
std::string counts(std::uint64_t units, std::uint64_t samples, std::uint64_t bytes);
// A stream's state as the summary and the log name it.
std::string status_text(StreamState state, const ParseError& error);

}  // namespace talmer

#endif
