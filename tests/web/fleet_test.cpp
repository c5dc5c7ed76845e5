// The web view's fleet page against a real clickhouse-server on 127.0.0.1
// (skipped when it is not installed): a collector with --clickhouse and
// --http-port 0 stores simvm-run agents' samples, and the fleet API gives
// exactly what `talmer query` writes, for every filter; the page itself in
// headless Chromium (fleet_check.js). Without a store, or with one that
// does not answer, the fleet API says so and the sessions are served as ever.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../store/clickhouse_server.h"
#include "support/http_get.h"
#include "support/process.h"
#include "support/session_files.h"
#include "support/talmer_client.h"

namespace fs = std::filesystem;
using orvik::test::ChildProcess;
using orvik::test::ClickHouseServer;
using orvik::test::ProcessResult;
using orvik::test::read_file;
using orvik::test::session_dirs;
using orvik::test::sorted_lines;

namespace {

// Limit in milliseconds for each single wait or child process, not for a whole test, so a test
// with several waits can run for a multiple of it. The browser check has a longer limit of its
// own.
constexpr int kTimeoutMs = 60000;

// The process id in the name keeps two runs of this binary at the same time apart. The server's
// files, the cases' output and the query results go below it.
fs::path suite_root() {
    static const fs::path root = fs::path(testing::TempDir()) / ("web-fleet-" + std::to_string(::getpid()));
    return root;
}

// googletest gives a null current_test_info() when no test is running, so call this from a test
// body, not from Cleanup or a static initializer.
fs::path case_dir() { return suite_root() / ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

// The one server every case shares, started on first use.
ClickHouseServer* shared_server(std::string& why_not) {
    // The vector comes back by reference and keeps owning the server; callers get a plain pointer
    // that they must not delete. An empty vector means there is no server to use, and why_not then
    // holds the text for the skip message.
    auto& servers = orvik::test::shared_clickhouse_cluster(suite_root() / "ch", 1, why_not);
    return servers.empty() ? nullptr : servers[0].get();
}

// Runs once after the last test of the binary, because the server is shared and no single case may
// stop it.
class Cleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::string ignored;
        // The server was given a directory below suite_root(), so it has to be gone before that
        // tree is removed.
        if (ClickHouseServer* s = shared_server(ignored)) s->kill();
        // After a failure the whole tree stays on disk, so the sessions and query output can be
        // looked at.
        if (!::testing::UnitTest::GetInstance()->Failed()) fs::remove_all(suite_root());
    }
};
// The variable exists for its initializer, which registers the environment before main() runs the
// tests. googletest takes ownership of the object, so nothing here deletes it.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

using Reply = orvik::test::HttpReply;

Reply get(int port, const std::string& target) { return orvik::test::http_get(port, target); }

// Finds the first "key":number in the text instead of parsing the JSON, so a space after the colon
// or a quoted number does not match. The key goes into the regex as it is and must hold no special
// characters. A missing key gives -1, which no count compared below can equal.
long long json_number(const std::string& json, const std::string& key) {
    std::smatch m;
    if (std::regex_search(json, m, std::regex("\"" + key + "\":(-?[0-9]+)"))) return std::stoll(m[1]);
    return -1;
}

// Gives -1 when the label is missing. std::stol stops at the first character that is no digit, so
// "x, samples: 42, y" gives 42; with no number after the label it throws and the test fails.
long number_after(const std::string& text, const std::string& label) {
    std::size_t at = text.find(label);
    return at == std::string::npos ? -1 : std::stol(text.substr(at + label.size()));
}

// The lines after the first (which names how long the query took), sorted,
// without the threads' keys: the store numbers threads in the order
// ClickHouse returns them, which two runs of one query need not share, nor
// need they order equal counts alike.
std::vector<std::string> summary_body(const std::string& text) {
    std::size_t nl = text.find('\n');
    // Text without a line break has no body. An empty result on both sides would compare equal, so
    // the callers check the status and the sample count as well.
    if (nl == std::string::npos) return {};
    // Matches a space and eight hex digits in parentheses at the end of a line: "main (00001000)"
    // becomes "main".
    static const std::regex key(" \\([0-9A-Fa-f]{8}\\)$");
    std::vector<std::string> lines = sorted_lines(text.substr(nl + 1));
    for (std::string& l : lines) l = std::regex_replace(l, key, "");
    // Sorted a second time because cutting the key can move a line: "a !x" sorts before "a
    // (00000001)", but the shortened "a" sorts before "a !x".
    std::sort(lines.begin(), lines.end());
    return lines;
}

// talmer with its web view on a free port; extra flags appended.
struct Talmer {
    std::unique_ptr<ChildProcess> process;
    // The port for agents and the port of the web view. Both stay 0 until the constructor has read
    // them from the output.
    int port = 0, http = 0;
    fs::path out;

