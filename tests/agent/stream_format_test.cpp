// The exact bytes of every text the agent puts on the collector stream.
#include "stream/stream_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "support/example_unit.h"

namespace orvik {
namespace {

// Builds the string from the stored length, not from the terminator, so a wrong length shows up in
// the comparison even when the characters are right.
std::string text_of(const Text512& t) { return std::string(t.text, t.length); }

// A Text512 must always be terminated right after its characters.
void expect_well_formed(const Text512& t) {
    // A failing ASSERT returns from this helper only and the calling test goes on. It has to come
    // first because the next check uses the length as an index.
    ASSERT_LE(t.length, 511u);
    EXPECT_EQ(t.text[t.length], '\0');
    // Agreement with strlen also rules out a zero byte in the middle of the text.
    EXPECT_EQ(std::strlen(t.text), t.length);
}

// Starts from an empty string, so the result is exactly what append_identifier adds.
std::string identifier(vm_id id) {
    std::string s;
    append_identifier(s, id);
    return s;
}

TEST(StreamFormatNumbers, IdentifierIsUpperHexZeroFilledToEightDigits) {
    struct Case {
        vm_id id;
        const char* text;
    } cases[] = {
        {0u, "00000000"},
        {0x1u, "00000001"},
        {0x7A1C30u, "007A1C30"},
        {0xabcdefu, "00ABCDEF"},
        {0x7FFFFFFFu, "7FFFFFFF"},
        {0x80000000u, "80000000"},  // no sign for the top bit
        {0xFFFFFFFFu, "FFFFFFFF"},
    };
    // std::hex affects only the failure message, which then shows the id in the same base as the
    // expected text.
    for (const auto& c : cases) EXPECT_EQ(identifier(c.id), c.text) << std::hex << c.id;
}

TEST(StreamFormatNumbers, WideIdentifierKeepsItsFullValue) {
    // The skip leaves the test here. With a 32-bit vm_id the cast below would drop the high digit
    // and the expected texts could not match.
    if (sizeof(vm_id) < 8) GTEST_SKIP() << "32-bit build";
    // Eight digits is a minimum width, not a limit: this value needs nine and gets all of them,
    // without extra zeros.
    EXPECT_EQ(identifier(static_cast<vm_id>(0x123456789ull)), "123456789");
    EXPECT_EQ(identifier(std::numeric_limits<vm_id>::max()), "FFFFFFFFFFFFFFFF");
}

TEST(StreamFormatNumbers, IdentifierTextsSortLikeTheirValues) {
    // Fixed width and upper case make text order equal unsigned order.
    const vm_id ids[] = {0x0, 0x9, 0xA, 0xF0, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    // Comparing neighbours is enough, since strict order carries over the whole ascending list.
    // The pair 0x9 and 0xA checks that letters sort after digits, and 0x7FFFFFFF with 0x80000000
    // checks that the top bit is not taken as a sign.
    for (std::size_t i = 1; i < sizeof ids / sizeof ids[0]; ++i) {
        EXPECT_LT(identifier(ids[i - 1]), identifier(ids[i]));
    }
}

TEST(StreamFormatNumbers, DecimalForms) {
    std::string s;
    append_unsigned(s, 0);
    // The bars keep neighbouring numbers apart, so a digit lost from one and gained by the next
    // cannot go unnoticed.
    s += '|';
    append_unsigned(s, 4294967295u);
    s += '|';
    append_signed(s, -1);
    s += '|';
    // The smallest 32-bit value has no positive counterpart in 32 bits, so a formatter that simply
    // negated its argument would overflow here.
    append_signed(s, std::numeric_limits<std::int32_t>::min());
    s += '|';
    append_signed(s, 2144);
    s += '|';
    append_signed(s, 0);
    EXPECT_EQ(s, "0|4294967295|-1|-2147483648|2144|0");
}

TEST(StreamFormatLines, EveryLineForm) {
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. Each one fixes
        // the arguments for its row.
        void (*build)(std::string&);
        const char* bytes;
    } cases[] = {
        {"message start", [](std::string& s) { append_message_start(s, 2); },
         "// start_message; num threads: 2\n2\n"},
        {"thread start", [](std::string& s) { append_thread_start(s, 0x7A1C30); },
         "// start_thread 007A1C30\n007A1C30\n"},
        {"unsigned line", [](std::string& s) { append_unsigned_line(s, 5); }, "5\n"},
        {"signed line", [](std::string& s) { append_signed_line(s, -16385); }, "-16385\n"},
        {"num frames", [](std::string& s) { append_num_frames(s, 2); }, "// num frames = 2\n2\n"},
        {"negative num frames", [](std::string& s) { append_num_frames(s, -1); }, "// num frames = -1\n-1\n"},
        {"frame line", [](std::string& s) { append_frame_line(s, 0xAE4F30, 27); }, "00AE4F30 27\n"},
        {"frame line negative lineno", [](std::string& s) { append_frame_line(s, 0x80000000u, -1); },
         "80000000 -1\n"},
        {"methods count", [](std::string& s) { append_methods_count(s, 3); },
         "// sending methods now, count=3\n3\n"},
        {"classes count", [](std::string& s) { append_classes_count(s, 0); },
         "// sending classes now, count=0\n0\n"},
        {"end message", [](std::string& s) { append_end_message(s); }, "// end_message\n"},
    };
    for (const auto& c : cases) {
        std::string s = "x";  // appending never disturbs what is there
        c.build(s);
        EXPECT_EQ(s, std::string("x") + c.bytes) << c.what;
    }
    EXPECT_EQ(std::string(kEndMarker), "/*done*/");
    // sizeof counts the terminating zero, hence the minus one: 9 - 1 = 8 characters. This works
    // only while kEndMarker is an array; for a pointer it would measure the pointer.
    EXPECT_EQ(sizeof kEndMarker - 1, 8u);
}

// With nothing to report, the three counts are still written as 0 and the sections keep their
// order, so the text has the same frame as a full message.
TEST(StreamFormatLines, EmptySnapshotSkeleton) {
    std::string s;
    append_message_start(s, 0);
    append_methods_count(s, 0);
    append_classes_count(s, 0);
    append_end_message(s);
    EXPECT_EQ(s,
              "// start_message; num threads: 0\n0\n"
              "// sending methods now, count=0\n0\n"
              "// sending classes now, count=0\n0\n"
              "// end_message\n");
}

TEST(StreamFormatRecords, TextBlockMethodAndClassLines) {
    Text512 t;
    format_text_block(t, "main", "main", "system");
    EXPECT_EQ(text_of(t), "main\nmain\nsystem\n");
    expect_well_formed(t);

    // The same Text512 is reused throughout, so these checks also show that each format call
    // replaces the earlier, longer text instead of adding to it.
    format_text_block(t, nullptr, nullptr, nullptr);
    EXPECT_EQ(text_of(t), "null\nnull\nnull\n");

    format_text_block(t, "a b!c=d", "", nullptr);  // copied unchanged, nothing quoted
    EXPECT_EQ(text_of(t), "a b!c=d\n\nnull\n");

    format_method_line(t, 0xAE2000, 0xAE4F18, "run", "()V");
    EXPECT_EQ(text_of(t), "00AE2000 00AE4F18 run ()V");
    expect_well_formed(t);

    format_method_line(t, 0x80000000u, 0xFFFFFFFFu, "<init>", "(Ljava/lang/String;)V");
    EXPECT_EQ(text_of(t), "80000000 FFFFFFFF <init> (Ljava/lang/String;)V");

    format_class_line(t, 0xAE2000, "Worker", "Worker.java");
    EXPECT_EQ(text_of(t), "00AE2000 Worker Worker.java");
    // A null source name becomes "unknown" in a class line, whereas null names in a text block
    // become "null".
    format_class_line(t, 0xAE3A00, "Main", nullptr);
    EXPECT_EQ(text_of(t), "00AE3A00 Main unknown");
    expect_well_formed(t);

    std::string out;
    // append_record_line supplies the line feed that a method or class line lacks.
    // append_text_block adds nothing, because a block normally carries its own line feeds, so the
    // second copy ends without one.
    append_record_line(out, t);
    append_text_block(out, t);
    EXPECT_EQ(out, "00AE3A00 Main unknown\n00AE3A00 Main unknown");
}

// A line feed or carriage return inside a name would end its line early
// and break the unit: each becomes a visible two-character escape, while
// every other byte (backslashes, tabs, UTF-8) stays as it is.
TEST(StreamFormatRecords, LineBreaksInsideNamesBecomeVisibleEscapes) {
    Text512 t;
    // The third name is only a carriage return and a line feed. It comes out as four visible
    // characters, followed by the one real line feed that ends its line.
    format_text_block(t, "two\nlines", "g\rroup", "\r\n");
    EXPECT_EQ(text_of(t), "two\\nlines\ng\\rroup\n\\r\\n\n");
    // A backslash followed by n in the input passes through unchanged, so it looks the same in the
    // output as an escaped line feed. The escaping cannot be undone without ambiguity.
    format_text_block(t, "tab\there\\n \xC3\xA9", "g", "p");
    EXPECT_EQ(text_of(t), "tab\there\\n \xC3\xA9\ng\np\n");

    format_method_line(t, 0xAE2000, 0xAE4F18, "lambda\n$0", "()\rV");
    EXPECT_EQ(text_of(t), "00AE2000 00AE4F18 lambda\\n$0 ()\\rV");
    format_class_line(t, 0xAE2000, "Odd\nName", "Odd\n.java");
    EXPECT_EQ(text_of(t), "00AE2000 Odd\\nName Odd\\n.java");

    std::string header;
    append_line_text(header, "mixed\r\nmode!a=b");
    EXPECT_EQ(header, "mixed\\r\\nmode!a=b");
    // Null adds nothing here, not even the word "null" that a text block would show.
    append_line_text(header, nullptr);
    EXPECT_EQ(header, "mixed\\r\\nmode!a=b");

    // The cut counts the escapes' characters.
    const std::string long_breaks(300, '\n');
    // 300 line feeds become 600 characters. After the 9 characters of "00AE2000 " there is room
    // for 502, which is 251 whole escapes.
    format_class_line(t, 0xAE2000, long_breaks.c_str(), nullptr);
    expect_well_formed(t);
    EXPECT_EQ(t.length, 511u);
    EXPECT_EQ(std::string(t.text).find('\n'), std::string::npos);
}

TEST(StreamFormatRecords, NullTextsNeverCrashAFormatter) {
    Text512 t;
    format_method_line(t, 1, 2, nullptr, nullptr);
    expect_well_formed(t);
    // Only the two identifiers and their spaces are compared, 8 + 1 + 8 + 1 = 18 characters. What
    // stands in for the null names is left open.
    EXPECT_EQ(text_of(t).substr(0, 18), "00000001 00000002 ");
    format_class_line(t, 1, nullptr, nullptr);
    expect_well_formed(t);
    EXPECT_EQ(text_of(t).substr(0, 9), "00000001 ");
    text_set(t, nullptr);
    EXPECT_EQ(t.length, 0u);
    EXPECT_EQ(t.text[0], '\0');
}

TEST(StreamFormatRecords, CutAt511Characters) {
    const std::string long600(600, 'x');
    Text512 t;

    text_set(t, long600.c_str());
    expect_well_formed(t);
    EXPECT_EQ(text_of(t), std::string(511, 'x'));

    // The longest text that fits uncut: 511 characters plus the terminator fill the 512 bytes.
    const std::string exact511(511, 'y');
    text_set(t, exact511.c_str());
    EXPECT_EQ(text_of(t), exact511);

    // The text block loses the line feeds beyond the cut: a name of 600
    // characters leaves no line feed at all.
    format_text_block(t, long600.c_str(), "g", "p");
    expect_well_formed(t);
    EXPECT_EQ(text_of(t), std::string(511, 'x'));

    // 506 + 5 = 511 characters: the last line feed is the 511th and
    // survives; one more character pushes it out.
    const std::string n506(506, 'n');
    format_text_block(t, n506.c_str(), "g", "p");
    EXPECT_EQ(text_of(t), n506 + "\ng\np\n");
    const std::string n507(507, 'n');
    format_text_block(t, n507.c_str(), "g", "p");
    EXPECT_EQ(text_of(t), n507 + "\ng\np");
    EXPECT_EQ(t.length, 511u);

    // A sequence number written after a cut block continues its last line.
    std::string msg;
    append_text_block(msg, t);
    append_unsigned_line(msg, 7);
    EXPECT_EQ(msg, n507 + "\ng\np7\n");

    format_method_line(t, 0xAE2000, 0xAE4F18, long600.c_str(), "()V");
    expect_well_formed(t);
    // The cut falls inside the method name, so the signature and the space before it are lost as
    // well. The identifiers take 18 characters, leaving 493 for the name.
    EXPECT_EQ(text_of(t), "00AE2000 00AE4F18 " + std::string(511 - 18, 'x'));
    msg.clear();
    append_record_line(msg, t);  // a cut line still ends with its line feed
    EXPECT_EQ(msg.size(), 512u);
    EXPECT_EQ(msg.back(), '\n');

    format_method_line(t, 0xAE2000, 0xAE4F18, "run", long600.c_str());
    // "run " adds 4 to the 18 characters of the identifiers, so 489 characters of the signature
    // remain.
    EXPECT_EQ(text_of(t), "00AE2000 00AE4F18 run " + std::string(511 - 22, 'x'));

    format_class_line(t, 0xAE2000, long600.c_str(), "Worker.java");
    expect_well_formed(t);
    EXPECT_EQ(text_of(t), "00AE2000 " + std::string(511 - 9, 'x'));

    format_class_line(t, 0xAE2000, "Worker", long600.c_str());
    // The prefix is 9 characters for the identifier and its space plus 7 for "Worker ", leaving
    // 495.
    EXPECT_EQ(text_of(t), "00AE2000 Worker " + std::string(511 - 16, 'x'));
}

TEST(StreamFormatMessage, AppendingIntoAReservedBufferNeverReallocates) {
    std::string out;
    // One round below adds at most 34 + 24 + 14 + 26 = 98 characters, so 500 rounds stay under
    // 49,000 of the 65,536 reserved. Raising the loop count or lengthening the lines must keep
    // within that.
    out.reserve(1 << 16);
    const char* data = out.data();
    Text512 line;
    format_method_line(line, 0xAE2000, 0xAE4F18, "run", "()V");
    for (int i = 0; i < 500; ++i) {
        append_thread_start(out, static_cast<vm_id>(i));
        append_num_frames(out, 100);
        append_frame_line(out, 0xAE4F30, i - 250);
        append_record_line(out, line);
    }
    // An unchanged data pointer shows that the buffer was not moved. The next check shows that no
    // terminator of a Text512 was copied along with its characters.
    EXPECT_EQ(out.data(), data);
    EXPECT_EQ(out.find('\0'), std::string::npos);
}

// The example unit: process id 2144, description MyDescription, two threads,
// three methods of two classes.
TEST(StreamFormatMessage, ExampleUnitByteForByte) {
    std::string header;
    append_signed(header, 2144);
    header += " MyDescription";
    header += " !";
    const char* props[][2] = {
        {"os.arch", "x86"},
        {"os.name", "Windows NT"},
        {"os.version", "4.0"},
        {"java.vm.name", "Example VM"},
        {"java.vm.info", "native threads"},
        {"java.vm.version", "1.3.0"},
        {"java.vm.vendor", "Example Vendor"},
        {"java.runtime.name", "Example Runtime"},
        {"java.runtime.version", "1.3.0"},
    };
    for (std::size_t i = 0; i < 9; ++i) {
        // The separator goes before each property except the first, which already follows the "!"
        // added above, so the list has no doubled or trailing mark.
        if (i > 0) header += '!';
        header.append(props[i][0]).append("=").append(props[i][1]);
    }
    header += '\n';
    EXPECT_EQ(header, test::kExampleHeader);
    EXPECT_EQ(header.size(), 231u);

    std::string msg;
    msg.reserve(4096);
    Text512 t;
    append_message_start(msg, 2);

    append_thread_start(msg, 0x007A1C30);
    format_text_block(t, "main", "main", "system");
    append_text_block(msg, t);
    append_unsigned_line(msg, 1);
    append_signed_line(msg, 1);
    // The count must equal the number of frame lines that follow, here two for each thread.
    append_num_frames(msg, 2);
    append_frame_line(msg, 0x00AE4F30, 27);
    append_frame_line(msg, 0x00AE5B04, 8);

    append_thread_start(msg, 0x007A9E80);
    format_text_block(t, "Thread-0", "main", "system");
    append_text_block(msg, t);
    append_unsigned_line(msg, 5);
    append_signed_line(msg, 2);
    append_num_frames(msg, 2);
    append_frame_line(msg, 0x00AE4F30, 31);
    append_frame_line(msg, 0x00AE4F18, 12);

    // The methods are those named in the frame lines above, each listed once in ascending order:
    // 00AE4F30 occurs in both stacks but gets one line. The classes below follow the same pattern
    // for the first identifier of the method lines.
    append_methods_count(msg, 3);
    format_method_line(t, 0x00AE2000, 0x00AE4F18, "run", "()V");
    append_record_line(msg, t);
    format_method_line(t, 0x00AE2000, 0x00AE4F30, "compute", "(I)I");
    append_record_line(msg, t);
    format_method_line(t, 0x00AE3A00, 0x00AE5B04, "main", "([Ljava/lang/String;)V");
    append_record_line(msg, t);

    append_classes_count(msg, 2);
    format_class_line(t, 0x00AE2000, "Worker", "Worker.java");
    append_record_line(msg, t);
    format_class_line(t, 0x00AE3A00, "Main", nullptr);
    append_record_line(msg, t);
    append_end_message(msg);

    EXPECT_EQ(msg, test::kExampleMessage);
    EXPECT_EQ(msg.size(), 472u);
    // The sizes are checked apart from the bytes: 231 for the header and 472 for the message make
    // 703. A change to the example texts must update all three numbers.
    EXPECT_EQ((header + msg).size(), 703u);
}

}  // namespace
}  // namespace orvik
