// simvm-run as a process: its flags, how it calls JVM_OnLoad, its exit codes,
// and the workload it plays (checked by the test agent, which samples the
// VM the way a profiler does and reports what it saw).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using orvik::test::ProcessResult;
using orvik::test::run_process;

// The limit given to run_process for each run; it leaves a margin even for the case that passes
// --seconds 30.
constexpr int timeout_ms = 60000;

ProcessResult simvm_run(const std::vector<std::string>& args) { return run_process(ORVIK_SIMVM_RUN, args, timeout_ms); }

std::vector<std::string> with_agent(std::vector<std::string> args) {
    // The agent goes in front so that the case's own arguments stay last: in
    // with_agent({"--seconds"}) the flag is still the final argument and really lacks its value.
    args.insert(args.begin(), {"--agent", SIMVM_TEST_AGENT});
    return args;
}

// "key=value" pairs of the test agent's summary lines.
std::map<std::string, std::string> summary(const std::string& out) {
    std::map<std::string, std::string> values;
    std::istringstream in(out);
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        // Words are split at white space and then at their first '=', so a value is cut at a
        // space: "requested=[Signal Dispatcher]" is stored as "[Signal", and "Dispatcher]" is
        // dropped for having no '='. A repeated key keeps its last value.
        if (eq != std::string::npos) values[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return values;
}

int number(const std::map<std::string, std::string>& values, const std::string& key) {
    auto found = values.find(key);
    // The -1 for a missing key fails each comparison made below, so a summary line that was not
    // printed shows up as a failed expectation. A value that does not start with a number makes
    // std::stoi throw.
    return found == values.end() ? -1 : std::stoi(found->second);
}

TEST(SimvmRunTest, HelpDescribesEveryFlag) {
    const ProcessResult r = simvm_run({"--help"});
    ASSERT_TRUE(r.exited_normally()) << r.err;
    EXPECT_EQ(r.exit_code, 0);
    for (const char* flag : {"--agent", "--options", "--seconds", "--threads", "--refresh-hint",
                             "--no-profiler-interface", "--help"})
        EXPECT_NE(r.out.find(flag), std::string::npos) << flag;
}

TEST(SimvmRunTest, BadArgumentsGiveOneLineNamingThemAndExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    // Apart from the two cases about --agent itself, and the unknown flag tried alone, each case
    // carries a valid agent, so that the argument under test is the only thing wrong with the
    // command line.
    const std::vector<Case> cases = {
        {{"--bogus"}, "--bogus"},
        {with_agent({"--frobnicate", "1"}), "--frobnicate"},
        {{}, "--agent"},
        {{"--agent"}, "--agent"},
        {with_agent({"--seconds"}), "--seconds"},
        {with_agent({"--seconds", "soon"}), "--seconds"},
        {with_agent({"--seconds", "-1"}), "--seconds"},
        {with_agent({"--threads", "2.5"}), "--threads"},
        {with_agent({"--threads", "-3"}), "--threads"},
        {with_agent({"--threads", ""}), "--threads"},
        {with_agent({"--refresh-hint", "0"}), "--refresh-hint"},
        {with_agent({"--no-profiler-interface=yes"}), "--no-profiler-interface"},
        {with_agent({"positional"}), "positional"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += "'" + a + "' ";
        SCOPED_TRACE(joined);
        const ProcessResult r = simvm_run(c.args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        // One newline means one complete line: a usage text printed after the message would fail
        // here.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(SimvmRunTest, OptionStringReachesJvmOnLoadAsGiven) {
    struct Case {
        std::vector<std::string> args;
        std::string printed;
    };
    // Leaving --options out must hand the agent a null pointer, which differs from handing it a
    // string. Both spellings, "--options x" and "--options=x", are covered, and neither commas,
    // '=' nor spaces inside the value may split it.
    const std::vector<Case> cases = {
        {{}, "options=(null)\n"},
        {{"--options", ""}, "options=[]\n"},
        {{"--options", "server=127.0.0.1,port=9"}, "options=[server=127.0.0.1,port=9]\n"},
        {{"--options=a b"}, "options=[a b]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        std::vector<std::string> args = with_agent(c.args);
        // Zero seconds and one thread keep the run short. Added after the case's flags, they also
        // show that parsing goes on correctly behind the option string.
        args.insert(args.end(), {"--seconds", "0", "--threads", "1"});
        const ProcessResult r = simvm_run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.printed);  // standard output is the agent's alone
        EXPECT_EQ(r.err, "");
    }
}

TEST(SimvmRunTest, ExitCodesFollowTheAgent) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out_has, err_has;
    };
    // An agent that fails to load, or whose start-up fails, gives 1, whereas a code the agent
    // exits with itself is passed through, 7 as well as 0.
    const std::vector<Case> cases = {
        {with_agent({"--options", "fail"}), 1, "options=[fail]", ""},
        {with_agent({"--options", "exit:7"}), 7, "exiting\n", ""},  // flushed before the exit
        {with_agent({"--options", "exit:0", "--seconds", "30"}), 0, "exiting\n", ""},
        {with_agent({"--options", "events", "--no-profiler-interface"}), 1, "", "no profiler interface"},
        {{"--agent", "/nonexistent/libnothing.so"}, 1, "", "/nonexistent/libnothing.so"},
        {{"--agent", ORVIK_SIMVM_RUN}, 1, "", "simvm-run"},  // not a library
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ProcessResult r = simvm_run(c.args);
        // ASSERT leaves the whole test, not just this case, so the cases after an abnormal exit
        // are not run.
        ASSERT_TRUE(r.exited_normally()) << r.err;
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
}

TEST(SimvmRunTest, WorkloadKeepsFramesOnLoadedMethodsAndVariesEverything) {
    const ProcessResult r =
        simvm_run(with_agent({"--options", "events", "--seconds", "2.5", "--threads", "3", "--refresh-hint", "8"}));
    ASSERT_TRUE(r.exited_normally()) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto s = summary(r.out);
    SCOPED_TRACE(r.out);

    EXPECT_EQ(number(s, "violations"), 0);
    EXPECT_EQ(number(s, "init"), 1);
    EXPECT_EQ(number(s, "shutdown"), 1);
    EXPECT_GT(number(s, "samples"), 0);
    // Equality checks both sides of the cap: some stack reached 100 frames, and no trace returned
    // more.
    EXPECT_EQ(number(s, "max_frames"), 100) << "no stack deeper than the 100-frame cap was seen";
    // The VM's own threads, three workers, and workers replaced over time.
    EXPECT_GE(number(s, "starts"), 3 + 3);
    EXPECT_GE(number(s, "ends"), 3);
    EXPECT_GE(number(s, "loads"), 7 + 1);
    EXPECT_GE(number(s, "unloads"), 1);
    EXPECT_GE(number(s, "event_threads"), 4);  // main and each worker raise events
    EXPECT_GT(number(s, "allocs"), 0);
    // at() throws for a missing key, which GoogleTest reports as a failure of this test.
    EXPECT_EQ(s.at("statuses"), "1111");  // runnable, monitor wait, condvar wait, interrupted
    EXPECT_EQ(s.at("requested"), "[Signal");  // catch-up of the unannounced "Signal Dispatcher"
    // The summary map cut the name at its space, so the full name has to be looked for in the raw
    // output.
    EXPECT_NE(r.out.find("requested=[Signal Dispatcher]"), std::string::npos);
    EXPECT_EQ(s.at("property"), "[simvm]");
    EXPECT_EQ(number(s, "sampler_env_low"), 1);
}

TEST(SimvmRunTest, FractionalSecondsAndZeroThreadsEndPromptly) {
    // With no workers to raise events, the run must still reach its shutdown event and keep the
    // agent's checks satisfied.
    const ProcessResult r = simvm_run(with_agent({"--options", "events", "--seconds", "0.3", "--threads", "0"}));
    ASSERT_TRUE(r.exited_normally()) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto s = summary(r.out);
    EXPECT_EQ(number(s, "violations"), 0) << r.out;
    EXPECT_EQ(number(s, "shutdown"), 1) << r.out;
}

}  // namespace
