// Reads the statistics block the agent prints on standard output at the end:
//
//   \npackets\tbytes\trefresh\n P\tB\tR\n Methods=M, Classes=C, MethodCache=X,ClassCache=Y\n
#ifndef ORVIK_TESTS_SUPPORT_STATISTICS_BLOCK_H
#define ORVIK_TESTS_SUPPORT_STATISTICS_BLOCK_H

#include <string>

namespace orvik::test {

struct StatisticsBlock {
    int blocks = 0;  // blocks printed; negative when the last one is malformed
    long long packets = -1, bytes = -1, refresh = -1;
    long long methods = -1, classes = -1, method_cache = -1, class_cache = -1;
};

// Counts the blocks in OUT and reads the last one.
StatisticsBlock parse_statistics_block(const std::string& out);

}  // namespace orvik::test

#endif
