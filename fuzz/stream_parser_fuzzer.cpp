// talmer's stream parser on arbitrary bytes. The first input byte seeds the
// chunk splits; the rest is the stream. The same stream is parsed five
// times: with the default limits in one piece and in random chunks (one byte
// at a time included), likewise under small limits, and in one piece, in
// place, by one parser reused from input to input. Each pair must agree on
// every unit delivered, the final state and the error; under small limits
// the memory held must stay within the unit limit. Every delivered unit must
// hold what the parser promises: ascending thread keys, frames within range,
// method lines exactly the distinct frame methods, class lines exactly their
// distinct classes, each frame's and method's index naming its own line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "talmer/stream_parser.h"

namespace {

using talmer::ParserLimits;
using talmer::StreamParser;
using talmer::StreamState;
using talmer::Unit;

void check_unit(const Unit& u) {
    for (std::size_t i = 1; i < u.threads.size(); ++i)
        FUZZ_CHECK(u.threads[i - 1].key < u.threads[i].key, "thread keys must ascend (unit %llu)",
                   static_cast<unsigned long long>(u.index));
    std::set<std::uint64_t> frame_methods;
    std::size_t next_frame = 0;
    for (const talmer::ThreadView& t : u.threads) {
        FUZZ_CHECK(t.first_frame == next_frame, "frames of a thread follow the previous thread's");
        FUZZ_CHECK(t.first_frame + t.frame_count <= u.frames.size(), "frame range beyond the unit's frames");
        FUZZ_CHECK(t.num_frames <= 0 ? t.frame_count == 0 : t.frame_count == static_cast<std::size_t>(t.num_frames),
                   "frame count %zu for num_frames %d", t.frame_count, t.num_frames);
        for (std::size_t f = t.first_frame; f < t.first_frame + t.frame_count; ++f)
            frame_methods.insert(u.frames[f].method_id);
        next_frame = t.first_frame + t.frame_count;
    }
    FUZZ_CHECK(next_frame == u.frames.size(), "frames that belong to no thread");
    for (const talmer::FrameView& f : u.frames)
        FUZZ_CHECK(f.method < u.methods.size() && u.methods[f.method].method_id == f.method_id,
                   "a frame's method index names another method line");
    for (const talmer::MethodView& m : u.methods)
        FUZZ_CHECK(m.class_index < u.classes.size() && u.classes[m.class_index].class_id == m.class_id,
                   "a method's class index names another class line");
    FUZZ_CHECK(u.methods.size() == frame_methods.size(), "%zu method lines for %zu distinct frame methods",
               u.methods.size(), frame_methods.size());
    std::set<std::uint64_t> classes;
    std::size_t i = 0;
    for (std::uint64_t m : frame_methods) {
        FUZZ_CHECK(u.methods[i].method_id == m, "method lines must be the frame methods, ascending");
        classes.insert(u.methods[i].class_id);
        ++i;
    }
    FUZZ_CHECK(u.classes.size() == classes.size(), "%zu class lines for %zu distinct classes", u.classes.size(),
               classes.size());
    i = 0;
    for (std::uint64_t c : classes) FUZZ_CHECK(u.classes[i++].class_id == c, "class lines must ascend");
}

void append_number(std::string& out, std::uint64_t v) {
    out += std::to_string(v);
    out += ';';
}

void append_text(std::string& out, std::string_view s) {
    append_number(out, s.size());
    out.append(s.data(), s.size());
}

// Everything a unit carries, as one comparable string.
std::string digest(const Unit& u) {
    std::string d;
    append_number(d, u.index);
    append_number(d, u.first_line);
    append_number(d, u.bytes);
    for (const auto& t : u.threads) {
        append_number(d, t.key);
        append_text(d, t.name);
        append_text(d, t.group);
        append_text(d, t.parent);
        append_number(d, t.sequence);
        append_number(d, static_cast<std::uint32_t>(t.status));
        append_number(d, static_cast<std::uint32_t>(t.num_frames));
        append_number(d, t.first_frame);
        append_number(d, t.frame_count);
    }
    for (const auto& f : u.frames) {
        append_number(d, f.method_id);
        append_number(d, static_cast<std::uint32_t>(f.lineno));
    }
    for (const auto& m : u.methods) {
        append_number(d, m.class_id);
        append_number(d, m.method_id);
        append_text(d, m.name);
        append_text(d, m.signature);
    }
    for (const auto& c : u.classes) {
        append_number(d, c.class_id);
        append_text(d, c.name);
        append_text(d, c.source);
    }
    return d;
}

struct Run {
    std::vector<std::string> units;
    StreamState state = StreamState::Open;
    std::uint64_t error_line = 0;
    std::string error;
    std::uint64_t unit_count = 0, bytes = 0, lines = 0;
    std::string header;
    bool has_header = false;
};

// Splits come from a small generator seeded by the first byte: mostly short
// chunks, one byte now and then, sometimes the whole rest.
class Splitter {
public:
    explicit Splitter(std::uint8_t seed) : state_(0x9E3779B9u ^ (seed * 0x01000193u)) {}
    std::size_t next(std::size_t left) {
        state_ = state_ * 1664525u + 1013904223u;
        const std::uint32_t r = state_ >> 8;
        std::size_t n;
        switch (r % 4) {
        case 0: n = 1; break;
        case 1: n = 1 + (r >> 4) % 16; break;
        case 2: n = 1 + (r >> 4) % 1500; break;
        default: n = left; break;
        }
        return std::min(n, left);
    }

private:
    std::uint32_t state_;
};

// REUSED, when given, is a parser left as the input before left it, made
// new by reuse() and fed in place, as a worker's is.
Run parse(const char* data, std::size_t size, std::uint8_t seed, bool chunked, const ParserLimits& limits,
          StreamParser* reused = nullptr) {
    Run run;
    std::uint64_t next_index = 0;
    auto on_unit = [&](const Unit& u) {
        FUZZ_CHECK(u.index == next_index, "unit index %llu, expected %llu", static_cast<unsigned long long>(u.index),
                   static_cast<unsigned long long>(next_index));
        ++next_index;
        check_unit(u);
        run.units.push_back(digest(u));
    };
    StreamParser own(reused ? StreamParser::UnitHandler() : on_unit, limits);
    if (reused) reused->reuse(on_unit, limits);
    StreamParser& parser = reused ? *reused : own;
    Splitter split(seed);
    std::size_t pos = 0;
    bool failed_before = false;
    while (pos < size) {
        const std::size_t n = chunked ? split.next(size - pos) : size - pos;
        const std::size_t units_before = run.units.size();
        const bool ok = reused ? parser.feed_in_place(data + pos, n) : parser.feed(data + pos, n);
        pos += n;
        FUZZ_CHECK(ok == !parser.failed(), "feed's result must say whether the stream failed");
        if (failed_before) FUZZ_CHECK(run.units.size() == units_before, "a unit delivered after the failure");
        failed_before = parser.failed();
        if (parser.state() == StreamState::Open)
            FUZZ_CHECK(parser.pending_bytes() <= limits.max_unit, "%zu bytes held, limit %zu", parser.pending_bytes(),
                       limits.max_unit);
    }
    parser.finish();
    FUZZ_CHECK(parser.state() != StreamState::Open, "finish() leaves the stream open");
    FUZZ_CHECK(parser.units() == run.units.size(), "units() %llu, delivered %zu",
               static_cast<unsigned long long>(parser.units()), run.units.size());
    run.state = parser.state();
    run.error_line = parser.error().line;
    run.error = parser.error().message;
    run.unit_count = parser.units();
    run.bytes = parser.bytes();
    run.lines = parser.lines();
    if (const talmer::Header* h = parser.header()) {
        run.has_header = true;
        run.header = h->line;
        FUZZ_CHECK(h->line.find('\n') == std::string::npos, "header line holds its line feed");
    }
    if (run.state == StreamState::Failed) FUZZ_CHECK(!run.error.empty(), "a failure without a message");
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t seed = data[0];
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;

    const Run whole = parse(stream, n, seed, false, ParserLimits{});
    const Run chunked = parse(stream, n, seed, true, ParserLimits{});
    FUZZ_CHECK(whole.units == chunked.units, "units differ between one piece (%zu) and chunks (%zu)",
               whole.units.size(), chunked.units.size());
    FUZZ_CHECK(whole.state == chunked.state, "final state %d in one piece, %d in chunks", static_cast<int>(whole.state),
               static_cast<int>(chunked.state));
    FUZZ_CHECK(whole.error_line == chunked.error_line && whole.error == chunked.error,
               "error differs: line %llu \"%s\" vs line %llu \"%s\"", static_cast<unsigned long long>(whole.error_line),
               whole.error.c_str(), static_cast<unsigned long long>(chunked.error_line), chunked.error.c_str());
    FUZZ_CHECK(whole.has_header == chunked.has_header && whole.header == chunked.header, "headers differ");
    FUZZ_CHECK(whole.lines == chunked.lines, "line counts differ");
    if (whole.state != StreamState::Failed) FUZZ_CHECK(whole.bytes == chunked.bytes, "byte counts differ");

    // The same with a parser reused from the inputs before.
    static StreamParser reused(nullptr);
    const Run again = parse(stream, n, seed, false, ParserLimits{}, &reused);
    FUZZ_CHECK(again.units == whole.units && again.state == whole.state && again.error_line == whole.error_line &&
                   again.error == whole.error && again.lines == whole.lines && again.header == whole.header,
               "a reused parser differs from a new one: line %llu \"%s\" vs line %llu \"%s\"",
               static_cast<unsigned long long>(again.error_line), again.error.c_str(),
               static_cast<unsigned long long>(whole.error_line), whole.error.c_str());

    ParserLimits small;
    small.max_line = 300;
    small.max_unit = 2048;
    const Run tight = parse(stream, n, static_cast<std::uint8_t>(seed + 1), true, small);
    // Tighter limits only ever stop a stream sooner.
    FUZZ_CHECK(tight.units.size() <= whole.units.size(), "small limits delivered more units");
    for (std::size_t i = 0; i < tight.units.size(); ++i)
        FUZZ_CHECK(tight.units[i] == whole.units[i], "unit %zu differs under small limits", i);
    // Which cap a stream breaks first does not depend on the reads either.
    const Run tight_whole = parse(stream, n, seed, false, small);
    FUZZ_CHECK(tight_whole.units == tight.units && tight_whole.state == tight.state &&
                   tight_whole.error_line == tight.error_line && tight_whole.error == tight.error,
               "under small limits: line %llu \"%s\" in one piece, line %llu \"%s\" in chunks",
               static_cast<unsigned long long>(tight_whole.error_line), tight_whole.error.c_str(),
               static_cast<unsigned long long>(tight.error_line), tight.error.c_str());
    return 0;
}
