// The stream's lexical pieces, shared by the parser's parts: byte scans,
// the fixed texts as views, and how a line or an id shows in an error.
#ifndef TALMER_STREAM_LEXING_H
#define TALMER_STREAM_LEXING_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "talmer/flat_map.h"

#include "stream/markers.h"

namespace talmer::lexing {

inline constexpr std::string_view kMessageStart = orvik::markers::kMessageStart;
inline constexpr std::string_view kThreadStart = orvik::markers::kThreadStart;
inline constexpr std::string_view kNumFrames = orvik::markers::kNumFrames;
inline constexpr std::string_view kMethodsComment = orvik::markers::kMethodsCount;
inline constexpr std::string_view kClassesComment = orvik::markers::kClassesCount;
inline constexpr std::string_view kEndMessage = orvik::markers::kEndMessage;
// A frame's table slot before its method line has come.
inline constexpr std::uint32_t kNoMethodLine = FlatMap64::kEmpty - 1;


// Value of an upper-case hex digit, 16 for anything else.
struct HexTable {
    unsigned char v[256];
    constexpr HexTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 16;
        for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<unsigned char>(i);
        for (int i = 0; i < 6; ++i) v['A' + i] = static_cast<unsigned char>(10 + i);
    }
};
inline constexpr HexTable kHex;

// First byte C in [P, END), or END. Lines are short, so this checks 16
// bytes at a time inline for the first 256 rather than paying a library
// call per line; a longer stretch goes to memchr.
inline const char* find_byte(const char* p, const char* end, char c) {
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi8(c);
    for (int i = 0; i < 16 && end - p >= 16; ++i) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, want));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
    if (end - p >= 16) {
        const void* hit = std::memchr(p, c, static_cast<std::size_t>(end - p));
        return hit ? static_cast<const char*>(hit) : end;
    }
#endif
    while (p < end && *p != c) ++p;
    return p;
}

// First line feed in [P, END), or END.
inline const char* find_newline(const char* p, const char* end) { return find_byte(p, end, '\n'); }

// Index of the first space in S at FROM or after, or npos.
inline std::size_t find_space(std::string_view s, std::size_t from = 0) {
    if (from >= s.size()) return std::string_view::npos;
    const char* hit = find_byte(s.data() + from, s.data() + s.size(), ' ');
    return hit == s.data() + s.size() ? std::string_view::npos : static_cast<std::size_t>(hit - s.data());
}

// First NUL or carriage return in [P, END), or END: bytes the stream never holds.
inline const char* find_forbidden(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i nul = _mm_setzero_si128();
    const __m128i cr = _mm_set1_epi8('\r');
    while (end - p >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, nul), _mm_cmpeq_epi8(chunk, cr)));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && *p != '\0' && *p != '\r') ++p;
    return p;
}

inline bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A line as it appears in an error message: quoted, cut, non-printables escaped.
std::string quote(std::string_view line);
// An identifier as the stream writes it: upper-case hex, at least 8 digits.
std::string hex_id(std::uint64_t v);

}  // namespace talmer::lexing

#endif
