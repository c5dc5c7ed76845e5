// The bridge's key -> ThreadEntry table: the entries in ascending key order,
// side by side in one array. A snapshot asks about its threads in ascending
// key order, a status and then a status and a trace each, so a lookup first
// tries where the calling thread's last one ended and the slot after it; only
// other lookups search. Keys and entry pointers sit in one contiguous array
// instead of a node each, and a lookup fetches the next entry ahead, which
// is most often the one the snapshot asks about next. Not synchronised: the
// bridge guards it with threads_mutex.
#ifndef ORVIK_BRIDGE_KEY_TABLE_H
#define ORVIK_BRIDGE_KEY_TABLE_H

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

struct JNIEnv_;

namespace orvik::bridge {

struct ThreadEntry;

class KeyTable {
public:
    using Key = JNIEnv_*;

    // Maps key to entry, in place of whatever it mapped to.
    void put(Key key, ThreadEntry* entry) {
        const std::size_t i = index_of(key);
        if (i < slots_.size() && slots_[i].key == key)
            slots_[i].entry = entry;
        else
            slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(i), Slot{key, entry});
    }

    // Unmaps key if it maps to entry (a key reused since maps to another).
    void remove(Key key, const ThreadEntry* entry) {
        const std::size_t i = index_of(key);
        if (i < slots_.size() && slots_[i].key == key && slots_[i].entry == entry)
            slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // The entry of key, or null. hint is the caller's own: where its last
    // lookup ended, updated by this one.
    ThreadEntry* find(Key key, std::size_t& hint) const {
        std::size_t i = hint;
        if (!(i < slots_.size() && slots_[i].key == key)) {
            if (i + 1 < slots_.size() && slots_[i + 1].key == key)
                ++i;
            else
                i = index_of(key);
        }
        hint = i;
        if (i >= slots_.size() || slots_[i].key != key) return nullptr;
        if (i + 1 < slots_.size()) {
            const char* next = reinterpret_cast<const char*>(slots_[i + 1].entry);
            __builtin_prefetch(next);
            __builtin_prefetch(next + 64);
        }
        return slots_[i].entry;
    }

    std::size_t size() const { return slots_.size(); }

private:
    struct Slot {
        Key key;
        ThreadEntry* entry;
    };

    // Where key is, or would go.
    std::size_t index_of(Key key) const {
        return static_cast<std::size_t>(
            std::lower_bound(slots_.begin(), slots_.end(), key,
                             [](const Slot& s, Key k) { return std::less<Key>()(s.key, k); }) -
            slots_.begin());
    }

    std::vector<Slot> slots_;
};

}  // namespace orvik::bridge

#endif
