// The per-frame fast paths of the stream texts: frame lines written a trace
// at a time, and the digit-pair number forms at every digit-count boundary,
// each checked against printf's forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "base/agent_state.h"
#include "stream/stream_format.h"

namespace orvik {
namespace {

// Checks the stream writers against two references: the one-line writer called in a loop, and
// printf-style text built by hex8 and std::to_string. Frames flow from one generated array through
// all three paths, so a mismatch shows whether batching or the number form is wrong. hex8 pads to
// eight upper-case digits but never cuts, so 0x28 reads 00000028 and a 64-bit id keeps all
// sixteen.
std::string hex8(std::uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
    return buf;
}

TEST(FrameLines, BatchEqualsLineByLine) {
    const vm_id wide = static_cast<vm_id>(std::numeric_limits<std::uintptr_t>::max());
    const vm_id ids[] = {0, 0xAE4F30, 0x80000000u, 0xFFFFFFFFu, sizeof(vm_id) > 4 ? wide : 0x12345678u};
    const std::int32_t lines[] = {0, 27, -1, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max(), 100000};
    std::vector<JVMPI_CallFrame> frames(250);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Only the zero id is small enough to be shifted, so it yields varied short ids: at i = 5
        // it becomes 40, or 0x28.
        frames[i].method_id = reinterpret_cast<jmethodID>(ids[i % 5] + (ids[i % 5] > 0xFFFF ? 0 : 8 * i));
        frames[i].lineno = lines[i % 6] + (lines[i % 6] == 0 ? static_cast<std::int32_t>(i) : 0);
    }
    // Counts around the batch size and none at all.
    for (const std::int32_t count : {-3, 0, 1, 99, 100, 101, 250}) {
        SCOPED_TRACE(count);
        std::string batch = "x", single = "x";
        // The leading "x" shows that the call appends; a count of -3 or 0 must leave it alone.
        append_frame_lines(batch, frames.data(), count);
        for (std::int32_t i = 0; i < count; ++i)
            append_frame_line(single, id_of(frames[static_cast<std::size_t>(i)].method_id),
                              frames[static_cast<std::size_t>(i)].lineno);
        EXPECT_EQ(batch, single);
        // Each line independently: printf's forms.
        std::string expected = "x";
        for (std::int32_t i = 0; i < count; ++i) {
            const JVMPI_CallFrame& f = frames[static_cast<std::size_t>(i)];
            expected += hex8(id_of(f.method_id)) + " " + std::to_string(f.lineno) + "\n";
        }
        EXPECT_EQ(batch, expected);
    }
}

TEST(FrameLines, NumbersAtEveryDigitBoundary) {
    std::vector<std::uint32_t> values = {0, std::numeric_limits<std::uint32_t>::max()};
    // p needs 64 bits: the last step takes it to 10000000000, past the 32-bit range, which ends
    // the loop. At p = 100 the values are 99, 100 and 101.
    for (std::uint64_t p = 1; p <= 1000000000ull; p *= 10) {
        values.push_back(static_cast<std::uint32_t>(p - 1));
        values.push_back(static_cast<std::uint32_t>(p));
        values.push_back(static_cast<std::uint32_t>(p + 1));
    }
    for (const std::uint32_t v : values) {
        std::string u;
        append_unsigned(u, v);
        EXPECT_EQ(u, std::to_string(v));
        // 4294967295 turns into -1 here, while the powers of ten stay positive.
        const auto s = static_cast<std::int32_t>(v);
        std::string signed_text;
        append_signed(signed_text, s);
        EXPECT_EQ(signed_text, std::to_string(s));
        std::string negated;
        // Negating the smallest 32-bit value would overflow, which is undefined.
        if (s != std::numeric_limits<std::int32_t>::min()) {
            append_signed(negated, -s);
            EXPECT_EQ(negated, std::to_string(-s));
        }
    }
    for (const std::uint64_t id : {0x0ull, 0xFull, 0x10ull, 0xFFull, 0x100ull, 0xABCDEF01ull, 0xFFFFFFFFull}) {
        std::string text;
        append_identifier(text, static_cast<vm_id>(id));
        EXPECT_EQ(text, hex8(id));
    }
}

}  // namespace
}  // namespace orvik
