// The header line: the first one taken apart, every later one compared with it.
#include "talmer/stream_parser.h"
#include "talmer/stream_lexing.h"

namespace talmer {

using namespace lexing;

// Takes "PID [description] !os.arch=..." apart. A failure can leave header_ partly filled, but
// header_ok_ stays false.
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
    // The marker begins with the same space that ends the process id, so a match right here means
    // no description.
    if (line.compare(sp, kFirst.size(), kFirst) == 0) {
        header_.has_description = false;
        pos = sp + kFirst.size();
    } else {
        // The description runs to the first marker, so it may itself hold spaces and '!'.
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
    // A value ends where "!", the next property's name and "=" follow, not at the first '!', so a
    // value may contain one. The last value takes the rest of the line.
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
    // Kept whole for handle_header, and header_ok_ is set last, once all nine values are in.
    header_.line.assign(line);
    header_ok_ = true;
    return true;
}

// Later headers are compared byte for byte rather than parsed, so a change in any property or in
// the spacing fails.
bool StreamParser::handle_header(std::string_view line) {
    if (!header_ok_) return parse_first_header(line);
    if (line != header_.line) {
        fail(line_no_, "header line differs from the stream's first header: " + quote(line));
        return false;
    }
    return true;
}

}  // namespace talmer
