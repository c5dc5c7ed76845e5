/*
 * Starts a JVM as a child process with the agent attached and gathers its output and the streamed
 * bytes into one result. run_jvm opens a listener, puts its port into the agent options, runs the
 * process, then reads the first connection and checks its content. It tests neither
 * jvm_skip_reason nor Jdk::installed, so callers ask those first. The sanitizer settings go into
 * this process's own environment and stay there for later runs.
 */
#include "jvm_run.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/loopback_listener.h"

namespace orvik::test {

bool Jdk::installed() const { return access(java().c_str(), X_OK) == 0; }

const std::vector<Jdk>& test_jdks() {
    // Static, so the references test_jdk hands out stay valid until the process exits.
    static const std::vector<Jdk> jdks = {
        {"17", "/usr/lib/jvm/java-17-openjdk-amd64"},
        {"25", "/usr/lib/jvm/temurin-25-jdk-amd64"},
    };
    return jdks;
}

const Jdk& test_jdk(const std::string& name) {
    for (const Jdk& jdk : test_jdks())
        if (jdk.name == name) return jdk;
    throw std::invalid_argument("no such test JDK: " + name);
}

std::string jvm_skip_reason() {
#if defined(__SANITIZE_THREAD__)
    return "the JVM cannot host a ThreadSanitizer-instrumented agent library (tsan build)";
#elif defined(ORVIK_BRIDGE_ASAN_RUNTIME)
    // The same condition under which prepare_sanitizer_environment sets LD_PRELOAD; keep the two
    // in step.
    return "";
#elif defined(__SANITIZE_ADDRESS__)
    return "no AddressSanitizer runtime was found to preload into the JVM";
#else
    return "";
#endif
}

// A JVM loading an AddressSanitizer-instrumented library needs the runtime
// preloaded, and the JVM's own signal handling (it uses SIGSEGV) left alone.
void prepare_sanitizer_environment() {
#if defined(__SANITIZE_ADDRESS__) && defined(ORVIK_BRIDGE_ASAN_RUNTIME)
    setenv("LD_PRELOAD", ORVIK_BRIDGE_ASAN_RUNTIME, 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1:"
           "use_sigaltstack=0:detect_stack_use_after_return=0:abort_on_error=1", 1);
#endif
}

namespace {

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not expanded again. With "port=@PORT@" and "5000" the match is at 5 and the next search
    // starts at 9.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

JvmRun run_jvm(const Jdk& jdk, const JvmRunOptions& options) {
    prepare_sanitizer_environment();
    LoopbackListener listener;
    std::string port = std::to_string(listener.port());
    // Custom options replace the default text entirely, so options.refresh then has no effect;
    // text without "@PORT@", such as "help", passes unchanged.
    std::string agent_options = options.agent_options.empty()
                                    ? "server=127.0.0.1,port=" + port + ",refresh=" + std::to_string(options.refresh)
                                    : replace_all(options.agent_options, "@PORT@", port);
    std::string library = options.agent_library.empty() ? std::string(ORVIK_AGENT_LIB) : options.agent_library;

    std::vector<std::string> args = options.jvm_args;
    // Must precede the main class: the java launcher hands everything after that to the program.
    args.push_back("-agentpath:" + library + "=" + agent_options);
    args.push_back("-cp");
    args.push_back(java_classes_dir());
    args.push_back(options.main_class);
    args.insert(args.end(), options.program_args.begin(), options.program_args.end());

    JvmRun run;
    run.process = run_process(jdk.java(), args, options.timeout_ms);
    // The agent closes the link at VM shutdown; give the listener a moment to
    // read the last bytes.
    if (listener.connection_count() > 0) listener.wait_for_close(0, 10000);
    run.collector_connected = listener.connection_count() > 0;
    run.stream = listener.received(0);
    // Without a connection, check keeps its default state, so test collector_connected before
    // relying on it.
    if (run.collector_connected) run.check = check_stream(run.stream);
    return run;
}

int java_source_line(const std::string& relative_path, const std::string& marker) {
    std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/tests/java/" + relative_path);
    std::string line;
    // The first matching line wins. A file that cannot be opened fails the first getline and also
    // yields -1.
    for (int number = 1; std::getline(in, line); ++number)
        if (line.find(marker) != std::string::npos) return number;
    return -1;
}

std::string java_classes_dir() { return ORVIK_JAVA_CLASSES; }
std::string java_unloadee_dir() { return ORVIK_JAVA_UNLOADEE; }

}  // namespace orvik::test
