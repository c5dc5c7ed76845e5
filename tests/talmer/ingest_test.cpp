// Parallel ingest gives exactly what the sequential parser gives: the same
// aggregated profile, the same end state, the same error at the same line,
// for valid streams and for faults placed where units are parsed on workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stream_text.h"
#include "talmer/ingest.h"
#include "talmer/profile.h"
#include "talmer/report.h"
#include "talmer/stream_parser.h"
#include "talmer/thread_pool.h"

using namespace talmer;
using namespace talmer_test;

namespace {

struct Outcome {
    StreamState state;
    std::uint64_t line;
    std::string message;
    std::uint64_t units;
    std::string folded;
    bool went_parallel = false;
};

Outcome sequential(const std::string& stream, ParserLimits limits = {}) {
    Profile profile;
    StreamParser parser([&](const Unit& u) { profile.add_unit(u); }, limits);
    parser.feed(stream.data(), stream.size());
    parser.finish();
    return {parser.state(), parser.error().line, parser.error().message, parser.units(), folded_text(profile)};
}

// Feeds STREAM to an Ingest on a real pool in chunks of CHUNK bytes (0:
// random sizes around the parallel threshold), draining as a server does.
Outcome parallel(const std::string& stream, ThreadPool& pool, std::size_t chunk, unsigned seed = 1,
                 ParserLimits limits = {}) {
    Profile profile;
    // Workers may still finish a job after a fall-back: nothing local in READY.
    auto ready = std::make_shared<std::atomic<int>>(0);
    Ingest ingest(
        profile, [&pool](std::function<void()> task) { pool.post(std::move(task)); }, [ready] { ++*ready; }, limits);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(1, 3 * Ingest::kParallelFeed);
    bool went = false;
    for (std::size_t pos = 0; pos < stream.size() && !ingest.failed();) {
        std::size_t n = std::min(stream.size() - pos, chunk ? chunk : size(rng));
        ingest.feed(stream.data() + pos, n);
        went = went || ingest.parallel();
        pos += n;
        ingest.drain();
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ingest.idle() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        ingest.drain();
    }
    ingest.finish();
    Outcome o{ingest.state(), ingest.error().line, ingest.error().message, ingest.units(), folded_text(profile)};
    o.went_parallel = went;
    return o;
}

// Everything a profile holds that reports show: its trees (folded), its
// threads in order with their samples, its methods and frames in order.
std::string describe(const Profile& p) {
    std::string d = folded_text(p) + "units " + std::to_string(p.units()) + " samples " +
                    std::to_string(p.samples()) + "\n";
    for (const ThreadInfo& t : p.threads())
        d += "thread " + std::to_string(t.key) + " " + t.name + " " + std::to_string(t.samples) + "\n";
    for (const MethodInfo& m : p.methods()) d += "method " + m.name + " " + m.file + "\n";
    for (const FrameInfo& f : p.frames()) d += "frame " + f.name + "\n";
    return d;
}

// UNITS units with varying stacks, so the profile depends on every unit.
// With RENAMED, the method ids name other methods (as after an unload) in
// every other run of 37 units, and some threads are sampled without frames.
std::string many_units(int units, bool renamed = false, int thread_count = 8) {
    std::string s;
    for (int i = 0; i < units; ++i) {
        std::vector<ThreadSpec> threads;
        for (int t = 0; t < thread_count; ++t) {
            ThreadSpec spec;
            char key[16];
            std::snprintf(key, sizeof key, "%08X", 0x1000 + t * 16);
            spec.key = key;
            spec.name = "worker-" + std::to_string(t);
            spec.sequence = std::to_string(t + 1);
            spec.status = (i + t) % 5 == 0 ? 2 : 1;
            const int depth = renamed && (i + t) % 7 == 3 ? 0 : 20;
            for (int f = 0; f < depth; ++f) {
                char frame[32];
                std::snprintf(frame, sizeof frame, "%08X %d", 0x100 + ((i * 7 + t * 3 + f) % 12) * 16, f + i % 9);
                spec.frames.push_back(frame);
            }
            threads.push_back(spec);
        }
        std::vector<std::string> methods, classes;
        std::vector<int> used;
        for (const ThreadSpec& t : threads)
            for (const std::string& f : t.frames) used.push_back(std::stoi(f.substr(0, 8), nullptr, 16));
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
        std::vector<int> cls;
        for (int m : used) {
            char line[96];
            const bool other = renamed && (i / 37) % 2 == 1 && m % 32 == 0;
            std::snprintf(line, sizeof line, "%08X %08X %s%d (I)V", 0x10 + (m % 3), m, other ? "n" : "m", m);
            methods.push_back(line);
            cls.push_back(0x10 + (m % 3));
        }
        std::sort(cls.begin(), cls.end());
        cls.erase(std::unique(cls.begin(), cls.end()), cls.end());
        for (int c : cls) {
            char line[64];
            std::snprintf(line, sizeof line, "%08X pkg/C%d C%d.java", c, c, c);
            classes.push_back(line);
        }
        s += kExampleHeader + message(threads, methods, classes);
    }
    return s;
}

// One unit of threads with the given frames ("METHODID LINENO"), each
// method's name in NAMES by id, its class 00000010 from SOURCE.
std::string unit_of(const std::vector<std::vector<std::string>>& stacks, const std::map<int, std::string>& names,
                    const std::string& source = "C.java", int status = 1) {
    std::vector<ThreadSpec> threads;
    std::set<int> used;
    for (std::size_t t = 0; t < stacks.size(); ++t) {
        ThreadSpec spec;
        char key[16];
        std::snprintf(key, sizeof key, "%08X", 0x2000 + static_cast<int>(t) * 16);
        spec.key = key;
        spec.name = "t" + std::to_string(t);
        spec.status = status;
        spec.frames = stacks[t];
        for (const std::string& f : spec.frames) used.insert(std::stoi(f.substr(0, 8), nullptr, 16));
        threads.push_back(spec);
    }
    std::vector<std::string> methods;
    for (int m : used) {
        char line[96];
        std::snprintf(line, sizeof line, "00000010 %08X %s (I)V", m, names.at(m).c_str());
        methods.push_back(line);
    }
    std::vector<std::string> classes;
    if (!methods.empty()) classes.push_back("00000010 pkg/C " + source);
    return kExampleHeader + message(threads, methods, classes);
}

// The units folded as they are parsed: batches split where a method id
// names another method than before, samples of one thread and stack
// counted once per batch, and the profile of one unit at a time.
TEST(BatchBuilder, FoldsUnitsAsTheProfileTakesThemOneByOne) {
    const std::map<int, std::string> m = {{0x100, "a"}, {0x110, "b"}, {0x120, "c"}};
    std::map<int, std::string> renamed = m;
    renamed[0x110] = "b2";
    const std::vector<std::string> ab = {"00000110 1", "00000100 2"}, cb = {"00000120 3", "00000110 4"};
    const struct {
        const char* name;
        std::string stream;
        bool all_threads;
        std::vector<std::uint64_t> batch_units;  // units per batch
        std::vector<std::size_t> batch_entries;  // entries per batch
    } cases[] = {
        {"one stack twice, another once", unit_of({ab, cb}, m) + unit_of({ab, ab}, m), false, {2}, {3}},
        {"a method renamed starts a batch",
         unit_of({ab}, m) + unit_of({cb}, m) + unit_of({ab}, renamed) + unit_of({cb}, renamed), false, {2, 2},
         {2, 2}},
        {"renamed back starts another", unit_of({ab}, m) + unit_of({ab}, renamed) + unit_of({ab}, m), false,
         {1, 1, 1}, {1, 1, 1}},
        {"another source file is the same method", unit_of({ab}, m) + unit_of({ab}, m, "Other.java"), false, {2},
         {1}},
        {"a thread without frames", unit_of({{}, ab}, m) + unit_of({{}, ab}, m), false, {2}, {2}},
        {"blocked threads left out", unit_of({ab}, m, "C.java", 2) + unit_of({cb}, m), false, {2}, {1}},
        {"blocked threads counted", unit_of({ab}, m, "C.java", 2) + unit_of({cb}, m), true, {2}, {2}},
        {"many units, renamed in runs", many_units(200, true), false, {}, {}},
        {"many units, every thread", many_units(200, true), true, {}, {}},
    };
    BatchBuilder builder;  // one for all cases: it is used again as a worker uses it
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfileOptions options;
        options.all_threads = c.all_threads;
        Profile want(options), got(options);
        builder.set_all_threads(c.all_threads);
        // Parsed in place, so the batches' views stay valid.
        StreamParser parser([&](const Unit& u) {
            want.add_unit(u);
            builder.add(u);
        });
        parser.feed_in_place(c.stream.data(), c.stream.size());
        ASSERT_EQ(parser.pending_bytes(), 0u) << parser.error().message;
        ASSERT_FALSE(parser.failed()) << parser.error().message;
        const std::vector<UnitBatch> batches = builder.take();
        std::vector<std::uint64_t> units;
        std::vector<std::size_t> entries;
        for (const UnitBatch& b : batches) {
            units.push_back(b.units);
            entries.push_back(b.entries.size());
            got.add_batch(b);
        }
        if (!c.batch_units.empty()) {
            EXPECT_EQ(units, c.batch_units);
            EXPECT_EQ(entries, c.batch_entries);
        } else {
            EXPECT_GT(batches.size(), 2u);  // the renames split it
        }
        EXPECT_EQ(describe(got), describe(want));
        EXPECT_TRUE(builder.take().empty());
    }
}

