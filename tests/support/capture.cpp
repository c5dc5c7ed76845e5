/*
 * Both functions flush stdio before the capture starts, so text buffered earlier stays out of the
 * result, and again before it ends, so what FN left buffered is included.
 */
#include "support/capture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace orvik::test {

std::string capture_stdout_of(const std::function<void()>& fn) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::string capture_stderr_of(const std::function<void()>& fn) {
    std::fflush(stderr);
    testing::internal::CaptureStderr();
    fn();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

}  // namespace orvik::test
