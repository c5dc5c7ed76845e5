// The web view's API against real sessions: talmer with --http-port 0 and
// simvm-run agents on loopback. Counts agree across sessions, folded,
// timeline, threads, the files and pprof (read back by `go tool pprof`);
// filters; bad requests get 400/404/403 with one-line reasons; session ids
// cannot leave the output folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <numeric>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/http_get.h"
#include "support/process.h"
#include "support/session_files.h"
#include "support/talmer_client.h"

namespace fs = std::filesystem;
using orvik::test::ChildProcess;
using orvik::test::ProcessResult;
using orvik::test::read_file;
using orvik::test::run_process;

namespace {

// Bounds each single wait, not a whole test. A test that waits for several children or polls in
// turn can take a multiple of this before it fails.
constexpr int kTimeoutMs = 60000;

using Reply = orvik::test::HttpReply;
using orvik::test::http_request;

Reply get(int port, const std::string& target) { return orvik::test::http_get(port, target); }

// Sum of the last number on each line; with COLUMN 1 or 2 of "stack BASE TEST".
std::uint64_t total(const std::string& text, int from_end = 0) {
    std::uint64_t sum = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t end = line.size();
        for (int k = 0; k < from_end; ++k) end = line.rfind(' ', end - 1);
        std::size_t sp = line.rfind(' ', end - 1);
        // end is one past the number and sp is the space before it, so the length is end - sp - 1:
        // in "a;b 3 2" with from_end 1, end is 5 and sp is 3, which leaves one character.
        sum += std::stoull(line.substr(sp + 1, end - sp - 1));
    }
    return sum;
}

// The numbers after "KEY": in JSON text, in order.
std::vector<long long> numbers(const std::string& json, const std::string& key) {
    std::vector<long long> out;
    // Must be a named object: sregex_iterator keeps a pointer to the regex and uses it on each
    // step.
    std::regex re("\"" + key + "\":(-?[0-9]+)");
    for (auto it = std::sregex_iterator(json.begin(), json.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoll((*it)[1]));
    return out;
}

// Returns the first value of KEY as raw JSON text. Strings keep their quotes, which is why callers
// compare with "\"ended\"", and a bare null comes back as null without quotes, so the two cannot
// be confused. A missing key gives an empty string, on which stoll or stod would throw.
std::string field(const std::string& json, const std::string& key) {
    std::smatch m;
    if (std::regex_search(json, m, std::regex("\"" + key + "\":(\"[^\"]*\"|null|-?[0-9.]+)"))) return m[1];
    return "";
}

// Gives each test its own talmer process, output folder and pair of ports. SetUp returns only once
// both ports are known, so a test can connect at once; tests then feed streams to port_ and read
// the results back through http_ and from out_.
class WebApi : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests that run in parallel apart. The id can be
        // reused, so a folder left by an earlier failed run is removed first.
        root_ = fs::path(testing::TempDir()) / ("web-api-" + std::to_string(::getpid()) + "-" +
                                                testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        out_ = root_ / "out";
        // Port 0 lets the system choose free ports, so the real numbers have to be read from what
        // talmer prints.
        talmer_ = std::make_unique<ChildProcess>(
            ORVIK_TALMER, std::vector<std::string>{"--port", "0", "--http-port", "0", "--out", out_.string()});
        // Only the second line, the web view's address, ends in a slash and a newline. Waiting for
        // that pair means both lines have arrived before they are parsed.
        ASSERT_TRUE(talmer_->wait_for_out("/\n", kTimeoutMs)) << talmer_->err();
        std::smatch m;
        // The match results point into this string, so it has to stay alive until both ports are
        // converted below.
        std::string out = talmer_->out();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("^listening on 127\\.0\\.0\\.1:([0-9]+)\nweb view on "
                                                         "http://127\\.0\\.0\\.1:([0-9]+)/\n$")))
            << out;
        port_ = std::stoi(m[1]);
        http_ = std::stoi(m[2]);
    }
    void TearDown() override {
        // Every fixture test thus also checks a clean shutdown. The folder is removed only after
        // the process has ended, so nothing is still writing to it, and it is kept when the test
        // failed so that its files can be examined.
        talmer_->send_signal(SIGTERM);
        ProcessResult r = talmer_->wait(kTimeoutMs);
        EXPECT_EQ(r.exit_code, 0) << r.err;  // a sanitizer's report ends it otherwise
        if (!HasFailure()) fs::remove_all(root_);
    }
    // DESCRIPTION becomes part of the session folder's name, by which ended_session finds it
    // again, so it must differ between agents of one test. The three threads are the ones the
    // tests address as worker-0 to worker-2.
    std::unique_ptr<ChildProcess> agent(const std::string& description, const std::string& seconds) {
        return std::make_unique<ChildProcess>(
            ORVIK_SIMVM_RUN,
            std::vector<std::string>{"--agent", ORVIK_AGENT_LIB, "--options",
                                     "server=127.0.0.1,port=" + std::to_string(port_) +
                                         ",refresh=20,description=" + description,
                                     "--seconds", seconds, "--threads", "3"});
    }
    // Waits for the session folder named with DESCRIPTION to hold its web
    // view's files (timeline.json is written after profile.pb.gz).
    std::string ended_session(const std::string& description) {
        std::string id;
        // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. On a
        // timeout the id stays empty, so callers must check for that before building paths or
        // targets from it.
        EXPECT_TRUE(orvik::test::poll_until(
            [&] {
                for (const fs::path& d : orvik::test::session_dirs(out_))
                    if (d.filename().string().find("-" + description + "-") != std::string::npos &&
                        fs::exists(d / "timeline.json")) {
                        id = d.filename().string();
                        return true;
                    }
                return false;
            },
            kTimeoutMs))
            << talmer_->err();
        return id;
    }

    // out_ is the folder given to talmer and lies one level below root_, so tests can put their
    // own files beside it without having them taken for sessions.
    fs::path root_, out_;
    std::unique_ptr<ChildProcess> talmer_;
    // port_ takes agent streams and http_ serves the web view; both are filled in by SetUp.
    int port_ = 0, http_ = 0;
};