// A worker's builder keeps its tables from job to job, but not the ones a
// huge unit made: after the take, it holds no more than the usual.
TEST(BatchBuilder, TablesOfAHugeUnitAreNotKept) {
    std::map<int, std::string> names;
    std::vector<std::string> frames;
    for (int m = 0; m < 70000; ++m) {
        names[0x100000 + m * 8] = "m" + std::to_string(m);
        char f[32];
        std::snprintf(f, sizeof f, "%08X 1", 0x100000 + m * 8);
        frames.push_back(f);
    }
    const std::string huge = unit_of({frames}, names);
    const std::string small = unit_of({{"00100000 1"}}, names);
    BatchBuilder builder;
    for (const std::string* stream : {&small, &huge, &small}) {
        StreamParser parser([&](const Unit& u) { builder.add(u); });
        parser.feed_in_place(stream->data(), stream->size());
        ASSERT_EQ(parser.units(), 1u) << parser.error().message;
        const bool is_huge = stream == &huge;
        if (is_huge) {
            EXPECT_GT(builder.memory_bytes(), BatchBuilder::kKeepBytes);
        }
        const std::vector<UnitBatch> batches = builder.take();
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_EQ(batches[0].methods.size(), is_huge ? 70000u : 1u);
        EXPECT_LE(builder.memory_bytes(), BatchBuilder::kKeepBytes);
    }
}

