// Captures what code under test prints on standard output or standard error:
// stdio and the file descriptor alike, written from any thread, through
// GoogleTest's capture. One capture of a stream at a time.
//
//   const std::string out = orvik::test::capture_stdout_of([] { print_usage(); });
#ifndef ORVIK_TESTS_SUPPORT_CAPTURE_H
#define ORVIK_TESTS_SUPPORT_CAPTURE_H

#include <functional>
#include <string>

namespace orvik::test {

// Runs FN and returns everything printed on standard output meanwhile.
std::string capture_stdout_of(const std::function<void()>& fn);
// Runs FN and returns everything printed on standard error meanwhile.
std::string capture_stderr_of(const std::function<void()>& fn);

}  // namespace orvik::test

#endif
