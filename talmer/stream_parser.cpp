// The parser's framing: bytes into lines, the limits on them, units handed
// out and the state between feeds. Each part of a unit has a file of its
// own: stream_header.cpp, stream_threads.cpp, stream_tables.cpp.
#include "talmer/stream_parser.h"
#include "talmer/release.h"
#include "talmer/stream_lexing.h"

#include <algorithm>
#include <cstring>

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
    // With a carriage return at offset 40 and the line limit passed at 30, the line length is
    // reported; on a tie the forbidden byte wins.
    const std::size_t first = std::min({bad, too_long, too_big});
    if (first == kNoBreach) return std::string();
    if (first == bad) return bad_byte == 0 ? "NUL byte (0x00) in the line" : "carriage return (0x0D) in the line";
    if (first == too_long) return "line longer than " + std::to_string(limits.max_line) + " bytes";
    return "unit larger than " + std::to_string(limits.max_unit) + " bytes";
}

}  // namespace

using namespace lexing;

StreamParser::StreamParser(UnitHandler on_unit, ParserLimits limits)
    : on_unit_(std::move(on_unit)), limits_(limits) {}

// Errors travel through state_, not return values: process() stops once it is no longer Open, and
// later feeds return false.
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

// Offsets count from the unit's start, not the buffer's, so they stay true when the string
// reallocates or finished units are erased from its front. deliver_unit turns them back into
// views.
StreamParser::Span StreamParser::span(std::size_t line_off, std::size_t start, std::size_t len) const {
    Span s;
    s.off = static_cast<std::uint32_t>(line_off - unit_start_ + start);
    s.len = static_cast<std::uint32_t>(len);
    return s;
}

// Takes bytes split anywhere. An empty feed is accepted even after the end; real data there turns
// the state to Failed.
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
    // Records the stream offset of the first forbidden byte without failing yet: complete lines
    // before it are still handled, so the error carries the right line number. Once one is found,
    // later bytes need no scan, since the earliest decides.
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

// Parses the caller's memory without copying it first when nothing is buffered, and otherwise
// falls back to feed(). DATA needs to live just for the call, since the unfinished unit is copied
// at the end.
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
    // process() does not rebase the offsets while in_place_ is set, so it is done here: with 1000
    // bytes and unit_start_ 900, the last 100 are kept and buf_base_ rises by 900.
    buf_base_ += unit_start_;
    line_start_ -= unit_start_;
    scan_from_ -= unit_start_;
    unit_start_ = 0;
    data_ = buf_.data();
    size_ = buf_.size();
    return state_ != StreamState::Failed;
}

// Continues a stream from a unit boundary: the header counts as already seen, so the next header
// line is compared with it, and line, unit and byte counts go on from the given values. Setting
// buf_base_ to BYTES assumes an empty buffer.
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
            // Remembers how far the search went, so a line that comes in many small reads is not
            // searched from its start each time.
            scan_from_ = size_;
            std::size_t pending = size_ - line_start_;
            // The limits hold for an unfinished line too; otherwise input without a line feed
            // would grow the buffer without end.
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
        // A forbidden byte past this line feed belongs to a later line and waits. The line's
        // length leaves out its line feed, while the unit's size includes it.
        if (bad_offset_ < buf_base_ + nl || len > limits_.max_line || nl + 1 - unit_start_ > limits_.max_unit) {
            fail(line_no_, first_breach(
                bad_offset_ < buf_base_ + nl ? static_cast<std::size_t>(bad_offset_ - buf_base_) : kNoBreach,
                len > limits_.max_line ? line_start_ + limits_.max_line : kNoBreach,
                nl + 1 - unit_start_ > limits_.max_unit ? unit_start_ + limits_.max_unit : kNoBreach, bad_byte_,
                limits_));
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
        // Gives memory back when the capacity exceeds four times the larger of the content and 1
        // MiB, so with little left a buffer of up to 4 MiB stays. data_ is read afterwards because
        // shrinking may move the string.
        if (buf_.capacity() > 4 * std::max<std::size_t>(buf_.size(), 1 << 20)) buf_.shrink_to_fit();
        data_ = buf_.data();
        size_ = buf_.size();
    }
}

// A state machine over expect_: a case here that accepts its line sets what comes next, and one
// that fails returns without moving on.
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

    case Expect::ThreadStartOrMethods:
        // The threads collected so far decide what a line means here; a count of 0 goes straight
        // to the methods.
        if (threads_.size() < thread_count_)
            handle_thread_start(line, line_off);
        else
            handle_methods_comment(line);
        return;

    case Expect::ThreadKey:
    case Expect::Text1:
    case Expect::Text2:
    case Expect::Text3:
    case Expect::Sequence:
    case Expect::Status:
    case Expect::NumFramesComment:
    case Expect::NumFrames:
    case Expect::Frame:
        handle_thread_line(line, line_off);
        return;

    case Expect::MethodCount:
    case Expect::MethodLine:
    case Expect::ClassesComment:
    case Expect::ClassCount:
    case Expect::ClassLine:
        handle_table_line(line, line_off);
        return;

    case Expect::EndMessage:
        if (line != kEndMessage) {
            fail_expected("\"// end_message\"", line);
            return;
        }
        deliver_unit(line_off + line.size() + 1);
        return;
    }
}

