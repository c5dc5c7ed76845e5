/*
 * Parses a captured stream strictly, unit by unit, and collects what it finds along with the
 * errors. check_stream() puts a Reader at the start of each unit, checks the header line and hands
 * the same Reader to parse_message(), which consumes the rest of the unit. Faults leave the parser
 * as exceptions: Truncated when the data ends before a line does, Invalid when a line breaks the
 * grammar. check_stream() turns them into errors or a truncated tail and stops there, since a
 * later unit's start is not known.
 */
#include "support/stream_check.h"

#include <algorithm>
#include <set>
#include <string_view>

namespace orvik::test {

const char* const kHeaderPropertyNames[9] = {
    "os.arch",         "os.name",        "os.version",        "java.vm.name",         "java.vm.info",
    "java.vm.version", "java.vm.vendor", "java.runtime.name", "java.runtime.version",
};

std::string StreamCheck::summary() const {
    std::string out;
    for (const std::string& e : errors) out += e + "\n";
    return out;
}

namespace {

constexpr std::string_view kEnd = "/*done*/";

struct Truncated {};  // the data ended inside a unit
struct Invalid {
    std::string what;
};

// Accepts only the plain spelling of a number, so "0" and "42" pass while "007", "+1" and an empty
// text do not. The cap of ten digits keeps decimal_value() far from overflow.
bool is_unsigned(std::string_view s) {
    if (s.empty() || s.size() > 10) return false;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return s.size() == 1 || s[0] != '0';
}

bool is_signed(std::string_view s) {
    // A minus sign needs a nonzero digit after it: "-5" passes, "-" and "-0" do not.
    if (!s.empty() && s[0] == '-') return s.size() > 1 && s[1] != '0' && is_unsigned(s.substr(1));
    return is_unsigned(s);
}

// Upper-case hexadecimal only. Sixteen digits are the most that hex_value() can hold in 64 bits.
bool is_identifier(std::string_view s) {
    if (s.size() < 8 || s.size() > 16) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// Expects text that is_identifier() has accepted, as it does not check the digits itself:
// "0000001A" gives 1 * 16 + 10 = 26.
std::uint64_t hex_value(std::string_view s) {
    std::uint64_t v = 0;
    for (char c : s) v = v * 16 + static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'A' + 10);
    return v;
}

std::int64_t decimal_value(std::string_view s) {
    bool negative = !s.empty() && s[0] == '-';
    std::int64_t v = 0;
    for (char c : s.substr(negative ? 1 : 0)) v = v * 10 + (c - '0');
    return negative ? -v : v;
}

// A cursor over the stream that hands out lines as views into the caller's string, which must
// outlive both the Reader and the views.
class Reader {
public:
    Reader(const std::string& data, std::size_t pos) : data_(data), pos_(pos) {}

    std::size_t pos() const { return pos_; }

    std::string_view line() {
        const std::size_t end = data_.find('\n', pos_);
        // Thrown before pos_ moves. A line without its line feed counts as cut off, whatever it
        // holds.
        if (end == std::string::npos) throw Truncated{};
        std::string_view l(data_.data() + pos_, end - pos_);
        pos_ = end + 1;
        return l;
    }

    void expect_prefix(std::string_view prefix, std::string_view& value, const char* what) {
        std::string_view l = line();
        if (l.substr(0, prefix.size()) != prefix) fail(std::string("expected ") + what + ", got \"" + std::string(l) + "\"");
        value = l.substr(prefix.size());
    }

