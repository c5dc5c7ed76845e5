// Helpers for tests that look at talmer's output folders: reading a file,
// polling for a condition with a bound, listing the session folders, and
// comparing texts whose line order is free (folded stacks).
#ifndef ORVIK_TESTS_SUPPORT_SESSION_FILES_H
#define ORVIK_TESTS_SUPPORT_SESSION_FILES_H

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace orvik::test {

// The whole file, empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Polls DONE every 10 ms until it holds or TIMEOUT_MS pass; its last answer.
bool poll_until(const std::function<bool()>& done, int timeout_ms);

// The folders directly under OUT, sorted by name.
std::vector<std::filesystem::path> session_dirs(const std::filesystem::path& out);

// The non-empty lines of TEXT, sorted.
std::vector<std::string> sorted_lines(const std::string& text);

}  // namespace orvik::test

#endif
