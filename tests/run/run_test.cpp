// talmer run: a real Java program with a known hot method run under talmer,
// through the build tree's and an installed layout's agent, and through a
// script; its exit status, its own JAVA_TOOL_OPTIONS and signals sent to
// talmer all reach it, so does Ctrl-C on talmer's terminal, and the web view
// answers while it runs; each failure is said in one line. Each program
// spins until the test has seen enough and tells it to stop, so a slow
// machine only makes a test take longer.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/jvm_run.h"
#include "run/run_suite.h"
#include "support/loopback_listener.h"
#include "support/process.h"
#include "support/session_files.h"
#include "support/talmer_client.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 60000;
const std::string kUserOptions = "-Dorvik.user=kept";

// A folder named after the running test.
fs::path test_folder() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    return fresh_folder(name);
}

std::string real_path(const fs::path& path) { return fs::canonical(path).string(); }

// env JAVA_TOOL_OPTIONS=USER TALMER run --out OUT FLAGS... -- COMMAND...
std::vector<std::string> talmer_run_args(const std::string& talmer, const fs::path& out,
                                         const std::vector<std::string>& flags,
                                         const std::vector<std::string>& command,
                                         const std::string& user_options = kUserOptions) {
    std::vector<std::string> args = {"-u", "JAVA_TOOL_OPTIONS"};
    if (!user_options.empty()) args.push_back("JAVA_TOOL_OPTIONS=" + user_options);
    args.insert(args.end(), {talmer, "run", "--out", out.string()});
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back("--");
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// Once the program is ready: waits until its session under OUT holds units
// enough that those of the JVM's start-up are a small part of them.
bool wait_for_enough_units(const fs::path& out) {
    long at_ready = std::max(session_units(out), 0L);
    return wait_for_units(out, 3 * at_ready + 100, kWaitMs);
}

// Waits until the program talmer runs is ready and has run for long enough,
// then stops the program and waits for talmer.
ProcessResult stop_when_enough(ChildProcess& talmer, const fs::path& out, const fs::path& stop) {
    bool ready = talmer.wait_for_out("ready", kWaitMs);
    EXPECT_TRUE(ready) << talmer.err();
    if (!ready) return talmer.wait(kWaitMs);
    EXPECT_TRUE(wait_for_enough_units(out)) << talmer.err();
    create_stop_file(stop);
    return talmer.wait(kWaitMs);
}

// The one session under OUT ended with the end marker and has most of its
// samples in Spin.hot.
void expect_hot_session(const fs::path& out) {
    std::vector<fs::path> sessions = sessions_in(out);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(summary_status(sessions[0]), "ended with the end marker");
    EXPECT_GT(method_share(read_file(sessions[0] / "profile.folded"), "orviktest.Spin.hot"), 0.5)
        << read_file(sessions[0] / "summary.txt");
}

class TalmerRunTest : public JdkParamTest {
protected:
    std::vector<std::string> java_until_stopped(const fs::path& stop, int status = 0) const {
        std::vector<std::string> command = {jdk().java()};
        std::vector<std::string> args = until_stopped_args(stop, status);
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }
};

TEST_P(TalmerRunTest, PassesTheExitStatusKeepsTheUsersToolOptionsAndFindsTheHotMethod) {
    fs::path dir = test_folder(), out = dir / "out", stop = dir / "stop";
    ChildProcess talmer("/usr/bin/env", talmer_run_args(ORVIK_TALMER, out, {}, java_until_stopped(stop, 3)));
    ASSERT_TRUE(talmer.wait_for_out("ready", kWaitMs)) << talmer.err();

    // The web view answers while the program runs, and shows its session.
    ASSERT_TRUE(poll_until([&] { return !web_view_address(talmer.err()).empty(); }, kWaitMs)) << talmer.err();
    std::string address = web_view_address(talmer.err());
    EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
    std::string sessions_json;
    ASSERT_TRUE(poll_until([&] { return session_units(out) >= 1; }, kWaitMs)) << talmer.err();
    EXPECT_EQ(http_get(address, "/api/sessions", sessions_json), 200);
    EXPECT_NE(sessions_json.find("running"), std::string::npos) << sessions_json;

    ProcessResult r = stop_when_enough(talmer, out, stop);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.out.find("orvik.user=kept\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.out;
    // The user's options first, then the build tree's agent, found without
    // a flag, at the default refresh.
    std::string picked = line_starting(r.err, "Picked up JAVA_TOOL_OPTIONS: ");
    const std::string agent = kUserOptions + " -agentpath:" + real_path(ORVIK_AGENT_LIB) + "=server=127.0.0.1,port=";
    EXPECT_EQ(picked.find(agent), std::string("Picked up JAVA_TOOL_OPTIONS: ").size()) << r.err;
    EXPECT_EQ(picked.substr(picked.size() - std::strlen(",refresh=10")), ",refresh=10") << picked;
    expect_hot_session(out);
    std::vector<fs::path> sessions = sessions_in(out);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(r.err.find("talmer: run: reports in " + sessions[0].string() + " "), std::string::npos) << r.err;
}

TEST_P(TalmerRunTest, SignalsSentToTalmerReachTheProgram) {
    for (int signo : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signo));
        fs::path dir = test_folder(), out = dir / "out", stop = dir / "stop";
        ChildProcess talmer("/usr/bin/env", talmer_run_args(ORVIK_TALMER, out, {}, java_until_stopped(stop)));
        ASSERT_TRUE(talmer.wait_for_out("ready", kWaitMs)) << talmer.err();
        ASSERT_TRUE(wait_for_enough_units(out)) << talmer.err();
        talmer.send_signal(signo);
        // The program is never told to stop: only the signal ends it.
        ProcessResult r = talmer.wait(kWaitMs);
        EXPECT_FALSE(r.timed_out) << "the signal did not reach the program: " << r.err;
        EXPECT_EQ(r.exit_code, 128 + signo) << r.err;
        EXPECT_EQ(r.out.find("done"), std::string::npos) << r.out;
        expect_hot_session(out);
        EXPECT_NE(r.err.find("talmer: run: reports in "), std::string::npos) << r.err;
    }
}

