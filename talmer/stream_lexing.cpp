/*
 * Formats lines and ids for messages and parses the stream's numbers strictly. The parsers return
 * false for text outside the accepted form and write OUT on success alone; parse_signed builds on
 * parse_unsigned and adds the sign and the range.
 */
#include "talmer/stream_lexing.h"

#include <limits>

#include "talmer/stream_parser.h"

namespace talmer {

namespace lexing {

// The cut counts bytes of the input, so escapes can make the result longer than 60. Bytes from
// 0x80 up pass unchanged.
std::string quote(std::string_view line) {
    if (line.empty()) return "an empty line";
    constexpr std::size_t kShown = 60;
    std::string out = "\"";
    for (std::size_t i = 0; i < line.size() && i < kShown; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (line.size() > kShown) out += "...";
    out += '"';
    return out;
}

// Digits come out lowest first, are padded to 8 and then reversed: 0x1F gives "0000001F".
std::string hex_id(std::uint64_t v) {
    static const char hex[] = "0123456789ABCDEF";
    char tmp[16];
    int n = 0;
    do {
        tmp[n++] = hex[v & 15];
        v >>= 4;
    } while (v != 0);
    while (n < 8) tmp[n++] = '0';
    std::string out;
    while (n > 0) out += tmp[--n];
    return out;
}

}  // namespace lexing

using lexing::kHex;

bool parse_identifier(std::string_view text, std::uint64_t& out) {
    if (text.size() < 8 || text.size() > 16) return false;
    // Any byte that is no digit sets bit 4 of BAD: one test at the end
    // instead of a branch per digit.
    std::uint64_t v = 0;
    unsigned bad = 0;
    for (char c : text) {
        unsigned d = kHex.v[static_cast<unsigned char>(c)];
        bad |= d;
        v = (v << 4) | (d & 15);
    }
    if (bad & 16) return false;
    out = v;
    return true;
}

bool parse_unsigned(std::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    // One spelling per number: "0" passes, "007" does not.
    if (text.size() > 1 && text[0] == '0') return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, since v * 10 + d could wrap: the check passes exactly when the
        // new value fits.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

bool parse_signed(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out) {
    bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    std::uint64_t magnitude;
    if (!parse_unsigned(digits, magnitude)) return false;
    if (negative) {
        if (magnitude == 0) return false;  // "-0" is never written
        // -(min + 1) + 1 is the size of MIN without negating it, which would overflow for
        // INT64_MIN; there it gives 2^63. That value has no positive int64_t, so MIN itself is
        // returned below.
        if (magnitude > static_cast<std::uint64_t>(-(min + 1)) + 1) return false;
        out = magnitude == static_cast<std::uint64_t>(-(min + 1)) + 1
                  ? min
                  : -static_cast<std::int64_t>(magnitude);
    } else {
        if (magnitude > static_cast<std::uint64_t>(max)) return false;
        out = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

}  // namespace talmer