// Turns spans into views over the current buffer, calls the handler, then resets for the next
// unit. The views hold for the handler's call alone, since process() may erase the bytes behind
// them afterwards.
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
        std::uint32_t class_index = m.class_index;
        // Otherwise the position comes from a binary search, which needs distinct_classes_ sorted:
        // with classes 3, 7 and 9, id 7 gives index 1.
        if (!classes_in_order_) {
            auto c = std::lower_bound(distinct_classes_.begin(), distinct_classes_.end(), m.class_id);
            class_index = static_cast<std::uint32_t>(c - distinct_classes_.begin());
        }
        unit_.methods.push_back(
            MethodView{m.class_id, m.method_id, view(m.name), view(m.signature), class_index});
    }
    unit_.classes.clear();
    for (const ClassRec& c : classes_) unit_.classes.push_back(ClassView{c.class_id, view(c.name), view(c.source)});
    // Lends the frame table to the handler without copying it; the second swap takes it back, so
    // its memory can serve the next unit.
    unit_.frames.swap(frames_);
    ++units_;
    if (on_unit_) on_unit_(unit_);
    unit_.frames.swap(frames_);

    frames_.clear();
    frame_methods_.clear();
    threads_.clear();
    methods_.clear();
    classes_.clear();
    // A huge unit (a hostile one: an agent sends at most 100 frames per
    // thread) leaves no tables behind of its size: a session would hold
    // them for as long as it lasts.
    release_if_larger(frames_, kHugeUnitBytes);
    release_if_larger(threads_, kHugeUnitBytes);
    release_if_larger(methods_, kHugeUnitBytes);
    release_if_larger(classes_, kHugeUnitBytes);
    release_if_larger(unit_.threads, kHugeUnitBytes);
    release_if_larger(unit_.methods, kHugeUnitBytes);
    release_if_larger(unit_.classes, kHugeUnitBytes);
    // From here process() may drop the unit's bytes. boundary_lines_ is the line count
    // release_pending() goes back to.
    unit_start_ = end_off;
    boundary_lines_ = line_no_;
    expect_ = Expect::Header;
}

// Hands the unfinished unit's raw bytes to the caller and rewinds to the last unit boundary as if
// they had not come. With 1000 bytes taken and 100 pending, bytes_ becomes 900. It does nothing
// during feed_in_place(), where the bytes are the caller's own.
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
    // A forbidden byte among the bytes given back is forgotten with them; feeding them again finds
    // it again.
    if (bad_offset_ >= bytes_) bad_offset_ = UINT64_MAX;
    threads_.clear();
    frames_.clear();
    frame_methods_.clear();
    methods_.clear();
    classes_.clear();
    expect_ = Expect::Header;
}

// Starts over from a fresh parser, so the other fields take their initial values; the emptied
// tables carry their memory over unless it exceeds kKeepBytes.
void StreamParser::reuse(UnitHandler on_unit, ParserLimits limits) {
    StreamParser fresh(std::move(on_unit), limits);
    auto keep = [](auto& from, auto& to) {
        from.clear();
        if (from.capacity() * sizeof(from[0]) <= kKeepBytes) to.swap(from);
    };
    keep(threads_, fresh.threads_);
    keep(frames_, fresh.frames_);
    keep(methods_, fresh.methods_);
    keep(classes_, fresh.classes_);
    keep(distinct_classes_, fresh.distinct_classes_);
    keep(unit_.threads, fresh.unit_.threads);
    keep(unit_.frames, fresh.unit_.frames);
    keep(unit_.methods, fresh.unit_.methods);
    keep(unit_.classes, fresh.unit_.classes);
    if (frame_methods_.memory_bytes() <= kKeepBytes) {
        frame_methods_.clear();
        fresh.frame_methods_ = std::move(frame_methods_);
    }
    *this = std::move(fresh);
}

// Input that ends between units is Closed; a half line, an open unit or part of an end marker is
// Truncated. After an end marker or a failure the state stays.
void StreamParser::finish() {
    if (state_ != StreamState::Open) return;
    if (size_ == unit_start_ && expect_ == Expect::Header)
        state_ = StreamState::Closed;
    else
        state_ = StreamState::Truncated;
}

}  // namespace talmer