TEST_F(WebApi, CountsAgreeAcrossTheApiAndTheFiles) {
    auto alpha = agent("alpha", "1.5");
    // Each runs long enough for dozens of running samples even under a
    // sanitizer on a loaded machine (0.8 s gave 17 once under tsan).
    auto beta = agent("beta", "1.5");
    // While alpha streams, the list shows it running.
    ASSERT_TRUE(orvik::test::poll_until(
        [&] {
            std::string list = get(http_, "/api/sessions").body;
            // Two "units" values mean two sessions are listed, so this also waits for beta to have
            // connected. The text search relies on state following directly after description in
            // the JSON.
            return list.find("\"description\":\"alpha\",\"state\":\"running\"") != std::string::npos &&
                   numbers(list, "units").size() == 2;
        },
        kTimeoutMs));
    EXPECT_EQ(alpha->wait(kTimeoutMs).exit_code, 0);
    EXPECT_EQ(beta->wait(kTimeoutMs).exit_code, 0);
    std::string a = ended_session("alpha"), b = ended_session("beta");
    ASSERT_FALSE(a.empty() || b.empty());

    std::uint64_t a_samples = 0, b_samples = 0;
    for (const std::string& id : {a, b}) {
        SCOPED_TRACE(id);
        const std::string api = "/api/sessions/" + id;
        Reply s = get(http_, api);
        ASSERT_EQ(s.status, 200) << s.body;
        EXPECT_NE(s.head.find("Content-Type: application/json"), std::string::npos);
        EXPECT_EQ(field(s.body, "state"), "\"ended\"");
        std::uint64_t samples = static_cast<std::uint64_t>(std::stoll(field(s.body, "samples")));
        std::uint64_t wall = static_cast<std::uint64_t>(std::stoll(field(s.body, "wall_samples")));
        // Also keeps the sums below from agreeing merely because everything is zero.
        ASSERT_GT(samples, 20u);
        // Wall mode counts threads that are not running as well, so its total has to be larger.
        EXPECT_GT(wall, samples);
        // The interval is the median gap between arrivals; a loaded machine
        // stretches it, so only its presence is checked.
        EXPECT_GT(std::stod(field(s.body, "interval_ms")), 0) << s.body;
        (id == a ? a_samples : b_samples) = samples;
        std::string summary = read_file(out_ / id / "summary.txt");
        EXPECT_NE(summary.find("units: " + field(s.body, "units") + ", samples: " + std::to_string(samples)),
                  std::string::npos)
            << summary;
        EXPECT_NE(field(s.body, "ended"), "null");

        std::string folded = get(http_, api + "/folded").body;
        EXPECT_EQ(folded, read_file(out_ / id / "profile.folded"));
        EXPECT_EQ(total(folded), samples);
        EXPECT_EQ(total(get(http_, api + "/folded?mode=wall").body), wall);
        std::string timeline = get(http_, api + "/timeline").body;
        std::vector<long long> t = numbers(timeline, "samples");
        // The type of the start value is the type of the sum, so 0ull keeps the addition in
        // unsigned 64-bit numbers.
        EXPECT_EQ(std::accumulate(t.begin(), t.end(), 0ull), samples);
        EXPECT_EQ(timeline, read_file(out_ / id / "timeline.json"));
        std::vector<long long> tw = numbers(get(http_, api + "/timeline?mode=wall").body, "samples");
        EXPECT_EQ(std::accumulate(tw.begin(), tw.end(), 0ull), wall);
        std::vector<long long> per_thread = numbers(get(http_, api + "/threads").body, "samples");
        EXPECT_EQ(std::accumulate(per_thread.begin(), per_thread.end(), 0ull), samples);

        // A time split loses nothing and matches the timeline's seconds.
        std::vector<long long> seconds = numbers(timeline, "t");
        ASSERT_GE(seconds.size(), 1u);
        // The split needs "to" to be exclusive and "from" to be inclusive, or the samples of the
        // middle second would be counted twice or not at all. With seconds 100, 101, 102 holding
        // 4, 5 and 6 samples, mid is 101, before is 4 and after is 11, together 15. With a single
        // second, mid is that second and before is 0.
        std::string mid = std::to_string(seconds[seconds.size() / 2]);
        std::uint64_t before = total(get(http_, api + "/folded?to=" + mid).body);
        std::uint64_t after = total(get(http_, api + "/folded?from=" + mid).body);
        EXPECT_EQ(before + after, samples);
        std::uint64_t before_in_timeline = 0;
        for (std::size_t i = 0; i < seconds.size() / 2; ++i) before_in_timeline += static_cast<std::uint64_t>(t[i]);
        EXPECT_EQ(before, before_in_timeline);
        // A valid window in which nothing arrived gives an empty body, not an error.
        EXPECT_EQ(total(get(http_, api + "/folded?from=0&to=1").body), 0u);

        // Threads: by part of the name, by exact name, with line numbers.
        std::string one = get(http_, api + "/folded?thread=worker-0").body;
        std::string threads = get(http_, api + "/threads").body;
        std::uint64_t worker0 = 0;
        // [^}]* cannot cross a closing brace, so a name is always paired with the count from its
        // own object.
        std::regex entry("\"name\":\"([^\"]*)\",[^}]*\"samples\":([0-9]+)");
        for (auto it = std::sregex_iterator(threads.begin(), threads.end(), entry); it != std::sregex_iterator(); ++it)
            if ((*it)[1].str().find("worker-0") != std::string::npos) worker0 += std::stoull((*it)[2]);
        EXPECT_EQ(total(one), worker0);
        std::vector<long long> t0 = numbers(get(http_, api + "/timeline?thread=worker-0").body, "samples");
        EXPECT_EQ(std::accumulate(t0.begin(), t0.end(), 0ull), worker0);
        EXPECT_GT(worker0, 0u);
        EXPECT_LT(worker0, samples);
        // An exact name can select at most what the partial match selects, so this is an upper
        // bound and not an equality.
        EXPECT_LE(total(get(http_, api + "/folded?thread_name=worker-0").body), worker0);
        // Repeated thread parameters are joined as alternatives. That the three workers make up
        // the full total also shows that no other thread had running samples.
        EXPECT_EQ(total(get(http_, api + "/folded?thread=worker-0&thread=worker-1&thread=worker-2").body), samples);
        std::string lines = get(http_, api + "/folded?lines=1").body;
        EXPECT_EQ(total(lines), samples);
        EXPECT_TRUE(std::regex_search(lines, std::regex("^[^ ;]+:-?[0-9]+[; ]")));

        // pprof over HTTP is the file.
        Reply pb = get(http_, api + "/profile.pb.gz");
        EXPECT_EQ(pb.status, 200);
        // The two bytes that open every gzip stream.
        EXPECT_EQ(pb.body.substr(0, 2), "\x1f\x8b");

        // Offline, the report rebuilds the timeline from arrivals.txt.
        fs::path offline = root_ / ("offline-" + id);
        ProcessResult r = run_process(ORVIK_TALMER, {"report", (out_ / id / "stream.txt").string(), "--out", offline.string()},
                                      kTimeoutMs);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(read_file(offline / "timeline.json"), read_file(out_ / id / "timeline.json"));
        EXPECT_TRUE(fs::exists(offline / "profile.pb.gz"));
    }

    // The diff holds both sessions' counts, column by column.
    Reply d = get(http_, "/api/diff?base=" + a + "&test=" + b);
    ASSERT_EQ(d.status, 200) << d.body;
    // In "stack BASE TEST" the base count is the second number from the right, hence from_end 1
    // for alpha and 0 for beta.
    EXPECT_EQ(total(d.body, 1), a_samples);
    EXPECT_EQ(total(d.body, 0), b_samples);
    // Sessions newest first.
    std::string list = get(http_, "/api/sessions").body;
    std::vector<long long> started = numbers(list, "started");
    ASSERT_EQ(started.size(), 2u) << list;
    // Both may have started within the same tick of the clock, so equal values are allowed.
    EXPECT_GE(started[0], started[1]) << list;
}

