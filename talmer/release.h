// Tables that live from unit to unit keep their room, except what only a
// huge unit makes: that is freed, or a long session would hold it for good.
#ifndef TALMER_RELEASE_H
#define TALMER_RELEASE_H

#include <cstddef>
#include <vector>

namespace talmer {

// Past this, a per-unit scratch table is freed once used: only a huge unit
// makes one that large.
constexpr std::size_t kHugeUnitBytes = std::size_t{16} << 20;

// Frees V's storage when it takes more than MAX_BYTES.
template <typename T>
void release_if_larger(std::vector<T>& v, std::size_t max_bytes) {
    if (v.capacity() * sizeof(T) > max_bytes) std::vector<T>().swap(v);
}

}  // namespace talmer

#endif
