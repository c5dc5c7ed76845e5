// Streams for talmer's tests: the reference example unit and a small
// builder for messages with computed counts.
#ifndef TALMER_TESTS_STREAM_TEXT_H
#define TALMER_TESTS_STREAM_TEXT_H

#include <string>
#include <vector>

namespace talmer_test {

inline const std::string kExampleHeader =
    "2144 MyDescription !os.arch=x86!os.name=Windows NT!os.version=4.0!java.vm.name=Example VM!"
    "java.vm.info=native threads!java.vm.version=1.3.0!java.vm.vendor=Example Vendor!"
    "java.runtime.name=Example Runtime!java.runtime.version=1.3.0\n";

inline const std::string kExampleMessage =
    "// start_message; num threads: 2\n"
    "2\n"
    "// start_thread 007A1C30\n"
    "007A1C30\n"
    "main\n"
    "main\n"
    "system\n"
    "1\n"
    "1\n"
    "// num frames = 2\n"
    "2\n"
    "00AE4F30 27\n"
    "00AE5B04 8\n"
    "// start_thread 007A9E80\n"
    "007A9E80\n"
    "Thread-0\n"
    "main\n"
    "system\n"
    "5\n"
    "2\n"
    "// num frames = 2\n"
    "2\n"
    "00AE4F30 31\n"
    "00AE4F18 12\n"
    "// sending methods now, count=3\n"
    "3\n"
    "00AE2000 00AE4F18 run ()V\n"
    "00AE2000 00AE4F30 compute (I)I\n"
    "00AE3A00 00AE5B04 main ([Ljava/lang/String;)V\n"
    "// sending classes now, count=2\n"
    "2\n"
    "00AE2000 Worker Worker.java\n"
    "00AE3A00 Main unknown\n"
    "// end_message\n";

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