// One unit of a VM with PID whose thread "main" runs a lambda of a hidden
// class at ADDRESS (a per-run address, as HotSpot names them).
std::string lambda_unit(const std::string& pid, const std::string& address) {
    return pid + " shop !os.arch=amd64!os.name=Linux!os.version=6.1!java.vm.name=Example VM!java.vm.info=mixed mode!"
                 "java.vm.version=17!java.vm.vendor=Example Vendor!java.runtime.name=Example Runtime!"
                 "java.runtime.version=17.0\n"
                 "// start_message; num threads: 1\n1\n// start_thread 00001000\n00001000\nmain\nmain\nsystem\n1\n1\n"
                 "// num frames = 2\n2\n00000120 7\n00000110 3\n"
                 "// sending methods now, count=2\n2\n00000010 00000110 main ([Ljava/lang/String;)V\n"
                 "00000020 00000120 run ()V\n"
                 "// sending classes now, count=2\n2\n00000010 demo/Shop Shop.java\n"
                 "00000020 demo/Shop$$Lambda$1/" + address + " unknown\n"
                 "// end_message\n";
}

TEST_F(WebApi, StatesFollowTheStreamAndDiffsLineUpHiddenClassesOfTwoRuns) {
    // A running session: "running", no end yet; then its end marker.
    orvik::test::TcpClient base(port_);
    ASSERT_TRUE(base.connected());
    // The connection stays open after these units, which is what keeps the session in the running
    // state for the checks below.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(base.send(lambda_unit("101", "0x00007fa48c000a08")));
    std::string list;
    ASSERT_TRUE(orvik::test::poll_until(
        [&] {
            list = get(http_, "/api/sessions").body;
            // Comparing the whole vector requires exactly one session with three units, so the
            // field calls below, which take the first match, read the right one.
            return numbers(list, "units") == std::vector<long long>{3};
        },
        kTimeoutMs))
        << list;
    EXPECT_EQ(field(list, "state"), "\"running\"") << list;
    EXPECT_EQ(field(list, "ended"), "null") << list;
    ASSERT_TRUE(base.send(std::string("/*done*/")));
    base.close();
    ASSERT_TRUE(orvik::test::poll_until(
        [&] { return field(list = get(http_, "/api/sessions").body, "state") == "\"ended\""; }, kTimeoutMs))
        << list;
    EXPECT_GE(std::stoll(field(list, "ended")), std::stoll(field(list, "started"))) << list;

    // The same program again: its lambda's class has another address.
    orvik::test::TcpClient test(port_);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(test.send(lambda_unit("102", "0x00007fb000000b10")));
    ASSERT_TRUE(test.send(std::string("/*done*/")));
    test.close();
    // A stream that breaks off with a malformed unit.
    orvik::test::TcpClient broken(port_);
    // One whole unit precedes the malformed text, so the session must fail and still keep what it
    // had read: units is 1 below.
    ASSERT_TRUE(broken.send(lambda_unit("103", "0x0000000800c01a00") + "103 shop\nnot a unit\n"));
    broken.close();

    std::string a, b, c;
    ASSERT_TRUE(orvik::test::poll_until(
        [&] {
            for (const fs::path& d : orvik::test::session_dirs(out_)) {
                // Folders are skipped until their profile exists, so the requests below do not
                // meet a session that is still being written.
                if (!fs::exists(d / "profile.pb.gz")) continue;
                std::string name = d.filename().string();
                (name.rfind("101-", 0) == 0 ? a : name.rfind("102-", 0) == 0 ? b : c) = name;
            }
            return !a.empty() && !b.empty() && !c.empty();
        },
        kTimeoutMs))
        << talmer_->err();
    Reply failed = get(http_, "/api/sessions/" + c);
    EXPECT_EQ(field(failed.body, "state"), "\"failed\"") << failed.body;
    EXPECT_NE(field(failed.body, "error"), "null") << failed.body;
    EXPECT_EQ(field(failed.body, "units"), "1") << failed.body;

    // Each session keeps its own class name; the diff strips the address.
    EXPECT_NE(get(http_, "/api/sessions/" + a + "/folded").body.find("Lambda$1/0x00007fa48c000a08.run"),
              std::string::npos);
    Reply d = get(http_, "/api/diff?base=" + a + "&test=" + b);
    ASSERT_EQ(d.status, 200) << d.body;
    // Three units were sent for the base and two for the test, one sample each. If the addresses
    // were kept, the two runs would give two separate lines, each with a zero in one column.
    EXPECT_EQ(d.body, "demo/Shop.main;demo/Shop$$Lambda$1.run 3 2\n");
    EXPECT_EQ(get(http_, "/api/diff?base=" + a + "&test=" + b + "&lines=1").body,
              "demo/Shop.main:3;demo/Shop$$Lambda$1.run:7 3 2\n");
    EXPECT_EQ(get(http_, "/api/diff?base=" + a + "&test=" + b + "&thread=nobody").body, "");
}

