/*
 * Finds each statistics heading in the captured output and scans the numbers after the last one.
 */
#include "support/statistics_block.h"

#include <cstdio>

namespace orvik::test {

StatisticsBlock parse_statistics_block(const std::string& out) {
    StatisticsBlock s;
    const std::string head = "\npackets\tbytes\trefresh\n";
    std::size_t at = std::string::npos;
    for (std::size_t p = out.find(head); p != std::string::npos; p = out.find(head, p + 1)) {
        ++s.blocks;
        at = p;
    }
    if (at == std::string::npos) return s;
    // All seven numbers must be read. If the second of two blocks is cut off, blocks becomes -2,
    // and the fields scanned before the break keep their values.
    if (std::sscanf(out.c_str() + at + head.size(),
                    "%lld\t%lld\t%lld\nMethods=%lld, Classes=%lld, MethodCache=%lld,ClassCache=%lld\n", &s.packets,
                    &s.bytes, &s.refresh, &s.methods, &s.classes, &s.method_cache, &s.class_cache) != 7)
        s.blocks = -s.blocks;
    return s;
}

}  // namespace orvik::test
