// Streams for talmer's tests: the reference example unit and a small
// builder for messages with computed counts.
#ifndef TALMER_TESTS_STREAM_TEXT_H
#define TALMER_TESTS_STREAM_TEXT_H

#include <string>
#include <vector>

#include "support/example_unit.h"

namespace talmer_test {

inline const std::string& kExampleHeader = orvik::test::kExampleHeader;
inline const std::string& kExampleMessage = orvik::test::kExampleMessage;

inline const std::string kSkeleton =
    "// start_message; num threads: 0\n"
    "0\n"
    "// sending methods now, count=0\n"
    "0\n"
    "// sending classes now, count=0\n"
    "0\n"
    "// end_message\n";

// S with the first FROM replaced by TO (S unchanged when FROM is absent).
inline std::string replace_in(std::string s, const std::string& from, const std::string& to) {
    std::size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

inline std::string header_with(const std::string& pid_and_description) {
    return pid_and_description + kExampleHeader.substr(kExampleHeader.find(" !"));
}

struct ThreadSpec {
    std::string key;
    std::string name = "main", group = "main", parent = "system";
    std::string sequence = "1";
    int status = 1;
    std::vector<std::string> frames;  // "METHODID LINENO", innermost first
};

// A message; METHODS and CLASSES are whole lines, already in order.
inline std::string message(const std::vector<ThreadSpec>& threads, const std::vector<std::string>& methods,
                           const std::vector<std::string>& classes) {
    std::string m = "// start_message; num threads: " + std::to_string(threads.size()) + "\n" +
                    std::to_string(threads.size()) + "\n";
    for (const ThreadSpec& t : threads) {
        m += "// start_thread " + t.key + "\n" + t.key + "\n" + t.name + "\n" + t.group + "\n" + t.parent + "\n" +
             t.sequence + "\n" + std::to_string(t.status) + "\n";
        m += "// num frames = " + std::to_string(t.frames.size()) + "\n" + std::to_string(t.frames.size()) + "\n";
        for (const std::string& f : t.frames) m += f + "\n";
    }
    m += "// sending methods now, count=" + std::to_string(methods.size()) + "\n" + std::to_string(methods.size()) +
         "\n";
    for (const std::string& l : methods) m += l + "\n";
    m += "// sending classes now, count=" + std::to_string(classes.size()) + "\n" + std::to_string(classes.size()) +
         "\n";
    for (const std::string& l : classes) m += l + "\n";
    m += "// end_message\n";
    return m;
}

}  // namespace talmer_test

#endif