// talmer run started as from an interactive shell: the session leader of a
// pseudo-terminal of its own, which is its standard input and outputs and
// those of the program it runs. Keys typed on the terminal are written to
// the other side, so Ctrl-C is the terminal's own SIGINT to the foreground
// process group, talmer and the program alike.
class OnTerminal {
public:
    OnTerminal(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> argv_text = {program};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        if (pid_ < 0) std::abort();
    }
    ~OnTerminal() {
        if (!reaped_) {
            ::kill(-pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        close(master_);
    }
    OnTerminal(const OnTerminal&) = delete;
    OnTerminal& operator=(const OnTerminal&) = delete;

    void type(const std::string& keys) { EXPECT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
    const std::string& shown() const { return shown_; }

    // Reads what the terminal shows until it holds TEXT; false on time-out
    // or once talmer has ended without it.
    bool wait_for(const std::string& text, int timeout_ms) {
        return poll_until([&] { return read_some() || shown_.find(text) != std::string::npos; }, timeout_ms) &&
               shown_.find(text) != std::string::npos;
    }

    // Waits for talmer to end, reading the terminal meanwhile; its wait
    // status, or -1 on time-out (talmer and the program are then killed).
    int wait_exit(int timeout_ms) {
        int status = -1;
        bool ended = poll_until([&] {
            read_some();
            return waitpid(pid_, &status, WNOHANG) == pid_;
        }, timeout_ms);
        if (!ended) return -1;
        reaped_ = true;
        poll_until([&] { return read_some(); }, 5000);  // the last lines on the terminal
        return status;
    }

private:
    // Takes what the terminal holds; true once its other side is closed.
    bool read_some() {
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, 20) > 0) {
            char buf[4096];
            ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return true;  // EIO: no process holds the terminal any more
            shown_.append(buf, static_cast<std::size_t>(n));
        }
        return false;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    std::string shown_;
};

// Ctrl-C on talmer's terminal reaches the program from the terminal itself
// (talmer passes on only signals sent to it alone): the JVM stops as on
// Ctrl-C, its agent closes the stream, the reports are written and talmer
// exits as the program did.
TEST_P(TalmerRunTest, CtrlCOnTheTerminalStopsTheProgramAndTheReportsAreWritten) {
    fs::path dir = test_folder(), out = dir / "out", stop = dir / "stop";
    OnTerminal terminal("/usr/bin/env", talmer_run_args(ORVIK_TALMER, out, {}, java_until_stopped(stop)));
    ASSERT_TRUE(terminal.wait_for("ready", kWaitMs)) << terminal.shown();
    ASSERT_TRUE(wait_for_enough_units(out)) << terminal.shown();
    terminal.type("\x03");
    int status = terminal.wait_exit(kWaitMs);
    if (status == -1) create_stop_file(stop);
    ASSERT_NE(status, -1) << "Ctrl-C did not stop the program: " << terminal.shown();
    ASSERT_TRUE(WIFEXITED(status)) << "talmer itself ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT) << terminal.shown();
    EXPECT_EQ(terminal.shown().find("done"), std::string::npos) << terminal.shown();
    expect_hot_session(out);
    EXPECT_NE(terminal.shown().find("talmer: run: reports in "), std::string::npos) << terminal.shown();
}

// A script that starts java (and waits for it), with the agent named by
// --agent in a folder whose name has a space, at another refresh.
TEST_P(TalmerRunTest, ScriptThatStartsJavaWithTheAgentNamedByAFlag) {
    fs::path dir = test_folder(), out = dir / "out", stop = dir / "stop";
    fs::path agent = dir / "agent copy" / "liborvik.so";
    fs::create_directories(agent.parent_path());
    fs::copy_file(ORVIK_AGENT_LIB, agent);
    fs::path script = dir / "start-app.sh";
    {
        std::ofstream s(script);
        s << "#!/bin/sh\necho script-start\n";
        for (const std::string& arg : java_until_stopped(stop, 7)) s << "'" << arg << "' ";
        s << "\nstatus=$?\necho script-end\nexit $status\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    ChildProcess talmer("/usr/bin/env", talmer_run_args(ORVIK_TALMER, out, {"--agent", agent.string(), "--refresh",
                                                                             "20"}, {script.string()}));
    ProcessResult r = stop_when_enough(talmer, out, stop);
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_NE(r.out.find("script-end\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Picked up JAVA_TOOL_OPTIONS: " + kUserOptions + " \"-agentpath:" + real_path(agent) +
                         "=server=127.0.0.1,port="),
              std::string::npos)
        << r.err;
    EXPECT_NE(line_starting(r.err, "Picked up JAVA_TOOL_OPTIONS: ").find(",refresh=20\""), std::string::npos)
        << r.err;
    expect_hot_session(out);
}

