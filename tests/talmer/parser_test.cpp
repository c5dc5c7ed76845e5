// The collector stream parser: valid streams, each kind of malformed input
// with the line it is reported at, and the same results however the bytes
// are split into chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "talmer/stream_parser.h"
#include "stream_text.h"

using namespace talmer;
using namespace talmer_test;

namespace {

// Owning copy of a ThreadView. The texts become std::string because the parser in parse_with is a
// local that is gone by the time a test reads its Result, so views would no longer be usable
// there.
struct OwnedThread {
    std::uint64_t key;
    std::string name, group, parent;
    std::uint64_t sequence;
    // num_frames is the number as the stream gives it and may be 0 or negative, since "num frames
    // = -1" is valid input. For the frames really present, use frames.size().
    std::int32_t status, num_frames;
    std::vector<FrameView> frames;
};
// Owning copy of one Unit as the callback saw it. Methods and classes are flattened to one string
// each, so a whole table can be compared with a single EXPECT_EQ and a mismatch prints readably.
struct OwnedUnit {
    std::size_t bytes;
    std::uint64_t first_line;
    std::vector<OwnedThread> threads;
    std::vector<std::string> methods;  // "CLASSID METHODID|name|signature"
    std::vector<std::string> classes;  // "CLASSID|name|source"
};

// Everything a test may ask after the parser has gone: how the stream ended, the error if it
// failed, the units delivered up to then, and the header. Units delivered before a failure stay in
// the list, which the malformed table checks through units_before.
struct Result {
    StreamState state;
    ParseError error;
    std::vector<OwnedUnit> units;
    // Must be checked before header is relied on: parse_with copies the parser's header only when
    // p.header() is not null, so a stream with no accepted header leaves the member as it was
    // made.
    bool has_header;
    Header header;
};

// Pads to at least eight upper-case digits and grows to sixteen for wide values, which fits the
// 24-byte buffer with its terminator. Leading zeros beyond eight are lost: the nine-digit
// "000000101" comes back as "00000101", so text built from this matches the stream's own spelling
// only for ids written without such extra zeros.
std::string hex(std::uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%08llX", static_cast<unsigned long long>(v));
    return b;
}

// Feeds STREAM in chunks of the sizes CHUNK gives (0: all at once), then finishes.
template <typename ChunkFn>
Result parse_with(const std::string& stream, ChunkFn chunk, ParserLimits limits = {}) {
    Result r;
    StreamParser p(
        [&](const Unit& u) {
            // The copy is made inside the callback, while the views are valid. Anything a later
            // test needs from a Unit has to be added to OwnedUnit and copied here.
            OwnedUnit o;
            o.bytes = u.bytes;
            o.first_line = u.first_line;
            for (const ThreadView& t : u.threads) {
                OwnedThread ot{t.key, std::string(t.name), std::string(t.group), std::string(t.parent), t.sequence,
                               t.status, t.num_frames, {}};
                // Frames of all threads lie in one array, u.frames, and each thread owns the run
                // of frame_count entries from first_frame. The loop goes by frame_count and not by
                // num_frames, which may be -1.
                for (std::size_t i = 0; i < t.frame_count; ++i) ot.frames.push_back(u.frames[t.first_frame + i]);
                o.threads.push_back(ot);
            }
            for (const MethodView& m : u.methods)
                o.methods.push_back(hex(m.class_id) + " " + hex(m.method_id) + "|" + std::string(m.name) + "|" +
                                    std::string(m.signature));
            for (const ClassView& c : u.classes)
                o.classes.push_back(hex(c.class_id) + "|" + std::string(c.name) + "|" + std::string(c.source));
            r.units.push_back(std::move(o));
        },
        limits);
    std::size_t pos = 0;
    // pos grows by n alone, so the loop ends because the chunk functions used here give sizes of 1
    // or more. An empty stream skips the loop and reaches finish() directly.
    while (pos < stream.size()) {
        std::size_t n = std::min(stream.size() - pos, chunk());
        // The result of feed is not looked at. Once the parser has failed it refuses further bytes
        // and keeps its first error, so feeding on to the end does not change what is reported.
        p.feed(stream.data() + pos, n);
        pos += n;
    }
    // finish() must come before the state is read: it tells the parser that no more bytes follow,
    // which is what separates a stream that stopped between units (Closed) from one that stopped
    // inside one (Truncated).
    p.finish();
    r.state = p.state();
    r.error = p.error();
    r.has_header = p.header() != nullptr;
    if (p.header()) r.header = *p.header();
    return r;
}

// Asks for one byte more than the stream holds; std::min in parse_with cuts that to the full
// length, so a single feed takes everything.
Result parse_whole(const std::string& s, ParserLimits limits = {}) {
    return parse_with(s, [&] { return s.size() + 1; }, limits);
}

std::string example_unit() { return kExampleHeader + kExampleMessage; }

// Changes the first occurrence only, so FROM must be long enough to pick out the intended line.
// The check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value; if FROM is absent the test is marked failed and the text comes back unchanged.
std::string replace_once(std::string s, const std::string& from, const std::string& to) {
    std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << "test setup: " << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

TEST(StreamParserValid, ExampleUnitIsByteExactAndFullyTakenApart) {
    // The fixture's sizes are pinned first, since other numbers rest on them: 231 + 472 = 703 is
    // the unit size expected below. If these fail, the fixture was edited and the parser is not to
    // blame.
    ASSERT_EQ(kExampleHeader.size(), 231u);
    ASSERT_EQ(kExampleMessage.size(), 472u);
    // The end marker follows the unit directly. Its eight bytes are not part of the unit, so
    // u.bytes stays 703.
    Result r = parse_whole(example_unit() + "/*done*/");
    ASSERT_EQ(r.state, StreamState::EndMarker) << r.error.message;
    ASSERT_EQ(r.units.size(), 1u);
    const OwnedUnit& u = r.units[0];
    EXPECT_EQ(u.bytes, 703u);
    EXPECT_EQ(u.first_line, 1u);
    ASSERT_EQ(u.threads.size(), 2u);
    EXPECT_EQ(u.threads[0].key, 0x007A1C30u);
    EXPECT_EQ(u.threads[0].name, "main");
    EXPECT_EQ(u.threads[1].name, "Thread-0");
    EXPECT_EQ(u.threads[1].group, "main");
    EXPECT_EQ(u.threads[1].parent, "system");
    EXPECT_EQ(u.threads[1].sequence, 5u);
    EXPECT_EQ(u.threads[1].status, 2);
    ASSERT_EQ(u.threads[0].frames.size(), 2u);
    EXPECT_EQ(u.threads[0].frames[0].method_id, 0x00AE4F30u);
    EXPECT_EQ(u.threads[0].frames[0].lineno, 27);
    EXPECT_EQ(u.threads[0].frames[1].method_id, 0x00AE5B04u);
    // Method lines come in ascending order of method id, whatever their class: 00AE4F18, 00AE4F30,
    // 00AE5B04. The three are the distinct ids found in the frames of both threads.
    EXPECT_EQ(u.methods, (std::vector<std::string>{"00AE2000 00AE4F18|run|()V", "00AE2000 00AE4F30|compute|(I)I",
                                                    "00AE3A00 00AE5B04|main|([Ljava/lang/String;)V"}));
    EXPECT_EQ(u.classes, (std::vector<std::string>{"00AE2000|Worker|Worker.java", "00AE3A00|Main|unknown"}));
    ASSERT_TRUE(r.has_header);
    EXPECT_EQ(r.header.pid, 2144);
    EXPECT_TRUE(r.header.has_description);
    EXPECT_EQ(r.header.description, "MyDescription");
    // Properties are held by position, in the fixed order the header line has: 0 is os.arch, 1
    // os.name, and so on to 8, java.runtime.version.
    EXPECT_EQ(r.header.properties[1], "Windows NT");
    EXPECT_EQ(r.header.properties[8], "1.3.0");
}

TEST(StreamParserValid, ChunkingNeverChangesTheResult) {
    // Three units of different shape, the middle one without threads, so that something left over
    // from one unit would show in the next.
    const std::string stream = example_unit() + kExampleHeader + kSkeleton + example_unit() + "/*done*/";
    Result whole = parse_whole(stream);
    ASSERT_EQ(whole.state, StreamState::EndMarker) << whole.error.message;
    ASSERT_EQ(whole.units.size(), 3u);
    EXPECT_EQ(whole.units[2].first_line, 36u + 8u);

    Result bytewise = parse_with(stream, [] { return std::size_t{1}; });
    // A fixed seed makes each run split the stream in the same way, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        // Sizes from 1 to 97 are all shorter than the 231-byte header, so the header line is
        // always split over several feeds and the cuts fall at changing places in the lines after
        // it.
        std::uniform_int_distribution<std::size_t> size(1, 97);
        Result random = parse_with(stream, [&] { return size(rng); });
        for (const Result* r : {&bytewise, &random}) {
            ASSERT_EQ(r->state, StreamState::EndMarker);
            ASSERT_EQ(r->units.size(), 3u);
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(r->units[i].bytes, whole.units[i].bytes);
                EXPECT_EQ(r->units[i].methods, whole.units[i].methods);
                EXPECT_EQ(r->units[i].classes, whole.units[i].classes);
                // This has to be an ASSERT: the loop below indexes both thread lists by the same
                // t, and differing sizes would read past the end of one.
                ASSERT_EQ(r->units[i].threads.size(), whole.units[i].threads.size());
                for (std::size_t t = 0; t < r->units[i].threads.size(); ++t)
                    EXPECT_EQ(r->units[i].threads[t].name, whole.units[i].threads[t].name);
            }
        }
    }
}

