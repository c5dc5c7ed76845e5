// talmer run: a real Java program with a known hot method run under talmer,
// through the build tree's and an installed layout's agent; its exit status,
// its own JAVA_TOOL_OPTIONS and signals sent to talmer all reach it.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/jvm_run.h"
#include "run/run_suite.h"
#include "support/process.h"
#include "support/session_files.h"
#include "support/talmer_client.h"

namespace orvik::test {
namespace {

namespace fs = std::filesystem;

class TalmerRunTest : public JdkParamTest {
protected:
    // talmer run --out OUT [EXTRA...] -- java -cp CLASSES orviktest.Hot ARGS...,
    // started through env so that JAVA_TOOL_OPTIONS is the user's.
    std::vector<std::string> run_args(const fs::path& out, const std::vector<std::string>& hot_args,
                                      const std::string& talmer = ORVIK_TALMER) {
        std::vector<std::string> args = {"JAVA_TOOL_OPTIONS=-Dorvik.user=kept", talmer, "run", "--out", out.string(),
                                         "--", jdk().java(), "-cp", java_classes_dir(), "orviktest.Hot"};
        args.insert(args.end(), hot_args.begin(), hot_args.end());
        return args;
    }
};

// The one session under OUT, ended with the end marker, with most of its
// samples in Hot.hot.
void expect_hot_session(const fs::path& out) {
    std::vector<fs::path> sessions = sessions_in(out);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(summary_status(sessions[0]), "ended with the end marker");
    EXPECT_GT(leaf_share(read_file(sessions[0] / "profile.folded"), "orviktest.Hot.hot"), 0.5)
        << read_file(sessions[0] / "summary.txt");
}

TEST_P(TalmerRunTest, PassesTheExitStatusKeepsTheUsersToolOptionsAndFindsTheHotMethod) {
    fs::path out = fresh_folder("run-" + jdk().name);
    ProcessResult r = run_process("/usr/bin/env", run_args(out, {"1000", "3"}), 60000);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.out.find("orvik.user=kept\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Picked up JAVA_TOOL_OPTIONS: -Dorvik.user=kept -agentpath:"), std::string::npos) << r.err;
    expect_hot_session(out);
    std::vector<fs::path> sessions = sessions_in(out);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_NE(r.err.find("talmer: run: reports in " + sessions[0].string() + " "), std::string::npos) << r.err;
}

TEST_P(TalmerRunTest, SignalSentToTalmerReachesTheProgram) {
    fs::path out = fresh_folder("signal-" + jdk().name);
    ChildProcess talmer("/usr/bin/env", run_args(out, {"30000"}));
    ASSERT_TRUE(talmer.wait_for_out("hot-ready", 30000)) << talmer.err();
    // Some snapshots in before the signal.
    ASSERT_TRUE(poll_until(
        [&] {
            std::vector<fs::path> sessions = sessions_in(out);
            return sessions.size() == 1 && summary_units(sessions[0]) >= 20;
        },
        20000))
        << talmer.err();
    talmer.send_signal(SIGTERM);
    ProcessResult r = talmer.wait(30000);
    EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err;
    EXPECT_EQ(r.out.find("hot-done"), std::string::npos) << "the program ran to its end";
    expect_hot_session(out);
}

// Once, on JDK 17: the installation is of this build, not of a JDK.
TEST_P(TalmerRunTest, InstalledLayoutFindsTheAgentWithoutAFlag) {
    if (jdk().name != "17") GTEST_SKIP() << "the installed layout is checked once, with JDK 17";
    fs::path prefix = fresh_folder("install-" + jdk().name);
    ProcessResult install =
        run_process(ORVIK_CMAKE, {"--install", ORVIK_BUILD_DIR, "--prefix", prefix.string()}, 60000);
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    ASSERT_TRUE(fs::exists(prefix / "lib" / "orvik" / "liborvik.so"));
    fs::path out = prefix / "out";
    ProcessResult r = run_process("/usr/bin/env", run_args(out, {"500"}, (prefix / "bin" / "talmer").string()), 60000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("-agentpath:" + fs::canonical(prefix / "lib" / "orvik" / "liborvik.so").string() + "="),
              std::string::npos)
        << r.err;
    expect_hot_session(out);
}

ORVIK_FOR_EACH_JDK(TalmerRunTest);

TEST(TalmerRunFailures, EachSaysWhatWentWrongInOneLine) {
    fs::path out = fresh_folder("failures");
    fs::path lone = out / "lone-talmer";
    fs::copy_file(ORVIK_TALMER, lone);
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int exit_code;
        std::string line;  // the start of the one line on standard error that says why
    };
    const std::vector<Case> cases = {
        {ORVIK_TALMER, {"run", "--out", out.string(), "--", "/no/such/program"}, 127,
         "talmer: run: cannot start /no/such/program: No such file or directory"},
        {ORVIK_TALMER, {"run", "java", "-version"}, 2, "talmer: run: -version is not an option of talmer run; put --"},
        {ORVIK_TALMER, {"run"}, 2, "talmer: run: name the program after --"},
        {ORVIK_TALMER, {"run", "--agent", "/no/such/liborvik.so", "--", "true"}, 2,
         "talmer: run: --agent: no such file: /no/such/liborvik.so"},
        {lone.string(), {"run", "--", "true"}, 2,
         "talmer: run: cannot find liborvik.so (looked in " + (out / "liborvik.so").string()},
        {ORVIK_TALMER, {"--out", out.string(), "run", "--", "true"}, 2, "talmer: --out belongs after \"run\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
        ProcessResult r = run_process(c.program, c.args, 30000);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        std::size_t at = r.err.find(c.line);
        EXPECT_NE(at, std::string::npos) << r.err;
        EXPECT_TRUE(at == 0 || (at != std::string::npos && r.err[at - 1] == '\n')) << r.err;
    }
}

}  // namespace
}  // namespace orvik::test
