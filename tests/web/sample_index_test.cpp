// The web view's sample index against a naive count: a stream whose units
// arrive at known times, read back under many filters, in one go and as it
// grows; plus the address stripping of diffs and the arrival log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "../talmer/stream_text.h"
#include "support/process.h"
#include "talmer/pprof.h"
#include "talmer/web/api.h"
#include "talmer/web/sample_index.h"

namespace fs = std::filesystem;
using namespace talmer_test;

namespace {

// A whole second, so the second a unit falls into can be read from its offset: kT0 + 1170 belongs
// to kT0 + 1000.
constexpr std::int64_t kT0 = 1'700'000'000'000;  // ms since the epoch

// The first eight characters are the class's key and the next eight the method's own key. unit()
// matches frames and classes by these columns. Methods of one class stand next to each other,
// which unit() relies on.
const std::vector<std::string> kMethods = {
    "00000010 00000110 main ([Ljava/lang/String;)V", "00000010 00000120 run ()V",
    "00000020 00000130 compute (I)I", "00000020 00000140 wait ()V"};
const std::vector<std::string> kClasses = {"00000010 demo/Main Main.java", "00000020 demo/Worker unknown"};

// One thread seen in one unit, as the naive count needs it. Samples that are not runnable count in
// wall mode alone.
struct Sample {
    std::int64_t ms;
    std::string thread;
    bool runnable;
    std::string stack;  // folded, root first
};

// Unit I: "main" alternates between two stacks, "worker-1" computes in one
// stack throughout, "idle" waits (not runnable); worker-1 is missing from
// every fifth unit, so its runs break.
std::string unit(int i, std::vector<Sample>& truth, std::int64_t ms) {
    std::vector<ThreadSpec> threads;
    ThreadSpec main;
    main.key = "00001000";
    main.frames = i % 2 ? std::vector<std::string>{"00000130 " + std::to_string(10 + i % 3), "00000110 5"}
                        : std::vector<std::string>{"00000120 7", "00000110 5"};
    threads.push_back(main);
    truth.push_back({ms, "main", true, i % 2 ? "demo/Main.main;demo/Worker.compute" : "demo/Main.main;demo/Main.run"});
    // Units 4, 9, ... 39 leave the worker out, 8 of the 40, so it has 32 samples.
    if (i % 5 != 4) {
        ThreadSpec w;
        w.key = "00002000";
        w.name = "worker-1";
        w.frames = {"00000130 3", "00000120 2"};
        threads.push_back(w);
        truth.push_back({ms, "worker-1", true, "demo/Main.run;demo/Worker.compute"});
    }
    ThreadSpec idle;
    idle.key = "00003000";
    idle.name = "idle";
    // Status 2 must be read as not runnable, in step with the false in the truth entry below.
    idle.status = 2;
    idle.frames = {"00000140 1", "00000120 2"};
    threads.push_back(idle);
    truth.push_back({ms, "idle", false, "demo/Main.run;demo/Worker.wait"});
    // The message lists exactly the methods its frames use, and their classes.
    std::vector<std::string> methods, classes;
    for (const std::string& m : kMethods) {
        bool used = false;
        for (const ThreadSpec& t : threads)
            for (const std::string& f : t.frames) used = used || f.substr(0, 8) == m.substr(9, 8);
        if (!used) continue;
        methods.push_back(m);
        // Looking at the last class added is enough to avoid duplicates, because kMethods groups
        // its methods by class.
        for (const std::string& c : kClasses)
            if (c.substr(0, 8) == m.substr(0, 8) && (classes.empty() || classes.back() != c)) classes.push_back(c);
    }
    // Every unit brings its own header, so any number of them can be joined to make a stream.
    return kExampleHeader + message(threads, methods, classes);
}

// The plain version of the index's filter: it looks at each sample in turn and shares no code with
// what it checks. A stack without samples gets no entry, so an entry of 0 from the index would be
// a difference.
std::map<std::string, std::uint64_t> naive(const std::vector<Sample>& truth, const talmer::SampleFilter& f) {
    std::map<std::string, std::uint64_t> out;
    for (const Sample& s : truth) {
        if (!f.wall && !s.runnable) continue;
        // The range includes from and excludes to, so a sample exactly at to is left out.
        if (f.from && s.ms < *f.from) continue;
        if (f.to && s.ms >= *f.to) continue;
        // With neither list given every thread passes. Otherwise one match in either list is
        // enough: contains looks for a part of the thread's name, names for the whole.
        bool on = f.contains.empty() && f.names.empty();
        for (const auto& c : f.contains) on = on || s.thread.find(c) != std::string::npos;
        for (const auto& n : f.names) on = on || s.thread == n;
        if (on) out[s.stack]++;
    }
    return out;
}

// SetUp makes 40 units in memory and records what they hold; each test then decides with write()
// how much of them reaches the disk.
class SampleIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("web-index-" + std::to_string(::getpid()) + "-" +
                                               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // 40 units, 350 ms apart: several per second, seconds without a unit boundary exactly.
        std::uint64_t bytes = 0;
        for (int i = 0; i < 40; ++i) {
            // Unit 0 arrives at kT0 + 120 and unit 39 at kT0 + 13770.
            std::int64_t ms = kT0 + 120 + 350 * i;
            std::string u = unit(i, truth_, ms);
            units_.push_back(u);
            // A running total, so each arrival line holds the offset at which its unit ends in the
            // stream, followed by the time.
            bytes += u.size();
            arrivals_.push_back(std::to_string(bytes) + " " + std::to_string(ms) + "\n");
        }
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    // Rewrites both files from the start. As the text is the same up to the old end, a larger
    // count looks to a reader like files that have grown. Fewer arrivals than units leaves a tail
    // in the stream whose arrival is not recorded.
    void write(int units, int arrivals) {
        std::ofstream s(dir_ / "stream.txt", std::ios::binary | std::ios::trunc);
        for (int i = 0; i < units; ++i) s << units_[i];
        std::ofstream a(dir_ / "arrivals.txt", std::ios::binary | std::ios::trunc);
        for (int i = 0; i < arrivals; ++i) a << arrivals_[i];
    }
    // The new index has read nothing yet; the tests call update() before they ask it for anything.
    talmer::SampleIndex make() {
        return talmer::SampleIndex((dir_ / "stream.txt").string(), (dir_ / "arrivals.txt").string());
    }

    fs::path dir_;
    std::vector<std::string> units_, arrivals_;
    // Covers all 40 units whatever write() put on disk, so compare it with an index that has read
    // all of them.
    std::vector<Sample> truth_;
};

// The index is read once and then asked 200 times, so this also shows that one question leaves
// nothing behind that changes the next.
TEST_F(SampleIndexTest, EveryFilterCountsWhatANaiveCountFinds) {
    write(40, 40);
    talmer::SampleIndex index = make();
    std::string error;
    ASSERT_TRUE(index.update(false, error)) << error;
    ASSERT_EQ(index.units(), 40u) << index.parser().error().line << ": " << index.parser().error().message;
    EXPECT_EQ(index.samples(false), 72u);  // main 40 + worker-1 32
    // Wall mode adds the 40 samples of the idle thread to the 72.
    EXPECT_EQ(index.samples(true), 112u);

    // A fixed seed, so that a failing round number names the same filter on the next run.
    std::mt19937 rng(7);
    // Bounds can fall before the first unit and after the last one, at kT0 + 13770, and also leave
    // a range with no units.
    std::uniform_int_distribution<std::int64_t> at(kT0 - 500, kT0 + 15000);
    const std::vector<std::vector<std::string>> contains = {{}, {"worker"}, {"i"}, {"nobody"}};
    const std::vector<std::vector<std::string>> names = {{}, {"main"}, {"worker"}, {"idle", "main"}};
    for (int round = 0; round < 200; ++round) {
        talmer::SampleFilter f;
        f.wall = round % 2;
        // Every third round has no start and every fourth no end, so rounds 0, 12, 24 and so on
        // are unbounded on both sides.
        if (round % 3) f.from = at(rng);
        if (round % 4) f.to = at(rng);
        if (f.from && f.to && *f.from > *f.to) std::swap(*f.from, *f.to);
        f.contains = contains[round % contains.size()];
        // names moves on every 4 rounds while contains changes each round, so 16 rounds go through
        // all 16 pairs of the two lists.
        f.names = names[(round / 4) % names.size()];
        SCOPED_TRACE("round " + std::to_string(round));
        auto want = naive(truth_, f);
        EXPECT_EQ(index.folded(f, false, false), want);

        std::uint64_t total = 0;
        for (const auto& [s, n] : want) total += n;
        std::map<std::int64_t, std::uint64_t> per_second;
        for (const Sample& s : truth_) {
            talmer::SampleFilter one = f;
            // Asks the naive count about this one sample, so the timeline is held to the same
            // filter rule as the stacks.
            if (naive({s}, one).empty()) continue;
            // Whole division rounds down to the start of the second: kT0 + 1170 counts for kT0 +
            // 1000.
            per_second[s.ms / 1000 * 1000]++;
        }
        auto timeline = index.timeline(f);
        // As a map the result must match in its keys too: a second without matching samples may
        // not appear with a count of 0.
        std::map<std::int64_t, std::uint64_t> got(timeline.begin(), timeline.end());
        EXPECT_EQ(got, per_second);
    }
    // Line numbers split a method's frames by line.
    talmer::SampleFilter main_only;
    main_only.names = {"main"};
    auto with_lines = index.folded(main_only, true, false);
    // The 20 even units hold this stack.
    EXPECT_EQ(with_lines["demo/Main.main:5;demo/Main.run:7"], 20u);
    EXPECT_EQ(with_lines["demo/Main.main:5;demo/Worker.compute:11"], 7u);
}

// One index object is updated while the files grow under it, and at the end must answer like a
// fresh one that read everything at once.
TEST_F(SampleIndexTest, GrowingFilesGiveTheSameAnswersAsOneRead) {
    // A live session is read only as far as its arrivals are recorded.
    write(10, 6);
    talmer::SampleIndex index = make();
    std::string error;
    ASSERT_TRUE(index.update(true, error)) << error;
    // Ten units are in the stream, but the arrivals end after the sixth, so the other four must
    // wait for a later update.
    EXPECT_EQ(index.units(), 6u);
    write(25, 25);
    ASSERT_TRUE(index.update(true, error)) << error;
    EXPECT_EQ(index.units(), 25u);
    write(40, 40);
    // The false says that the session has ended.
    ASSERT_TRUE(index.update(false, error)) << error;
    EXPECT_EQ(index.units(), 40u);

    talmer::SampleIndex once = make();
    ASSERT_TRUE(once.update(false, error)) << error;
    for (bool wall : {false, true}) {
        talmer::SampleFilter f;
        f.wall = wall;
        EXPECT_EQ(index.folded(f, true, false), once.folded(f, true, false));
        // Equal timelines show that units read in separate updates kept their own arrival times.
        EXPECT_EQ(index.timeline(f), once.timeline(f));
    }
    EXPECT_EQ(index.first_ms(), kT0 + 120);
    EXPECT_EQ(index.last_ms(), kT0 + 120 + 350 * 39);
    EXPECT_EQ(index.interval_ms(), 350);
}

TEST_F(SampleIndexTest, WithoutArrivalsEveryUnitHasTheFilesTime) {
    write(5, 0);
    // write(5, 0) leaves an empty arrivals file behind, and this test is about having none.
    fs::remove(dir_ / "arrivals.txt");
    talmer::SampleIndex index = make();
    std::string error;
    ASSERT_TRUE(index.update(false, error)) << error;
    EXPECT_EQ(index.units(), 5u);
    auto timeline = index.timeline({});
    ASSERT_EQ(timeline.size(), 1u);
    // Five samples of main and four of the worker, which unit 4 leaves out; all share one time and
    // so one second.
    EXPECT_EQ(timeline[0].second, 9u);
}

// The first gzip member of GZ inflated; ONE_MEMBER: it ends where GZ ends.
std::string gunzip(const std::string& gz, bool& one_member) {
    z_stream z{};
    // 15 is zlib's largest window, and adding 16 makes it accept the gzip format and nothing else.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    // Ends at the end of the member or at an error. Input that is cut short ends it too, since
    // inflate then reports Z_BUF_ERROR when it can make no progress.
    while (rc == Z_OK) {
        // Growing the string can move it, so next_out is worked out again from total_out on each
        // turn.
        if (z.total_out == out.size()) out.resize(2 * out.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
        rc = inflate(&z, Z_NO_FLUSH);
    }
    // inflate stops behind the first member's trailer, so anything after it leaves total_in short
    // of the input's size.
    one_member = rc == Z_STREAM_END && z.total_in == gz.size();
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

TEST(Gzip, PiecesJoinIntoOneMemberThatInflatesBack) {
    // A large input is compressed in pieces on several threads: the pieces
    // must make one gzip member that gives the data back, with back
    // references across the pieces' edges (the data repeats itself).
    std::mt19937 rng(5);
    // Runs from empty input and a single byte over one byte more than 1 MiB to several MiB, with
    // both uneven and round sizes.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000}, std::size_t{(1 << 20) + 1},
                             std::size_t{(5 << 20) + 123}, std::size_t{13 << 20}}) {
        SCOPED_TRACE("size " + std::to_string(size));
        std::string data;
        data.reserve(size);
        while (data.size() < size) {
            // A third of the steps copy 300 to 499 earlier bytes. The test for more than 1000
            // keeps size() - 500 above zero, and the copied range then ends inside the data.
            if (rng() % 3 == 0 && data.size() > 1000) {
                std::size_t from = rng() % (data.size() - 500);
                // The second bound cuts the last copy, so the data ends at exactly the wanted
                // size.
                data.append(data, from, std::min<std::size_t>(300 + rng() % 200, size - data.size()));
            } else {
                data += static_cast<char>(rng() % 40 + 'a');
            }
        }
        std::string gz, error;
        ASSERT_TRUE(talmer::gzip_compress(data, gz, error)) << error;
        // A gzip member has a header of at least 10 bytes and a trailer of 8.
        ASSERT_GE(gz.size(), 18u);
        EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
        bool one_member = false;
        std::string back = gunzip(gz, one_member);
        EXPECT_TRUE(one_member);  // nothing after the first member
        // Compared inside EXPECT_TRUE, so a failure does not print megabytes of data.
        EXPECT_TRUE(back == data);
        if (size > (4u << 20)) {
            // Most of the data comes from the copies, so it must shrink well; pieces that found no
            // repeats could not get there.
            EXPECT_LT(gz.size(), size / 2);
        }
    }
}

TEST_F(SampleIndexTest, LargeProfileCountsEveryStackAndReadsBackInGoToolPprof) {
    // Enough distinct deep stacks that the gzip goes in several pieces;
    // each keeps a random part of its thread's last stack, so the index
    // finds shared parts and nodes with many children alike.
    std::mt19937 rng(3);
    // This test writes its own stream and leaves the fixture's 40 units unused.
    std::ofstream out(dir_ / "stream.txt", std::ios::binary | std::ios::trunc);
    std::uint64_t samples = 0;
    std::map<std::string, std::uint64_t> want;
    std::vector<std::vector<int>> last(40);  // per thread: root-first lines, odd depths compute
    // 600 units of 40 threads make 24000 samples, each with 60 frames.
    for (int u = 0; u < 600; ++u) {
        std::vector<ThreadSpec> threads;
        for (int t = 0; t < 40; ++t) {
            ThreadSpec spec;
            spec.key = "0000" + std::to_string(1000 + t);
            spec.name = "worker-" + std::to_string(t);
            std::vector<int>& lines = last[t];
            // Keeps the first 0 to 60 lines, the part next to the root, and the loop below refills
            // to 60. Keeping all 60 repeats the stack, so want can count above 1.
            lines.resize(lines.empty() ? 0 : rng() % 61);
            while (lines.size() < 60) lines.push_back(static_cast<int>(rng() % 500));
            std::string folded;
            for (std::size_t d = 0; d < lines.size(); ++d)
                folded += std::string(d ? ";" : "") + (d % 2 ? "demo/Worker.compute:" : "demo/Main.run:") +
                          std::to_string(lines[d]);
            ++want[folded];
            // Frames go in leaf first, so the loop runs backwards; testing before the decrement
            // ends it at 0 without the unsigned d wrapping into the body.
            for (std::size_t d = lines.size(); d-- > 0;)
                spec.frames.push_back(std::string(d % 2 ? "00000130 " : "00000120 ") + std::to_string(lines[d]));
            threads.push_back(spec);
            ++samples;
        }
        out << kExampleHeader
            << message(threads, {kMethods[1], kMethods[2]}, {kClasses[0], kClasses[1]});
    }
    // Flushes the rest to disk before the index reads the file.
    out.close();
    // No arrivals are written here; removing a file that is not there is no error.
    fs::remove(dir_ / "arrivals.txt");
    talmer::SampleIndex index = make();
    std::string error, pb;
    ASSERT_TRUE(index.update(false, error)) << error;
    ASSERT_EQ(index.samples(false), samples) << index.parser().error().message;
    EXPECT_TRUE(index.folded({}, true, false) == want);
    ASSERT_TRUE(index.pprof({}, pb, error)) << error;
    bool one_member = false;
    EXPECT_GT(gunzip(pb, one_member).size(), std::size_t{2} << 20);  // two pieces or more
    EXPECT_TRUE(one_member);
#ifndef ORVIK_GO
    // Skips just the part that needs go; the checks above have already run.
    GTEST_SKIP() << "go not found; install Debian's golang-go to read the profile with go tool pprof";
#else
    fs::path file = dir_ / "profile.pb.gz";
    // The temporary stream is destroyed at the end of the statement, so the file is complete
    // before pprof opens it.
    std::ofstream(file, std::ios::binary) << pb;
    setenv("HOME", dir_.c_str(), 1);  // pprof keeps its settings under HOME
    auto top = orvik::test::run_process(ORVIK_GO, {"tool", "pprof", "-top", file.string()}, 300000);
    ASSERT_EQ(top.exit_code, 0) << top.err;
    EXPECT_NE(top.out.find("of " + std::to_string(samples) + " total"), std::string::npos) << top.out.substr(0, 600);
    EXPECT_NE(top.out.find("demo/Worker.compute"), std::string::npos) << top.out.substr(0, 600);
#endif
}

// An address goes together with the slash or plus before it, in each class of a folded stack, and
// the method name after it stays. A folder called x0, or 0x without a hex digit behind it, is no
// address and must come through unchanged.
TEST(StripClassAddresses, RemovesOnlyHiddenClassAddresses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"DemoShop$$Lambda$1/0x00007fa48c000a08.run", "DemoShop$$Lambda$1.run"},
        {"demo/DemoShop$$Lambda$14/0x0000000800c01a00.apply", "demo/DemoShop$$Lambda$14.apply"},
        {"java/lang/invoke/LambdaForm$MH/0x0000000801004400.invoke", "java/lang/invoke/LambdaForm$MH.invoke"},
        {"jdk/internal/Foo+0x0000000800c01000.bar", "jdk/internal/Foo.bar"},
        {"a/B$$Lambda/0xabc.run;c/D$$Lambda/0xdef.go", "a/B$$Lambda.run;c/D$$Lambda.go"},
        {"demo/Main.main", "demo/Main.main"},
        {"demo/x0/Main.f", "demo/x0/Main.f"},
        {"odd/0x", "odd/0x"},
        {"odd/0xg", "odd/0xg"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(talmer::strip_class_addresses(in), out) << in;
}

TEST(SessionIds, OnlyPlainFolderNamesPass) {
    for (const char* ok : {"2144-MyDescription-20261222T031500Z", "unknown-20261222T031500Z-2", "a.b_c"})
        EXPECT_TRUE(talmer::valid_session_id(ok)) << ok;
    // Each of these is empty, names a folder other than a direct child, or has a character that a
    // plain folder name lacks, such as a space, a percent sign or a line break.
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "a b", "a%2Fb", "/etc", "x\n"})
        EXPECT_FALSE(talmer::valid_session_id(bad)) << bad;
    // Length is limited too: 201 characters are refused even though each of them is allowed.
    EXPECT_FALSE(talmer::valid_session_id(std::string(201, 'a')));
}

