// Loading the agent into a JVM that has run for a while: with talmer attach,
// and through the JDK's own jcmd (the bridge's Agent_OnAttach); refusals,
// each said in one line, leave the JVM running as it was. Each JVM spins
// until the test has seen enough and tells it to stop, so a slow machine
// only makes a test take longer.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/jvm_run.h"
#include "run/run_suite.h"
#include "support/loopback_listener.h"
#include "support/session_files.h"
#include "support/statistics_block.h"
#include "support/talmer_client.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 60000;

class AttachTest : public JdkParamTest {
protected:
    void SetUp() override {
        JdkParamTest::SetUp();
        if (IsSkipped()) return;
        std::string name = std::string("attach-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = fresh_folder(name);
    }

    // orviktest.UntilStopped without the agent, with the JVM flags FLAGS,
    // once it has printed ready (orviktest.Spin is loaded by then).
    std::unique_ptr<ChildProcess> start_jvm(const std::vector<std::string>& flags = {}) {
        std::vector<std::string> args = flags;
        std::vector<std::string> program = until_stopped_args(stop());
        args.insert(args.end(), program.begin(), program.end());
        auto jvm = std::make_unique<ChildProcess>(jdk().java(), args);
        EXPECT_TRUE(jvm->wait_for_out("ready", kWaitMs)) << jvm->err();
        return jvm;
    }

    fs::path stop() const { return dir_ / "stop"; }
    fs::path out() const { return dir_ / "out"; }

    ProcessResult jcmd_load(pid_t pid, const std::string& options) {
        return run_process(jdk().home + "/bin/jcmd",
                           {std::to_string(pid), "JVMTI.agent_load", ORVIK_AGENT_LIB, "'" + options + "'"}, kWaitMs);
    }

    fs::path dir_;
};

// The id of the method NAME of the class CLASS_NAME in any message, or 0.
std::uint64_t method_of(const StreamCheck& check, const std::string& class_name, const std::string& name) {
    for (const StreamMessage& m : check.messages)
        for (const StreamMethod& method : m.methods) {
            if (method.rest.rfind(name + " ", 0) != 0) continue;
            for (const StreamClass& c : m.classes)
                if (c.class_id == method.class_id && c.rest.rfind(class_name + " ", 0) == 0) return method.method_id;
        }
    return 0;
}

TEST_P(AttachTest, JcmdLoadNamesFramesOfClassesLoadedBeforeAndEndsAtTheJvmsExit) {
    LoopbackListener listener;
    std::unique_ptr<ChildProcess> jvm = start_jvm();
    ProcessResult load = jcmd_load(jvm->pid(), "server=127.0.0.1,port=" + std::to_string(listener.port()) +
                                                   ",refresh=10");
    EXPECT_NE(load.out.find("return code: 0"), std::string::npos) << load.out << load.err;
    EXPECT_TRUE(listener.wait_for(0, [](const std::string& bytes) { return check_stream(bytes).units() >= 100; },
                                  kWaitMs));
    create_stop_file(stop());
    ProcessResult r = jvm->wait(kWaitMs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(listener.wait_for_close(0, kWaitMs));
    StreamCheck check = check_stream(listener.received(0));
    EXPECT_TRUE(check.ok()) << check.summary();
    EXPECT_TRUE(check.end_marker);
    EXPECT_GE(check.units(), 100u);
    std::uint64_t hot = method_of(check, "orviktest.Spin", "hot");
    ASSERT_NE(hot, 0u) << "orviktest.Spin was loaded before the attach and is not named";
    std::size_t in_hot = 0;
    for (const StreamMessage& m : check.messages)
        for (const StreamThread& t : m.threads)
            if (t.name == "main" && std::any_of(t.frames.begin(), t.frames.end(),
                                                [&](const auto& f) { return f.method_id == hot; }))
                ++in_hot;
    EXPECT_GE(in_hot, check.units() / 2);
    StatisticsBlock s = parse_statistics_block(r.out);
    EXPECT_EQ(s.blocks, 1) << r.out;
    EXPECT_EQ(s.packets, static_cast<long long>(check.units()));
}

TEST_P(AttachTest, RefusedAttachLeavesTheJvmRunning) {
    LoopbackListener listener;
    std::unique_ptr<ChildProcess> jvm = start_jvm();
    // Refused options first: nothing attached, so a second attach that
    // works still can; a third finds the profiler running.
    ProcessResult bad = jcmd_load(jvm->pid(), "server=127.0.0.1,port=1337");
    EXPECT_NE(bad.out.find("return code: -1"), std::string::npos) << bad.out << bad.err;
    std::string good_options = "server=127.0.0.1,port=" + std::to_string(listener.port()) + ",refresh=10";
    ProcessResult good = jcmd_load(jvm->pid(), good_options);
    EXPECT_NE(good.out.find("return code: 0"), std::string::npos) << good.out << good.err;
    ProcessResult again = jcmd_load(jvm->pid(), good_options);
    EXPECT_NE(again.out.find("return code: -1"), std::string::npos) << again.out << again.err;

    create_stop_file(stop());
    ProcessResult r = jvm->wait(kWaitMs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("done"), std::string::npos) << "the JVM ran to its end";
    EXPECT_NE(r.out.find("Bad refresh number \n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("orvik: options refused, the profiler is not attached; try: jcmd " +
                         std::to_string(jvm->pid()) + " JVMTI.agent_load "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("orvik: the profiler already runs in this JVM; nothing more was attached\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(listener.connection_count(), 1u);
    EXPECT_EQ(parse_statistics_block(r.out).blocks, 1) << r.out;
}

TEST_P(AttachTest, TalmerAttachCollectsUntilTheJvmExits) {
    std::unique_ptr<ChildProcess> jvm = start_jvm();
    ChildProcess talmer(ORVIK_TALMER, {"attach", std::to_string(jvm->pid()), "--out", out().string()});
    ASSERT_TRUE(wait_for_units(out(), 100, kWaitMs)) << talmer.err();
    EXPECT_NE(web_view_address(talmer.err()), "") << talmer.err();
    create_stop_file(stop());
    ProcessResult r = jvm->wait(kWaitMs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("done"), std::string::npos);
    EXPECT_EQ(parse_statistics_block(r.out).blocks, 1) << r.out;
    // talmer ends by itself once the JVM has gone.
    ProcessResult t = talmer.wait(kWaitMs);
    EXPECT_FALSE(t.timed_out) << "talmer attach still ran after the JVM exited: " << t.err;
    EXPECT_EQ(t.exit_code, 0) << t.err;
    std::vector<fs::path> sessions = sessions_in(out());
    ASSERT_EQ(sessions.size(), 1u) << t.err;
    EXPECT_EQ(summary_status(sessions[0]), "ended with the end marker");
    // Spin was loaded before the attach: its frames are named.
    EXPECT_GT(method_share(read_file(sessions[0] / "profile.folded"), "orviktest.Spin.hot"), 0.5)
        << read_file(sessions[0] / "summary.txt");
    EXPECT_NE(t.err.find("talmer: attach: reports in " + sessions[0].string() + " "), std::string::npos) << t.err;
}

TEST_P(AttachTest, TalmerAttachStopsOnSigintAndTheJvmRunsOn) {
    std::unique_ptr<ChildProcess> jvm = start_jvm();
    ChildProcess talmer(ORVIK_TALMER, {"attach", std::to_string(jvm->pid()), "--out", out().string()});
    ASSERT_TRUE(wait_for_units(out(), 20, kWaitMs)) << talmer.err();
    talmer.send_signal(SIGINT);
    ProcessResult t = talmer.wait(kWaitMs);
    EXPECT_EQ(t.exit_code, 0) << t.err;
    EXPECT_NE(t.err.find("the agent in " + std::to_string(jvm->pid()) + " goes on with nobody to send to"),
              std::string::npos)
        << t.err;
    std::vector<fs::path> sessions = sessions_in(out());
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(summary_status(sessions[0]), "talmer stopped while the connection was open");
    // The JVM goes on sampling with nobody to send to, then ends as usual.
    usleep(200 * 1000);
    create_stop_file(stop());
    ProcessResult r = jvm->wait(kWaitMs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("done"), std::string::npos) << "the JVM ran to its end";
    EXPECT_EQ(parse_statistics_block(r.out).blocks, 1) << r.out;
}

// JVMs that cannot take the agent: talmer says why in one line, exits 1,
// writes no reports, and the JVM runs on to its end. -Xrs leaves SIGQUIT
// unhandled (such a JVM opens its attach socket at start, unless the attach
// mechanism is off too), so the signal that asks for the socket would kill it.
TEST_P(AttachTest, TalmerAttachRefusedSaysWhyAndLeavesTheJvmRunning) {
    struct Case {
        std::vector<std::string> flags;
        std::string why;
    };
    const Case cases[] = {
        {{"-Xrs", "-XX:+DisableAttachMechanism"}, "the JVM does not handle SIGQUIT (started with -Xrs, or still starting), so it cannot be asked "
                   "to open its attach socket; it was left alone"},
        {{"-XX:+DisableAttachMechanism"},
         "the JVM did not open its attach socket within 10 s (started with -XX:+DisableAttachMechanism?)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags.front() + " " + c.flags.back());
        fs::remove(stop());
        std::unique_ptr<ChildProcess> jvm = start_jvm(c.flags);
        const std::string pid = std::to_string(jvm->pid());
        ProcessResult t = run_process(ORVIK_TALMER, {"attach", pid, "--out", out().string()}, kWaitMs);
        EXPECT_EQ(t.exit_code, 1) << t.err;
        EXPECT_EQ(line_starting(t.err, "talmer: attach: " + pid + ": "), "talmer: attach: " + pid + ": " + c.why)
            << t.err;
        EXPECT_TRUE(sessions_in(out()).empty());
        create_stop_file(stop());
        ProcessResult r = jvm->wait(kWaitMs);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("done"), std::string::npos) << "the JVM ran to its end: " << r.out;
        EXPECT_EQ(parse_statistics_block(r.out).blocks, 0) << "no agent was loaded: " << r.out;
    }
}

// The web view's port, when one is asked for, is taken: talmer says so before
// it loads anything, and the JVM runs on without the agent.
TEST_P(AttachTest, TakenWebViewPortLoadsNothing) {
    LoopbackListener holder;
    const std::string taken = std::to_string(holder.port());
    std::unique_ptr<ChildProcess> jvm = start_jvm();
    ProcessResult t = run_process(
        ORVIK_TALMER, {"attach", std::to_string(jvm->pid()), "--out", out().string(), "--http-port", taken}, kWaitMs);
    EXPECT_EQ(t.exit_code, 1) << t.err;
    EXPECT_EQ(t.err, "talmer: web view: cannot listen on 127.0.0.1 port " + taken +
                         ": Address already in use (--no-http turns it off)\n");
    create_stop_file(stop());
    ProcessResult r = jvm->wait(kWaitMs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(parse_statistics_block(r.out).blocks, 0) << "no agent was loaded: " << r.out;
}

// A second talmer attach finds the profiler already running: the JVM
// refuses the load, and the first talmer collects on to the JVM's end.
TEST_P(AttachTest, SecondTalmerAttachIsRefusedAndTheFirstCollectsOn) {
    std::unique_ptr<ChildProcess> jvm = start_jvm();
    const std::string pid = std::to_string(jvm->pid());
    ChildProcess first(ORVIK_TALMER, {"attach", pid, "--out", out().string()});
    ASSERT_TRUE(wait_for_units(out(), 20, kWaitMs)) << first.err();
    fs::path second_out = dir_ / "second-out";
    ProcessResult second = run_process(ORVIK_TALMER, {"attach", pid, "--out", second_out.string()}, kWaitMs);
    EXPECT_EQ(second.exit_code, 1) << second.err;
    EXPECT_EQ(line_starting(second.err, "talmer: attach: " + pid + ": "),
              "talmer: attach: " + pid + ": the agent did not start (return code: -1); the JVM's standard error "
              "says why")
        << second.err;
    EXPECT_TRUE(sessions_in(second_out).empty());
    long before = session_units(out());
    EXPECT_TRUE(wait_for_units(out(), before + 20, kWaitMs)) << "the first session goes on: " << first.err();
    create_stop_file(stop());
    ProcessResult r = jvm->wait(kWaitMs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("orvik: the profiler already runs in this JVM; nothing more was attached\n"),
              std::string::npos)
        << r.err;
    ProcessResult t = first.wait(kWaitMs);
    EXPECT_EQ(t.exit_code, 0) << t.err;
    std::vector<fs::path> sessions = sessions_in(out());
    ASSERT_EQ(sessions.size(), 1u) << t.err;
    EXPECT_EQ(summary_status(sessions[0]), "ended with the end marker");
}

// A JVM of another user: talmer says so, and leaves the JVM alone. Needs
// root, to run talmer as nobody beside the test's own JVM.
TEST_P(AttachTest, JvmOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run talmer as another user";
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "no /usr/bin/setpriv to run talmer as another user";
    // A copy anyone may run, its agent beside it.
    fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    fs::copy_file(ORVIK_TALMER, bin / "talmer");
    fs::copy_file(ORVIK_AGENT_LIB, bin / "liborvik.so");
    for (const fs::path& p : {dir_, bin})
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    std::unique_ptr<ChildProcess> jvm = start_jvm();
    ProcessResult t = run_process("/usr/bin/setpriv",
                                  {"--reuid=65534", "--regid=65534", "--clear-groups", (bin / "talmer").string(),
                                   "attach", std::to_string(jvm->pid()), "--out", "/tmp/orvik-never-written"},
                                  kWaitMs);
    EXPECT_EQ(t.exit_code, 1) << t.err;
    EXPECT_EQ(t.err, "talmer: attach: process " + std::to_string(jvm->pid()) +
                         " belongs to another user (uid 0); attach as that user\n");
    EXPECT_FALSE(fs::exists("/tmp/orvik-never-written"));
    create_stop_file(stop());
    ProcessResult r = jvm->wait(kWaitMs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(parse_statistics_block(r.out).blocks, 0) << "no agent was loaded: " << r.out;
}

ORVIK_FOR_EACH_JDK(AttachTest);

TEST(TalmerAttachFailures, EachSaysWhatWentWrongInOneLine) {
    ChildProcess sleeper("/bin/sleep", {"60"});
    const std::string sleeper_pid = std::to_string(sleeper.pid());
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string line;  // the whole of standard error starts with it, and is one line
    };
    const Case cases[] = {
        {{"attach", sleeper_pid}, 1,
         "talmer: attach: process " + sleeper_pid + " is not a HotSpot JVM (no libjvm.so in it)\n"},
        {{"attach", "999999999"}, 1, "talmer: attach: no process 999999999\n"},
        {{"attach", "x"}, 2, "talmer: PID: Value x"},
        {{"attach"}, 2, "talmer: PID is required"},
        {{"attach", sleeper_pid, "2"}, 2, "talmer: attach: one PID at a time; 2 is one too many\n"},
        {{"attach", "--port", "1337", sleeper_pid}, 2,
         "talmer: attach: --port is not an option of talmer attach (see talmer attach --help)\n"},
        {{"--out", "/tmp", "attach", sleeper_pid}, 2, "talmer: --out belongs after \"attach\""},
        {{"attach", sleeper_pid, "--agent", "/no/such/liborvik.so"}, 1,
         "talmer: attach: process " + sleeper_pid + " is not a HotSpot JVM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ProcessResult r = run_process(ORVIK_TALMER, c.args, 30000);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    EXPECT_TRUE(sleeper.wait(0).timed_out) << "the sleeper still ran: nothing was sent to it";
}

}  // namespace
}  // namespace orvik::test