    Talmer(const fs::path& dir, const std::vector<std::string>& extra) : out(dir / "out") {
        // Port 0 lets the system pick free ports, so collectors of parallel runs don't collide;
        // the numbers must then be read back from the output.
        std::vector<std::string> args = {"--port", "0", "--http-port", "0", "--out", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<ChildProcess>(ORVIK_TALMER, args);
        // The web view's line ends in a slash and comes after the listening line, so once it is
        // there both ports can be read. EXPECT is used because googletest's ASSERT macros can't
        // return from a constructor.
        EXPECT_TRUE(process->wait_for_out("/\n", kTimeoutMs)) << process->err();
        std::smatch m;
        std::string text = process->out();
        if (std::regex_search(text, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)\nweb view on "
                                                  "http://127\\.0\\.0\\.1:([0-9]+)/\n"))) {
            port = std::stoi(m[1]);
            http = std::stoi(m[2]);
        }
        // If the two lines did not match, both ports are still 0; this reports the output that was
        // found instead.
        EXPECT_GT(http, 0) << text;
    }
    // Asks the collector to end and gives its exit code, which the tests expect to be 0. Nothing
    // can be fetched from it afterwards, though its error output is still read for failure
    // messages.
    int stop() {
        process->send_signal(SIGTERM);
        return process->wait(kTimeoutMs).exit_code;
    }
};

// Starts one simulated VM for each description and returns when the last has ended. The
// description becomes part of the session's folder name, by which the first test tells the
// sessions apart.
void run_agents(int port, const std::vector<std::string>& descriptions, const std::string& seconds) {
    std::vector<std::unique_ptr<ChildProcess>> running;
    for (const std::string& d : descriptions)
        running.push_back(std::make_unique<ChildProcess>(
            ORVIK_SIMVM_RUN, std::vector<std::string>{"--agent", ORVIK_AGENT_LIB, "--options",
                                                      "server=127.0.0.1,port=" + std::to_string(port) +
                                                          ",refresh=10,description=" + d,
                                                      "--seconds", seconds, "--threads", "3"}));
    // Waiting starts after every process was launched, so the agents run side by side and the
    // collector serves them at the same time.
    for (auto& p : running) EXPECT_EQ(p->wait(kTimeoutMs).exit_code, 0);
}

struct Query {
    int exit_code = -1;
    std::string folded, summary, err;
};