TEST_F(WebApi, PprofReadsBackInGoToolPprofWithTheSameTotals) {
#ifndef ORVIK_GO
    GTEST_SKIP() << "go not found; install Debian's golang-go to read the profile with go tool pprof";
#else
    auto alpha = agent("gopprof", "0.8");
    EXPECT_EQ(alpha->wait(kTimeoutMs).exit_code, 0);
    std::string id = ended_session("gopprof");
    ASSERT_FALSE(id.empty());
    // Kept as text, since it is only searched for in pprof's output.
    std::string samples = field(get(http_, "/api/sessions/" + id).body, "samples");
    fs::path pb = out_ / id / "profile.pb.gz";
    // Changes the environment of the whole test process, so it stays in force for tests that run
    // later in the same process.
    setenv("HOME", root_.c_str(), 1);  // pprof keeps its settings under HOME
    ProcessResult top = run_process(ORVIK_GO, {"tool", "pprof", "-top", pb.string()}, kTimeoutMs);
    ASSERT_EQ(top.exit_code, 0) << top.err;
    EXPECT_NE(top.out.find("Total samples = " + samples), std::string::npos) << top.out;
    EXPECT_NE(top.out.find("Worker"), std::string::npos) << top.out;
    ProcessResult tags = run_process(ORVIK_GO, {"tool", "pprof", "-tags", pb.string()}, kTimeoutMs);
    ASSERT_EQ(tags.exit_code, 0) << tags.err;
    EXPECT_NE(tags.out.find("thread: Total " + samples), std::string::npos) << tags.out;
    EXPECT_NE(tags.out.find("worker-0"), std::string::npos) << tags.out;
    ProcessResult raw = run_process(ORVIK_GO, {"tool", "pprof", "-raw", pb.string()}, kTimeoutMs);
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    // One sample type, samples/count, and each sample labelled with its thread.
    EXPECT_TRUE(std::regex_search(raw.out, std::regex("Samples:\nsamples/count(\\[dflt\\])?\n +[0-9]+: "))) << raw.out.substr(0, 400);
    EXPECT_NE(raw.out.find("thread:[worker-0]"), std::string::npos) << raw.out.substr(0, 2000);
    ProcessResult lines = run_process(ORVIK_GO, {"tool", "pprof", "-top", "-lines", pb.string()}, kTimeoutMs);
    ASSERT_EQ(lines.exit_code, 0) << lines.err;
    EXPECT_TRUE(std::regex_search(lines.out, std::regex("[A-Za-z]+\\.java:[0-9]+"))) << lines.out;
#endif
}