TEST(Arrivals, ParsesCompleteLinesAndSkipsWhatGoesBack) {
    std::vector<talmer::Arrival> out;
    // The third line has no numbers, 15 goes back in bytes and 999 goes back in time, so these are
    // dropped and reading goes on. The last line lacks its line break and may still be growing.
    std::string text = "10 1000\n20 1001\nbad line\n15 1002\n30 999\n40 1003\n50 10";
    std::size_t used = talmer::parse_arrivals(text, out);
    // The count of used bytes ends after the last line break, so a caller can read the unfinished
    // line again once it is complete.
    EXPECT_EQ(used, text.rfind('\n') + 1);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2].bytes, 40u);
    EXPECT_EQ(out[2].ms, 1003);
}

}  // namespace

namespace {

TEST_F(SampleIndexTest, CatalogListsEverySessionAndRereadsDroppedOnes) {
    // More ended sessions than the catalog keeps indexes for, one of them live.
    write(40, 40);
    fs::path out = dir_ / "out";
    // One of them is live, which leaves kKeptEnded + 3 ended sessions, three more than fit.
    const std::size_t n = talmer::SessionCatalog::kKeptEnded + 4;
    for (std::size_t i = 0; i < n; ++i) {
        fs::path d = out / ("77-s" + std::to_string(i) + "-20261222T000000Z");
        fs::create_directories(d);
        fs::copy_file(dir_ / "stream.txt", d / "stream.txt");
        fs::copy_file(dir_ / "arrivals.txt", d / "arrivals.txt");
    }
    const std::string live_id = "77-s0-20261222T000000Z";
    // The catalog learns from this callback which session is live; the files of the live one are
    // the same as the others'.
    talmer::SessionCatalog catalog(out.string(), [&](const std::string& id) { return id == live_id; });
    std::vector<std::string> first = catalog.list();
    ASSERT_EQ(first.size(), n);
    // All folders hold the same copied stream, so each session must report the same two counts,
    // the live one included.
    for (const std::string& s : first) EXPECT_NE(s.find("\"samples\":72,\"wall_samples\":112"), std::string::npos) << s;
    EXPECT_EQ(std::count_if(first.begin(), first.end(),
                            [](const std::string& s) { return s.find("\"state\":\"running\"") != std::string::npos; }),
              1);
    // Asking for each in turn drops and rereads indexes; the answers stay.
    for (int round = 0; round < 2; ++round)
        for (std::size_t i = 0; i < n; ++i) {
            int status = 0;
            std::string why;
            // The index belongs to the catalog, and asking for further sessions can drop it, so
            // the pointer is not used beyond its own turn of the loop.
            talmer::SampleIndex* index = catalog.find("77-s" + std::to_string(i) + "-20261222T000000Z", status, why);
            ASSERT_NE(index, nullptr) << why;
            EXPECT_EQ(index->samples(false), 72u);
            EXPECT_EQ(index->units(), 40u);
        }
    // The whole text of each entry and their order must be as before, although indexes were
    // dropped and read again in between.
    EXPECT_EQ(catalog.list(), first);
    // The list must follow the folders on disk, also for a session that the catalog has already
    // indexed.
    fs::remove_all(out / "77-s3-20261222T000000Z");
    EXPECT_EQ(catalog.list().size(), n - 1);
}

}  // namespace
