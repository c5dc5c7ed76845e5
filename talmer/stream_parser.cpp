#include "talmer/stream_parser.h"

#include <algorithm>
#include <cstring>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talmer {

namespace {

constexpr std::size_t kNoBreach = SIZE_MAX;

// The error of a line that breaks a rule of bytes or size, empty for none.
// Each fault sits at the buffer offset of the byte that commits it: the
// forbidden byte, the first byte past the longest line, the first past the
// largest unit (kNoBreach: not committed). The earliest wins, so the error
// is the same however the stream was split into reads.
std::string first_breach(std::size_t bad, std::size_t too_long, std::size_t too_big, char bad_byte,
                         const ParserLimits& limits) {
    const std::size_t first = std::min({bad, too_long, too_big});
    if (first == kNoBreach) return std::string();
    if (first == bad) return bad_byte == 0 ? "NUL byte (0x00) in the line" : "carriage return (0x0D) in the line";
    if (first == too_long) return "line longer than " + std::to_string(limits.max_line) + " bytes";
    return "unit larger than " + std::to_string(limits.max_unit) + " bytes";
}

constexpr std::string_view kMessageStart = orvik::markers::kMessageStart;
constexpr std::string_view kThreadStart = orvik::markers::kThreadStart;
constexpr std::string_view kNumFrames = orvik::markers::kNumFrames;
constexpr std::string_view kMethodsComment = orvik::markers::kMethodsCount;
constexpr std::string_view kClassesComment = orvik::markers::kClassesCount;
constexpr std::string_view kEndMessage = orvik::markers::kEndMessage;
constexpr std::uint32_t kNoMethodLine = FlatMap64::kEmpty - 1;

// Value of an upper-case hex digit, 16 for anything else.
struct HexTable {
    unsigned char v[256];
    constexpr HexTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 16;
        for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<unsigned char>(i);
        for (int i = 0; i < 6; ++i) v['A' + i] = static_cast<unsigned char>(10 + i);
    }
};
constexpr HexTable kHex;

// First line feed in [P, END), or END. Lines are short, so this checks 16
// bytes at a time inline rather than paying a library call per line.
const char* find_newline(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, nl));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
        if (end - p > 256) {
            const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            return hit ? static_cast<const char*>(hit) : end;
        }
    }
#endif
    while (p < end && *p != '\n') ++p;
    return p;
}

// First NUL or carriage return in [P, END), or END: bytes the stream never holds.
const char* find_forbidden(const char* p, const char* end) {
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

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A line as it appears in an error message: quoted, cut, non-printables escaped.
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

}  // namespace

bool parse_identifier(std::string_view text, std::uint64_t& out) {
    if (text.size() < 8 || text.size() > 16) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        unsigned d = kHex.v[static_cast<unsigned char>(c)];
        if (d > 15) return false;
        v = (v << 4) | d;
    }
    out = v;
    return true;
}

