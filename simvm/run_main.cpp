// simvm-run: loads an agent library the way a VM of the profiler-interface
// generation does, then plays a small Java-like world to it (workload.h):
// threads, classes, changing stacks and statuses, thread and class churn,
// and a shutdown. Its own messages go to standard error; standard output is
// the agent's.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "simvm/os.h"
#include "simvm/simvm.h"
#include "simvm/workload.h"

namespace {

const char* const usage =
    "usage: simvm-run --agent PATH [--options TEXT] [--seconds S] [--threads N]\n"
    "                 [--refresh-hint MS] [--no-profiler-interface]\n"
    "Loads the agent library PATH, calls its JVM_OnLoad with TEXT (null without\n"
    "--options) and runs a simulated Java workload against it.\n"
    "  --agent PATH              agent library to load (required)\n"
    "  --options TEXT            option string for JVM_OnLoad ('' passes an empty string)\n"
    "  --seconds S               how long the workload runs, fractions allowed (default 5)\n"
    "  --threads N               simulated worker threads (default 4)\n"
    "  --refresh-hint MS         the agent's refresh interval: the workload changes\n"
    "                            stacks a few times per interval (default: every 5 ms)\n"
    "  --no-profiler-interface   the VM offers no profiler interface (GetEnv fails)\n"
    "  --help                    this text\n"
    "Exit status: 0 after an orderly run, 1 when the agent cannot be loaded or its\n"
    "JVM_OnLoad fails, 2 for bad arguments, or the code the agent gives ProfilerExit.\n";

// Parsed command line. An absent `options` is distinct from an empty one: the first becomes a null
// pointer for JVM_OnLoad, the second a pointer to an empty string.
struct Args {
    std::string agent;
    std::optional<std::string> options;
    double seconds = 5.0;
    int threads = 4;
    int step_ms = 5;
    bool profiler_interface = true;
};

// Never returns, so callers can go straight on to use the value they have just checked.
[[noreturn]] void bad_usage(const std::string& message) {
    std::cerr << "simvm-run: " << message << " (see --help)\n";
    std::exit(2);
}

// Accepts text only if strtod consumes all of it: "1e3" gives 1000, "5x" fails. Infinity and NaN
// are refused here because NaN would slip through the callers' range tests, where every comparison
// with it is false.
bool parse_number(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && std::isfinite(out);
}

Args parse_args(int argc, char** argv) {
    Args args;
    bool have_agent = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        std::optional<std::string> inline_value;
        // Splits `--flag=value` at the first equals sign, so `--options=a=b` yields the value
        // "a=b".
        if (flag.rfind("--", 0) == 0) {
            const auto eq = flag.find('=');
            if (eq != std::string::npos) {
                inline_value = flag.substr(eq + 1);
                flag = flag.substr(0, eq);
            }
        }
        // Takes the inline value or else consumes the next argument, advancing the loop's own `i`.
        // It must therefore run once per flag. The next argument is taken as it stands, even if it
        // begins with two dashes.
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= argc) bad_usage(flag + " needs a value");
            return argv[++i];
        };
        auto no_value = [&] {
            if (inline_value) bad_usage(flag + " takes no value");
        };
        if (flag == "--help") {
            no_value();
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (flag == "--agent") {
            args.agent = value();
            have_agent = true;
        } else if (flag == "--options") {
            args.options = value();
        } else if (flag == "--seconds") {
            const std::string text = value();
            double s = 0;
            if (!parse_number(text, s) || s < 0 || s > 86400) bad_usage("bad value for --seconds: '" + text + "'");
            args.seconds = s;
        } else if (flag == "--threads") {
            const std::string text = value();
            double n = 0;
            // The floor test refuses fractions such as 2.5 before the cast would silently cut them
            // off.
            if (!parse_number(text, n) || n < 0 || n > 1000 || n != std::floor(n))
                bad_usage("bad value for --threads: '" + text + "'");
            args.threads = static_cast<int>(n);
        } else if (flag == "--refresh-hint") {
            const std::string text = value();
            double ms = 0;
            if (!parse_number(text, ms) || ms < 1 || ms > 3600000 || ms != std::floor(ms))
                bad_usage("bad value for --refresh-hint: '" + text + "'");
            // A quarter of the agent's interval, held within 1 to 250 ms: a hint of 20 gives 5, a
            // hint of 2 gives 0 and is raised to 1, and 3600000 is lowered to 250.
            args.step_ms = std::clamp(static_cast<int>(ms / 4), 1, 250);
        } else if (flag == "--no-profiler-interface") {
            no_value();
            args.profiler_interface = false;
        } else {
            bad_usage("unknown argument '" + flag + "'");
        }
    }
    // An empty path, as from `--agent=`, is refused as well as a missing flag.
    if (!have_agent || args.agent.empty()) bad_usage("--agent PATH is required");
    return args;
}

// Runs the whole session in a fixed order: load the library, call its JVM_OnLoad, play the
// workload, announce shutdown, then wait for the agent's system threads. The result becomes the
// process's exit status.
int run(const Args& args) {
    simvm::Vm vm;
    vm.set_profiler_interface_available(args.profiler_interface);
    vm.set_call_log(false);  // nobody reads it here, and over a long run it would only grow

    std::string error;
    void* library = simvm::os::open_library(args.agent, error);
    if (!library) {
        std::cerr << "simvm-run: cannot load agent '" << args.agent << "': " << error << "\n";
        return 1;
    }
    using OnLoad = jint(JNICALL*)(JavaVM*, char*, void*);
    void* symbol = simvm::os::find_symbol(library, "JVM_OnLoad");
    // 32-bit Windows: a stdcall export may keep its decoration (MSVC and mingw styles).
    for (const char* decorated : {"_JVM_OnLoad@12", "JVM_OnLoad@12"})
        if (!symbol) symbol = simvm::os::find_symbol(library, decorated);
    if (!symbol) {
        std::cerr << "simvm-run: agent '" << args.agent << "' exports no JVM_OnLoad\n";
        return 1;
    }
    OnLoad on_load = reinterpret_cast<OnLoad>(symbol);

    // The option string stays alive for the whole run; the agent may keep it.
    std::vector<char> options;
    // The terminator is added even to empty text, so data() then points at a single zero byte and
    // cannot be null.
    if (args.options) options.assign(args.options->begin(), args.options->end()), options.push_back('\0');
    if (on_load(vm.java_vm(), args.options ? options.data() : nullptr, nullptr) != JNI_OK) return 1;

    simvm::play_workload(vm, {args.seconds, args.threads, args.step_ms});

    vm.shutdown();
    // shutdown only delivers an event, so the agent's threads need time to notice it and return.
    if (!vm.join_system_threads(5000)) {
        std::cerr << "simvm-run: a system thread was still running 5 s after shutdown\n";
        std::cout.flush();
        std::fflush(stdout);
        std::fflush(stderr);
        // A normal return would run the Vm destructor, which waits without limit for the same
        // thread. _Exit skips it, and skips stream flushing too, which is why the streams are
        // flushed by hand just before.
        std::_Exit(0);
    }
    // The agent stays loaded until the process ends.
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before argument parsing so that the help text is also written without newline
    // translation.
    simvm::os::binary_stdio();
    const Args args = parse_args(argc, argv);
    return run(args);
}
