// Runs a real JVM with liborvik.so loaded through -agentpath, against a
// loopback collector, and hands back what the process printed and what the
// collector received.
#ifndef ORVIK_TESTS_BRIDGE_JVM_RUN_H
#define ORVIK_TESTS_BRIDGE_JVM_RUN_H

#include <string>
#include <vector>

#include "support/process.h"
#include "support/stream_check.h"

namespace orvik::test {

struct Jdk {
    std::string name;  // "17", "25"
    std::string home;
    std::string java() const { return home + "/bin/java"; }
    bool installed() const;
};

// The JDKs the JVM tests run on.
const std::vector<Jdk>& test_jdks();
const Jdk& test_jdk(const std::string& name);

// Why the JVM tests cannot run in this build (a sanitizer runtime the JVM
// cannot host), or empty.
std::string jvm_skip_reason();

// Sets this process's environment for the JVMs it starts to host this
// build's agent (an AddressSanitizer runtime preloaded); run_jvm calls it.
void prepare_sanitizer_environment();

struct JvmRunOptions {
    std::vector<std::string> jvm_args;      // before -agentpath
    std::string main_class = "orviktest.Workload";
    std::vector<std::string> program_args;  // after the main class
    int refresh = 10;
    // Replaces "server=127.0.0.1,port=P,refresh=R" when set; "@PORT@" in it
    // is replaced by the listener's port.
    std::string agent_options;
    std::string agent_library;  // liborvik.so unless set
    int timeout_ms = 90000;
};

struct JvmRun {
    ProcessResult process;
    std::string stream;  // everything the collector received
    bool collector_connected = false;
    StreamCheck check;
};

JvmRun run_jvm(const Jdk& jdk, const JvmRunOptions& options);

// The line of tests/java/RELATIVE_PATH holding MARKER (1-based), or -1.
int java_source_line(const std::string& relative_path, const std::string& marker);

// Directories of the compiled test programs.
std::string java_classes_dir();
std::string java_unloadee_dir();

}  // namespace orvik::test

#endif