// The stack table keeps its frames in blocks: a stack deeper than a block
// gets one of its own while the others go on filling the block before, and
// a sample of it later is the same stack, however it is added.
TEST(ProfileStacks, AStackDeeperThanAFrameBlockStaysOneStack) {
    const std::map<int, std::string> m = {{0x100, "a"}, {0x110, "b"}};
    std::vector<std::string> deep;
    for (int f = 0; f < 300000; ++f) deep.push_back(f % 3 == 0 ? "00000110 1" : "00000100 2");
    const std::vector<std::string> ab = {"00000110 1", "00000100 2"}, a = {"00000100 2"}, b = {"00000110 1"};
    const std::string stream = unit_of({deep, ab}, m) + unit_of({a, ab}, m) + unit_of({deep, a}, m) +
                               unit_of({ab, deep}, m) + unit_of({b, a}, m) + unit_of({deep, deep}, m);
    Profile one_by_one, batched;
    BatchBuilder builder;
    StreamParser parser([&](const Unit& u) {
        one_by_one.add_unit(u);
        builder.add(u);
    });
    parser.feed_in_place(stream.data(), stream.size());
    ASSERT_EQ(parser.units(), 6u) << parser.error().message;
    for (const UnitBatch& b : builder.take()) batched.add_batch(b);
    for (const Profile* p : {&one_by_one, &batched}) {
        EXPECT_EQ(p->samples(), 12u);
        EXPECT_EQ(p->distinct_stacks(), 7u);  // t0: deep, a, ab, b; t1: ab, a, deep
        // In the trees, by thread and depth.
        std::map<std::pair<std::string, std::size_t>, std::uint64_t> counts;  // (thread, depth) -> samples
        const std::vector<Node>& nodes = p->nodes();
        for (const ThreadInfo& t : p->threads()) {
            std::vector<std::pair<std::uint32_t, std::size_t>> todo = {{t.root, 0}};
            while (!todo.empty()) {
                const auto [n, depth] = todo.back();
                todo.pop_back();
                if (nodes[n].self > 0) counts[{t.name, depth}] += nodes[n].self;
                for (std::uint32_t c = nodes[n].first_child; c != Node::kNone; c = nodes[c].next_sibling)
                    todo.push_back({c, depth + 1});
            }
        }
        const std::map<std::pair<std::string, std::size_t>, std::uint64_t> want = {
            {{"t0", deep.size()}, 3}, {{"t0", 1}, 2}, {{"t0", 2}, 1},
            {{"t1", deep.size()}, 2}, {{"t1", 1}, 2}, {{"t1", 2}, 2}};
        EXPECT_EQ(counts, want);
    }
    EXPECT_EQ(describe(batched), describe(one_by_one));
}

