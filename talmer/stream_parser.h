// Incremental, strict parser of the agent's collector stream: header line,
// snapshot message, end marker. Bytes arrive in arbitrary chunks (one byte at
// a time works); each complete unit is handed to a callback with views into
// the parser's buffer. A malformed line stops the parser with one error (line
// number and what was expected); everything before that unit stays valid.
// No global state: one parser per connection, not shared between threads.
#ifndef TALMER_STREAM_PARSER_H
#define TALMER_STREAM_PARSER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "talmer/flat_map.h"

#include "stream/markers.h"

namespace talmer {

// Memory bounds per connection.
struct ParserLimits {
    std::size_t max_line = 64 * 1024;          // longest line, line feed excluded
    std::size_t max_unit = 64 * 1024 * 1024;   // largest unit, header line included
    std::size_t max_record_text = 511;          // text block, method line, class line
};

inline constexpr std::array<std::string_view, 9> kPropertyNames = {
    "os.arch",      "os.name",        "os.version",        "java.vm.name",        "java.vm.info",
    "java.vm.version", "java.vm.vendor", "java.runtime.name", "java.runtime.version"};

inline constexpr std::string_view kEndMarker = orvik::markers::kEndMarker;

// The first header line of a stream, taken apart.
struct Header {
    std::string line;              // without its line feed
    std::int64_t pid = 0;
    bool has_description = false;  // false: the agent got no option string
    std::string description;       // "none" when the option was missing or empty
    std::array<std::string, 9> properties;  // values, in kPropertyNames order
};

struct FrameView {
    std::uint64_t method_id;
    std::int32_t lineno;
    std::uint32_t method;  // index of its line in Unit::methods
};

struct ThreadView {
    std::uint64_t key;
    std::string_view name, group, parent;  // as sent; cut blocks give shortened texts
    std::uint64_t sequence;
    std::int32_t status;
    std::int32_t num_frames;  // as sent; <= 0 means no frame lines
    std::size_t first_frame;  // index into Unit::frames
    std::size_t frame_count;  // frame lines that follow (0 when num_frames <= 0)
};

struct MethodView {
    std::uint64_t class_id, method_id;
    std::string_view name, signature;
    std::uint32_t class_index;  // index of its class line in Unit::classes
};

struct ClassView {
    std::uint64_t class_id;
    std::string_view name, source;
};

// One complete unit. Views stay valid only during the callback.
struct Unit {
    std::uint64_t index = 0;       // 0 for the first unit of the stream
    std::uint64_t first_line = 0;  // line number of its header line
    std::size_t bytes = 0;         // header line and message
    std::vector<ThreadView> threads;
    std::vector<FrameView> frames;  // all threads' frames, in block order
    std::vector<MethodView> methods;
    std::vector<ClassView> classes;
};

struct ParseError {
    std::uint64_t line = 0;  // 1-based line number in the stream
    std::string message;     // what was expected and what came
};

enum class StreamState {
    Open,       // more input may come
    EndMarker,  // the end marker arrived; nothing may follow
    Closed,     // finish() at a unit boundary without the end marker
    Truncated,  // finish() inside a unit or a line; that unit is dropped
    Failed,     // malformed input; see error()
};

class StreamParser {
public:
    using UnitHandler = std::function<void(const Unit&)>;

    explicit StreamParser(UnitHandler on_unit, ParserLimits limits = {});

    // Consumes N bytes. Returns false once the stream has failed (this call
    // or earlier); later calls do nothing.
    bool feed(const char* data, std::size_t n);
    // Like feed, but parses DATA where it lies: views handed to the callback
    // point into DATA, which must outlive their use. Only bytes of a unit
    // left incomplete are copied, for a later feed.
    bool feed_in_place(const char* data, std::size_t n);
    // Starts a fresh parser at a unit boundary of a stream whose first
    // header, line count, unit count and byte count are given, as if it had
    // read everything before. Error line numbers then count from there.
    void prime(const Header& header, std::uint64_t lines, std::uint64_t units, std::uint64_t bytes);
    // Hands over the bytes of the incomplete unit held (appended to OUT)
    // and returns to the last unit boundary, as if they had not been fed:
    // another parser, primed with boundary_lines() and boundary_bytes(),
    // can take them on. Only while the stream is Open.
    void release_pending(std::string& out);
    std::uint64_t boundary_lines() const { return boundary_lines_; }
    std::uint64_t boundary_bytes() const { return buf_base_ + unit_start_; }
    // End of input.
    void finish();
    // Makes it a parser as newly made with ON_UNIT and LIMITS, but its
    // per-unit tables keep their room (up to kKeepBytes each; a huge unit's
    // are freed): a worker that parses one job after another with it does
    // not grow, fault in and free them again for every job.
    void reuse(UnitHandler on_unit, ParserLimits limits);
    static constexpr std::size_t kKeepBytes = 1 << 20;
    // Bytes its buffer and tables hold.
    std::size_t memory_bytes() const {
        return buf_.capacity() + threads_.capacity() * sizeof(ThreadRec) + frames_.capacity() * sizeof(FrameView) +
               methods_.capacity() * sizeof(MethodRec) + classes_.capacity() * sizeof(ClassRec) +
               distinct_classes_.capacity() * sizeof(std::uint64_t) + frame_methods_.memory_bytes() +
               unit_.threads.capacity() * sizeof(ThreadView) + unit_.frames.capacity() * sizeof(FrameView) +
               unit_.methods.capacity() * sizeof(MethodView) + unit_.classes.capacity() * sizeof(ClassView);
    }