bool parse_unsigned(std::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    if (text.size() > 1 && text[0] == '0') return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        unsigned d = static_cast<unsigned>(c - '0');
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

StreamParser::StreamParser(UnitHandler on_unit, ParserLimits limits)
    : on_unit_(std::move(on_unit)), limits_(limits) {}

void StreamParser::fail(std::uint64_t line, std::string message) {
    state_ = StreamState::Failed;
    error_.line = line;
    error_.message = std::move(message);
}

void StreamParser::fail_expected(std::string_view what, std::string_view line) {
    std::string m = "expected ";
    m += what;
    m += ", got ";
    m += quote(line);
    fail(line_no_, std::move(m));
}

StreamParser::Span StreamParser::span(std::size_t line_off, std::size_t start, std::size_t len) const {
    Span s;
    s.off = static_cast<std::uint32_t>(line_off - unit_start_ + start);
    s.len = static_cast<std::uint32_t>(len);
    return s;
}

bool StreamParser::feed(const char* data, std::size_t n) {
    if (state_ == StreamState::Failed) return false;
    if (n == 0) return true;
    if (state_ != StreamState::Open) {
        if (state_ == StreamState::EndMarker)
            fail(line_no_, "data after the end marker \"/*done*/\"");
        else
            fail(line_no_, "data after the end of the stream");
        return false;
    }
    if (bad_offset_ == UINT64_MAX) {
        const char* first = find_forbidden(data, data + n);
        if (first != data + n) {
            bad_offset_ = bytes_ + static_cast<std::uint64_t>(first - data);
            bad_byte_ = *first;
        }
    }
    buf_.append(data, n);
    data_ = buf_.data();
    size_ = buf_.size();
    bytes_ += n;
    process();
    return state_ != StreamState::Failed;
}

bool StreamParser::feed_in_place(const char* data, std::size_t n) {
    if (!buf_.empty() || in_place_) return feed(data, n);
    if (state_ == StreamState::Failed) return false;
    if (n == 0) return true;
    if (state_ != StreamState::Open) return feed(data, n);  // reports the data after the end
    if (bad_offset_ == UINT64_MAX) {
        const char* first = find_forbidden(data, data + n);
        if (first != data + n) {
            bad_offset_ = bytes_ + static_cast<std::uint64_t>(first - data);
            bad_byte_ = *first;
        }
    }
    in_place_ = true;
    data_ = data;
    size_ = n;
    bytes_ += n;
    process();
    in_place_ = false;
    // Keep what a later feed continues: the unit in progress.
    buf_.assign(data_ + unit_start_, size_ - unit_start_);
    buf_base_ += unit_start_;
    line_start_ -= unit_start_;
    scan_from_ -= unit_start_;
    unit_start_ = 0;
    data_ = buf_.data();
    size_ = buf_.size();
    return state_ != StreamState::Failed;
}

void StreamParser::prime(const Header& header, std::uint64_t lines, std::uint64_t units, std::uint64_t bytes) {
    header_ = header;
    header_ok_ = true;
    line_no_ = lines;
    units_ = units;
    bytes_ = bytes;
    buf_base_ = bytes;
}

void StreamParser::process() {
    while (state_ == StreamState::Open) {
        if (expect_ == Expect::Header) {
            // The end marker stands where a header line would: it has no line
            // feed, and no header begins with '/'.
            std::size_t avail = size_ - line_start_;
            std::size_t cmp = std::min(avail, kEndMarker.size());
            if (cmp > 0 && std::memcmp(data_ + line_start_, kEndMarker.data(), cmp) == 0) {
                if (avail < kEndMarker.size()) break;
                ++line_no_;
                state_ = StreamState::EndMarker;
                unit_start_ = line_start_ = scan_from_ = line_start_ + kEndMarker.size();
                if (avail > kEndMarker.size()) fail(line_no_, "data after the end marker \"/*done*/\"");
                break;
            }
        }
        if (expect_ == Expect::Frame && fast_frame_line()) continue;
        const char* base = data_;
        const char* hit = find_newline(base + scan_from_, base + size_);
        if (hit == base + size_) {
            scan_from_ = size_;
            std::size_t pending = size_ - line_start_;
            std::string breach = first_breach(
                bad_offset_ < buf_base_ + size_ ? static_cast<std::size_t>(bad_offset_ - buf_base_) : kNoBreach,
                pending > limits_.max_line ? line_start_ + limits_.max_line : kNoBreach,
                size_ - unit_start_ > limits_.max_unit ? unit_start_ + limits_.max_unit : kNoBreach, bad_byte_,
                limits_);
            if (!breach.empty()) {
                ++line_no_;
                fail(line_no_, std::move(breach));
            }
            break;
        }
        std::size_t nl = static_cast<std::size_t>(hit - base);
        ++line_no_;
        std::size_t len = nl - line_start_;
        std::string breach = first_breach(
            bad_offset_ < buf_base_ + nl ? static_cast<std::size_t>(bad_offset_ - buf_base_) : kNoBreach,
            len > limits_.max_line ? line_start_ + limits_.max_line : kNoBreach,
            nl + 1 - unit_start_ > limits_.max_unit ? unit_start_ + limits_.max_unit : kNoBreach, bad_byte_, limits_);
        if (!breach.empty()) {
            fail(line_no_, std::move(breach));
            break;
        }
        std::size_t off = line_start_;
        line_start_ = scan_from_ = nl + 1;
        handle_line(std::string_view(base + off, len), off);
    }
    // Drop what complete units used; keep the unit in progress.
    if (unit_start_ > 0 && !in_place_) {
        buf_.erase(0, unit_start_);
        buf_base_ += unit_start_;
        line_start_ -= unit_start_;
        scan_from_ -= unit_start_;
        unit_start_ = 0;
        if (buf_.capacity() > 4 * std::max<std::size_t>(buf_.size(), 1 << 20)) buf_.shrink_to_fit();
        data_ = buf_.data();
        size_ = buf_.size();
    }
}

// Frame lines are most of a deep-stack stream: take a plainly valid one
// straight from the buffer. Anything unusual (a partial line, a fault) is
// left to the general path, which waits for more or reports the error.
bool StreamParser::fast_frame_line() {
    const char* base = data_;
    const char* end = base + size_;
    const char* p = base + line_start_;
    const char* q = p;
    std::uint64_t id = 0;
    if (end - p >= 9 && p[8] == ' ') {
        // The usual eight digits, without a branch per digit.
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        unsigned d0 = kHex.v[u[0]], d1 = kHex.v[u[1]], d2 = kHex.v[u[2]], d3 = kHex.v[u[3]];
        unsigned d4 = kHex.v[u[4]], d5 = kHex.v[u[5]], d6 = kHex.v[u[6]], d7 = kHex.v[u[7]];
        if ((d0 | d1 | d2 | d3 | d4 | d5 | d6 | d7) & 16) return false;
        id = (d0 << 28) | (d1 << 24) | (d2 << 20) | (d3 << 16) | (d4 << 12) | (d5 << 8) | (d6 << 4) | d7;
        q = p + 8;
    } else {
        while (q < end && q - p <= 16) {
            unsigned d = kHex.v[static_cast<unsigned char>(*q)];
            if (d > 15) break;
            id = (id << 4) | d;
            ++q;
        }
        std::ptrdiff_t digits = q - p;
        if (q == end || digits < 8 || digits > 16 || *q != ' ') return false;
    }
    ++q;
    bool negative = q < end && *q == '-';
    if (negative) ++q;
    const char* ds = q;
    std::int64_t v = 0;
    while (q < end && q - ds <= 10 && *q >= '0' && *q <= '9') {
        v = v * 10 + (*q - '0');
        ++q;
    }
    std::ptrdiff_t n = q - ds;
    if (q == end || *q != '\n' || n == 0 || n > 10 || (n > 1 && *ds == '0')) return false;
    if (negative ? (v == 0 || v > static_cast<std::int64_t>(INT32_MAX) + 1) : v > INT32_MAX) return false;
    std::size_t nl = static_cast<std::size_t>(q - base);
    if (nl + 1 - unit_start_ > limits_.max_unit || bad_offset_ < buf_base_ + nl) return false;

    ++line_no_;
    line_start_ = scan_from_ = nl + 1;
    auto lineno = static_cast<std::int32_t>(negative ? -v : v);
    bool inserted;
    auto slot = static_cast<std::uint32_t>(frame_methods_.find_or_insert_slot(id, kNoMethodLine, inserted));
    frames_.push_back(FrameView{id, lineno, slot});
    ++threads_.back().frame_count;
    if (--frames_left_ == 0) expect_ = Expect::ThreadStartOrMethods;
    return true;
}

bool StreamParser::parse_first_header(std::string_view line) {
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) {
        fail_expected("a header line: process id, [description], \" !\" and nine properties", line);
        return false;
    }
    std::int64_t pid;
    if (!parse_signed(line.substr(0, sp), INT64_MIN, INT64_MAX, pid)) {
        fail_expected("a header line beginning with the process id (signed decimal)", line);
        return false;
    }
    header_.pid = pid;
    static constexpr std::string_view kFirst = " !os.arch=";
    std::size_t pos;
    if (line.compare(sp, kFirst.size(), kFirst) == 0) {
        header_.has_description = false;
        pos = sp + kFirst.size();
    } else {
        std::size_t q = line.find(kFirst, sp + 1);
        if (q == std::string_view::npos) {
            fail(line_no_, "header: expected \" !os.arch=\" after the process id and description");
            return false;
        }
        if (q == sp + 1) {
            fail(line_no_, "header: empty description (an agent writes \"none\")");
            return false;
        }
        header_.has_description = true;
        header_.description.assign(line.substr(sp + 1, q - sp - 1));
        pos = q + kFirst.size();
    }
    for (std::size_t i = 0; i < kPropertyNames.size(); ++i) {
        std::size_t end;
        if (i + 1 < kPropertyNames.size()) {
            std::string key = "!";
            key += kPropertyNames[i + 1];
            key += '=';
            end = line.find(key, pos);
            if (end == std::string_view::npos) {
                fail(line_no_, "header: expected property " + std::string(kPropertyNames[i + 1]) +
                                   " after " + std::string(kPropertyNames[i]) +
                                   " (nine properties, in order, joined by \"!\")");
                return false;
            }
            header_.properties[i].assign(line.substr(pos, end - pos));
            pos = end + key.size();
        } else {
            header_.properties[i].assign(line.substr(pos));
        }
    }
    header_.line.assign(line);
    header_ok_ = true;
    return true;
}