class ParallelIngest : public ::testing::Test {
protected:
    ThreadPool pool_{4};
};

TEST_F(ParallelIngest, ValidStreamsMatchTheSequentialParser) {
    const std::string body = many_units(600);
    ASSERT_GT(body.size(), 4 * Ingest::kParallelFeed);
    for (const std::string& stream : {body + "/*done*/", body, body + kExampleHeader + "// start_mess"}) {
        Outcome want = sequential(stream);
        ASSERT_NE(want.state, StreamState::Failed) << want.message;
        for (std::size_t chunk : {std::size_t{256 * 1024}, std::size_t{0}}) {
            SCOPED_TRACE(chunk);
            Outcome got = parallel(stream, pool_, chunk, 3);
            EXPECT_TRUE(got.went_parallel);
            EXPECT_EQ(got.state, want.state);
            EXPECT_EQ(got.units, want.units);
            EXPECT_EQ(got.folded, want.folded);
        }
    }
}

// Workers fold the units of a job before the profile takes them; a method
// id that names another method from some unit on, and threads sampled
// without frames, must give the very profile of one unit at a time, in
// either mode.
TEST_F(ParallelIngest, FoldedJobsGiveTheProfileOfOneUnitAtATime) {
    const std::string stream = many_units(600, true) + "/*done*/";
    for (bool all_threads : {false, true}) {
        SCOPED_TRACE(all_threads);
        ProfileOptions options;
        options.all_threads = all_threads;
        Profile want(options);
        StreamParser parser([&](const Unit& u) { want.add_unit(u); });
        parser.feed(stream.data(), stream.size());
        parser.finish();
        ASSERT_EQ(parser.state(), StreamState::EndMarker) << parser.error().message;

        Profile got(options);
        Ingest ingest(got, [this](std::function<void()> task) { pool_.post(std::move(task)); }, nullptr);
        bool went_parallel = false;
        for (std::size_t pos = 0; pos < stream.size(); pos += 256 * 1024) {
            ingest.feed(stream.data() + pos, std::min<std::size_t>(256 * 1024, stream.size() - pos));
            went_parallel = went_parallel || ingest.parallel();
            ingest.drain();
        }
        EXPECT_TRUE(went_parallel);
        ingest.finish();
        ASSERT_EQ(ingest.state(), StreamState::EndMarker);
        EXPECT_EQ(describe(got), describe(want));
    }
}

// As a session reads: each read fills on one buffer (parsed where it lies,
// whole units held back in bulk to make larger jobs) until the buffer is
// nearly full, then the next read takes a new one, mid-unit. Small and
// large units, small and bulk reads: the profile of one unit at a time.
TEST_F(ParallelIngest, ReadsInPlaceGiveTheProfileOfOneUnitAtATime) {
    for (int thread_count : {8, 300}) {
        const std::string stream = many_units(thread_count == 8 ? 3000 : 60, true, thread_count) + "/*done*/";
        SCOPED_TRACE(thread_count);
        Profile want;
        StreamParser parser([&](const Unit& u) { want.add_unit(u); });
        parser.feed(stream.data(), stream.size());
        parser.finish();
        ASSERT_EQ(parser.state(), StreamState::EndMarker) << parser.error().message;

        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(seed);
            Profile got;
            Ingest ingest(got, [this](std::function<void()> task) { pool_.post(std::move(task)); }, nullptr);
            std::mt19937 rng(seed);
            std::uniform_int_distribution<std::size_t> read_size(1, 400 * 1024);
            constexpr std::size_t kBuffer = 1 << 20, kMinRoom = 64 * 1024;
            std::shared_ptr<std::vector<char>> buffer;
            std::size_t used = 0;
            bool went_parallel = false;
            for (std::size_t pos = 0; pos < stream.size();) {
                if (!buffer || kBuffer - used < kMinRoom) {
                    buffer = std::make_shared<std::vector<char>>(kBuffer);
                    used = 0;
                }
                const std::size_t n = std::min({read_size(rng), kBuffer - used, stream.size() - pos});
                std::memcpy(buffer->data() + used, stream.data() + pos, n);
                ingest.feed(buffer->data() + used, n, buffer);
                went_parallel = went_parallel || ingest.parallel();
                used += n;
                pos += n;
                ingest.drain();
            }
            EXPECT_TRUE(went_parallel);
            ingest.finish();
            ASSERT_EQ(ingest.state(), StreamState::EndMarker) << ingest.error().message;
            EXPECT_EQ(describe(got), describe(want));
        }
    }
}

