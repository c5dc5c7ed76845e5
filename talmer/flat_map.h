// A small open-addressing hash map from 64-bit keys to 32-bit values, for
// the per-frame lookups of parsing and aggregation (std::unordered_map's
// node per entry costs a cache miss per frame). Values must be below
// UINT32_MAX, which marks an empty slot. Not thread-safe.
//
// Keys come from the network: slots are chosen by a hash seeded at random
// once per process, so no stream can pick keys that pile up in one run of
// slots (with a fixed multiplier, chosen method ids made probing quadratic).
#ifndef TALMER_FLAT_MAP_H
#define TALMER_FLAT_MAP_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace talmer {

// The process's hash seed: random, drawn once.
inline std::uint64_t hash_seed() {
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x2545F4914F6CDD1Dull;
    }();
    return seed;
}

// A bijective mixer of 64 bits (MurmurHash3's finaliser).
inline std::uint64_t murmur_mix64(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 33;
    return h;
}

// A seeded 64-bit hash of TEXT and EXTRA: each 8-byte block goes through the
// mixer after the seed-dependent state, so collisions depend on the seed.
inline std::uint64_t seeded_hash(std::string_view text, std::uint64_t extra = 0) {
    std::uint64_t h = murmur_mix64(hash_seed() ^ extra) + text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        h = murmur_mix64(h + w);
    }
    std::uint64_t w = 0;
    if (i < text.size()) std::memcpy(&w, text.data() + i, text.size() - i);
    return murmur_mix64(h + w + 1);
}

// For std::unordered_map of strings whose keys come from outside.
struct SeededStringHash {
    std::size_t operator()(std::string_view s) const { return static_cast<std::size_t>(seeded_hash(s)); }
};

class FlatMap64 {
public:
    static constexpr std::uint32_t kEmpty = UINT32_MAX;

    FlatMap64() : seed_(hash_seed()) { rehash(16); }

    // The value of KEY, or kEmpty.
    std::uint32_t find(std::uint64_t key) const {
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.value == kEmpty) return kEmpty;
            if (s.key == key) return s.value;
        }
    }

    // The value of KEY; inserts VALUE first when KEY is absent. INSERTED
    // tells which happened.
    std::uint32_t find_or_insert(std::uint64_t key, std::uint32_t value, bool& inserted) {
        return slots_[find_or_insert_slot(key, value, inserted)].value;
    }

    // Like find_or_insert, but gives the slot, whose value_at stays valid
    // until generation() changes (a rehash).
    std::size_t find_or_insert_slot(std::uint64_t key, std::uint32_t value, bool& inserted) {
        if (size_ >= grow_at_) rehash(slots_.size() * 2);
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.value == kEmpty) {
                s.key = key;
                s.value = value;
                ++size_;
                inserted = true;
                return i;
            }
            if (s.key == key) {
                inserted = false;
                return i;
            }
        }
    }
    std::uint32_t value_at(std::size_t slot) const { return slots_[slot].value; }
    // Brings KEY's first slot into the cache ahead of a lookup.
    void prefetch(std::uint64_t key) const { __builtin_prefetch(&slots_[slot_of(key)]); }
    std::uint64_t generation() const { return generation_; }

    // Sets the value of a KEY that is present.
    void assign(std::uint64_t key, std::uint32_t value) {
        for (std::size_t i = slot_of(key);; i = (i + 1) & mask_) {
            if (slots_[i].key == key && slots_[i].value != kEmpty) {
                slots_[i].value = value;
                return;
            }
        }
    }

    std::size_t size() const { return size_; }
    // Bytes held by the slots.
    std::size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

    // Empties the map, keeping its capacity unless it grew far beyond need.
    void clear() {
        if (size_ == 0) return;
        if (slots_.size() > 4096 && size_ * 16 < slots_.size()) {
            rehash_empty(16);
        } else {
            for (Slot& s : slots_) s.value = kEmpty;
        }
        size_ = 0;
    }

private:
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t value = kEmpty;
    };

    std::size_t slot_of(std::uint64_t key) const {
        return static_cast<std::size_t>(murmur_mix64(key ^ seed_) >> shift_) & mask_;
    }

    void rehash_empty(std::size_t capacity) {
        ++generation_;
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        grow_at_ = capacity / 4 * 3 - 1;  // at most three quarters full
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
    }

    void rehash(std::size_t capacity) {
        std::vector<Slot> old;
        old.swap(slots_);
        rehash_empty(capacity);
        for (const Slot& s : old) {
            if (s.value == kEmpty) continue;
            std::size_t i = slot_of(s.key);
            while (slots_[i].value != kEmpty) i = (i + 1) & mask_;
            slots_[i] = s;
        }
    }

    std::uint64_t seed_;
    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t size_ = 0;
    std::size_t grow_at_ = 0;
    std::uint64_t generation_ = 0;
};

}  // namespace talmer

#endif