    [[noreturn]] void fail(const std::string& what) const {
        // The position is the one after the last line read, so for a bad line it names the byte
        // where the next line starts.
        throw Invalid{"at byte " + std::to_string(pos_) + ": " + what};
    }

private:
    const std::string& data_;
    std::size_t pos_;
};

// A comment line ending in a count, then the count alone; returns the count.
std::int64_t count_pair(Reader& r, std::string_view prefix, bool is_signed_count, const char* what) {
    std::string_view value;
    r.expect_prefix(prefix, value, what);
    if (!(is_signed_count ? is_signed(value) : is_unsigned(value)))
        r.fail(std::string("bad count in ") + what + ": \"" + std::string(value) + "\"");
    std::string_view alone = r.line();
    // Compared as text, so the second line must repeat the very digits: a prefix line ending in 12
    // is followed by a line "12" and nothing else.
    if (alone != value) r.fail(std::string("count of ") + what + " not repeated alone: \"" + std::string(alone) + "\"");
    return decimal_value(value);
}

void check_header(Reader& r, std::string_view header) {
    std::size_t i = 0;
    // The process id may be negative, but at least one digit must follow the sign.
    if (i < header.size() && header[i] == '-') ++i;
    const std::size_t digits_start = i;
    while (i < header.size() && header[i] >= '0' && header[i] <= '9') ++i;
    if (i == digits_start) r.fail("header does not start with the process id");
    std::size_t at = header.find(" !os.arch=", i);
    if (at == std::string_view::npos) r.fail("header lacks \" !os.arch=\"");
    for (const char* name : kHeaderPropertyNames) {
        const std::string key = std::string("!") + name + "=";
        // Each search starts behind the property found before it, which is what enforces the
        // order. Text between two properties is skipped, so values may contain spaces.
        const std::size_t found = header.find(key, at);
        if (found == std::string_view::npos) r.fail(std::string("header lacks property ") + name + " in order");
        at = found + key.size();
    }
}

StreamMessage parse_message(Reader& r, const std::string& data) {
    StreamMessage m;
    // The header line has been read by now, so the message text starts right after it.
    const std::size_t start = r.pos();
    const std::int64_t thread_count = count_pair(r, "// start_message; num threads: ", false, "the message start");
    std::set<std::uint64_t> frame_methods;
    for (std::int64_t t = 0; t < thread_count; ++t) {
        StreamThread th;
        std::string_view key;
        r.expect_prefix("// start_thread ", key, "a thread block");
        if (!is_identifier(key)) r.fail("bad thread key \"" + std::string(key) + "\"");
        if (r.line() != key) r.fail("thread key not repeated alone");
        th.key = hex_value(key);
        // Strictly ascending, so a repeated key fails as well.
        if (!m.threads.empty() && th.key <= m.threads.back().key) r.fail("thread keys not ascending");
        th.name = std::string(r.line());
        th.group = std::string(r.line());
        th.parent = std::string(r.line());
        std::string_view seq = r.line();
        if (!is_unsigned(seq)) r.fail("bad sequence number \"" + std::string(seq) + "\"");
        th.sequence = static_cast<std::uint32_t>(decimal_value(seq));
        std::string_view status = r.line();
        if (!is_signed(status)) r.fail("bad thread status \"" + std::string(status) + "\"");
        th.status = static_cast<std::int32_t>(decimal_value(status));
        // The count may be negative; the loop below then reads no frame lines.
        th.num_frames = static_cast<std::int32_t>(count_pair(r, "// num frames = ", true, "the frame count"));
        if (th.num_frames > 100) r.fail("more than 100 frames");
        for (std::int32_t f = 0; f < th.num_frames; ++f) {
            std::string_view l = r.line();
            const std::size_t space = l.find(' ');
            if (space == std::string_view::npos || !is_identifier(l.substr(0, space)) ||
                !is_signed(l.substr(space + 1)))
                r.fail("bad frame line \"" + std::string(l) + "\"");
            StreamFrame fr{hex_value(l.substr(0, space)), static_cast<std::int32_t>(decimal_value(l.substr(space + 1)))};
            // A set, because many frames can share a method while the method list names each one
            // once.
            frame_methods.insert(fr.method_id);
            th.frames.push_back(fr);
        }
        m.threads.push_back(std::move(th));
    }

    const std::int64_t method_count = count_pair(r, "// sending methods now, count=", false, "the method count");
    std::set<std::uint64_t> method_classes;
    for (std::int64_t i = 0; i < method_count; ++i) {
        std::string_view l = r.line();
        const std::size_t s1 = l.find(' ');
        // Without a first space there is no second one to look for, so one test covers both. Only
        // the first two spaces split the line; the rest keeps its own.
        const std::size_t s2 = s1 == std::string_view::npos ? s1 : l.find(' ', s1 + 1);
        if (s2 == std::string_view::npos || !is_identifier(l.substr(0, s1)) ||
            !is_identifier(l.substr(s1 + 1, s2 - s1 - 1)))
            r.fail("bad method line \"" + std::string(l) + "\"");
        StreamMethod me{hex_value(l.substr(0, s1)), hex_value(l.substr(s1 + 1, s2 - s1 - 1)), std::string(l.substr(s2 + 1))};
        if (!m.methods.empty() && me.method_id <= m.methods.back().method_id) r.fail("method ids not ascending");
        if (frame_methods.count(me.method_id) == 0) r.fail("method line for a method in no frame");
        method_classes.insert(me.class_id);
        m.methods.push_back(std::move(me));
    }
    // The ids are distinct and each one occurs in a frame, so equal sizes prove that the two sets
    // are the same. With frames of methods A and B and a line for A alone, 1 != 2 fails here.
    if (m.methods.size() != frame_methods.size()) r.fail("method lines do not cover every method of the frames");

    const std::int64_t class_count = count_pair(r, "// sending classes now, count=", false, "the class count");
    for (std::int64_t i = 0; i < class_count; ++i) {
        std::string_view l = r.line();
        const std::size_t s1 = l.find(' ');
        if (s1 == std::string_view::npos || !is_identifier(l.substr(0, s1)))
            r.fail("bad class line \"" + std::string(l) + "\"");
        StreamClass c{hex_value(l.substr(0, s1)), std::string(l.substr(s1 + 1))};
        if (!m.classes.empty() && c.class_id <= m.classes.back().class_id) r.fail("class ids not ascending");
        if (method_classes.count(c.class_id) == 0) r.fail("class line for a class of no method line");
        m.classes.push_back(std::move(c));
    }
    // The same argument as for the methods, one level up: distinct class ids, each used by a
    // method line, and as many as the methods need.
    if (m.classes.size() != method_classes.size()) r.fail("class lines do not cover every class of the methods");

    if (r.line() != "// end_message") r.fail("expected \"// end_message\"");
    m.text = data.substr(start, r.pos() - start);
    return m;
}

}  // namespace

StreamCheck check_stream(const std::string& bytes, const StreamCheckOptions& options) {
    StreamCheck result;
    // These two scans cover the whole stream and report the first hit only. They do not stop the
    // parse, so its findings are added to theirs.
    if (const std::size_t nul = bytes.find('\0'); nul != std::string::npos)
        result.errors.push_back("NUL byte at " + std::to_string(nul));
    if (const std::size_t cr = bytes.find('\r'); cr != std::string::npos)
        result.errors.push_back("carriage return at " + std::to_string(cr));

    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::string_view rest(bytes.data() + pos, bytes.size() - pos);
        // True for the whole marker at the front of the rest, and also when the rest is a mere
        // beginning of it, such as its first four bytes.
        if (rest.substr(0, kEnd.size()) == kEnd || kEnd.substr(0, rest.size()) == rest) {
            if (rest.size() < kEnd.size()) {
                if (options.allow_truncated_tail) {
                    result.truncated_tail = true;
                } else {
                    result.errors.push_back("end marker cut short");
                }
            } else {
                result.end_marker = true;
                if (rest.size() > kEnd.size()) result.errors.push_back("bytes after the end marker");
            }
            pos = bytes.size();
            break;
        }
        Reader r(bytes, pos);
        try {
            std::string_view header = r.line();
            check_header(r, header);
            // The first header becomes the reference that later ones must equal byte for byte.
            if (result.messages.empty()) {
                result.header = std::string(header);
            } else if (header != result.header) {
                r.fail("header differs from the first");
            }
            result.messages.push_back(parse_message(r, bytes));
            // Reached only after the unit has parsed to its end, so unit_bytes and messages leave
            // out a cut or faulty one.
            result.unit_bytes += r.pos() - pos;
            pos = r.pos();
        } catch (const Truncated&) {
            // Data that ends in a complete marker was closed by the sender in the middle of a
            // unit. That is an error even where a truncated tail is allowed.
            if (rest.size() >= kEnd.size() && rest.substr(rest.size() - kEnd.size()) == kEnd) {
                result.errors.push_back("end marker inside the unit that starts at byte " + std::to_string(pos));
            } else if (options.allow_truncated_tail) {
                result.truncated_tail = true;
            } else {
                result.errors.push_back("stream ends inside a unit at byte " + std::to_string(pos));
            }
            break;
        } catch (const Invalid& e) {
            result.errors.push_back(e.what);
            break;
        }
    }
    // This also adds to the list after a parse that stopped at an error, so one fault can give two
    // entries. A tolerated truncated tail suppresses it.
    if (options.expect_end_marker && !result.end_marker && !result.truncated_tail)
        result.errors.push_back("no end marker");
    return result;
}

}  // namespace orvik::test
