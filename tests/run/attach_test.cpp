// Loading the agent into a JVM that has run for a while: with talmer attach,
// and through the JDK's own jcmd (the bridge's Agent_OnAttach, and refusals
// that leave the JVM running as it was).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

class AttachTest : public JdkParamTest {
protected:
    // orviktest.Hot spinning for MS, once it has printed hot-ready and run on
    // for a moment.
    std::unique_ptr<ChildProcess> start_hot(int ms) {
        auto jvm = std::make_unique<ChildProcess>(jdk().java(),
                                                  std::vector<std::string>{"-cp", java_classes_dir(), "orviktest.Hot",
                                                                           std::to_string(ms)});
        EXPECT_TRUE(jvm->wait_for_out("hot-ready", 30000)) << jvm->err();
        usleep(300 * 1000);
        return jvm;
    }

    ProcessResult jcmd_load(pid_t pid, const std::string& options) {
        return run_process(jdk().home + "/bin/jcmd",
                           {std::to_string(pid), "JVMTI.agent_load", ORVIK_AGENT_LIB, "'" + options + "'"}, 60000);
    }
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
    std::unique_ptr<ChildProcess> jvm = start_hot(2500);
    ProcessResult load = jcmd_load(jvm->pid(), "server=127.0.0.1,port=" + std::to_string(listener.port()) +
                                                   ",refresh=10");
    EXPECT_NE(load.out.find("return code: 0"), std::string::npos) << load.out << load.err;
    ProcessResult r = jvm->wait(60000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(listener.wait_for_close(0, 10000));
    StreamCheck check = check_stream(listener.received(0));
    EXPECT_TRUE(check.ok()) << check.summary();
    EXPECT_TRUE(check.end_marker);
    EXPECT_GE(check.units(), 20u);
    std::uint64_t hot = method_of(check, "orviktest.Hot", "hot");
    ASSERT_NE(hot, 0u) << "orviktest.Hot was loaded before the attach and is not named";
    std::size_t on_top = 0;
    for (const StreamMessage& m : check.messages)
        for (const StreamThread& t : m.threads)
            if (t.name == "main" && !t.frames.empty() && t.frames.front().method_id == hot) ++on_top;
    EXPECT_GE(on_top, check.units() / 2);
    StatisticsBlock s = parse_statistics_block(r.out);
    EXPECT_EQ(s.blocks, 1) << r.out;
    EXPECT_EQ(s.packets, static_cast<long long>(check.units()));
}

TEST_P(AttachTest, RefusedAttachLeavesTheJvmRunning) {
    LoopbackListener listener;
    std::unique_ptr<ChildProcess> jvm = start_hot(2500);
    // Refused options first: nothing attached, so a second attach that
    // works still can; a third finds the profiler running.
    ProcessResult bad = jcmd_load(jvm->pid(), "server=127.0.0.1,port=1337");
    EXPECT_NE(bad.out.find("return code: -1"), std::string::npos) << bad.out << bad.err;
    std::string good_options = "server=127.0.0.1,port=" + std::to_string(listener.port()) + ",refresh=10";
    ProcessResult good = jcmd_load(jvm->pid(), good_options);
    EXPECT_NE(good.out.find("return code: 0"), std::string::npos) << good.out << good.err;
    ProcessResult again = jcmd_load(jvm->pid(), good_options);
    EXPECT_NE(again.out.find("return code: -1"), std::string::npos) << again.out << again.err;

    ProcessResult r = jvm->wait(60000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("hot-done"), std::string::npos) << "the JVM ran to its end";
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
    std::filesystem::path out = fresh_folder("attach-" + jdk().name);
    std::unique_ptr<ChildProcess> jvm = start_hot(2500);
    ProcessResult talmer =
        run_process(ORVIK_TALMER, {"attach", std::to_string(jvm->pid()), "--out", out.string()}, 60000);
    EXPECT_EQ(talmer.exit_code, 0) << talmer.err;
    ProcessResult r = jvm->wait(10000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("hot-done"), std::string::npos);
    EXPECT_EQ(parse_statistics_block(r.out).blocks, 1) << r.out;
    std::vector<std::filesystem::path> sessions = sessions_in(out);
    ASSERT_EQ(sessions.size(), 1u) << talmer.err;
    EXPECT_EQ(summary_status(sessions[0]), "ended with the end marker");
    // Hot was loaded before the attach: its frames are named.
    EXPECT_GT(leaf_share(read_file(sessions[0] / "profile.folded"), "orviktest.Hot.hot"), 0.5)
        << read_file(sessions[0] / "summary.txt");
    EXPECT_NE(talmer.err.find("talmer: attach: reports in " + sessions[0].string() + " "), std::string::npos)
        << talmer.err;
}

TEST_P(AttachTest, TalmerAttachStopsOnSigintAndTheJvmRunsOn) {
    std::filesystem::path out = fresh_folder("attach-sigint-" + jdk().name);
    std::unique_ptr<ChildProcess> jvm = start_hot(4000);
    ChildProcess talmer(ORVIK_TALMER, {"attach", std::to_string(jvm->pid()), "--out", out.string()});
    ASSERT_TRUE(poll_until(
        [&] {
            std::vector<std::filesystem::path> sessions = sessions_in(out);
            return sessions.size() == 1 && summary_units(sessions[0]) >= 20;
        },
        20000))
        << talmer.err();
    talmer.send_signal(SIGINT);
    ProcessResult t = talmer.wait(20000);
    EXPECT_EQ(t.exit_code, 0) << t.err;
    EXPECT_NE(t.err.find("the agent in " + std::to_string(jvm->pid()) + " goes on with nobody to send to"),
              std::string::npos)
        << t.err;
    std::vector<std::filesystem::path> sessions = sessions_in(out);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(summary_status(sessions[0]), "talmer stopped while the connection was open");
    ProcessResult r = jvm->wait(30000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("hot-done"), std::string::npos) << "the JVM ran to its end";
}

ORVIK_FOR_EACH_JDK(AttachTest);

TEST(TalmerAttachFailures, EachSaysWhatWentWrongInOneLine) {
    ChildProcess sleeper("/bin/sleep", {"30"});
    struct Case {
        std::string pid;
        int exit_code;
        std::string line;
    };
    const Case cases[] = {
        {std::to_string(sleeper.pid()), 1,
         "talmer: attach: process " + std::to_string(sleeper.pid()) + " is not a HotSpot JVM (no libjvm.so in it)\n"},
        {"999999999", 1, "talmer: attach: no process 999999999\n"},
        {"x", 2, "talmer: PID: Value x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        ProcessResult r = run_process(ORVIK_TALMER, {"attach", c.pid}, 30000);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
    }
    EXPECT_TRUE(sleeper.wait(0).timed_out) << "the sleeper still ran: nothing was sent to it";
}

}  // namespace
}  // namespace orvik::test