TEST_F(WebApi, BadRequestsGetAOneLineReason) {
    auto alpha = agent("bad", "0.3");
    EXPECT_EQ(alpha->wait(kTimeoutMs).exit_code, 0);
    std::string id = ended_session("bad");
    ASSERT_FALSE(id.empty());
    // A folder outside the output folder, with a stream, reached by a link inside it.
    fs::create_directories(root_ / "outside");
    fs::copy_file(out_ / id / "stream.txt", root_ / "outside" / "stream.txt");
    // The target holds a real stream, so a 404 for "linked" comes from refusing the link and not
    // from finding nothing behind it.
    fs::create_directory_symlink(root_ / "outside", out_ / "linked");

    const std::string s = "/api/sessions/" + id;
    struct Case {
        std::string target;
        int status;
    };
    // Ids and parameters that are malformed expect 400, while well-formed names that match nothing
    // expect 404. Escapes count in their decoded form: ..%2F.. is one id containing slashes and
    // gives 400, whereas plain ../.. gives further path segments and 404. A parameter is also
    // refused where it has no meaning, so lines=1 works for folded but not for timeline.
    const std::vector<Case> cases = {
        {"/api/sessions/nope/folded", 404},
        {"/api/sessions/linked/folded", 404},
        {"/api/sessions/..%2F..%2Fetc/folded", 400},
        {"/api/sessions/%2e%2e/folded", 400},
        {"/api/sessions/a%00b/folded", 400},
        {"/api/sessions/../../etc/passwd", 404},
        {"/api/sessions/%zz/folded", 400},
        {s + "/nothing", 404},
        {"/api/nothing", 404},
        {"/nothing", 404},
        {"/assets/../app.html", 404},
        {s + "/folded?mode=gpu", 400},
        {s + "/folded?mode=cpu&mode=wall", 400},
        {s + "/folded?from=soon", 400},
        {s + "/folded?from=-5", 400},
        {s + "/folded?from=9&to=3", 400},
        {s + "/folded?lines=2", 400},
        {s + "/folded?thread=", 400},
        {s + "/folded?bogus=1", 400},
        {s + "/timeline?lines=1", 400},
        {s + "?mode=cpu", 400},
        {"/api/sessions?x=1", 400},
        {"/api/diff?base=" + id, 400},
        {"/api/diff?base=" + id + "&test=nope", 404},
        {"/api/diff?base=..&test=" + id, 400},
    };
    for (const Case& c : cases) {
        Reply r = get(http_, c.target);
        EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
        // Exactly one newline, and more than five characters below, together mean one line that
        // says something.
        EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << c.target << ": " << r.body;
        EXPECT_GT(r.body.size(), 5u) << c.target;
    }
    // The counterpart to the table: all the folded parameters together in valid form, with an end
    // time far beyond the samples, are accepted.
    EXPECT_EQ(get(http_, s + "/folded?mode=wall&from=0&to=99999999999999&thread=worker&lines=1").status, 200);

    // Other methods, bodies and hosts.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(http_) + "\r\n";
    EXPECT_EQ(http_request(http_, "POST /api/sessions HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n").status, 405);
    EXPECT_EQ(http_request(http_, "GET /api/sessions HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc").status, 400);
    // Only the Host differs from a good request, so the 403 is due to the name alone; localhost
    // with the same port is accepted next.
    EXPECT_EQ(http_request(http_, "GET /api/sessions HTTP/1.1\r\nHost: evil.example:" + std::to_string(http_) +
                                     "\r\nConnection: close\r\n\r\n")
                  .status,
              403);
    EXPECT_EQ(http_request(http_, "GET /api/sessions HTTP/1.1\r\nHost: localhost:" + std::to_string(http_) +
                                     "\r\nConnection: close\r\n\r\n")
                  .status,
              200);
    // A single oversized header has to be answered with its own status, 431, and not with a
    // general 400.
    EXPECT_EQ(http_request(http_, "GET /api/sessions HTTP/1.1\r\n" + host + "X: " + std::string(20000, 'x') + "\r\n\r\n")
                  .status,
              431);
    // A request line with neither target nor version.
    EXPECT_EQ(http_request(http_, "BREW\r\n\r\n").status, 400);
    // HEAD: the head alone.
    Reply head = http_request(http_, "HEAD / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // Pages carry a policy that keeps every request inside talmer.
    Reply page = get(http_, "/sessions/" + id);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos) << page.head;
    EXPECT_EQ(get(http_, "/assets/app.js").status, 200);
    // Nothing was made outside the output folder's sessions.
    EXPECT_FALSE(fs::exists(root_ / "outside" / "profile.pb.gz"));
}

