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

// Under the address sanitizer: reports from inside the sanitizer's
// interceptors when libjvm.so itself called them are suppressed for the JVMs
// the tests start. JDK 17's dynamic loading logs an agent library's name
// after dlclose has freed it, once Agent_OnAttach has refused. The agent's
// own code is not in libjvm.so, so its faults are still reported.
void suppress_jvm_own_sanitizer_reports();

class JdkParamTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string reason = jvm_skip_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        if (!jdk().installed()) GTEST_SKIP() << "JDK " << jdk().name << " is not installed at " << jdk().home;
        prepare_sanitizer_environment();
        suppress_jvm_own_sanitizer_reports();
    }
    const Jdk& jdk() const { return test_jdk(GetParam()); }
};

// The share of the samples in FOLDED (collapsed stacks) in METHOD: with a
// frame of it anywhere on their stack; -1 without samples.
double method_share(const std::string& folded, const std::string& method);

// The session folders under OUT, each holding a summary.
std::vector<std::filesystem::path> sessions_in(const std::filesystem::path& out);

// A fresh empty folder for one test's outputs.
std::filesystem::path fresh_folder(const std::string& name);

// The line of TEXT that starts with PREFIX, without its line break; empty
// when there is none.
std::string line_starting(const std::string& text, const std::string& prefix);

// The java arguments that run orviktest.UntilStopped: it spins in
// orviktest.Spin.hot until the file STOP exists, then exits with STATUS.
std::vector<std::string> until_stopped_args(const std::filesystem::path& stop, int status = 0);
// Creates STOP, so the program ends.
void create_stop_file(const std::filesystem::path& stop);

// The units of the one session under OUT so far; -1 while there is none.
long session_units(const std::filesystem::path& out);
// Waits until the one session under OUT has at least UNITS units.
bool wait_for_units(const std::filesystem::path& out, long units, int timeout_ms);

// The address (ADDR:PORT) of the line "talmer: web view on http://ADDR:PORT/"
// in ERR; empty when there is none.
std::string web_view_address(const std::string& err);
// GET TARGET from the web view at ADDRESS (ADDR:PORT); the status (0 when
// there was no answer) and the body.
int http_get(const std::string& address, const std::string& target, std::string& body);

inline std::string jdk_param_name(const ::testing::TestParamInfo<std::string>& info) { return "Jdk" + info.param; }

#define ORVIK_FOR_EACH_JDK(suite) \
    INSTANTIATE_TEST_SUITE_P(Jdks, suite, ::testing::Values("17", "25"), ::orvik::test::jdk_param_name)

}  // namespace orvik::test

#endif
