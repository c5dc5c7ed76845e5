// The fixture of the run and attach suites: one test per JDK under test,
// skipped with the reason where that JDK is absent or this build's agent
// cannot run in a JVM.
#ifndef ORVIK_TESTS_RUN_JDK_PARAM_H
#define ORVIK_TESTS_RUN_JDK_PARAM_H

#include <gtest/gtest.h>

#include <string>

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

inline std::string jdk_param_name(const ::testing::TestParamInfo<std::string>& info) { return "Jdk" + info.param; }

#define ORVIK_FOR_EACH_JDK(suite) \
    INSTANTIATE_TEST_SUITE_P(Jdks, suite, ::testing::Values("17", "25"), ::orvik::test::jdk_param_name)

}  // namespace orvik::test

#endif