bool StreamParser::handle_header(std::string_view line) {
    if (!header_ok_) return parse_first_header(line);
    if (line != header_.line) {
        fail(line_no_, "header line differs from the stream's first header: " + quote(line));
        return false;
    }
    return true;
}

// A text block longer than the record limit is cut without its later line
// feeds, so the sequence number continues its last kept line. LINE is the
// "// num frames" comment arriving early; the lines after the key are stored.
bool StreamParser::try_cut_text_block(std::string_view line) {
    if (!starts_with(line, kNumFrames)) return false;
    std::size_t k = text_line_count_;  // lines after the key: block lines + status
    if (k < 2 || k > 4) return false;
    const char* ub = data_ + unit_start_;
    auto text = [&](std::size_t i) { return std::string_view(ub + text_lines_[i].off, text_lines_[i].len); };
    std::size_t before = 0;
    for (std::size_t i = 0; i + 2 < k; ++i) before += text_lines_[i].len + 1;
    if (before > limits_.max_record_text) return false;
    std::size_t prefix = limits_.max_record_text - before;
    std::string_view last = text(k - 2);
    if (prefix >= last.size()) return false;
    std::uint64_t seq;
    if (!parse_unsigned(last.substr(prefix), seq)) return false;
    std::int64_t status;
    if (!parse_signed(text(k - 1), INT32_MIN, INT32_MAX, status)) return false;

    ThreadRec& t = threads_.back();
    Span empty;
    Span cut = text_lines_[k - 2];
    cut.len = static_cast<std::uint32_t>(prefix);
    t.name = k == 2 ? cut : text_lines_[0];
    t.group = k == 3 ? cut : (k > 3 ? text_lines_[1] : empty);
    t.parent = k == 4 ? cut : empty;
    t.sequence = seq;
    t.status = static_cast<std::int32_t>(status);
    expect_ = Expect::NumFramesComment;
    return true;
}

