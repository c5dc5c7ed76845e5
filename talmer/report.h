// The files of a session folder, made from a Profile: collapsed stacks,
// speedscope JSON, the flame graph page and the text summary. Plus the
// session folder's name, which comes from outside input (the description).
#ifndef TALMER_REPORT_H
#define TALMER_REPORT_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "talmer/profile.h"
#include "talmer/stream_parser.h"

namespace talmer {

// What the reports say about the session besides its samples.
struct SessionInfo {
    std::string name;            // folder name, or the stream file's name offline
    const Header* header = nullptr;  // null when no valid header arrived
    std::string status;          // e.g. "running", "ended with the end marker"
    std::uint64_t bytes = 0;
};

std::string folded_text(const Profile& profile);
std::string speedscope_json(const Profile& profile, const SessionInfo& info);
std::string flamegraph_html(const Profile& profile, const SessionInfo& info);
std::string summary_text(const Profile& profile, const SessionInfo& info, std::size_t top);

// Appends S as a JSON string literal that is also safe inside an HTML
// <script> element: '<', '>', '&' and U+2028/9 are escaped, bytes that are
// not UTF-8 become U+FFFD.
void append_json_string(std::string& out, std::string_view s);

// Writes CONTENT to PATH through a temporary file and a rename, so a reader
// never sees a half-written file. Returns false and sets ERROR on failure.
bool write_file_atomic(const std::string& path, std::string_view content, std::string& error);

// Writes profile.folded, profile.speedscope.json, flamegraph.html and
// summary.txt into DIR.
bool write_reports(const std::string& dir, const Profile& profile, const SessionInfo& info, std::size_t top,
                   std::string& error);

inline constexpr std::size_t kMaxDescriptionInName = 64;

// The description as a piece of a folder name: only letters, digits, '.',
// '_' and '-' (anything else becomes '_'), at most kMaxDescriptionInName
// bytes, never "." or "..".
std::string sanitize_name_piece(std::string_view text);

// "PID-DESCRIPTION-YYYYMMDDTHHMMSSZ" ("PID-..." without a description piece,
// "unknown-..." without a valid header).
std::string session_base_name(const Header* header, std::time_t start);

// Creates a new folder BASE (or BASE-2, BASE-3, ...) inside OUT_DIR and
// sets PATH to it. Never reuses an existing folder.
bool create_session_dir(const std::string& out_dir, const std::string& base, std::string& path, std::string& error);

}  // namespace talmer

#endif
