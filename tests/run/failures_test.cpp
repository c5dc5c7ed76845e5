// The bridge's one-line explanations on standard error, on real JVMs: options
// the agent refused (its own line on standard output stays as it is) and a
// collector it could not reach at start. A run that works, or a collector
// that goes away later, gets no such line.

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/jvm_run.h"
#include "run/run_suite.h"
#include "support/loopback_listener.h"
#include "support/statistics_block.h"

namespace orvik::test {
namespace {

// Resolves symbolic links and relative parts, because the hint expected in the refusal test names
// the library by its resolved path. When realpath fails, the path is used as it was built in.
std::string agent_realpath() {
    char resolved[PATH_MAX];
    return realpath(ORVIK_AGENT_LIB, resolved) != nullptr ? resolved : ORVIK_AGENT_LIB;
}

// The lines of TEXT that start with "orvik: ".
std::vector<std::string> orvik_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        // A last line without a line break ends at the end of the text; begin then lands one past
        // the size, which stops the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        if (line.rfind("orvik: ", 0) == 0) lines.push_back(line);
        begin = end + 1;
    }
    return lines;
}

class BridgeFailuresTest : public JdkParamTest {
protected:
    JvmRun run(const std::string& agent_options) {
        JvmRunOptions o;
        o.agent_options = agent_options;
        o.main_class = "orviktest.Hot";
        o.program_args = {"200"};
        return run_jvm(jdk(), o);
    }
};

TEST_P(BridgeFailuresTest, RefusedOptionKeepsTheAgentsLineAndAddsAWorkingCommandLine) {
    struct Case {
        std::string options, agent_line;
    };
    // Each case spoils one option: the first leaves out refresh, the second leaves out server, the
    // third gives a port above 65535, the highest there is.
    const Case cases[] = {
        {"server=127.0.0.1,port=1337", "Bad refresh number "},
        {"port=1337,refresh=10", "Invalid hostname."},
        {"server=127.0.0.1,port=70000,refresh=10", "Bad port number 70000"},
    };
    // The same hint is expected for all three cases: it carries fixed working values and does not
    // echo the refused options.
    const std::string hint = "orvik: try: -agentpath:" + agent_realpath() + "=server=127.0.0.1,port=1337,refresh=10";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        JvmRun r = run(c.options);
        EXPECT_EQ(r.process.exit_code, 0) << r.process.err;
        // An exact comparison, so the trailing space in the first case's line counts. It also
        // shows that the program did not reach its end, since the "hot-done" that Hot prints in
        // the test of the unreachable collector would break the equality.
        EXPECT_EQ(r.process.out, c.agent_line + "\n");
        EXPECT_EQ(orvik_lines(r.process.err), std::vector<std::string>{hint}) << r.process.err;
        EXPECT_FALSE(r.collector_connected);
    }
}

TEST_P(BridgeFailuresTest, HelpGetsNoHint) {
    JvmRun r = run("help");
    EXPECT_NE(r.process.out.find("ORVIK Usage:"), std::string::npos) << r.process.out;
    EXPECT_TRUE(orvik_lines(r.process.err).empty()) << r.process.err;
}

TEST_P(BridgeFailuresTest, UnreachableCollectorIsExplainedWithHostPortAndTheOsReason) {
    RefusingPort refusing;
    const std::string port = std::to_string(refusing.port());
    struct Case {
        std::string host, reason;  // reason: empty when the resolver's words vary
    };
    const Case cases[] = {
        {"127.0.0.1", "Connection refused"},
        {"no-such-host.invalid", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        JvmRun r = run("server=" + c.host + ",port=" + port + ",refresh=10");
        EXPECT_EQ(r.process.exit_code, 0) << r.process.err;
        EXPECT_NE(r.process.out.find("hot-done"), std::string::npos) << "the program runs on";
        StatisticsBlock s = parse_statistics_block(r.process.out);
        EXPECT_EQ(s.blocks, 1) << r.process.out;
        // The agent stays loaded without a collector: it still prints its one statistics block at
        // the end, with no packets counted.
        EXPECT_EQ(s.packets, 0);
        std::vector<std::string> lines = orvik_lines(r.process.err);
        // An assertion that ends the test, because lines[0] is read next and must exist.
        ASSERT_EQ(lines.size(), 1u) << r.process.err;
        const std::string prefix = "orvik: cannot reach the collector at " + c.host + " port " + port + ": ";
        EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
        std::string reason = lines[0].substr(prefix.size());
        // The reason runs from the prefix to the first semicolon. For "Connection refused;" the
        // semicolon is at 18; at 0 the reason would be empty, which fails even where the wording
        // is left open.
        std::size_t semicolon = reason.find(';');
        EXPECT_TRUE(semicolon != std::string::npos && semicolon > 0) << "the OS's reason is named: " << lines[0];
        if (!c.reason.empty()) {
            EXPECT_EQ(reason.rfind(c.reason + ";", 0), 0u) << lines[0];
        }
    }
}

TEST_P(BridgeFailuresTest, WorkingRunAndACollectorLostLaterGetNoLine) {
    JvmRun ok = run("");
    EXPECT_TRUE(ok.collector_connected);
    EXPECT_TRUE(orvik_lines(ok.process.err).empty()) << ok.process.err;

    ListenerOptions closing;
    // The connection is accepted and dropped only after 2000 bytes, so the start itself succeeds
    // and the loss comes while the program runs.
    closing.close_after_bytes = 2000;
    LoopbackListener listener(closing);
    // Started directly instead of through run(), which takes only agent options and would not show
    // this listener's connection count.
    ProcessResult lost = run_process(
        jdk().java(),
        {"-agentpath:" + std::string(ORVIK_AGENT_LIB) + "=server=127.0.0.1,port=" + std::to_string(listener.port()) +
             ",refresh=10",
         "-cp", java_classes_dir(), "orviktest.Hot", "500"},
        60000);
    EXPECT_EQ(lost.exit_code, 0) << lost.err;
    EXPECT_GE(listener.connection_count(), 1u);
    EXPECT_TRUE(orvik_lines(lost.err).empty()) << lost.err;
}

// Without this line the TEST_P bodies above would have no parameters to run with; it gives names
// that end in Jdk17 and Jdk25.
ORVIK_FOR_EACH_JDK(BridgeFailuresTest);

}  // namespace
}  // namespace orvik::test