TEST_F(ParallelIngest, FaultsInLaterUnitsGiveTheSameErrorAtTheSameLine) {
    const std::string body = many_units(600);
    // A place well inside the part parsed on workers.
    const std::size_t at = body.find(kExampleHeader, body.size() * 2 / 3);
    ASSERT_NE(at, std::string::npos);
    auto patch = [&](const std::string& from, const std::string& to) {
        std::string s = body;
        std::size_t p = s.find(from, at + 1);
        EXPECT_NE(p, std::string::npos) << from;
        s.replace(p, from.size(), to);
        return s;
    };
    ParserLimits small;
    small.max_line = 2048;
    const struct {
        const char* name;
        std::string stream;
        ParserLimits limits;
    } cases[] = {
        {"lower-case frame id", patch("00000100 ", "00000l00 "), {}},
        {"method count off", patch("count=12\n12\n", "count=11\n11\n"), {}},
        {"thread name holding the unit end", patch("\nworker-3\n", "\nworker\n// end_message\n3\n"), {}},
        {"header of another VM", patch(kExampleHeader, header_with("1 other")), {}},
        {"garbage between units", patch(kExampleHeader, "GET / HTTP/1.0\n" + kExampleHeader), {}},
        {"NUL in a name", patch("worker-5", std::string("wor\0er-5", 8)), {}},
        {"carriage return", patch("// end_message\n", "// end_message\r\n"), {}},
        {"end marker in the middle", patch(kExampleHeader, "/*done*/" + kExampleHeader), {}},
        {"line over the cap", patch("\nworker-2\n", "\n" + std::string(4000, 'w') + "\n"), small},
        {"data after the end marker", body + "/*done*/x", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome want = sequential(c.stream, c.limits);
        ASSERT_EQ(want.state, StreamState::Failed);
        for (unsigned seed : {1u, 2u}) {
            Outcome got = parallel(c.stream, pool_, seed == 1 ? 256 * 1024 : 0, seed, c.limits);
            EXPECT_TRUE(got.went_parallel);
            EXPECT_EQ(got.state, want.state);
            EXPECT_EQ(got.line, want.line) << got.message;
            EXPECT_EQ(got.message, want.message);
            EXPECT_EQ(got.units, want.units);
            EXPECT_EQ(got.folded, want.folded);
        }
    }
}

TEST_F(ParallelIngest, SmallReadsStaySequential) {
    const std::string stream = many_units(50) + "/*done*/";
    Outcome got = parallel(stream, pool_, 4096);
    EXPECT_FALSE(got.went_parallel);
    Outcome want = sequential(stream);
    EXPECT_EQ(got.folded, want.folded);
    EXPECT_EQ(got.state, StreamState::EndMarker);
}

TEST_F(ParallelIngest, WithoutWorkersItIsTheSequentialParser) {
    const std::string stream = many_units(200) + "/*done*/";
    Profile profile;
    Ingest ingest(profile, nullptr, nullptr);
    ingest.feed(stream.data(), stream.size());
    EXPECT_FALSE(ingest.parallel());
    ingest.finish();
    EXPECT_EQ(ingest.state(), StreamState::EndMarker);
    EXPECT_EQ(folded_text(profile), sequential(stream).folded);
}

}  // namespace
