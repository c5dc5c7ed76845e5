// Captures what code under test writes to standard output (stdio and fd 1).
#ifndef ORVIK_TESTS_SUPPORT_CAPTURE_H
#define ORVIK_TESTS_SUPPORT_CAPTURE_H

#include <functional>
#include <string>

namespace orvik_test {

// Runs FN and returns everything it printed on standard output.
std::string capture_stdout(const std::function<void()>& fn);

}  // namespace orvik_test

#endif