// Once, on JDK 17: the installation is of this build, not of a JDK.
TEST_P(TalmerRunTest, InstalledLayoutFindsTheAgentWithoutAFlag) {
    if (jdk().name != "17") GTEST_SKIP() << "the installed layout is checked once, with JDK 17";
    fs::path dir = test_folder(), prefix = dir / "prefix", out = dir / "out", stop = dir / "stop";
    ProcessResult install = run_process(ORVIK_CMAKE, {"--install", ORVIK_BUILD_DIR, "--prefix", prefix.string()},
                                        kWaitMs);
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    ASSERT_TRUE(fs::exists(prefix / "bin" / "talmer"));
    ASSERT_TRUE(fs::exists(prefix / "lib" / "orvik" / "liborvik.so"));
    ChildProcess talmer("/usr/bin/env",
                        talmer_run_args((prefix / "bin" / "talmer").string(), out, {}, java_until_stopped(stop)));
    ProcessResult r = stop_when_enough(talmer, out, stop);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("-agentpath:" + real_path(prefix / "lib" / "orvik" / "liborvik.so") + "="),
              std::string::npos)
        << r.err;
    expect_hot_session(out);
}

ORVIK_FOR_EACH_JDK(TalmerRunTest);

// Where talmer looks for the agent, seen in the JAVA_TOOL_OPTIONS it gives a
// shell that prints them: beside itself, one folder up (the build tree),
// lib/orvik or lib beside its bin (installed), through a link to talmer,
// and under a folder whose name has a space (quoted for the JVM).
TEST(TalmerRunAgentLibrary, IsFoundBesideTalmerInEachLayout) {
    struct Case {
        std::string talmer, library, link;  // relative to a fresh folder; link: a symbolic link to talmer
        std::string user_options;
        std::vector<std::string> flags;
        std::string refresh = "10";
    };
    const std::vector<Case> cases = {
        {"bin/talmer", "lib/orvik/liborvik.so", "", "", {}},
        {"bin/talmer", "lib/liborvik.so", "", "", {}},
        {"talmer", "liborvik.so", "", "", {}},
        {"build/talmer/talmer", "build/liborvik.so", "", "", {}},
        {"opt/bin/talmer", "opt/lib/orvik/liborvik.so", "usr/bin/talmer", "", {}},
        {"with space/bin/talmer", "with space/lib/orvik/liborvik.so", "", "", {}},
        {"bin/talmer", "lib/orvik/liborvik.so", "", "-Xmx64m  -Dtwo=\"a b\"", {"--refresh", "25"}, "25"},
    };
    fs::path root = fresh_folder("layouts");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.talmer + " with " + c.library);
        fs::path dir = root / std::to_string(n++);
        for (const std::string& file : {c.talmer, c.library}) fs::create_directories((dir / file).parent_path());
        fs::copy_file(ORVIK_TALMER, dir / c.talmer);
        fs::copy_file(ORVIK_AGENT_LIB, dir / c.library);
        fs::path started = dir / c.talmer;
        if (!c.link.empty()) {
            fs::create_directories((dir / c.link).parent_path());
            fs::create_symlink(fs::absolute(dir / c.talmer), dir / c.link);
            started = dir / c.link;
        }
        std::vector<std::string> flags = c.flags;
        flags.push_back("--no-http");
        ProcessResult r = run_process("/usr/bin/env",
                                      talmer_run_args(started.string(), dir / "out", flags,
                                                      {"/bin/sh", "-c", "printf '%s\\n' \"$JAVA_TOOL_OPTIONS\""},
                                                      c.user_options),
                                      30000);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string option = "-agentpath:" + real_path(dir / c.library) + "=server=127.0.0.1,port=";
        if (c.talmer.find(' ') != std::string::npos) option = "\"" + option;
        std::string expected_start = c.user_options.empty() ? option : c.user_options + " " + option;
        EXPECT_EQ(r.out.rfind(expected_start, 0), 0u) << r.out;
        std::string end = ",refresh=" + c.refresh + (option[0] == '"' ? "\"\n" : "\n");
        EXPECT_TRUE(r.out.size() > end.size() && r.out.compare(r.out.size() - end.size(), end.size(), end) == 0)
            << r.out;
        EXPECT_NE(r.err.find("talmer: run: no agent connected, so there are no reports\n"), std::string::npos)
            << r.err;
    }
}

