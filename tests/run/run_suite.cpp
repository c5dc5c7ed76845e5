#include "run/run_suite.h"

#include <unistd.h>

#include <sstream>

#include "support/session_files.h"

namespace orvik::test {

double leaf_share(const std::string& folded, const std::string& leaf) {
    std::istringstream in(folded);
    std::string line;
    long long total = 0, matching = 0;
    while (std::getline(in, line)) {
        std::size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        long long count = std::stoll(line.substr(space + 1));
        std::string stack = line.substr(0, space);
        std::size_t semicolon = stack.rfind(';');
        std::string last = semicolon == std::string::npos ? stack : stack.substr(semicolon + 1);
        total += count;
        if (last == leaf) matching += count;
    }
    return total == 0 ? -1 : static_cast<double>(matching) / static_cast<double>(total);
}

std::vector<std::filesystem::path> sessions_in(const std::filesystem::path& out) {
    std::vector<std::filesystem::path> found;
    for (const std::filesystem::path& dir : session_dirs(out))
        if (std::filesystem::exists(dir / "summary.txt")) found.push_back(dir);
    return found;
}

std::filesystem::path fresh_folder(const std::string& name) {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("orvik-run-" + std::to_string(getpid()) + "-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace orvik::test