TEST(StreamParserValid, InPlaceAndPrimedParsingMatchTheStream) {
    const std::string stream = example_unit() + kExampleHeader + kExampleMessage + "/*done*/";
    // In place: views point into the caller's bytes.
    std::vector<std::string> names;
    // The bounds of the caller's buffer. A name whose data pointer lies in this range was not
    // copied into storage of the parser's own.
    const char* lo = stream.data();
    const char* hi = stream.data() + stream.size();
    // Gathers the answer over all threads of both units, because the views are examined in the
    // callback and the test makes its check after parsing.
    bool inside = true;
    StreamParser whole([&](const Unit& u) {
        for (const ThreadView& t : u.threads) {
            names.emplace_back(t.name);
            inside = inside && t.name.data() >= lo && t.name.data() < hi;
        }
    });
    EXPECT_TRUE(whole.feed_in_place(stream.data(), stream.size()));
    whole.finish();
    EXPECT_EQ(whole.state(), StreamState::EndMarker);
    EXPECT_EQ(names, (std::vector<std::string>{"main", "Thread-0", "main", "Thread-0"}));
    EXPECT_TRUE(inside);

    // In place with a partial unit, then ordinary feeds finish it.
    StreamParser split(nullptr);
    // 800 bytes hold the first unit (703) and 97 bytes of the second, a cut in the middle of its
    // header line. The parser must carry that beginning over until the next feed completes it,
    // hence one unit now and two at the end.
    EXPECT_TRUE(split.feed_in_place(stream.data(), 800));
    EXPECT_EQ(split.units(), 1u);
    EXPECT_TRUE(split.feed(stream.data() + 800, stream.size() - 800));
    split.finish();
    EXPECT_EQ(split.state(), StreamState::EndMarker);
    EXPECT_EQ(split.units(), 2u);

    // Primed at the second unit: same header rule, same line numbers.
    Header h;
    {
        // The parser lives in an inner scope and its header is copied out, so h stays usable after
        // the parser that read it has gone.
        StreamParser first(nullptr);
        first.feed(stream.data(), example_unit().size());
        h = *first.header();
    }
    StreamParser primed(nullptr);
    // Sets the parser up as if the first unit had been read: its header, its 35 lines, one unit
    // and its 703 bytes. Parsing then starts with the second unit's first byte.
    primed.prime(h, 35, 1, example_unit().size());
    std::string bad = replace_once(kExampleHeader + kExampleMessage, "00AE4F30 31", "00AE4F30 x");
    EXPECT_FALSE(primed.feed(bad.data(), bad.size()));
    EXPECT_EQ(primed.error().line, 59u);
    StreamParser other(nullptr);
    other.prime(h, 35, 1, example_unit().size());
    // A well-formed header with another process id. It is refused for differing from the primed
    // one, at the unit's first line, 35 + 1 = 36, which shows that the comparison uses the header
    // given to prime().
    std::string differs = header_with("1 x") + kExampleMessage;
    EXPECT_FALSE(other.feed(differs.data(), differs.size()));
    EXPECT_EQ(other.error().line, 36u);
    EXPECT_NE(other.error().message.find("differs"), std::string::npos);
}

