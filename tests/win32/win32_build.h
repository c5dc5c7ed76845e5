// Where the native suites find the win32 build and the tools that inspect and
// run it. Each lookup returns an empty string when the piece is absent, so a
// test can skip with a message that says what to build or install.
#ifndef ORVIK_TESTS_WIN32_WIN32_BUILD_H
#define ORVIK_TESTS_WIN32_WIN32_BUILD_H

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace orvik::test::win32 {

inline bool is_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The build the win32 preset writes: <source>/build/win32.
inline std::string build_dir() { return std::string(ORVIK_SOURCE_DIR) + "/build/win32"; }
inline std::string dll_path() { return build_dir() + "/orvik.dll"; }
inline std::string simvm_run_path() { return build_dir() + "/simvm/simvm-run.exe"; }

// NAME found on PATH, or empty.
inline std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = (end > start ? dirs.substr(start, end - start) : ".") + "/" + name;
        if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// A Unix path as a Windows program under wine sees it (drive Z: is /).
inline std::string wine_path(const std::string& unix_path) { return "Z:" + unix_path; }

inline std::string missing_build_message() {
    return "no win32 build in " + build_dir() +
           " (build it first: cmake --preset win32 && cmake --build --preset win32)";
}

}  // namespace orvik::test::win32

#endif
