/*
 * Counts directory entries, including ".", ".." and the descriptor opendir itself holds, so
 * compare two counts instead of reading one as exact.
 */
#include "support/descriptors.h"

#include <dirent.h>

namespace orvik::test {

int open_descriptor_count() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++count;
        closedir(d);
    }
    return count;
}

}  // namespace orvik::test
