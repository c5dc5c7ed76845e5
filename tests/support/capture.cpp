#include "support/capture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace orvik_test {

std::string capture_stdout(const std::function<void()>& fn) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace orvik_test
