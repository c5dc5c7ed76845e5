// A unit's thread blocks: the start line and key, the text block (whole or
// cut at the record limit), sequence, status, frame count and frame lines.
#include "talmer/stream_parser.h"
#include "talmer/stream_lexing.h"

namespace talmer {

using namespace lexing;

void StreamParser::handle_thread_start(std::string_view line, std::size_t line_off) {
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
    // The usual eight digits, or twelve (a 64-bit VM's addresses), without
    // a branch per digit; other lengths digit by digit.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // Four digits' value; bit 4 of BAD set where one is no digit.
    auto hex4 = [](const unsigned char* h, unsigned& bad) {
        unsigned d0 = kHex.v[h[0]], d1 = kHex.v[h[1]], d2 = kHex.v[h[2]], d3 = kHex.v[h[3]];
        bad |= d0 | d1 | d2 | d3;
        return std::uint64_t{(d0 << 12) | (d1 << 8) | (d2 << 4) | d3};
    };
    unsigned bad = 0;
    if (end - p >= 9 && p[8] == ' ') {
        id = hex4(u, bad) << 16 | hex4(u + 4, bad);
        if (bad & 16) return false;
        q = p + 8;
    } else if (end - p >= 13 && p[12] == ' ') {
        id = hex4(u, bad) << 32 | hex4(u + 4, bad) << 16 | hex4(u + 8, bad);
        if (bad & 16) return false;
        q = p + 12;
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
    frames_.push_back(FrameView{id, lineno, 0});  // its method: index_frame_methods()
    ++threads_.back().frame_count;
    if (--frames_left_ == 0) expect_ = Expect::ThreadStartOrMethods;
    return true;
}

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

void StreamParser::handle_thread_line(std::string_view line, std::size_t line_off) {
    switch (expect_) {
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
        frames_.push_back(FrameView{id, static_cast<std::int32_t>(lineno), 0});
        ++threads_.back().frame_count;
        if (--frames_left_ == 0) expect_ = Expect::ThreadStartOrMethods;
        return;
    }

    default:
        return;  // not a thread block's line; handle_line never sends one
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

}  // namespace talmer
