// What the run and attach suites share: the fixture that runs a test once per
// JDK under test (skipped with the reason where that JDK is absent or this
// build's agent cannot run in a JVM), and readers of talmer's outputs.
#ifndef ORVIK_TESTS_RUN_RUN_SUITE_H
#define ORVIK_TESTS_RUN_RUN_SUITE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/jvm_run.h"

namespace orvik::test {

class JdkParamTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string reason = jvm_skip_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        if (!jdk().installed()) GTEST_SKIP() << "JDK " << jdk().name << " is not installed at " << jdk().home;
        prepare_sanitizer_environment();
    }
    const Jdk& jdk() const { return test_jdk(GetParam()); }
};

// The share of the samples in FOLDED (collapsed stacks) whose leaf is LEAF;
// -1 without samples.
double leaf_share(const std::string& folded, const std::string& leaf);

// The session folders under OUT, each holding a summary.
std::vector<std::filesystem::path> sessions_in(const std::filesystem::path& out);

// A fresh empty folder for one test's outputs.
std::filesystem::path fresh_folder(const std::string& name);

inline std::string jdk_param_name(const ::testing::TestParamInfo<std::string>& info) { return "Jdk" + info.param; }

#define ORVIK_FOR_EACH_JDK(suite) \
    INSTANTIATE_TEST_SUITE_P(Jdks, suite, ::testing::Values("17", "25"), ::orvik::test::jdk_param_name)

}  // namespace orvik::test

#endif
