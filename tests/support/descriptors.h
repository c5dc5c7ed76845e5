// How many descriptors this process has open, for tests that check nothing
// is left open behind them.
#ifndef ORVIK_TESTS_SUPPORT_DESCRIPTORS_H
#define ORVIK_TESTS_SUPPORT_DESCRIPTORS_H

namespace orvik::test {

// The entries of /proc/self/fd (0 where it cannot be read).
int open_descriptor_count();

}  // namespace orvik::test

#endif
