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
#include <unordered_map>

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

// TEXT with every byte that could steer a terminal or break a line made
// harmless: C0 and C1 control characters, DEL, U+2028/9 and bytes that are
// not UTF-8 become '?'.
std::string printable_text(std::string_view text);

// One collapsed-stack line per distinct stack. Frame names lose what would
// break the format: ';' becomes ':' and line-breaking or control characters
// become '?'.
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
// summary.txt into DIR, side by side on threads of their own; the profile is
// only read meanwhile. SUMMARY, when given, gets summary.txt's text.
bool write_reports(const std::string& dir, const Profile& profile, const SessionInfo& info, std::size_t top,
                   std::string& error, std::string* summary = nullptr);

inline constexpr std::size_t kMaxDescriptionInName = 64;

// The description as a piece of a folder name: only letters, digits, '.',
// '_' and '-' (anything else becomes '_'), at most kMaxDescriptionInName
// bytes, never "." or "..".
std::string sanitize_name_piece(std::string_view text);

// "PID-DESCRIPTION-YYYYMMDDTHHMMSSZ" ("PID-..." without a description piece,
// "unknown-..." without a valid header). A negative process id is written
// "_-PID" so that no name starts with '-'.
std::string session_base_name(const Header* header, std::time_t start);

// Creates a new folder BASE (or BASE-2, BASE-3, ...) inside OUT_DIR and
// sets PATH to it. Never reuses an existing folder.
bool create_session_dir(const std::string& out_dir, const std::string& base, std::string& path, std::string& error);

// The same for a server that makes many folders: it remembers the next free
// number of each recent base name, so a folder costs one mkdir however many
// share its name. Not thread-safe.
class SessionDirs {
public:
    explicit SessionDirs(std::string out_dir) : out_dir_(std::move(out_dir)) {}
    bool create(const std::string& base, std::string& path, std::string& error);

private:
    std::string out_dir_;
    std::unordered_map<std::string, int, SeededStringHash> next_;  // base -> number to try first
};

// Writes a short summary.txt in place of the whole set, for when the full
// reports could not be written (a full disk, say): its status line says so.
bool write_error_summary(const std::string& dir, const SessionInfo& info, const std::string& what);

}  // namespace talmer

#endif
