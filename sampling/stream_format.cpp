/*
 * Turns identifiers, names and numbers into the text of a snapshot message. One group of functions
 * fills a fixed-size Text512 through a TextWriter, which cuts long text at the end of the buffer;
 * the append functions grow a std::string and can copy a finished Text512 into it by its stored
 * length. Both groups send identifiers through identifier_chars, so an id in a method line is
 * spelled the same as in a frame line. Nothing is shared between calls, so the order of the
 * message is the order in which the caller appends.
 */
#include "sampling/stream_format.h"

#include <charconv>
#include <cstring>

namespace orvik {

namespace {

// One place is held back for the terminator, so the writer's destructor can still store it when
// the text is full.
constexpr std::size_t kMaxChars = Text512::kCapacity - 1;

// Enough for the widest identifier (16 hex digits) or any 32-bit decimal.
constexpr std::size_t kNumberBuffer = 24;

// What the VM's C runtime prints for a null %s; keeps the line's fields apart.
constexpr const char kNullText[] = "(null)";

// Writes ID as upper-case hex, zero-filled to at least eight digits; returns
// the number of characters written (8 to 16).
std::size_t identifier_chars(char* out, vm_id id) {
    // to_chars gives lower-case digits without padding or terminator, so both fixes happen here.
    // For id 0x1a2b, n is 4 and pad is 4, which gives 00001A2B.
    char digits[kNumberBuffer];
    auto result = std::to_chars(digits, digits + sizeof digits, id, 16);
    std::size_t n = static_cast<std::size_t>(result.ptr - digits);
    std::size_t pad = n < 8 ? 8 - n : 0;
    for (std::size_t i = 0; i < pad; ++i) out[i] = '0';
    for (std::size_t i = 0; i < n; ++i) {
        char c = digits[i];
        out[pad + i] = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return pad + n;
}

// Appends into a Text512 and silently drops whatever passes 511 characters.
class TextWriter {
public:
    // The length and the terminator are stored by the destructor, so the Text512 is not ready to
    // read until the writer has gone out of scope.
    explicit TextWriter(Text512& out) : out_(out) { out_.length = 0; }
    ~TextWriter() {
        out_.text[length_] = '\0';
        out_.length = static_cast<std::uint16_t>(length_);
    }
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    void put(const char* s, std::size_t n) {
        // length_ stays at or below kMaxChars, so this subtraction cannot wrap. With 508
        // characters written, room is 3 and an identifier loses all but its first three digits.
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
    void put_identifier(vm_id id) {
        char buf[kNumberBuffer];
        put(buf, identifier_chars(buf, id));
    }

private:
    Text512& out_;
    std::size_t length_ = 0;
};

// The result's error code is not looked at because 32-bit values fit: the longest, -2147483648,
// takes 11 of the 24 characters.
template <typename T>
void append_decimal(std::string& out, T value) {
    char buf[kNumberBuffer];
    auto result = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, static_cast<std::size_t>(result.ptr - buf));
}

}  // namespace

// Null gives an empty text here, not a placeholder word as in the line formatters below.
void text_set(Text512& out, const char* s) {
    TextWriter w(out);
    if (s != nullptr) w.put(s);
}

void format_text_block(Text512& out, const char* name, const char* group, const char* parent) {
    TextWriter w(out);
    w.put(name != nullptr ? name : "null");
    w.put('\n');
    w.put(group != nullptr ? group : "null");
    w.put('\n');
    w.put(parent != nullptr ? parent : "null");
    w.put('\n');
}

// Leaves out the newline, which append_record_line adds when the line goes into the message.
void format_method_line(Text512& out, vm_id class_id, vm_id method_id, const char* name, const char* signature) {
    TextWriter w(out);
    w.put_identifier(class_id);
    w.put(' ');
    w.put_identifier(method_id);
    w.put(' ');
    w.put(name != nullptr ? name : kNullText);
    w.put(' ');
    w.put(signature != nullptr ? signature : kNullText);
}

void format_class_line(Text512& out, vm_id class_id, const char* name, const char* source_name) {
    TextWriter w(out);
    w.put_identifier(class_id);
    w.put(' ');
    w.put(name != nullptr ? name : kNullText);
    w.put(' ');
    w.put(source_name != nullptr ? source_name : "unknown");
}

void append_identifier(std::string& out, vm_id id) {
    char buf[kNumberBuffer];
    out.append(buf, identifier_chars(buf, id));
}

void append_unsigned(std::string& out, std::uint32_t value) { append_decimal(out, value); }

void append_signed(std::string& out, std::int32_t value) { append_decimal(out, value); }

// The count goes out twice, first at the end of the comment line and then alone on its own line: 3
// threads end the first line with "3" and make the second line "3".
void append_message_start(std::string& out, std::uint32_t thread_count) {
    out.append("// start_message; num threads: ");
    append_unsigned_line(out, thread_count);
    append_unsigned_line(out, thread_count);
}

void append_thread_start(std::string& out, vm_id thread_key) {
    out.append("// start_thread ");
    append_identifier(out, thread_key);
    out.push_back('\n');
    append_identifier(out, thread_key);
    out.push_back('\n');
}

void append_text_block(std::string& out, const Text512& block) { out.append(block.text, block.length); }

void append_unsigned_line(std::string& out, std::uint32_t value) {
    append_unsigned(out, value);
    out.push_back('\n');
}

void append_signed_line(std::string& out, std::int32_t value) {
    append_signed(out, value);
    out.push_back('\n');
}

void append_num_frames(std::string& out, std::int32_t num_frames) {
    out.append("// num frames = ");
    append_signed_line(out, num_frames);
    append_signed_line(out, num_frames);
}

void append_frame_line(std::string& out, vm_id method_id, std::int32_t lineno) {
    append_identifier(out, method_id);
    out.push_back(' ');
    append_signed_line(out, lineno);
}

void append_methods_count(std::string& out, std::uint32_t count) {
    out.append("// sending methods now, count=");
    append_unsigned_line(out, count);
    append_unsigned_line(out, count);
}

// The newline is added outside the Text512, so a record that was cut at 511 characters still ends
// its line.
void append_record_line(std::string& out, const Text512& line) {
    out.append(line.text, line.length);
    out.push_back('\n');
}

void append_classes_count(std::string& out, std::uint32_t count) {
    out.append("// sending classes now, count=");
    append_unsigned_line(out, count);
    append_unsigned_line(out, count);
}

void append_end_message(std::string& out) { out.append("// end_message\n"); }

}  // namespace orvik
