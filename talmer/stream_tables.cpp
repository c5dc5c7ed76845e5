// A unit's method and class tables: each method of the frames named once,
// ascending, and each class of the method lines once, ascending.
#include "talmer/stream_parser.h"
#include "talmer/stream_lexing.h"

#include <algorithm>

namespace talmer {

using namespace lexing;

// The frames' method ids go into frame_methods_ once the thread blocks are
// read, all in one pass, each probe's slot fetched a few frames ahead: as
// the frame lines came, each probe missed the cache after the one before.
// A frame holds its slot until the method lines give the values.
void StreamParser::index_frame_methods() {
    constexpr std::size_t kAhead = 8;
    const std::size_t n = frames_.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) frame_methods_.prefetch(frames_[i + kAhead].method_id);
        bool inserted;
        frames_[i].method =
            static_cast<std::uint32_t>(frame_methods_.find_or_insert_slot(frames_[i].method_id, kNoMethodLine, inserted));
    }
}

void StreamParser::handle_methods_comment(std::string_view line) {
    if (!starts_with(line, kMethodsComment) ||
        !parse_unsigned(line.substr(kMethodsComment.size()), method_count_)) {
        fail_expected("\"// sending methods now, count=\" and the method count (after " +
                          std::to_string(thread_count_) + " thread blocks)",
                      line);
        return;
    }
    index_frame_methods();
    if (method_count_ != frame_methods_.size()) {
        fail(line_no_, "method count " + std::to_string(method_count_) + " differs from the " +
                           std::to_string(frame_methods_.size()) + " distinct methods in the frames");
        return;
    }
    expect_ = Expect::MethodCount;
    return;
}

void StreamParser::handle_table_line(std::string_view line, std::size_t line_off) {
    switch (expect_) {
    case Expect::MethodCount: {
        std::uint64_t n;
        if (!parse_unsigned(line, n) || n != method_count_) {
            fail_expected("the method count " + std::to_string(method_count_) + " alone", line);
            return;
        }
        distinct_classes_.clear();
        classes_in_order_ = true;
        expect_ = method_count_ > 0 ? Expect::MethodLine : Expect::ClassesComment;
        return;
    }

    case Expect::MethodLine: {
        // "CLASSID METHODID name signature"; a line cut at the record limit
        // may have lost its signature.
        std::size_t sp1 = find_space(line);
        std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : find_space(line, sp1 + 1);
        std::uint64_t cls, mid;
        if (sp2 == std::string_view::npos || !parse_identifier(line.substr(0, sp1), cls) ||
            !parse_identifier(line.substr(sp1 + 1, sp2 - sp1 - 1), mid)) {
            fail_expected("a method line: class id, method id, name and signature", line);
            return;
        }
        std::string_view rest = line.substr(sp2 + 1);
        std::size_t sp3 = find_space(rest);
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
        // A class's methods mostly come together and classes ascend with
        // their methods' ids: each class is then taken once, in order, and
        // its index is known here; otherwise the classes are sorted below.
        if (distinct_classes_.empty() || cls != distinct_classes_.back()) {
            if (!distinct_classes_.empty() && cls < distinct_classes_.back()) classes_in_order_ = false;
            distinct_classes_.push_back(cls);
        }
        m.class_index = static_cast<std::uint32_t>(distinct_classes_.size() - 1);
        methods_.push_back(m);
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
        if (!classes_in_order_) {
            std::sort(distinct_classes_.begin(), distinct_classes_.end());
            distinct_classes_.erase(std::unique(distinct_classes_.begin(), distinct_classes_.end()),
                                    distinct_classes_.end());
        }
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
        std::size_t sp1 = find_space(line);
        std::uint64_t cls;
        if (sp1 == std::string_view::npos || !parse_identifier(line.substr(0, sp1), cls)) {
            fail_expected("a class line: class id, name and source file", line);
            return;
        }
        std::string_view rest = line.substr(sp1 + 1);
        std::size_t sp2 = find_space(rest);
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

    default:
        return;  // not a table's line; handle_line never sends one
    }
}

}  // namespace talmer
