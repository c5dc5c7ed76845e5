// A real JVM whose threads are named with line breaks: every unit the agent
// streams stays well formed, and the names arrive with visible escapes.
#include <gtest/gtest.h>

#include <string>

#include "jvm_run.h"

namespace orvik::test {
namespace {

class JvmNamesTest : public ::testing::TestWithParam<std::string> {};

TEST_P(JvmNamesTest, ThreadNamesWithLineBreaksStreamValidUnits) {
    const std::string reason = jvm_skip_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    const Jdk& jdk = test_jdk(GetParam());
    if (!jdk.installed()) GTEST_SKIP() << "JDK " << jdk.name << " is not installed at " << jdk.home;
    JvmRunOptions o;
    o.main_class = "orviktest.OddNames";
    o.program_args = {"1500"};
    const JvmRun run = run_jvm(jdk, o);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_NE(run.process.out.find("odd-names-done"), std::string::npos) << run.process.out;
    ASSERT_TRUE(run.check.ok()) << run.check.summary();
    EXPECT_TRUE(run.check.end_marker);
    std::size_t with_both = 0;
    for (const StreamMessage& m : run.check.messages) {
        bool first = false, second = false;
        for (const StreamThread& t : m.threads) {
            first = first || t.name == "two\\nlines";
            second = second || t.name == "carriage\\rreturn";
        }
        if (first && second) ++with_both;
    }
    // How many units see both threads depends on how soon the JVM starts them
    // on a loaded machine; that one does, and every unit parses, is the point.
    EXPECT_GE(with_both, 1u) << "of " << run.check.units() << " units";
}

INSTANTIATE_TEST_SUITE_P(Jdks, JvmNamesTest, ::testing::Values("17", "25"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return "Jdk" + info.param; });

}  // namespace
}  // namespace orvik::test
