// talmer run: a collector on a free loopback port, COMMAND started with the
// agent loaded through JAVA_TOOL_OPTIONS (after whatever the user had
// there), the reports written once it has ended, and its exit status passed
// on. Signals sent to talmer go on to COMMAND.
#include "talmer/cmd_run.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace talmer {

namespace {

constexpr char kToolOptions[] = "JAVA_TOOL_OPTIONS";
constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

std::atomic<pid_t> g_child{0};
// Signals that came while there was no child yet, a bit each; sent on once
// it runs.
std::atomic<unsigned> g_pending{0};

// Async-signal-safe. A signal from the terminal (si_code SI_KERNEL) reaches
// the whole foreground process group, COMMAND included, so only signals a
// process sent to talmer itself (si_code <= 0: kill, sigqueue, tkill) are
// passed on; either way talmer goes on until COMMAND ends.
void forward_signal(int signo, siginfo_t* info, void*) {
    int saved = errno;
    if (info == nullptr || info->si_code <= 0) {
        const unsigned bit = 1u << signo;
        g_pending.fetch_or(bit);
        pid_t child = g_child.load();
        if (child > 0 && (g_pending.fetch_and(~bit) & bit) != 0) ::kill(child, signo);
    }
    errno = saved;
}

// Sends on what came before CHILD was known.
void forward_pending(pid_t child) {
    unsigned pending = g_pending.exchange(0);
    for (int signo : kForwarded)
        if ((pending & (1u << signo)) != 0) ::kill(child, signo);
}

void install_forwarding() {
    struct sigaction action {};
    action.sa_sigaction = forward_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signo : kForwarded) sigaction(signo, &action, nullptr);
}

// The JVM splits JAVA_TOOL_OPTIONS at white space and takes quotes around
// a token; a path with a space or a quote in it is quoted.
std::string tool_option_token(const std::string& text) {
    if (text.find_first_of(" \t\n\r\f\v'\"") == std::string::npos) return text;
    char quote = text.find('"') == std::string::npos ? '"' : '\'';
    return quote + text + quote;
}

std::vector<std::string> child_environment(const std::string& agent_option) {
    std::vector<std::string> env;
    std::string tool_options;
    const std::string prefix = std::string(kToolOptions) + "=";
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        if (entry.rfind(prefix, 0) == 0)
            tool_options = entry.substr(prefix.size());
        else
            env.push_back(std::move(entry));
    }
    if (!tool_options.empty()) tool_options += " ";
    tool_options += tool_option_token(agent_option);
    env.push_back(prefix + tool_options);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (std::string& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// Starts COMMAND with ENV; its own signal mask empty and talmer's ignored
// signals (SIGPIPE) back at their defaults. 0 with an errno on failure.
pid_t spawn(std::vector<std::string> command, std::vector<std::string> env, int& error) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv = pointers(command);
    std::vector<char*> envp = pointers(env);
    pid_t pid = 0;
    error = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    return error == 0 ? pid : 0;
}

// The shell's convention: the exit status, or 128 + the signal that ended it.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

}  // namespace

CLI::App* add_run_command(CLI::App& app, RunCommand& run) {
    CLI::App* cmd = app.add_subcommand(
        "run", "Run COMMAND (a java launcher, or a script that starts one) with the agent loaded, then write "
               "the reports; exits with COMMAND's status. Usage: talmer run [options] -- COMMAND ARGS...");
    add_collect_options(cmd, run.settings);
    cmd->add_option("COMMAND", run.command, "The program and its arguments, after --");
    // Arguments that are not talmer run's are caught here, to say so.
    cmd->allow_extras();
    cmd->final_callback([cmd, &run] {
        for (const std::string& extra : cmd->remaining()) run.extras.push_back(extra);
    });
    return cmd;
}

int cut_run_command(int argc, char** argv, RunCommand& run) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--" || arg == "report" || arg == "query" || arg == "attach") return argc;
        if (arg != "run") continue;
        for (int j = i + 1; j < argc; ++j) {
            if (std::strcmp(argv[j], "--") != 0) continue;
            run.separated = true;
            run.after_separator.assign(argv + j + 1, argv + argc);
            return j;
        }
        return argc;
    }
    return argc;
}

int run_command(RunCommand& run) {
    const char* example = "e.g. talmer run -- java -jar app.jar";
    if (!run.extras.empty()) {
        if (run.separated)
            std::fprintf(stderr, "talmer: run: %s is not an option of talmer run (see talmer run --help)\n",
                         run.extras.front().c_str());
        else
            std::fprintf(stderr, "talmer: run: %s is not an option of talmer run; put -- before the program, %s\n",
                         run.extras.front().c_str(), example);
        return 2;
    }
    if (run.separated && !run.command.empty()) {
        std::fprintf(stderr, "talmer: run: %s is not an option of talmer run; the program and its arguments go "
                     "after --, %s\n", run.command.front().c_str(), example);
        return 2;
    }
    if (run.separated) run.command = run.after_separator;
    if (run.command.empty()) {
        std::fprintf(stderr, "talmer: run: name the program after --, %s\n", example);
        return 2;
    }
    if (!finish_collect_options("run", run.settings)) return 2;
    std::string agent = find_agent_library("run", run.settings.agent);
    if (agent.empty()) return 2;

    BackgroundServer server;
    if (!server.start(run.settings.server)) return 1;
    std::fprintf(stderr, "talmer: run: collecting on 127.0.0.1:%u into %s\n", static_cast<unsigned>(server.port()),
                 run.settings.server.out_dir.c_str());

    install_forwarding();
    std::string option = "-agentpath:" + agent + "=" + agent_options(server.port(), run.settings.refresh_ms);
    int error = 0;
    pid_t child = spawn(run.command, child_environment(option), error);
    if (child == 0) {
        // A bare name was looked for in PATH: say so, as "java" not found
        // there is the common case.
        bool searched = error == ENOENT && run.command[0].find('/') == std::string::npos;
        std::fprintf(stderr, "talmer: run: cannot start %s: %s%s\n", run.command[0].c_str(), std::strerror(error),
                     searched ? " (looked for it in PATH)" : "");
        server.stop();
        return error == ENOENT ? 127 : 126;
    }
    g_child.store(child);
    forward_pending(child);

    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    g_child.store(0);

    // The JVM closes its connection as it exits; a connection made just
    // before is accepted within moments. A JVM that COMMAND left running
    // is given a few seconds, then its session is closed.
    if (server.counts().started == 0) server.wait_for_change(std::chrono::milliseconds(200));
    if (!server.wait_all_ended(std::chrono::seconds(5)))
        std::fputs("talmer: run: a profiled JVM still runs after the command ended; its session is closed\n",
                   stderr);
    server.stop();
    print_report_places("run", server.session_dirs());
    return exit_code_of(status);
}

}  // namespace talmer