// Does without the fixture because each talmer here needs different flags. The first process has
// to stay alive through the busy check, as it is what occupies the port, and is stopped at the
// end.
TEST(WebFlags, ABusyExplicitPortFailsAndNoHttpServesNone) {
    fs::path out = fs::path(testing::TempDir()) / ("web-flags-" + std::to_string(::getpid()));
    ChildProcess first(ORVIK_TALMER, {"--port", "0", "--http-port", "0", "--out", out.string()});
    ASSERT_TRUE(first.wait_for_out("/\n", kTimeoutMs)) << first.err();
    // The output ends like ":4321/" and a newline. The text after the last colon is cut at the
    // slash, which leaves "4321", kept as a string because it is passed on as a flag and searched
    // for in the message.
    std::string web = first.out().substr(first.out().rfind(':') + 1);
    web.resize(web.find('/'));
    // --port is 0 here, so the web view's port is the only thing that can clash.
    ProcessResult busy = run_process(ORVIK_TALMER, {"--port", "0", "--http-port", web, "--out", out.string()}, kTimeoutMs);
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_NE(busy.err.find("web view: cannot listen on 127.0.0.1 port " + web), std::string::npos) << busy.err;
    EXPECT_EQ(std::count(busy.err.begin(), busy.err.end(), '\n'), 1) << busy.err;
    // The failure has to come before any address is printed; otherwise a caller waiting for that
    // line would take talmer to be up.
    EXPECT_EQ(busy.out, "");
    ProcessResult bad = run_process(ORVIK_TALMER, {"--port", "0", "--http-bind", "nowhere", "--out", out.string()}, kTimeoutMs);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("nowhere"), std::string::npos) << bad.err;

    // The web view's port when none is named.
    ProcessResult help = run_process(ORVIK_TALMER, {"--help"}, kTimeoutMs);
    EXPECT_TRUE(std::regex_search(help.out, std::regex("--http-port[^\n]*=1338\n"))) << help.out;

    // With --once it ends after one session of its own accord: talmer
    // prints its address before it takes SIGTERM, so a signal sent at once
    // could find it without its handler.
    ChildProcess none(ORVIK_TALMER, {"--port", "0", "--no-http", "--out", out.string(), "--once"});
    // Without a web view there is only the listening line, which ends without a slash, so a bare
    // newline is what to wait for.
    ASSERT_TRUE(none.wait_for_out("\n", kTimeoutMs)) << none.err();
    EXPECT_EQ(none.out().find("web view"), std::string::npos) << none.out();
    {
        // stoi stops at the newline after the port. The block ends the client's lifetime before
        // the wait below.
        orvik::test::TcpClient one(std::stoi(none.out().substr(none.out().rfind(':') + 1)));
        EXPECT_TRUE(one.send(lambda_unit("104", "0x0000000800c01a00") + "/*done*/"));
    }
    EXPECT_EQ(none.wait(kTimeoutMs).exit_code, 0) << none.err();
    first.send_signal(SIGTERM);
    EXPECT_EQ(first.wait(kTimeoutMs).exit_code, 0);
    fs::remove_all(out);
}

}  // namespace
