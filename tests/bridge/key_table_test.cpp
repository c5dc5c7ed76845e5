// The bridge's key table: lookups by key whatever the caller's hint says, and
// entries removed only by the entry they name.
#include "bridge/key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvik::bridge {
namespace {

using Key = KeyTable::Key;

Key key(std::uintptr_t n) { return reinterpret_cast<Key>(n * 16); }
ThreadEntry* entry(std::uintptr_t n) { return reinterpret_cast<ThreadEntry*>(n * 32); }

TEST(KeyTable, FindsEveryKeyWhateverTheHintAndNothingElse) {
    KeyTable table;
    // Out of order, as threads start.
    for (std::uintptr_t n : {5, 1, 9, 3, 7}) table.put(key(n), entry(n));
    ASSERT_EQ(table.size(), 5u);
    struct Case {
        const char* what;
        std::size_t hint;
    };
    const Case cases[] = {{"hint at the start", 0}, {"hint in the middle", 2}, {"hint at the end", 4},
                          {"hint past the end", 5}, {"hint far off", 1000}};
    for (const Case& c : cases) {
        for (std::uintptr_t n : {1, 3, 5, 7, 9}) {
            std::size_t hint = c.hint;
            EXPECT_EQ(table.find(key(n), hint), entry(n)) << c.what << ", key " << n;
            EXPECT_LT(hint, table.size()) << c.what;
        }
        for (std::uintptr_t n : {0, 2, 8, 10}) {
            std::size_t hint = c.hint;
            EXPECT_EQ(table.find(key(n), hint), nullptr) << c.what << ", key " << n;
        }
    }
}

// A snapshot's pattern: each key in ascending order, asked three times, with
// threads starting and ending between snapshots.
TEST(KeyTable, AscendingWalksFindEachKeyAsTheTableChanges) {
    KeyTable table;
    std::vector<std::uintptr_t> live;
    for (std::uintptr_t n = 1; n <= 40; ++n) {
        table.put(key(n * 4), entry(n * 4));
        live.push_back(n * 4);
    }
    std::size_t hint = 0;
    for (std::uintptr_t round = 0; round < 3; ++round) {
        for (std::uintptr_t n : live)
            for (int ask = 0; ask < 3; ++ask) ASSERT_EQ(table.find(key(n), hint), entry(n)) << round << " " << n;
        // One ends, one starts between two others, one starts past the end.
        table.remove(key(live[round]), entry(live[round]));
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(round));
        for (std::uintptr_t n : {41 + round, 1000 + round}) {
            table.put(key(n), entry(n));
            live.insert(std::lower_bound(live.begin(), live.end(), n), n);
        }
        ASSERT_EQ(table.size(), live.size());
    }
}

TEST(KeyTable, RemovesOnlyTheEntryItWasGivenAndPutReplaces) {
    KeyTable table;
    table.put(key(4), entry(1));
    // The key reused by a new thread before the old one's removal ran.
    table.put(key(4), entry(2));
    table.remove(key(4), entry(1));
    std::size_t hint = 0;
    EXPECT_EQ(table.find(key(4), hint), entry(2));
    table.remove(key(5), entry(2));
    EXPECT_EQ(table.size(), 1u);
    table.remove(key(4), entry(2));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.find(key(4), hint), nullptr);
}

}  // namespace
}  // namespace orvik::bridge
