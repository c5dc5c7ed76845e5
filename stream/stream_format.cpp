#include "stream/stream_format.h"

#include <algorithm>
#include <cstring>

namespace orvik {

namespace {

constexpr std::size_t kMaxChars = Text512::kCapacity - 1;

// Enough for the widest identifier (16 hex digits) or any 32-bit decimal.
constexpr std::size_t kNumberBuffer = 24;

// What the VM's C runtime prints for a null %s; keeps the line's fields apart.
constexpr const char kNullText[] = "(null)";

constexpr char kHexDigits[] = "0123456789ABCDEF";

// "00" to "FF": two digits per lookup.
struct HexPairs {
    char pair[512];
    constexpr HexPairs() : pair() {
        for (int i = 0; i < 256; ++i) {
            pair[2 * i] = kHexDigits[i >> 4];
            pair[2 * i + 1] = kHexDigits[i & 0xF];
        }
    }
};
constexpr HexPairs kHexPairs{};

// Writes ID as upper-case hex, zero-filled to at least eight digits; returns
// the number of characters written (8 to 16). Two digits per table lookup: no
// base conversion call and no case fix-up on the per-frame path.
inline std::size_t identifier_chars(char* out, vm_id id) {
    const std::uint64_t wide = id;
    if ((wide >> 32) == 0) {  // every identifier on the 32-bit target and in simvm
        const auto v = static_cast<std::uint32_t>(wide);
        std::memcpy(out, kHexPairs.pair + 2 * (v >> 24), 2);
        std::memcpy(out + 2, kHexPairs.pair + 2 * ((v >> 16) & 0xFF), 2);
        std::memcpy(out + 4, kHexPairs.pair + 2 * ((v >> 8) & 0xFF), 2);
        std::memcpy(out + 6, kHexPairs.pair + 2 * (v & 0xFF), 2);
        return 8;
    }
    std::size_t n = 8;
    for (std::uint64_t rest = wide >> 32; rest != 0; rest >>= 4) ++n;
    std::uint64_t v = wide;
    std::size_t i = n;
    for (; i >= 2; i -= 2) {
        std::memcpy(out + i - 2, kHexPairs.pair + 2 * (v & 0xFF), 2);
        v >>= 8;
    }
    if (i == 1) out[0] = kHexDigits[v & 0xF];
    return n;
}

// "00" to "99".
struct DecimalPairs {
    char pair[200];
    constexpr DecimalPairs() : pair() {
        for (int i = 0; i < 100; ++i) {
            pair[2 * i] = static_cast<char>('0' + i / 10);
            pair[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DecimalPairs kDecimalPairs{};

inline std::size_t decimal_digits(std::uint32_t v) {
    std::size_t n = 1;
    for (;;) {
        if (v < 10) return n;
        if (v < 100) return n + 1;
        if (v < 1000) return n + 2;
        if (v < 10000) return n + 3;
        v /= 10000;
        n += 4;
    }
}

// Decimal digits of V at OUT, two per table lookup; returns the count.
inline std::size_t unsigned_chars(char* out, std::uint32_t v) {
    const std::size_t n = decimal_digits(v);
    std::size_t i = n;
    while (v >= 100) {
        std::memcpy(out + i - 2, kDecimalPairs.pair + 2 * (v % 100), 2);
        v /= 100;
        i -= 2;
    }
    if (v >= 10)
        std::memcpy(out, kDecimalPairs.pair + 2 * v, 2);
    else
        out[0] = static_cast<char>('0' + v);
    return n;
}

inline std::size_t decimal_chars(char* out, std::uint32_t value) { return unsigned_chars(out, value); }

inline std::size_t decimal_chars(char* out, std::int32_t value) {
    if (value >= 0) return unsigned_chars(out, static_cast<std::uint32_t>(value));
    out[0] = '-';
    // Negated in unsigned arithmetic, so INT32_MIN is exact.
    return 1 + unsigned_chars(out + 1, 0u - static_cast<std::uint32_t>(value));
}

// The visible stand-in for a character that would end a line early.
inline const char* line_break_escape(char c) {
    if (c == '\n') return "\\n";
    if (c == '\r') return "\\r";
    return nullptr;
}

// Appends into a Text512 and silently drops whatever passes 511 characters.
class TextWriter {
public:
    explicit TextWriter(Text512& out) : out_(out) { out_.length = 0; }
    ~TextWriter() {
        out_.text[length_] = '\0';
        out_.length = static_cast<std::uint16_t>(length_);
    }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    void put(const char* s, std::size_t n) {
        std::size_t room = kMaxChars - length_;
        if (n > room) n = room;
        std::memcpy(out_.text + length_, s, n);
        length_ += n;
    }
    void put(const char* s) {
        // Stops reading at the cut, so an unterminated tail is never scanned.
        while (length_ < kMaxChars && *s != '\0') out_.text[length_++] = *s++;
    }
    void put(char c) { put(&c, 1); }
    // A name or other VM text: as put(s), with its line breaks escaped.
    void put_text(const char* s) {
        for (; length_ < kMaxChars && *s != '\0'; ++s) {
            const char* escape = line_break_escape(*s);
            if (escape != nullptr)
                put(escape, 2);
            else
                out_.text[length_++] = *s;
        }
    }
    void put_identifier(vm_id id) {
        char buf[kNumberBuffer];
        put(buf, identifier_chars(buf, id));
    }

private:
    Text512& out_;
    std::size_t length_ = 0;
};

template <typename T>
void append_decimal(std::string& out, T value) {
    char buf[kNumberBuffer];
    out.append(buf, decimal_chars(buf, value));
}

// A number and its line feed in one append.
template <typename T>
void append_decimal_line(std::string& out, T value) {
    char buf[kNumberBuffer + 1];
    std::size_t n = decimal_chars(buf, value);
    buf[n++] = '\n';
    out.append(buf, n);
}

// A count written twice: after its comment line's text, then alone.
template <typename T>
void append_counted(std::string& out, const char* comment, T value) {
    out.append(comment);
    append_decimal_line(out, value);
    append_decimal_line(out, value);
}

}  // namespace

void text_set(Text512& out, const char* s) {
    TextWriter w(out);
    if (s != nullptr) w.put(s);
}

void append_line_text(std::string& out, const char* text) {
    if (text == nullptr) return;
    const char* run = text;
    for (const char* p = text;; ++p) {
        const char* escape = line_break_escape(*p);
        if (escape == nullptr && *p != '\0') continue;
        out.append(run, static_cast<std::size_t>(p - run));
        if (*p == '\0') return;
        out.append(escape, 2);
        run = p + 1;
    }
}

void format_text_block(Text512& out, const char* name, const char* group, const char* parent) {
    TextWriter w(out);
    w.put_text(name != nullptr ? name : "null");
    w.put('\n');
    w.put_text(group != nullptr ? group : "null");
    w.put('\n');
    w.put_text(parent != nullptr ? parent : "null");
    w.put('\n');
}

void format_method_line(Text512& out, vm_id class_id, vm_id method_id, const char* name, const char* signature) {
    TextWriter w(out);
    w.put_identifier(class_id);
    w.put(' ');
    w.put_identifier(method_id);
    w.put(' ');
    w.put_text(name != nullptr ? name : kNullText);
    w.put(' ');
    w.put_text(signature != nullptr ? signature : kNullText);
}

void format_class_line(Text512& out, vm_id class_id, const char* name, const char* source_name) {
    TextWriter w(out);
    w.put_identifier(class_id);
    w.put(' ');
    w.put_text(name != nullptr ? name : kNullText);
    w.put(' ');
    w.put_text(source_name != nullptr ? source_name : "unknown");
}

void append_identifier(std::string& out, vm_id id) {
    char buf[kNumberBuffer];
    out.append(buf, identifier_chars(buf, id));
}

void append_unsigned(std::string& out, std::uint32_t value) { append_decimal(out, value); }

void append_signed(std::string& out, std::int32_t value) { append_decimal(out, value); }

void append_message_start(std::string& out, std::uint32_t thread_count) {
    append_counted(out, markers::kMessageStart, thread_count);
}

void append_thread_start(std::string& out, vm_id thread_key) {
    constexpr std::size_t kPrefixLength = sizeof markers::kThreadStart - 1;
    char buf[kPrefixLength + 2 * (kNumberBuffer + 1)];
    std::memcpy(buf, markers::kThreadStart, kPrefixLength);
    std::size_t n = kPrefixLength;
    const std::size_t digits = identifier_chars(buf + n, thread_key);
    n += digits;
    buf[n++] = '\n';
    std::memcpy(buf + n, buf + kPrefixLength, digits);
    n += digits;
    buf[n++] = '\n';
    out.append(buf, n);
}

void append_text_block(std::string& out, const Text512& block) { out.append(block.text, block.length); }

void append_unsigned_line(std::string& out, std::uint32_t value) { append_decimal_line(out, value); }

void append_signed_line(std::string& out, std::int32_t value) { append_decimal_line(out, value); }

void append_num_frames(std::string& out, std::int32_t num_frames) { append_counted(out, markers::kNumFrames, num_frames); }

namespace {

// Widest frame line: 16 hex digits, a space, a signed 32-bit decimal, a line feed.
constexpr std::size_t kMaxFrameLine = 16 + 1 + 11 + 1;

inline std::size_t frame_line_chars(char* out, vm_id method_id, std::int32_t lineno) {
    std::size_t n = identifier_chars(out, method_id);
    out[n++] = ' ';
    n += decimal_chars(out + n, lineno);
    out[n++] = '\n';
    return n;
}

}  // namespace

void append_frame_line(std::string& out, vm_id method_id, std::int32_t lineno) {
    char buf[kMaxFrameLine + kNumberBuffer];
    out.append(buf, frame_line_chars(buf, method_id, lineno));
}

// The per-frame path: lines are formatted on the stack and appended a batch
// at a time, so the message grows by one append per trace.
void append_frame_lines(std::string& out, const JVMPI_CallFrame* frames, std::int32_t count) {
    constexpr std::int32_t kBatch = 100;
    char buf[kBatch * kMaxFrameLine + kNumberBuffer];
    for (std::int32_t done = 0; done < count;) {
        const std::int32_t batch = std::min(kBatch, count - done);
        std::size_t n = 0;
        for (std::int32_t i = 0; i < batch; ++i) {
            const JVMPI_CallFrame& f = frames[done + i];
            n += frame_line_chars(buf + n, id_of(f.method_id), f.lineno);
        }
        out.append(buf, n);
        done += batch;
    }
}

void append_methods_count(std::string& out, std::uint32_t count) {
    append_counted(out, markers::kMethodsCount, count);
}

void append_record_line(std::string& out, const Text512& line) {
    out.append(line.text, line.length);
    out.push_back('\n');
}

void append_classes_count(std::string& out, std::uint32_t count) {
    append_counted(out, markers::kClassesCount, count);
}

void append_end_message(std::string& out) {
    out.append(markers::kEndMessage, sizeof markers::kEndMessage - 1);
    out.push_back('\n');
}

}  // namespace orvik