// One accepted or cut-off stream, with the state it must end in and the number of whole units
// delivered. The contents of the units are left to the other tests.
struct ValidCase {
    const char* name;
    std::string stream;
    StreamState state;
    std::size_t units;
};

TEST(StreamParserValid, Table) {
    const std::string pid_only = header_with("2144");
    // Without an end marker a stream ends Closed if it stops between units, with no unit at all
    // counting too, and Truncated if it stops inside a unit or inside the marker. Several rows fix
    // the order of ids as unsigned and numeric: FFFFFFFF precedes 0000000100000000 though it sorts
    // after it as text, and 7FFFFFFF precedes 80000000, which a signed 32-bit comparison would
    // turn round.
    const std::vector<ValidCase> cases = {
        {"skeleton with no threads", kExampleHeader + kSkeleton, StreamState::Closed, 1},
        {"end marker only", "/*done*/", StreamState::EndMarker, 0},
        {"empty stream", "", StreamState::Closed, 0},
        {"no option string", pid_only + kSkeleton + pid_only + kSkeleton, StreamState::Closed, 2},
        {"description none", header_with("2144 none") + kSkeleton, StreamState::Closed, 1},
        {"negative pid", header_with("-17 x") + kSkeleton, StreamState::Closed, 1},
        {"16-digit identifiers", kExampleHeader +
             message({{"00000001007A1C30", "main", "main", "system", "1", 1, {"00000000FFFFFFFF 3", "0000000100000000 -1"}},
                      {"FFFFFFFFFFFFFFFF", "last", "main", "system", "2", 1, {}}},
                     {"00AE2000 00000000FFFFFFFF a ()V", "00AE2000 0000000100000000 b ()V"},
                     {"00AE2000 A A.java"}),
         StreamState::Closed, 1},
        {"mixed widths order numerically", kExampleHeader +
             message({{"FFFFFFFF", "a", "g", "p", "1", 1, {}}, {"0000000100000000", "b", "g", "p", "2", 1, {}}}, {}, {}),
         StreamState::Closed, 1},
        {"keys at and above 0x80000000", kExampleHeader +
             message({{"7FFFFFFF", "a", "g", "p", "1", 1, {}}, {"80000000", "b", "g", "p", "2", 1, {}}}, {}, {}),
         StreamState::Closed, 1},
        {"names with spaces and bangs", header_with("2144 my vm ! x=y") +
             message({{"00000010", "pool-1 thread !3", "main group!", "null", "0", 32769, {"00000100 -1"}}},
                     {"00000020 00000100 run now ()V"}, {"00000020 a.b/C D !.java"}),
         StreamState::Closed, 1},
        {"zero and negative frame counts", kExampleHeader +
             "// start_message; num threads: 2\n2\n"
             "// start_thread 00000001\n00000001\nnull\nnull\nnull\n1\n1\n// num frames = 0\n0\n"
             "// start_thread 00000002\n00000002\nt\ng\np\n2\n1\n// num frames = -1\n-1\n" +
             kSkeleton.substr(kSkeleton.find("// sending methods")),
         StreamState::Closed, 1},
        {"extreme frame line numbers", kExampleHeader +
             message({{"00000001", "t", "g", "p", "1", 1, {"00000100 -2147483648", "00000100 2147483647", "00000100 0"}}},
                     {"00000010 00000100 m ()V"}, {"00000010 C C.java"}),
         StreamState::Closed, 1},
        {"truncated inside a unit", example_unit() + kExampleHeader + "// start_message; num", StreamState::Truncated, 1},
        {"truncated end marker", example_unit() + "/*do", StreamState::Truncated, 1},
    };
    for (const ValidCase& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = parse_whole(c.stream);
        EXPECT_EQ(r.state, c.state) << "line " << r.error.line << ": " << r.error.message;
        EXPECT_EQ(r.units.size(), c.units);
        // One byte per feed puts a chunk border at every position, so each row also tests resuming
        // in the middle of a number, a name or the end marker.
        Result bytewise = parse_with(c.stream, [] { return std::size_t{1}; });
        EXPECT_EQ(bytewise.state, c.state);
        EXPECT_EQ(bytewise.units.size(), c.units);
    }
}

TEST(StreamParserValid, HeaderPiecesAndValuesWithSeparators) {
    // Every value that may hold a separator has one. The description runs up to " !os.arch=", so
    // it keeps its own " ! "; a property runs up to the next expected "!name=", so "a!b=c" stays
    // whole; an empty value is accepted; the last one runs to the line feed and keeps "17 ! z".
    std::string h =
        "2144 my vm ! x !os.arch=x86!os.name=Linux!os.version=6.1!java.vm.name=VM!java.vm.info=a!b=c"
        "!java.vm.version=!java.vm.vendor=V!java.runtime.name=R!java.runtime.version=17 ! z\n";
    Result r = parse_whole(h + kSkeleton);
    ASSERT_EQ(r.state, StreamState::Closed) << r.error.message;
    EXPECT_EQ(r.header.description, "my vm ! x");
    EXPECT_EQ(r.header.properties[4], "a!b=c");
    EXPECT_EQ(r.header.properties[5], "");
    EXPECT_EQ(r.header.properties[8], "17 ! z");

    Result none = parse_whole(header_with("2144") + kSkeleton);
    // A header with the process id alone has no description, which has_description tells apart
    // from one that is given.
    EXPECT_FALSE(none.header.has_description);
    EXPECT_EQ(none.header.pid, 2144);
}