void StreamParser::begin_thread_frames() {
    ThreadRec& t = threads_.back();
    t.first_frame = frames_.size();
    t.frame_count = 0;
    if (t.num_frames > 0) {
        frames_left_ = static_cast<std::uint64_t>(t.num_frames);
        expect_ = Expect::Frame;
    } else {
        expect_ = Expect::ThreadStartOrMethods;
    }
}

void StreamParser::handle_line(std::string_view line, std::size_t line_off) {
    switch (expect_) {
    case Expect::Header:
        unit_first_line_ = line_no_;
        if (!handle_header(line)) return;
        expect_ = Expect::MessageStart;
        return;

    case Expect::MessageStart: {
        if (!starts_with(line, kMessageStart) ||
            !parse_unsigned(line.substr(kMessageStart.size()), thread_count_)) {
            fail_expected("\"// start_message; num threads: \" and the thread count", line);
            return;
        }
        frames_generation_ = frame_methods_.generation();
        expect_ = Expect::ThreadCount;
        return;
    }

    case Expect::ThreadCount: {
        std::uint64_t n;
        if (!parse_unsigned(line, n) || n != thread_count_) {
            fail_expected("the thread count " + std::to_string(thread_count_) + " alone", line);
            return;
        }
        have_prev_key_ = false;
        expect_ = Expect::ThreadStartOrMethods;
        return;
    }

    case Expect::ThreadStartOrMethods: {
        if (threads_.size() < thread_count_) {
            std::uint64_t key;
            if (!starts_with(line, kThreadStart) || !parse_identifier(line.substr(kThreadStart.size()), key)) {
                fail_expected("\"// start_thread \" and a thread key (8 to 16 upper-case hex digits) for thread " +
                                  std::to_string(threads_.size() + 1) + " of " + std::to_string(thread_count_),
                              line);
                return;
            }
            if (have_prev_key_ && key <= threads_.back().key) {
                fail(line_no_, "thread keys must ascend: " + hex_id(key) + " after " + hex_id(threads_.back().key));
                return;
            }
            have_prev_key_ = true;
            ThreadRec t;
            t.key = key;
            t.key_text = span(line_off, kThreadStart.size(), line.size() - kThreadStart.size());
            threads_.push_back(t);
            expect_ = Expect::ThreadKey;
            return;
        }
        if (!starts_with(line, kMethodsComment) ||
            !parse_unsigned(line.substr(kMethodsComment.size()), method_count_)) {
            fail_expected("\"// sending methods now, count=\" and the method count (after " +
                              std::to_string(thread_count_) + " thread blocks)",
                          line);
            return;
        }
        if (method_count_ != frame_methods_.size()) {
            fail(line_no_, "method count " + std::to_string(method_count_) + " differs from the " +
                               std::to_string(frame_methods_.size()) + " distinct methods in the frames");
            return;
        }
        expect_ = Expect::MethodCount;
        return;
    }

    case Expect::ThreadKey: {
        const ThreadRec& t = threads_.back();
        std::string_view key_text(data_ + unit_start_ + t.key_text.off, t.key_text.len);
        if (line != key_text) {
            fail_expected("the thread key " + std::string(key_text) + " alone", line);
            return;
        }
        text_line_count_ = 0;
        text_too_long_ = false;
        expect_ = Expect::Text1;
        return;
    }

    case Expect::Text1:
    case Expect::Text2:
        text_lines_[text_line_count_++] = span(line_off, 0, line.size());
        expect_ = expect_ == Expect::Text1 ? Expect::Text2 : Expect::Text3;
        return;

    case Expect::Text3:
        if (try_cut_text_block(line)) break;  // LINE is the frame count comment
        text_lines_[text_line_count_++] = span(line_off, 0, line.size());
        expect_ = Expect::Sequence;
        return;

    case Expect::Sequence: {
        if (try_cut_text_block(line)) break;
        std::size_t block = text_lines_[0].len + text_lines_[1].len + text_lines_[2].len + 3;
        if (block > limits_.max_record_text) {
            // Too long for a whole block: only a block cut in its third line
            // fits, and that shows on the next line. LINE is then the status.
            std::int64_t status;
            if (!parse_signed(line, INT32_MIN, INT32_MAX, status)) {
                fail(line_no_, "thread text block of " + std::to_string(block) + " characters, more than " +
                                   std::to_string(limits_.max_record_text));
                return;
            }
            text_lines_[text_line_count_++] = span(line_off, 0, line.size());
            text_too_long_ = true;
            expect_ = Expect::Status;
            return;
        }
        std::uint64_t seq;
        if (!parse_unsigned(line, seq)) {
            fail_expected("the thread's sequence number (unsigned decimal) after its name, group and parent lines",
                          line);
            return;
        }
        text_lines_[text_line_count_++] = span(line_off, 0, line.size());
        ThreadRec& t = threads_.back();
        t.name = text_lines_[0];
        t.group = text_lines_[1];
        t.parent = text_lines_[2];
        t.sequence = seq;
        expect_ = Expect::Status;
        return;
    }

    case Expect::Status: {
        if (try_cut_text_block(line)) break;
        if (text_too_long_) {
            std::size_t block = text_lines_[0].len + text_lines_[1].len + text_lines_[2].len + 3;
            fail(line_no_ - 1, "thread text block of " + std::to_string(block) + " characters, more than " +
                                   std::to_string(limits_.max_record_text));
            return;
        }
        std::int64_t status;
        if (!parse_signed(line, INT32_MIN, INT32_MAX, status)) {
            fail_expected("the thread status (signed decimal)", line);
            return;
        }
        threads_.back().status = static_cast<std::int32_t>(status);
        expect_ = Expect::NumFramesComment;
        return;
    }

    case Expect::NumFramesComment:
        break;  // shared with the cut text block path below

    case Expect::NumFrames: {
        const ThreadRec& t = threads_.back();
        std::int64_t n;
        if (!parse_signed(line, INT32_MIN, INT32_MAX, n) || n != t.num_frames) {
            fail_expected("the frame count " + std::to_string(t.num_frames) + " alone", line);
            return;
        }
        begin_thread_frames();
        return;
    }

    case Expect::Frame: {
        std::size_t sp = line.find(' ');
        std::uint64_t id;
        std::int64_t lineno;
        if (sp == std::string_view::npos || !parse_identifier(line.substr(0, sp), id) ||
            !parse_signed(line.substr(sp + 1), INT32_MIN, INT32_MAX, lineno)) {
            fail_expected("a frame line: method id (8 to 16 upper-case hex digits), a space and the line number", line);
            return;
        }
        bool inserted;
        auto slot = static_cast<std::uint32_t>(frame_methods_.find_or_insert_slot(id, kNoMethodLine, inserted));
        frames_.push_back(FrameView{id, static_cast<std::int32_t>(lineno), slot});
        ++threads_.back().frame_count;
        if (--frames_left_ == 0) expect_ = Expect::ThreadStartOrMethods;
        return;
    }

    case Expect::MethodCount: {
        std::uint64_t n;
        if (!parse_unsigned(line, n) || n != method_count_) {
            fail_expected("the method count " + std::to_string(method_count_) + " alone", line);
            return;
        }
        distinct_classes_.clear();
        expect_ = method_count_ > 0 ? Expect::MethodLine : Expect::ClassesComment;
        return;
    }

    case Expect::MethodLine: {
        // "CLASSID METHODID name signature"; a line cut at the record limit
        // may have lost its signature.
        std::size_t sp1 = line.find(' ');
        std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
        std::uint64_t cls, mid;
        if (sp2 == std::string_view::npos || !parse_identifier(line.substr(0, sp1), cls) ||
            !parse_identifier(line.substr(sp1 + 1, sp2 - sp1 - 1), mid)) {
            fail_expected("a method line: class id, method id, name and signature", line);
            return;
        }
        std::string_view rest = line.substr(sp2 + 1);
        std::size_t sp3 = rest.find(' ');
        if ((sp3 == std::string_view::npos && line.size() < limits_.max_record_text) || rest.empty() ||
            sp3 == 0) {
            fail_expected("a method line: class id, method id, name and signature", line);
            return;
        }
        if (line.size() > limits_.max_record_text) {
            fail(line_no_, "method line of " + std::to_string(line.size()) + " characters, more than " +
                               std::to_string(limits_.max_record_text));
            return;
        }
        if (!methods_.empty() && mid <= methods_.back().method_id) {
            fail(line_no_, "method identifiers must ascend: " + hex_id(mid) + " after " +
                               hex_id(methods_.back().method_id));
            return;
        }
        // Ascending, each in a frame, as many as the distinct frame methods:
        // so every frame's method gets exactly one line.
        if (frame_methods_.find(mid) == FlatMap64::kEmpty) {
            fail(line_no_, "method " + hex_id(mid) + " occurs in no frame of this message");
            return;
        }
        frame_methods_.assign(mid, static_cast<std::uint32_t>(methods_.size()));
        MethodRec m;
        m.class_id = cls;
        m.method_id = mid;
        std::size_t name_start = sp2 + 1;
        if (sp3 == std::string_view::npos) {
            m.name = span(line_off, name_start, rest.size());
            m.signature = span(line_off, line.size(), 0);
        } else {
            m.name = span(line_off, name_start, sp3);
            m.signature = span(line_off, name_start + sp3 + 1, rest.size() - sp3 - 1);
        }
        methods_.push_back(m);
        distinct_classes_.push_back(cls);
        if (methods_.size() == method_count_) {
            // Frames hold their table slot until now; a rehash moved them.
            if (frame_methods_.generation() == frames_generation_) {
                for (FrameView& f : frames_) f.method = frame_methods_.value_at(f.method);
            } else {
                for (FrameView& f : frames_) f.method = frame_methods_.find(f.method_id);
            }
            expect_ = Expect::ClassesComment;
        }
        return;
    }

    case Expect::ClassesComment: {
        if (!starts_with(line, kClassesComment) ||
            !parse_unsigned(line.substr(kClassesComment.size()), class_count_)) {
            fail_expected("\"// sending classes now, count=\" and the class count (after " +
                              std::to_string(method_count_) + " method lines)",
                          line);
            return;
        }
        std::sort(distinct_classes_.begin(), distinct_classes_.end());
        distinct_classes_.erase(std::unique(distinct_classes_.begin(), distinct_classes_.end()),
                                distinct_classes_.end());
        if (class_count_ != distinct_classes_.size()) {
            fail(line_no_, "class count " + std::to_string(class_count_) + " differs from the " +
                               std::to_string(distinct_classes_.size()) + " distinct classes of the method lines");
            return;
        }
        expect_ = Expect::ClassCount;
        return;
    }

    case Expect::ClassCount: {
        std::uint64_t n;
        if (!parse_unsigned(line, n) || n != class_count_) {
            fail_expected("the class count " + std::to_string(class_count_) + " alone", line);
            return;
        }
        expect_ = class_count_ > 0 ? Expect::ClassLine : Expect::EndMessage;
        return;
    }

    case Expect::ClassLine: {
        // "CLASSID name source"; a line cut at the record limit may have lost its source.
        std::size_t sp1 = line.find(' ');
        std::uint64_t cls;
        if (sp1 == std::string_view::npos || !parse_identifier(line.substr(0, sp1), cls)) {
            fail_expected("a class line: class id, name and source file", line);
            return;
        }
        std::string_view rest = line.substr(sp1 + 1);
        std::size_t sp2 = rest.find(' ');
        if ((sp2 == std::string_view::npos && line.size() < limits_.max_record_text) || rest.empty() ||
            sp2 == 0) {
            fail_expected("a class line: class id, name and source file", line);
            return;
        }
        if (line.size() > limits_.max_record_text) {
            fail(line_no_, "class line of " + std::to_string(line.size()) + " characters, more than " +
                               std::to_string(limits_.max_record_text));
            return;
        }
        std::size_t i = classes_.size();
        std::uint64_t want = distinct_classes_[i];
        if (i > 0 && cls <= classes_.back().class_id) {
            fail(line_no_, "class identifiers must ascend: " + hex_id(cls) + " after " +
                               hex_id(classes_.back().class_id));
            return;
        }
        if (cls != want) {
            if (std::binary_search(distinct_classes_.begin(), distinct_classes_.end(), cls))
                fail(line_no_, "class line for " + hex_id(want) + " (named by a method line) is missing before " +
                                   hex_id(cls));
            else
                fail(line_no_, "class " + hex_id(cls) + " is named by no method line of this message");
            return;
        }
        ClassRec c;
        c.class_id = cls;
        std::size_t name_start = sp1 + 1;
        if (sp2 == std::string_view::npos) {
            c.name = span(line_off, name_start, rest.size());
            c.source = span(line_off, line.size(), 0);
        } else {
            c.name = span(line_off, name_start, sp2);
            c.source = span(line_off, name_start + sp2 + 1, rest.size() - sp2 - 1);
        }
        classes_.push_back(c);
        if (classes_.size() == class_count_) expect_ = Expect::EndMessage;
        return;
    }

    case Expect::EndMessage:
        if (line != kEndMessage) {
            fail_expected("\"// end_message\"", line);
            return;
        }
        deliver_unit(line_off + line.size() + 1);
        return;
    }

    // The frame count comment, reached positionally or after a cut text block.
    std::int64_t n;
    if (!starts_with(line, kNumFrames) || !parse_signed(line.substr(kNumFrames.size()), INT32_MIN, INT32_MAX, n)) {
        fail_expected("\"// num frames = \" and the frame count", line);
        return;
    }
    threads_.back().num_frames = static_cast<std::int32_t>(n);
    expect_ = Expect::NumFrames;
}