// Runs the command line query against the database that the first test's collector fills. Check
// exit_code before the texts, since they are read from the output folder whether or not the
// command succeeded.
Query talmer_query(const std::string& url, const std::vector<std::string>& extra) {
    static int n = 0;
    // A new folder for each call, so a query that writes nothing can't be mistaken for an earlier
    // one's result.
    fs::path dir = suite_root() / ("query-" + std::to_string(++n));
    std::vector<std::string> args = {"query", "--clickhouse", url, "--clickhouse-database", "webfleet",
                                     "--out", dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult r = orvik::test::run_process(ORVIK_TALMER, args, kTimeoutMs);
    return Query{r.exit_code, read_file(dir / "profile.folded"), read_file(dir / "summary.txt"), r.err};
}

// The sessions' own summaries give the expected numbers. Once the store has caught up with them,
// each filter is asked through the web API and through the command, and both must agree with each
// other and with those numbers. The later checks reuse the same collector and totals, so their
// order matters.
TEST(WebFleet, TheFleetApiGivesWhatTalmerQueryWritesAndThePageShowsIt) {
    std::string why_not;
    ClickHouseServer* store = shared_server(why_not);
    if (!store) GTEST_SKIP() << "SKIP: " << why_not;
    const std::string url = store->url();
    Talmer t(case_dir(), {"--clickhouse", url, "--clickhouse-database", "webfleet"});
    run_agents(t.port, {"alpha", "beta"}, "1.2");
    // The agents' exit does not yet mean that the collector has closed their sessions, and the
    // summaries are read next. The count is checked too, because all_of holds for an empty list.
    ASSERT_TRUE(orvik::test::poll_until(
        [&] {
            auto dirs = session_dirs(t.out);
            return dirs.size() == 2 && std::all_of(dirs.begin(), dirs.end(), orvik::test::session_ended);
        },
        kTimeoutMs))
        << t.process->err();
    long total = 0, alpha = 0;
    long alpha_pid = 0;
    fs::path alpha_dir;
    for (const fs::path& d : session_dirs(t.out)) {
        long n = number_after(read_file(d / "summary.txt"), ", samples: ");
        total += n;
        if (d.filename().string().find("-alpha-") != std::string::npos) {
            alpha = n;
            // std::stol reads the leading digits of the folder name and stops at the dash:
            // "2144-alpha-..." gives 2144.
            alpha_pid = std::stol(d.filename().string());
            alpha_dir = d;
        }
    }
    ASSERT_GT(alpha, 0);
    // Beta must have samples as well, otherwise a description filter that does nothing would give
    // the same count as a working one.
    ASSERT_GT(total, alpha);

    Reply status = get(t.http, "/api/fleet");
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find("\"enabled\":true"), std::string::npos) << status.body;
    EXPECT_NE(status.body.find("\"database\":\"webfleet\""), std::string::npos) << status.body;

    // The store takes the rows in batches of its own: wait until all are in.
    Reply profile;
    ASSERT_TRUE(orvik::test::poll_until(
        [&] {
            // The reply is kept outside the lambda: after the wait it holds the one that matched,
            // and the checks below read it.
            profile = get(t.http, "/api/fleet/profile");
            return profile.status == 200 && json_number(profile.body, "samples") == total;
        },
        kTimeoutMs))
        << profile.status << " " << profile.body.substr(0, 500);
    EXPECT_NE(profile.head.find("Content-Type: application/json"), std::string::npos);
    EXPECT_EQ(json_number(profile.body, "vms"), 2);
    EXPECT_EQ(json_number(profile.body, "descriptions"), 2);
    EXPECT_GT(json_number(profile.body, "rows"), 0);

    // Every filter of talmer query, through the API and through the command.
    struct Case {
        // One filter in both spellings, the API's query string without its question mark and the
        // command's flags, with the sample count expected from either.
        std::string params;
        std::vector<std::string> flags;
        long samples;  // -1: more than the cpu total
    };
    const std::string pid = std::to_string(alpha_pid);
    // The rows rest on the two agents' totals. An unknown description gives 0, as does an end one
    // hour ago, since the samples were just taken. Line numbers and top change how the result is
    // shown, not how many samples it counts.
    const std::vector<Case> cases = {
        {"", {}, total},
        {"description=alpha", {"--description", "alpha"}, alpha},
        {"description=gamma", {"--description", "gamma"}, 0},
        {"pid=" + pid, {"--pid", pid}, alpha},
        {"pid=" + pid + "&lines=1", {"--pid", pid, "--lines"}, alpha},
        {"mode=wall", {"--mode", "wall"}, -1},
        {"from=-1h&to=2999-01-01", {"--from", "-1h", "--to", "2999-01-01"}, total},
        {"to=-1h", {"--to", "-1h"}, 0},
        {"description=beta&top=3", {"--description", "beta", "--top", "3"}, total - alpha},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params);
        const std::string q = c.params.empty() ? "" : "?" + c.params;
        Reply folded = get(t.http, "/api/fleet/profile.folded" + q);
        Reply summary = get(t.http, "/api/fleet/summary.txt" + q);
        ASSERT_EQ(folded.status, 200) << folded.body;
        ASSERT_EQ(summary.status, 200) << summary.body;
        Query cli = talmer_query(url, c.flags);
        ASSERT_EQ(cli.exit_code, 0) << cli.err;
        // Compared as sorted lines, since the order of the stacks is not part of the promise.
        EXPECT_EQ(sorted_lines(folded.body), sorted_lines(cli.folded));
        long samples = number_after(summary.body, ", samples: ");
        if (c.samples >= 0) {
            EXPECT_EQ(samples, c.samples) << summary.body;
        } else {
            EXPECT_GT(samples, total) << summary.body;
        }
        // Relative times name the moment they were read; the rest is the same text.
        if (c.params.find("=-") == std::string::npos) {
            EXPECT_EQ(summary_body(summary.body), summary_body(cli.summary));
        }
        EXPECT_NE(summary.head.find("filename=\"summary.txt\""), std::string::npos);
    }
    // One VM's fleet stacks are its session's own.
    EXPECT_EQ(sorted_lines(get(t.http, "/api/fleet/profile.folded?pid=" + pid).body),
              sorted_lines(read_file(alpha_dir / "profile.folded")));

    Reply html = get(t.http, "/api/fleet/flamegraph.html?description=alpha");
    EXPECT_EQ(html.status, 200);
    EXPECT_NE(html.body.find("<html"), std::string::npos);
    Reply pb = get(t.http, "/api/fleet/profile.pb.gz");
    ASSERT_EQ(pb.status, 200);
    // 1f 8b are the two bytes that open each gzip file.
    EXPECT_EQ(pb.body.substr(0, 2), "\x1f\x8b");