// A text block over 511 characters is cut and loses its later line feeds:
// the sequence number then continues the last kept line.
TEST(StreamParserValid, CutTextBlocks) {
    struct Case {
        const char* name;
        // Built by hand and not with message(), because the cut removes line feeds that a normally
        // written thread record has.
        std::string block_and_sequence;  // what follows the key line up to the status
        std::string name_text, group, parent;
    };
    const std::string long_name(600, 'n');
    const std::string g200(200, 'g');
    const std::string p400(400, 'p');
    // Each block is exactly 511 characters with its remaining line feeds counted, and the 7 after
    // it is the sequence number. Cut in the group: 300 + 1 + 210 = 511. Cut in the parent: "name"
    // and its line feed are 5, the group and its are 201, which leaves 305 for the parent. In the
    // last row 5 + 505 + 1 = 511, so the parent is empty and the 7 stands on a line of its own.
    const std::vector<Case> cases = {
        {"cut in the name", std::string(511, 'n') + "7\n", std::string(511, 'n'), "", ""},
        {"cut in the group", std::string(300, 'n') + "\n" + std::string(210, 'g') + "7\n", std::string(300, 'n'),
         std::string(210, 'g'), ""},
        {"cut in the parent", "name\n" + g200 + "\n" + std::string(511 - 5 - 201, 'p') + "7\n", "name", g200,
         std::string(511 - 5 - 201, 'p')},
        {"cut right after the second line feed", "name\n" + std::string(511 - 6, 'g') + "\n" + "7\n", "name",
         std::string(511 - 6, 'g'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no frames there are no methods or classes to list, so the tail of the skeleton,
        // from "// sending methods" on, completes the unit.
        std::string msg = "// start_message; num threads: 1\n1\n// start_thread 00000001\n00000001\n" +
                          c.block_and_sequence + "1\n// num frames = 0\n0\n" +
                          kSkeleton.substr(kSkeleton.find("// sending methods"));
        Result r = parse_whole(kExampleHeader + msg);
        ASSERT_EQ(r.state, StreamState::Closed) << "line " << r.error.line << ": " << r.error.message;
        ASSERT_EQ(r.units.size(), 1u);
        const OwnedThread& t = r.units[0].threads[0];
        EXPECT_EQ(t.name, c.name_text);
        EXPECT_EQ(t.group, c.group);
        EXPECT_EQ(t.parent, c.parent);
        // Shows that the parser splits by length: the digit directly after the 511th character
        // goes to the sequence number and not to the end of the cut text.
        EXPECT_EQ(t.sequence, 7u);
        EXPECT_EQ(t.status, 1);
    }
}

TEST(StreamParserValid, MethodLineCutAtTheLimitMayLackItsSignature) {
    // The two ids and their spaces take 18 characters, leaving 493 for the name. At exactly 511
    // the signature may have been cut away, so it is accepted as empty; a shorter line without one
    // is an error, as the malformed table has it.
    std::string method = "00000020 00000100 " + std::string(511 - 18, 'm');
    ASSERT_EQ(method.size(), 511u);
    Result r = parse_whole(kExampleHeader +
                           message({{"00000001", "t", "g", "p", "1", 1, {"00000100 1"}}}, {method}, {"00000020 C C.java"}));
    ASSERT_EQ(r.state, StreamState::Closed) << r.error.message;
    EXPECT_EQ(r.units[0].methods[0], "00000020 00000100|" + std::string(493, 'm') + "|");
}

// Frame ids of every width keep their value and pair with their method
// lines, whether a frame line is taken whole from the buffer or arrives
// byte by byte; names and signatures longer than a short scan keep theirs.
TEST(StreamParserValid, FrameIdsOfEachWidthAndLongNamesKeepTheirValues) {
    // Widths of 8, 9, 12, 13 and 16 digits, with leading zeros in some. The values must ascend,
    // because they are also used in this order as method lines, which have to ascend by id.
    const std::vector<std::string> ids = {"00000100", "000000101", "7FACE0403C80", "07FACE0403C81",
                                          "7FFFFFFFFFFFFFFF", "FFFFFFFFFFFFFFFF"};
    const std::string long_name = std::string(300, 'n') + "x";
    const std::string long_class = std::string(260, 'C') + "z";
    std::vector<std::string> frames, methods;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Gives the line numbers -2, 998, 1998 and so on: one negative, and each different, so
        // that frames paired with the wrong number would be noticed.
        frames.push_back(ids[i] + " " + std::to_string(static_cast<int>(i) * 1000 - 2));
        methods.push_back("00000020 " + ids[i] + " " + (i == 2 ? long_name : "m" + std::to_string(i)) + " ()V");
    }
    const std::string stream = kExampleHeader + message({{"00000001", "t", "g", "p", "1", 1, frames}}, methods,
                                                        {"00000020 " + long_class + " Long.java"});
    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte by byte" : "whole");
        Result r = bytewise ? parse_with(stream, [] { return std::size_t{1}; }) : parse_whole(stream);
        ASSERT_EQ(r.state, StreamState::Closed) << r.error.message;
        ASSERT_EQ(r.units.size(), 1u);
        const OwnedUnit& u = r.units[0];
        ASSERT_EQ(u.threads.size(), 1u);
        ASSERT_EQ(u.threads[0].frames.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const FrameView& f = u.threads[0].frames[i];
            // std::stoull serves as an independent reading of the same digits, and its 64 bits are
            // enough for FFFFFFFFFFFFFFFF.
            EXPECT_EQ(f.method_id, std::stoull(ids[i], nullptr, 16)) << ids[i];
            EXPECT_EQ(f.lineno, static_cast<int>(i) * 1000 - 2) << ids[i];
        }
        ASSERT_EQ(u.methods.size(), ids.size());
        EXPECT_EQ(u.methods[2], "00000020 7FACE0403C80|" + long_name + "|()V");
        ASSERT_EQ(u.classes.size(), 1u);
        EXPECT_EQ(u.classes[0], "00000020|" + long_class + "|Long.java");
    }
}