    StreamState state() const { return state_; }
    bool failed() const { return state_ == StreamState::Failed; }
    const ParseError& error() const { return error_; }
    // The first header, once its line has been read and checked (null before).
    const Header* header() const { return header_ok_ ? &header_ : nullptr; }
    std::uint64_t units() const { return units_; }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t lines() const { return line_no_; }
    // Bytes of an incomplete unit still held (what finish() would drop).
    std::size_t pending_bytes() const { return buf_.size() - unit_start_; }

private:
    struct Span {
        std::uint32_t off = 0, len = 0;
    };
    struct ThreadRec {
        std::uint64_t key = 0;
        Span key_text, name, group, parent;
        std::uint64_t sequence = 0;
        std::int32_t status = 0;
        std::int32_t num_frames = 0;
        std::size_t first_frame = 0, frame_count = 0;
    };
    struct MethodRec {
        std::uint64_t class_id, method_id;
        Span name, signature;
        std::uint32_t class_index;  // in distinct_classes_, while classes_in_order_
    };
    struct ClassRec {
        std::uint64_t class_id;
        Span name, source;
    };
    enum class Expect {
        Header,
        MessageStart,
        ThreadCount,
        ThreadStartOrMethods,
        ThreadKey,
        Text1,
        Text2,
        Text3,
        Sequence,
        Status,
        NumFramesComment,
        NumFrames,
        Frame,
        MethodCount,
        MethodLine,
        ClassesComment,
        ClassCount,
        ClassLine,
        EndMessage,
    };

    void process();
    // Each line goes by what is expected: the framing lines in
    // stream_parser.cpp, a thread block's in stream_threads.cpp, the method
    // and class tables' in stream_tables.cpp.
    void handle_line(std::string_view line, std::size_t line_off);
    void handle_thread_start(std::string_view line, std::size_t line_off);
    void handle_thread_line(std::string_view line, std::size_t line_off);
    void handle_methods_comment(std::string_view line);
    void index_frame_methods();
    void handle_table_line(std::string_view line, std::size_t line_off);
    bool fast_frame_line();
    bool handle_header(std::string_view line);
    bool parse_first_header(std::string_view line);
    bool try_cut_text_block(std::string_view line);
    bool finish_thread_text(std::string_view status_line_or_empty);
    void begin_thread_frames();
    void deliver_unit(std::size_t end_off);
    void fail(std::uint64_t line, std::string message);
    void fail_expected(std::string_view what, std::string_view line);
    Span span(std::size_t line_off, std::size_t start, std::size_t len) const;

    UnitHandler on_unit_;
    ParserLimits limits_;
    StreamState state_ = StreamState::Open;
    ParseError error_;
    Header header_;
    bool header_ok_ = false;

    std::string buf_;             // bytes from the start of the current unit on
    const char* data_ = nullptr;  // what is parsed: buf_, or the caller's bytes in place
    std::size_t size_ = 0;
    bool in_place_ = false;
    std::size_t unit_start_ = 0;  // offset in buf_ of the current unit
    std::size_t line_start_ = 0;  // offset in buf_ of the next line
    std::size_t scan_from_ = 0;   // where the search for its line feed resumes
    std::uint64_t buf_base_ = 0;  // stream offset of buf_[0]
    std::uint64_t bad_offset_ = UINT64_MAX;  // first NUL or CR in the stream
    char bad_byte_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t line_no_ = 0;
    std::uint64_t units_ = 0;
    std::uint64_t boundary_lines_ = 0;  // line count at the end of the last unit

    // The unit being read.
    Expect expect_ = Expect::Header;
    std::uint64_t unit_first_line_ = 0;
    std::uint64_t thread_count_ = 0, method_count_ = 0, class_count_ = 0;
    std::uint64_t frames_left_ = 0;
    bool have_prev_key_ = false;
    std::vector<ThreadRec> threads_;
    std::vector<FrameView> frames_;
    std::vector<MethodRec> methods_;
    std::vector<ClassRec> classes_;
    FlatMap64 frame_methods_;  // method id of a frame -> index of its method line (frames as the table's made)
    std::uint64_t frames_generation_ = 0;  // frame_methods_'s generation when the message began
    std::vector<std::uint64_t> distinct_classes_;  // of the method lines; sorted, unique by their end
    bool classes_in_order_ = true;  // the method lines' classes came ascending: taken once each, as they came
    std::array<Span, 5> text_lines_{};  // lines after the key, for cut text blocks
    std::size_t text_line_count_ = 0;
    bool text_too_long_ = false;  // the three text lines exceed the record limit

    Unit unit_;  // reused for every delivery
};

// Identifier: 8 to 16 upper-case hex digits. Returns false otherwise.
bool parse_identifier(std::string_view text, std::uint64_t& out);
// Unsigned decimal, no sign, no leading zeros, at most UINT64_MAX.
bool parse_unsigned(std::string_view text, std::uint64_t& out);
// Signed decimal, optional '-', no leading zeros, within [MIN, MAX].
bool parse_signed(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out);

}  // namespace talmer

#endif