void StreamParser::deliver_unit(std::size_t end_off) {
    const char* ub = data_ + unit_start_;
    auto view = [ub](Span s) { return std::string_view(ub + s.off, s.len); };
    unit_.index = units_;
    unit_.first_line = unit_first_line_;
    unit_.bytes = end_off - unit_start_;
    unit_.threads.clear();
    for (const ThreadRec& t : threads_)
        unit_.threads.push_back(ThreadView{t.key, view(t.name), view(t.group), view(t.parent), t.sequence, t.status,
                                           t.num_frames, t.first_frame, t.frame_count});
    unit_.methods.clear();
    for (const MethodRec& m : methods_) {
        // The class lines are exactly the sorted distinct classes.
        auto c = std::lower_bound(distinct_classes_.begin(), distinct_classes_.end(), m.class_id);
        unit_.methods.push_back(MethodView{m.class_id, m.method_id, view(m.name), view(m.signature),
                                           static_cast<std::uint32_t>(c - distinct_classes_.begin())});
    }
    unit_.classes.clear();
    for (const ClassRec& c : classes_) unit_.classes.push_back(ClassView{c.class_id, view(c.name), view(c.source)});
    unit_.frames.swap(frames_);
    ++units_;
    if (on_unit_) on_unit_(unit_);
    unit_.frames.swap(frames_);

    frames_.clear();
    frame_methods_.clear();
    threads_.clear();
    methods_.clear();
    classes_.clear();
    unit_start_ = end_off;
    boundary_lines_ = line_no_;
    expect_ = Expect::Header;
}

void StreamParser::release_pending(std::string& out) {
    if (state_ != StreamState::Open || in_place_) return;
    out.append(data_ + unit_start_, size_ - unit_start_);
    bytes_ = buf_base_ + unit_start_;
    buf_base_ = bytes_;
    buf_.clear();
    data_ = buf_.data();
    size_ = 0;
    unit_start_ = line_start_ = scan_from_ = 0;
    line_no_ = boundary_lines_;
    if (bad_offset_ >= bytes_) bad_offset_ = UINT64_MAX;
    threads_.clear();
    frames_.clear();
    frame_methods_.clear();
    methods_.clear();
    classes_.clear();
    expect_ = Expect::Header;
}

void StreamParser::finish() {
    if (state_ != StreamState::Open) return;
    if (size_ == unit_start_ && expect_ == Expect::Header)
        state_ = StreamState::Closed;
    else
        state_ = StreamState::Truncated;
}

}  // namespace talmer