TEST(TalmerRunFailures, EachSaysWhatWentWrongInOneLine) {
    fs::path out = fresh_folder("failures");
    fs::path lone = out / "lone-talmer";
    fs::copy_file(ORVIK_TALMER, lone);
    fs::path not_executable = out / "not-executable";
    std::ofstream(not_executable) << "#!/bin/sh\n";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int exit_code;
        std::string line;  // the start of the line on standard error that says why
        bool alone;        // and nothing else is on standard error
    };
    const std::string o = out.string();
    LoopbackListener holder;
    const std::string taken = std::to_string(holder.port());
    const std::vector<Case> cases = {
        // The program.
        {ORVIK_TALMER, {"run", "--out", o, "--", "/no/such/program"}, 127,
         "talmer: run: cannot start /no/such/program: No such file or directory", false},
        {ORVIK_TALMER, {"run", "--out", o, "--", "no-such-program-on-the-path"}, 127,
         "talmer: run: cannot start no-such-program-on-the-path: No such file or directory", false},
        {ORVIK_TALMER, {"run", "--out", o, "--", not_executable.string()}, 126,
         "talmer: run: cannot start " + not_executable.string() + ": Permission denied", false},
        {"/usr/bin/env", {"PATH=" + o + "/no-bin", ORVIK_TALMER, "run", "--out", o, "--", "java", "-version"}, 127,
         "talmer: run: cannot start java: No such file or directory (looked for it in PATH)", false},
        {ORVIK_TALMER, {"run", "--out", o, "--", "/bin/sh", "-c", "exit 4"}, 4,
         "talmer: run: no agent connected, so there are no reports", false},
        {ORVIK_TALMER, {"run"}, 2, "talmer: run: name the program after --", true},
        {ORVIK_TALMER, {"run", "--out", o, "--"}, 2, "talmer: run: name the program after --", true},
        // The agent library.
        {ORVIK_TALMER, {"run", "--agent", "/no/such/liborvik.so", "--", "true"}, 2,
         "talmer: run: --agent: no such file: /no/such/liborvik.so", true},
        {lone.string(), {"run", "--", "true"}, 2,
         "talmer: run: cannot find liborvik.so (looked in " + (out / "liborvik.so").string(), true},
        // Options in the wrong place, or not talmer run's.
        {ORVIK_TALMER, {"run", "java", "-version"}, 2,
         "talmer: run: -version is not an option of talmer run; put -- before the program", true},
        {ORVIK_TALMER, {"run", "app.jar", "--", "java"}, 2,
         "talmer: run: app.jar is not an option of talmer run; the program and its arguments go after --", true},
        {ORVIK_TALMER, {"--out", o, "run", "--", "true"}, 2, "talmer: --out belongs after \"run\"", true},
        {ORVIK_TALMER, {"--port", "1337", "run", "--", "true"}, 2,
         "talmer: --port is not an option of talmer run (see talmer run --help)", true},
        {ORVIK_TALMER, {"run", "--port", "1337", "--", "true"}, 2,
         "talmer: run: --port is not an option of talmer run (see talmer run --help)", true},
        {ORVIK_TALMER, {"run", "--once", "--", "java", "-jar", "app.jar"}, 2,
         "talmer: run: --once is not an option of talmer run (see talmer run --help)", true},
        {ORVIK_TALMER, {"run", "--refresh", "0", "--", "true"}, 2, "talmer: --refresh: Value 0 not in range", true},
        {ORVIK_TALMER, {"run", "--mode", "cpu", "--all-threads", "--", "true"}, 2,
         "talmer: run: --all-threads is --mode wall; it cannot go with --mode cpu", true},
        // The web view's port, when one is asked for, is taken: the program
        // is not started.
        {ORVIK_TALMER, {"run", "--out", o, "--http-port", taken, "--", "/bin/sh", "-c", "echo started"}, 1,
         "talmer: web view: cannot listen on 127.0.0.1 port " + taken +
             ": Address already in use (--no-http turns it off)",
         true},
        // Where the reports would go.
        {ORVIK_TALMER, {"run", "--out", (out / "lone-talmer" / "x").string(), "--", "true"}, 1,
         "talmer: --out: cannot create the folder " + (out / "lone-talmer" / "x").string(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
        ProcessResult r = run_process(c.program, c.args, 30000);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.out.find("started"), std::string::npos) << r.out;
        std::size_t at = r.err.find(c.line);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_TRUE(at == 0 || (at != std::string::npos && r.err[at - 1] == '\n')) << r.err;
        if (c.alone) {
            EXPECT_EQ(at, 0u) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        }
    }
}

}  // namespace
}  // namespace orvik::test