#ifdef ORVIK_GO
    fs::path pb_file = case_dir() / "fleet.pb.gz";
    {
        // The block closes the file, and so flushes it, before pprof opens it below.
        std::FILE* f = std::fopen(pb_file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(pb.body.data(), 1, pb.body.size(), f);
        std::fclose(f);
    }
    setenv("HOME", case_dir().c_str(), 1);  // pprof keeps its settings under HOME
    ProcessResult top = orvik::test::run_process(ORVIK_GO, {"tool", "pprof", "-top", pb_file.string()}, kTimeoutMs);
    // pprof adds up the samples by itself, so an outside reader has to arrive at the same total.
    EXPECT_NE(top.out.find(" of " + std::to_string(total) + " total"), std::string::npos) << top.out << top.err;
#endif

    // Bad requests: one line each.
    const std::vector<std::pair<std::string, int>> bad = {
        {"/api/fleet/profile?mode=gpu", 400},      {"/api/fleet/profile?pid=abc", 400},
        {"/api/fleet/profile?from=yesterday", 400}, {"/api/fleet/profile?top=0", 400},
        {"/api/fleet/profile?lines=2", 400},       {"/api/fleet/profile?bogus=1", 400},
        {"/api/fleet/profile?pid=1&pid=2", 400},   {"/api/fleet/profile?from=2026-12-22&to=2026-12-21", 400},
        {"/api/fleet?x=1", 400},                   {"/api/fleet/nothing", 404},
        {"/api/fleetx", 404},
    };
    // Covers unknown and repeated parameters, values that don't parse, a range that ends before it
    // starts, and paths that merely begin like the API's. Exactly one line break means a one line
    // message.
    for (const auto& [target, code] : bad) {
        Reply r = get(t.http, target);
        EXPECT_EQ(r.status, code) << target << ": " << r.body;
        EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 1) << target << ": " << r.body;
    }
    // A description with SQL in it is a value, not SQL.
    Reply quoted = get(t.http, "/api/fleet/profile?description=a%27%20OR%20%271%27%3D%271");
    EXPECT_EQ(quoted.status, 200) << quoted.body;
    EXPECT_EQ(json_number(quoted.body, "samples"), 0) << quoted.body;

    // The page in headless Chromium.
#ifdef ORVIK_NODE
    ProcessResult page = orvik::test::run_process(
        ORVIK_NODE,
        {ORVIK_FLEET_CHECK, "http://127.0.0.1:" + std::to_string(t.http), std::to_string(total), std::to_string(alpha),
         (case_dir() / "chromium").string()},
        270000);
    // Exit code 77 counts as a skip: the script's output is printed and the test goes on.
    if (page.exit_code == 77) std::printf("%s", page.out.c_str());
    else EXPECT_EQ(page.exit_code, 0) << page.out << page.err;
#else
    std::printf("SKIP: node not found; the fleet page's browser check did not run\n");
#endif
    EXPECT_EQ(t.stop(), 0) << t.process->err();
}

// Needs no ClickHouse, so it runs on machines where the first test is skipped. Each collector has
// its own folder below the case's.
TEST(WebFleet, WithoutAStoreTheFleetApiSaysSoAndAStoreThatFailsIsAnError) {
    Talmer plain(case_dir() / "plain", {});
    Reply off = get(plain.http, "/api/fleet");
    EXPECT_EQ(off.status, 200);
    // A collector without a store is a normal state, so the status call answers 200 and says so;
    // asking for a profile is what fails, with a message that names the missing flag.
    EXPECT_EQ(off.body, "{\"enabled\":false}\n");
    Reply none = get(plain.http, "/api/fleet/profile");
    EXPECT_EQ(none.status, 404);
    EXPECT_NE(none.body.find("--clickhouse"), std::string::npos) << none.body;
    EXPECT_EQ(get(plain.http, "/fleet").status, 200);
    EXPECT_EQ(plain.stop(), 0);

    // Nothing listens on port 1: the fleet answers 502, sessions are served on.
    Talmer down(case_dir() / "down", {"--clickhouse", "http://127.0.0.1:1/", "--clickhouse-exit-wait", "0"});
    run_agents(down.port, {"lonely"}, "0.3");
    Reply failed = get(down.http, "/api/fleet/profile");
    // 502 tells a store that fails apart from the 404 of a collector that has none.
    EXPECT_EQ(failed.status, 502) << failed.body;
    EXPECT_NE(failed.body.find("fleet store: "), std::string::npos) << failed.body;
    EXPECT_EQ(std::count(failed.body.begin(), failed.body.end(), '\n'), 1) << failed.body;
    // The session must be listed although its samples could not be stored. Polling keeps the test
    // from depending on the moment at which the listing catches up.
    EXPECT_TRUE(orvik::test::poll_until(
        [&] { return get(down.http, "/api/sessions").body.find("\"description\":\"lonely\"") != std::string::npos; },
        kTimeoutMs));
    EXPECT_EQ(down.stop(), 0) << down.process->err();
}

}  // namespace