// Each method line's class index names its own class line, whatever the
// order its classes come in (ascending with the methods, or not).
TEST(StreamParserValid, EachMethodFindsItsClassLineInAnyOrderOfClasses) {
    struct Case {
        const char* name;
        std::vector<std::string> methods;  // ascending method ids
    };
    const std::vector<Case> cases = {
        {"grouped, ascending", {"00000010 00000100 a ()V", "00000010 00000108 b ()V", "00000020 00000110 c ()V"}},
        {"descending", {"00000030 00000100 a ()V", "00000020 00000108 b ()V", "00000010 00000110 c ()V"}},
        {"back to an earlier class",
         {"00000010 00000100 a ()V", "00000020 00000108 b ()V", "00000010 00000110 c ()V", "00000030 00000118 d ()V"}},
        {"one class", {"00000020 00000100 a ()V", "00000020 00000108 b ()V"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> frames, ids;
        // Takes fixed columns, so the rows must use eight-digit ids: in "00000010 00000100 a ()V"
        // the class id is characters 0 to 7 and the method id starts at 9. Each method gets a
        // frame because a method line that occurs in no frame is rejected.
        for (const std::string& m : c.methods) frames.push_back(m.substr(9, 8) + " 1"), ids.push_back(m.substr(0, 8));
        // Class lines must ascend and name each class once. The ids all have eight digits, so
        // sorting them as text gives the numeric order; std::unique drops adjacent repeats only
        // and therefore needs the sort first.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        std::vector<std::string> classes;
        for (const std::string& id : ids) classes.push_back(id + " C" + id + " C" + id + ".java");
        // Twice: the second unit's tables are the first one's, reused.
        const std::string unit = kExampleHeader + message({{"00000001", "t", "g", "p", "1", 1, frames}}, c.methods, classes);
        const std::string stream = unit + unit + "/*done*/";
        // Counts the lines that were really compared. Without it the test would pass if the
        // callback never ran, and an ASSERT inside the lambda leaves only the lambda, not the
        // test.
        std::size_t checked = 0;
        StreamParser p([&](const Unit& u) {
            ASSERT_EQ(u.methods.size(), c.methods.size());
            ASSERT_EQ(u.classes.size(), ids.size());
            for (const MethodView& m : u.methods) {
                ASSERT_LT(m.class_index, u.classes.size());
                EXPECT_EQ(u.classes[m.class_index].class_id, m.class_id) << hex(m.method_id);
                ++checked;
            }
        });
        EXPECT_TRUE(p.feed(stream.data(), stream.size())) << p.error().message;
        EXPECT_EQ(p.state(), StreamState::EndMarker);
        EXPECT_EQ(checked, 2 * c.methods.size());
    }
}

// A parser made new by reuse() parses as one just made, whatever the one
// before left: a failure, a unit half read, a huge unit's tables, other limits.
TEST(StreamParserValid, AReusedParserParsesAsANewOne) {
    const std::string stream = example_unit() + kExampleHeader + kExampleMessage + "/*done*/";
    // Makes a callback that writes each unit as one line of text into OUT. It holds a reference,
    // so the vector must outlive the parser's use of the callback; below, units is declared before
    // p for that reason. The text includes the method and class_index numbers, so wrong links
    // between tables show as well as wrong names.
    auto owned = [](std::vector<std::string>& out) {
        return [&out](const Unit& u) {
            std::string s = std::to_string(u.first_line) + ":" + std::to_string(u.bytes);
            for (const ThreadView& t : u.threads) {
                s += " " + std::string(t.name);
                for (std::size_t i = 0; i < t.frame_count; ++i)
                    s += " " + hex(u.frames[t.first_frame + i].method_id) + "/" +
                         std::to_string(u.frames[t.first_frame + i].method);
            }
            for (const MethodView& m : u.methods) s += " " + std::string(m.name) + "@" + std::to_string(m.class_index);
            out.push_back(s);
        };
    };
    std::vector<std::string> fresh_units;
    StreamParser fresh(owned(fresh_units));
    EXPECT_TRUE(fresh.feed_in_place(stream.data(), stream.size()));
    fresh.finish();
    ASSERT_EQ(fresh_units.size(), 2u);

    // What each parser is left with before its reuse.
    std::vector<std::string> frames;
    // Ids start at 0x100000 and step by 8, so they ascend and are distinct. The same formula makes
    // the method lines below, which gives each frame id exactly one method line.
    for (int i = 0; i < 30000; ++i) frames.push_back(hex(0x100000 + 8 * static_cast<std::uint64_t>(i)) + " 1");
    std::vector<std::string> methods;
    for (int i = 0; i < 30000; ++i)
        methods.push_back("00000010 " + hex(0x100000 + 8 * static_cast<std::uint64_t>(i)) + " m ()V");
    const std::string huge = kExampleHeader + message({{"00000001", "t", "g", "p", "1", 1, frames}}, methods,
                                                      {"00000010 C C.java"});
    // Each entry leaves the parser in another condition: failed, waiting in the middle of a unit,
    // with large tables after a finished unit, or past the end marker. A parser in the first or
    // last of these would refuse more bytes if reuse() did not reset it.
    const std::vector<std::pair<const char*, std::string>> before = {
        {"failed", replace_once(example_unit(), "00AE4F30 31", "00AE4F30 x")},
        {"inside a unit", example_unit() + kExampleHeader + "// start_message; num threads: 2\n2\n"},
        {"a huge unit", huge},
        {"ended", example_unit() + "/*done*/"},
    };
    for (const auto& [what, bytes] : before) {
        SCOPED_TRACE(what);
        std::vector<std::string> units;
        StreamParser p(nullptr);
        // The result is ignored on purpose, since the "failed" entry is meant to be refused.
        p.feed(bytes.data(), bytes.size());
        p.reuse(owned(units), {});
        // The old header has to be forgotten. Otherwise the first header of the next stream would
        // be compared with it and could be refused as differing.
        EXPECT_EQ(p.header(), nullptr);
        EXPECT_EQ(p.units(), 0u);
        EXPECT_TRUE(p.feed_in_place(stream.data(), stream.size())) << p.error().message;
        p.finish();
        EXPECT_EQ(p.state(), StreamState::EndMarker);
        EXPECT_EQ(units, fresh_units);
        EXPECT_EQ(p.lines(), fresh.lines());
        EXPECT_EQ(p.bytes(), fresh.bytes());

        // Primed and failing, as a worker's job does: the error's line counts from the prime.
        p.reuse(nullptr, {});
        p.prime(*fresh.header(), 35, 1, example_unit().size());
        std::string bad = replace_once(kExampleHeader + kExampleMessage, "00AE4F30 31", "00AE4F30 x");
        EXPECT_FALSE(p.feed_in_place(bad.data(), bad.size()));
        EXPECT_EQ(p.error().line, 59u);

        // The limits are the new ones.
        ParserLimits tight;
        tight.max_line = 100;
        p.reuse(nullptr, tight);
        EXPECT_FALSE(p.feed(stream.data(), stream.size()));
        EXPECT_EQ(p.error().line, 1u);
        EXPECT_NE(p.error().message.find("longer than 100"), std::string::npos) << p.error().message;
    }
}

// reuse() frees the tables a huge unit made and keeps ordinary ones.
TEST(StreamParserValid, AReusedParserKeepsNoHugeTables) {
    std::vector<std::string> frames, methods;
    for (int i = 0; i < 70000; ++i) {
        frames.push_back(hex(0x100000 + 8 * static_cast<std::uint64_t>(i)) + " 1");
        methods.push_back("00000010 " + hex(0x100000 + 8 * static_cast<std::uint64_t>(i)) + " m ()V");
    }
    const std::string huge = kExampleHeader + message({{"00000001", "t", "g", "p", "1", 1, frames}}, methods,
                                                      {"00000010 C C.java"});
    StreamParser p(nullptr);
    // Measured before any bytes are fed, so the bound below covers what reuse() keeps beyond a new
    // parser's own size.
    const std::size_t empty = p.memory_bytes();
    // The second round shows that the tables can grow again after being freed, and that what is
    // kept does not add up from one reuse to the next.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(p.feed_in_place(huge.data(), huge.size())) << p.error().message;
        ASSERT_EQ(p.units(), 1u);
        // Makes sure the input is large enough to matter. If the tables stayed near kKeepBytes,
        // the check after reuse() would pass without anything having been freed.
        EXPECT_GT(p.memory_bytes(), 8 * StreamParser::kKeepBytes);
        p.reuse(nullptr, {});
        EXPECT_LE(p.memory_bytes(), empty + StreamParser::kKeepBytes);
    }
    const std::string stream = example_unit() + "/*done*/";
    ASSERT_TRUE(p.feed_in_place(stream.data(), stream.size()));
    const std::size_t small = p.memory_bytes();
    p.reuse(nullptr, {});
    EXPECT_EQ(p.memory_bytes(), small);  // an ordinary unit's room is kept
}

// One stream that must fail, with the line the error is reported at and a piece of its message.
// The piece matters because several checks can fail on the same line, and it shows which of them
// refused the input.
struct BadCase {
    const char* name;
    std::string stream;
    std::uint64_t line;
    const char* message_part;
    // Whole units delivered before the failure; 0 unless a row says otherwise, as in rows where a
    // good unit comes first.
    std::size_t units_before = 0;
};

TEST(StreamParserMalformed, Table) {
    const std::string ex = example_unit();
    const std::string two = ex + kExampleHeader + kExampleMessage;
    // Edits the first match in the example unit. Counts and thread keys are written twice, on a
    // comment line and on the line after it: changing one tests that the two agree, while changing
    // both gets past that check to the one against the real contents.
    auto sub = [&](const std::string& from, const std::string& to) { return replace_once(ex, from, to); };
    const std::vector<BadCase> cases = {
        {"garbage", "hello world\n", 1, "process id"},
        {"garbage after a unit", ex + "GET / HTTP/1.0\n", 36, "differs", 1},
        {"pid with leading zero", header_with("02144 x") + kSkeleton, 1, "process id"},
        {"empty description", header_with("2144 ") + kSkeleton, 1, "empty description"},
        {"missing property", replace_once(ex, "!java.vm.info=native threads", ""), 1, "java.vm.info"},
        {"wrong property order", sub("java.vm.name=Example VM!java.vm.info=native threads",
                                     "java.vm.info=native threads!java.vm.name=Example VM"),
         1, "java.vm.info"},
        {"no bang before the properties", replace_once(ex, " !os.arch", " os.arch"), 1, "!os.arch="},
        {"header differs from the first", ex + replace_once(kExampleHeader, "4.0", "5.0") + kExampleMessage, 36,
         "differs", 1},
        {"thread count says three", sub("num threads: 2\n2\n", "num threads: 3\n3\n"), 26, "thread 3 of 3"},
        {"thread count says one", sub("num threads: 2\n2\n", "num threads: 1\n1\n"), 15, "sending methods"},
        {"thread count lines disagree", sub("num threads: 2\n2\n", "num threads: 2\n3\n"), 3, "thread count 2"},
        {"count with leading zero", sub("num threads: 2\n2\n", "num threads: 02\n2\n"), 2, "num threads"},
        {"descending thread keys", sub("007A9E80\n007A9E80", "007A1C2F\n007A1C2F"), 15, "ascend"},
        {"repeated thread key", sub("007A9E80\n007A9E80", "007A1C30\n007A1C30"), 15, "ascend"},
        {"key line differs", sub("007A9E80\n007A9E80", "007A9E80\n007A9E81"), 16, "thread key 007A9E80"},
        {"bad hex digit", sub("00AE4F30 27", "00AE4G30 27"), 13, "frame line"},
        {"lower-case hex", sub("00AE4F30 27", "00ae4f30 27"), 13, "upper-case"},
        {"seven digits", sub("// start_thread 007A1C30\n007A1C30", "// start_thread 07A1C30\n07A1C30"), 4,
         "8 to 16"},
        {"seventeen digits", sub("00AE4F30 27", "000000000000AE4F30 27"), 13, "frame line"},
        {"frame line with two spaces", sub("00AE4F30 27", "00AE4F30  27"), 13, "frame line"},
        {"frame line with plus sign", sub("00AE4F30 27", "00AE4F30 +27"), 13, "frame line"},
        {"frame line with minus zero", sub("00AE4F30 27", "00AE4F30 -0"), 13, "frame line"},
        {"frame line number with leading zero", sub("00AE4F30 27", "00AE4F30 027"), 13, "frame line"},
        {"frame line number too large", sub("00AE4F30 27", "00AE4F30 2147483648"), 13, "frame line"},
        {"frame line number too small", sub("00AE4F30 27", "00AE4F30 -2147483649"), 13, "frame line"},
        {"frame line with trailing space", sub("00AE4F30 27", "00AE4F30 27 "), 13, "frame line"},
        {"frame line without number", sub("00AE4F30 27", "00AE4F30"), 13, "frame line"},
        {"frame line id only seven digits", sub("00AE4F30 27", "0AE4F30 27"), 13, "frame line"},
        {"twelve-digit id with a bad digit early", sub("00AE4F30 27", "00AG4F300000 27"), 13, "frame line"},
        {"twelve-digit id with a bad digit late", sub("00AE4F30 27", "00AE4F30000G 27"), 13, "frame line"},
        {"twelve-digit id in lower case", sub("00AE4F30 27", "00AE4F30000a 27"), 13, "frame line"},
        {"frame count lines disagree", sub("// num frames = 2\n2\n00AE4F30 27", "// num frames = 2\n1\n00AE4F30 27"),
         12, "frame count 2"},
        {"fewer frames than counted", sub("00AE5B04 8\n", ""), 14, "start_thread"},
        {"sequence not a number", sub("system\n1\n1\n", "system\nx\n1\n"), 9, "sequence number"},
        {"thread name with a line feed", sub("\nThread-0\n", "\nThread\n0\n"), 20, "sequence number"},
        {"status not a number", sub("system\n5\n2\n", "system\n5\nrunning\n"), 21, "status"},
        {"method count wrong", sub("count=3\n3\n", "count=2\n2\n"), 26, "3 distinct methods"},
        {"method count lines disagree", sub("count=3\n3\n", "count=3\n4\n"), 27, "method count 3"},
        {"method not in any frame", sub("00AE2000 00AE4F18 run", "00AE2000 00AE4F17 run"), 28, "occurs in no frame"},
        {"method line missing", sub("00AE2000 00AE4F18 run ()V\n00AE2000 00AE4F30", "00AE2000 00AE4F30 x ()V\n00AE2000 00AE4F30"),
         29, "ascend"},
        {"descending method ids",
         sub("00AE2000 00AE4F18 run ()V\n00AE2000 00AE4F30 compute (I)I",
             "00AE2000 00AE4F30 compute (I)I\n00AE2000 00AE4F18 run ()V"),
         29, "ascend"},
        {"method line without signature", sub("00AE4F18 run ()V", "00AE4F18 run"), 28, "method line"},
        {"method naming an unknown class", sub("00AE2000 00AE4F18 run", "00AE2001 00AE4F18 run"), 31,
         "3 distinct classes"},
        {"class line for a class no method names", sub("00AE3A00 Main unknown", "00AE3A01 Main unknown"), 34,
         "named by no method"},
        {"descending class ids",
         sub("00AE2000 Worker Worker.java\n00AE3A00 Main unknown", "00AE3A00 Main unknown\n00AE2000 Worker Worker.java"),
         33, "missing"},
        {"class line without source", sub("00AE2000 Worker Worker.java", "00AE2000 Worker"), 33, "class line"},
        {"class count lines disagree", sub("count=2\n2\n", "count=2\n1\n"), 32, "class count 2"},
        {"missing end_message", sub("// end_message\n", "// end message\n"), 35, "end_message"},
        {"NUL byte in a name", sub("Thread-0", std::string("Thr\0ad", 6)), 17, "NUL"},
        {"carriage return", sub("// end_message\n", "// end_message\r\n"), 35, "carriage return"},
        {"data after the end marker", ex + "/*done*/x", 36, "after the end marker", 1},
        {"line feed after the end marker", ex + "/*done*/\n", 36, "after the end marker", 1},
        {"unit after the end marker", ex + "/*done*/" + ex, 36, "after the end marker", 1},
        {"second unit malformed", two + "x\n", 71, "differs", 2},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = parse_whole(c.stream);
        EXPECT_EQ(r.state, StreamState::Failed);
        EXPECT_EQ(r.error.line, c.line) << r.error.message;
        EXPECT_NE(r.error.message.find(c.message_part), std::string::npos) << r.error.message;
        EXPECT_EQ(r.units.size(), c.units_before);
        Result bytewise = parse_with(c.stream, [] { return std::size_t{1}; });
        EXPECT_EQ(bytewise.state, StreamState::Failed);
        EXPECT_EQ(bytewise.error.line, c.line);
        // The full message must agree, not just the piece from the table, so an error text cannot
        // depend on how much of the line had arrived in one feed.
        EXPECT_EQ(bytewise.error.message, r.error.message);
        EXPECT_EQ(bytewise.units.size(), c.units_before);
    }
}

TEST(StreamParserMalformed, LineAndUnitCapsBoundMemory) {
    ParserLimits small;
    small.max_line = 1024;
    small.max_unit = 4096;
    // An endless line without a line feed is rejected once it passes the cap,
    // before the rest arrives.
    StreamParser p(nullptr, small);
    // Three chunks make 900 bytes, under the cap of 1024, and the fourth makes 1200. The refusal
    // is therefore due by the fourth feed, which the check on fed requires.
    std::string chunk(300, 'a');
    bool ok = true;
    int fed = 0;
    // The bound of 100 feeds lets the test end with a failure, and not run on without end, if the
    // cap is not applied.
    while (ok && fed < 100) {
        ok = p.feed(chunk.data(), chunk.size());
        ++fed;
    }
    EXPECT_FALSE(ok);
    EXPECT_LE(fed, 4);
    EXPECT_EQ(p.error().line, 1u);
    EXPECT_NE(p.error().message.find("longer than 1024"), std::string::npos);
    // The buffer may go over the cap by the chunk that crossed it, 300 bytes here, but not by
    // more.
    EXPECT_LE(p.pending_bytes(), 1024u + chunk.size());

    // A unit of many short lines is rejected at the unit cap.
    std::string big = kExampleHeader + "// start_message; num threads: 1\n1\n// start_thread 00000001\n00000001\n"
                      "t\ng\np\n1\n1\n// num frames = 1000\n1000\n";
    // Each line is 11 bytes with its line feed, so 1000 of them make 11000, well over 4096, while
    // every line stays far below max_line. Only the unit cap can stop this input.
    for (int i = 0; i < 1000; ++i) big += "00000100 1\n";
    Result r = parse_whole(big, small);
    EXPECT_EQ(r.state, StreamState::Failed);
    EXPECT_NE(r.error.message.find("unit larger than 4096"), std::string::npos) << r.error.message;

    // A line just over the default cap.
    Result longline = parse_whole(kExampleHeader + std::string(64 * 1024 + 1, 'x') + "\n");
    EXPECT_EQ(longline.state, StreamState::Failed);
    EXPECT_EQ(longline.error.line, 2u);
}

TEST(StreamParserMalformed, RecordTextsOverTheLimit) {
    // The text block is 400 + 1 + 200 + 1 + 1 = 603 characters with its line feeds all present. A
    // cut block would have stopped at 511, so this is not accepted as one.
    Result block = parse_whole(kExampleHeader +
                               message({{"00000001", std::string(400, 'n'), std::string(200, 'g'), "p", "1", 1, {}}}, {}, {}));
    EXPECT_EQ(block.state, StreamState::Failed);
    EXPECT_NE(block.error.message.find("text block"), std::string::npos) << block.error.message;

    // The ids take 18 characters, "m " two and the signature 503, together 523. Unlike the line of
    // exactly 511 that may lack its signature, a longer one is refused even though it is complete.
    Result method = parse_whole(kExampleHeader + message({{"00000001", "t", "g", "p", "1", 1, {"00000100 1"}}},
                                                         {"00000020 00000100 m (" + std::string(500, 'I') + ")V"},
                                                         {"00000020 C C.java"}));
    EXPECT_EQ(method.state, StreamState::Failed);
    EXPECT_NE(method.error.message.find("more than 511"), std::string::npos) << method.error.message;
}

TEST(StreamParserMalformed, FeedAfterFailureIsRefused) {
    StreamParser p(nullptr);
    std::string bad = "nonsense\n";
    EXPECT_FALSE(p.feed(bad.data(), bad.size()));
    // The second input would be valid on its own, so its refusal comes from the earlier failure.
    // The unit count and the error line must stay as they were.
    std::string good = example_unit();
    EXPECT_FALSE(p.feed(good.data(), good.size()));
    EXPECT_EQ(p.units(), 0u);
    EXPECT_EQ(p.error().line, 1u);
}

TEST(NumberForms, Table) {
    std::uint64_t u;
    std::int64_t s;
    EXPECT_TRUE(parse_identifier("00AE4F30", u));
    EXPECT_EQ(u, 0x00AE4F30u);
    EXPECT_TRUE(parse_identifier("FFFFFFFFFFFFFFFF", u));
    EXPECT_EQ(u, UINT64_MAX);
    // Identifiers have 8 to 16 upper-case hex digits. " 0AE4F30" and "+0AE4F30" are eight
    // characters long and so pass a check of length alone; they must fail on their first
    // character, which a strtoull-like reading would skip or accept.
    for (const char* bad : {"", "0AE4F30", "00AE4F3g", "00ae4f30", "00000000000000000", " 0AE4F30", "+0AE4F30"})
        EXPECT_FALSE(parse_identifier(bad, u)) << bad;
    EXPECT_TRUE(parse_unsigned("0", u));
    EXPECT_TRUE(parse_unsigned("18446744073709551615", u));
    // One spelling per value: no leading zero, sign or trailing character. 18446744073709551616 is
    // one above the largest 64-bit value and must be refused, not wrapped round to 0.
    for (const char* bad : {"", "01", "-1", "+1", "1 ", "18446744073709551616", "1a"})
        EXPECT_FALSE(parse_unsigned(bad, u)) << bad;
    // The bounds passed in are themselves allowed: both INT32_MIN and INT32_MAX are accepted, and
    // the numbers one beyond each are refused below. The result variable has 64 bits, so such a
    // number can be held and compared with the bounds.
    EXPECT_TRUE(parse_signed("-2147483648", INT32_MIN, INT32_MAX, s));
    EXPECT_EQ(s, INT32_MIN);
    EXPECT_TRUE(parse_signed("2147483647", INT32_MIN, INT32_MAX, s));
    // "-0" is refused along with "007", which keeps zero to the single spelling "0".
    for (const char* bad : {"-0", "2147483648", "-2147483649", "--1", "-", "007"})
        EXPECT_FALSE(parse_signed(bad, INT32_MIN, INT32_MAX, s)) << bad;
}

}  // namespace
