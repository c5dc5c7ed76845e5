// The fleet store against real clickhouse-server processes on 127.0.0.1:
// collectors and simvm-run agents into one store, then `talmer query`
// against the collectors' own files; the store killed mid-session; a full
// queue; two shards against one server. One pair of servers serves every
// case (their start-up is the slow part); each case uses its own database.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "clickhouse_server.h"
#include "support/example_unit.h"
#include "support/process.h"
#include "support/session_files.h"
#include "support/statistics_block.h"
#include "support/talmer_client.h"
#include "talmer/store.h"
#include "talmer/store_query.h"

namespace fs = std::filesystem;
using orvik::test::ChildProcess;
using orvik::test::ClickHouseServer;
using orvik::test::ProcessResult;
using orvik::test::read_file;
using orvik::test::session_dirs;
using orvik::test::sorted_lines;

#ifndef ORVIK_TALMER
#error "the store tests need ORVIK_TALMER"
#endif

namespace {

constexpr int kTimeoutMs = 30000;

fs::path suite_root() {
    // The process id keeps two runs of this program at the same time out of each other's folders.
    static const fs::path root = fs::path(testing::TempDir()) / ("talmer-store-" + std::to_string(::getpid()));
    return root;
}

// The two servers every case shares, started on first use.
std::vector<std::unique_ptr<ClickHouseServer>>& shared_servers(std::string& why_not) {
    return orvik::test::shared_clickhouse_cluster(suite_root() / "shared", 2, why_not);
}

class Cleanup : public ::testing::Environment {
public:
    void TearDown() override {
        std::string ignored;
        // The servers are killed before the folder goes, as they write their data and logs under
        // it.
        shared_servers(ignored).clear();
        // After a failure the folders stay, with the server logs, session files and query results
        // that explain it.
        if (!::testing::UnitTest::GetInstance()->Failed()) fs::remove_all(suite_root());
    }
};
// The initializer registers the environment before main runs the tests. googletest takes ownership
// of the object and deletes it, so nothing here may.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

// Gives -1 when LABEL is absent, which no real count equals. The number ends at the first
// character that is not a digit: "samples: 12 of 30" with the label "samples: " gives 12. A label
// with no number after it makes stol throw.
long number_after(const std::string& text, const std::string& label) {
    std::size_t at = text.find(label);
    if (at == std::string::npos) return -1;
    return std::stol(text.substr(at + label.size()));
}

// A talmer collector, on port 0.
struct Collector {
    std::unique_ptr<ChildProcess> process;
    int port = 0;
    fs::path out;

    Collector(const fs::path& dir, const std::vector<std::string>& extra) : out(dir) {
        std::vector<std::string> args = {"--port", "0", "--out", out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        process = std::make_unique<ChildProcess>(ORVIK_TALMER, args);
        // The newline shows that the whole first line is there; without the wait the port could be
        // read half written.
        EXPECT_TRUE(process->wait_for_out("\n", kTimeoutMs)) << process->err();
        const std::string prefix = "listening on 127.0.0.1:";
        std::string line = process->out();
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        port = line.rfind(prefix, 0) == 0 ? std::stoi(line.substr(prefix.size())) : 0;
    }
    // Waits for N ended sessions.
    bool sessions_ended(std::size_t n) const {
        return orvik::test::poll_until(
            [&] {
                auto dirs = session_dirs(out);
                // The number must match exactly: a session too many keeps this polling until the
                // timeout, and the result is false.
                if (dirs.size() != n) return false;
                for (const auto& d : dirs)
                    if (!orvik::test::session_ended(d)) return false;
                return true;
            },
            kTimeoutMs);
    }
    // SIGTERM, as an operator stops it; its exit status.
    int stop() {
        process->send_signal(SIGTERM);
        ProcessResult r = process->wait(kTimeoutMs);
        return r.exit_code;
    }
};

// The collector is only pointed at, so it must outlive the run_agents call. Several agents may
// share one.
struct Agent {
    std::string description;
    Collector* collector;
};

// Runs simvm-run agents at once, each for SECONDS; their standard outputs.
std::vector<std::string> run_agents(const std::vector<Agent>& agents, const std::string& seconds) {
    // All agents are started before the first wait, so their sessions overlap. Outputs come back
    // in the order of AGENTS, whichever process ends first.
    std::vector<std::unique_ptr<ChildProcess>> running;
    for (const Agent& a : agents)
        running.push_back(std::make_unique<ChildProcess>(
            ORVIK_SIMVM_RUN,
            std::vector<std::string>{"--agent", ORVIK_AGENT_LIB, "--options",
                                     "server=127.0.0.1,port=" + std::to_string(a.collector->port) +
                                         ",refresh=10,description=" + a.description,
                                     "--seconds", seconds, "--threads", "3"}));
    std::vector<std::string> outs;
    for (auto& p : running) {
        ProcessResult r = p->wait(60000);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        outs.push_back(r.out);
    }
    return outs;
}

// A session folder's local figures.
struct LocalSession {
    fs::path dir;
    long pid = 0;
    std::string description;
    long samples = 0;
};

std::vector<LocalSession> local_sessions(const std::vector<const Collector*>& collectors) {
    std::vector<LocalSession> out;
    for (const Collector* c : collectors) {
        for (const fs::path& d : session_dirs(c->out)) {
            LocalSession s;
            s.dir = d;
            std::string name = d.filename().string();  // PID-DESCRIPTION-TIME
            // stol stops at the first dash, which leaves the process id.
            s.pid = std::stol(name);
            // Takes what lies between the first and the last dash, so a description may hold
            // dashes itself: in "412-my-app-1700" they are at 3 and 10, and substr(4, 6) gives
            // "my-app".
            s.description = name.substr(name.find('-') + 1, name.rfind('-') - name.find('-') - 1);
            // The local count comes from the collector's own summary, independent of the store,
            // and is what the store's answers are measured against.
            s.samples = number_after(read_file(d / "summary.txt"), ", samples: ");
            out.push_back(s);
        }
    }
    return out;
}

// Without a description every session counts; with one, only sessions whose description is exactly
// equal.
long sum_samples(const std::vector<LocalSession>& sessions, const std::string& description = "") {
    long n = 0;
    for (const auto& s : sessions)
        if (description.empty() || s.description == description) n += s.samples;
    return n;
}

// Both folded texts hold the same stacks with the same counts; else the
// first line where they part.
::testing::AssertionResult same_stacks(const std::string& a, const std::string& b) {
    // Sorted first, because the order of the lines carries no meaning and may differ between a
    // query and a collector's file.
    std::vector<std::string> x = sorted_lines(a), y = sorted_lines(b);
    if (x == y) return ::testing::AssertionSuccess();
    // Ends at the first differing line, or at the end of the shorter list, where cut prints
    // "(end)" for the side that ran out.
    std::size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
    auto cut = [](const std::vector<std::string>& v, std::size_t i) {
        return i < v.size() ? v[i].substr(0, 300) : std::string("(end)");
    };
    return ::testing::AssertionFailure() << x.size() << " against " << y.size() << " stacks; first difference:\n  "
                                         << cut(x, i) << "\n  " << cut(y, i);
}

struct QueryResult {
    int exit_code = -1;
    long samples = -1;
    std::string folded, summary, err;
    fs::path dir;
};

QueryResult run_query(const std::string& url, const std::string& database, const std::vector<std::string>& extra) {
    static int n = 0;
    QueryResult q;
    // Each query writes to a folder of its own, so a query that fails cannot pick up the files of
    // an earlier one.
    q.dir = suite_root() / ("query-" + std::to_string(++n));
    std::vector<std::string> args = {"query", "--clickhouse", url, "--clickhouse-database", database,
                                     "--out", q.dir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult r = orvik::test::run_process(ORVIK_TALMER, args, 60000);
    q.exit_code = r.exit_code;
    q.err = r.err;
    q.summary = read_file(q.dir / "summary.txt");
    q.folded = read_file(q.dir / "profile.folded");
    // A query that wrote no summary gives -1 here, which keeps a failure apart from a query that
    // matched 0 samples.
    q.samples = number_after(q.summary, ", samples: ");
    return q;
}

// Polls until the store answers EXPECTED samples for the query (a
// Distributed table forwards its rows to the shards in the background).
QueryResult query_expecting(const std::string& url, const std::string& database, const std::vector<std::string>& extra,
                            long expected) {
    QueryResult q;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Asks at least once. When the time runs out the last answer is returned as it is, so callers
    // still have to check samples, and their message shows what the store had.
    do {
        q = run_query(url, database, extra);
        if (q.samples == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    return q;
}

// Use it once, at the top of a test body: it declares why_not and SERVERS in the test's own scope,
// and GTEST_SKIP returns from the function it stands in. Wrapping it in a block or a helper would
// lose both effects.
#define REQUIRE_STORE(servers)                                                               \
    std::string why_not;                                                                     \
    auto& servers = shared_servers(why_not);                                                 \
    if (servers.empty()) GTEST_SKIP() << "SKIP: " << why_not;                                \
    if (!fs::exists(ORVIK_SIMVM_RUN) || !fs::exists(ORVIK_AGENT_LIB))                        \
        GTEST_SKIP() << "SKIP: simvm-run or the agent library is missing";

fs::path case_dir() {
    return suite_root() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(Store, FleetQueryGivesExactlyTheCollectorsLocalCounts) {
    REQUIRE_STORE(servers);
    const std::string url = servers[0]->url();
    Collector one(case_dir() / "one", {"--clickhouse", url, "--clickhouse-database", "fleet"});
    Collector two(case_dir() / "two", {"--clickhouse", url, "--clickhouse-database", "fleet", "--lines"});
    // "alpha" runs under both collectors, so asking for that description has to join sessions that
    // came in by different ways.
    run_agents({{"alpha", &one}, {"beta", &one}, {"alpha", &two}}, "1.5");
    ASSERT_TRUE(one.sessions_ended(2)) << one.process->err();
    ASSERT_TRUE(two.sessions_ended(1)) << two.process->err();
    // Both collectors have exited before the first query, so no rows are still on their way from
    // them and the counts can be compared without polling.
    EXPECT_EQ(one.stop(), 0);
    EXPECT_EQ(two.stop(), 0);
    EXPECT_NE(one.process->err().find("samples stored in ClickHouse at " + url), std::string::npos)
        << one.process->err();
    EXPECT_EQ(one.process->err().find("dropped"), std::string::npos) << one.process->err();

    std::vector<LocalSession> local = local_sessions({&one, &two});
    ASSERT_EQ(local.size(), 3u);
    const long total = sum_samples(local), alpha = sum_samples(local, "alpha");
    // Guards against an empty run, in which all the equalities below would hold as 0 = 0.
    ASSERT_GT(sum_samples(local, "beta"), 0);
    ASSERT_GT(alpha, 0);

    QueryResult all = run_query(url, "fleet", {});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    EXPECT_EQ(all.samples, total) << all.summary;
    // Three agents make three VMs and three sessions, "alpha" and "beta" are the two descriptions,
    // and both collectors run on this one machine.
    EXPECT_NE(all.summary.find("of 3 VMs (3 sessions, 2 descriptions) from 1 collector hosts"), std::string::npos)
        << all.summary;
    for (const char* f : {"profile.folded", "flamegraph.html", "summary.txt", "profile.pb.gz"})
        EXPECT_GT(fs::file_size(all.dir / f), 0u) << f;

    QueryResult one_service = run_query(url, "fleet", {"--description", "alpha"});
    EXPECT_EQ(one_service.samples, alpha) << one_service.summary;
    // An unknown description is an answer of 0 samples, with a summary, not an error, which would
    // give -1.
    EXPECT_EQ(run_query(url, "fleet", {"--description", "gamma"}).samples, 0);

    // One VM's stacks are exactly its session's, with and without lines.
    for (const LocalSession& s : local) {
        // Collector two ran with --lines, so its local stacks carry line numbers and match only a
        // query that asks for them too.
        bool lines = s.dir.parent_path() == two.out;
        std::vector<std::string> args = {"--pid", std::to_string(s.pid)};
        if (lines) args.push_back("--lines");
        QueryResult vm = run_query(url, "fleet", args);
        EXPECT_EQ(vm.samples, s.samples) << vm.summary;
        EXPECT_TRUE(same_stacks(vm.folded, read_file(s.dir / "profile.folded"))) << s.dir;
    }

    // Wall time counts the waiting threads too; time bounds cut.
    EXPECT_GT(run_query(url, "fleet", {"--mode", "wall"}).samples, total);
    EXPECT_EQ(run_query(url, "fleet", {"--from", "-1h", "--to", "2999-01-01"}).samples, total);
    // The samples are at most minutes old, so an upper bound one hour back leaves none of them.
    EXPECT_EQ(run_query(url, "fleet", {"--to", "-1h"}).samples, 0);

    // pprof's own reader agrees on the total.
    if (fs::exists("/usr/bin/go") || fs::exists("/usr/lib/go/bin/go")) {
        // This check needs a go toolchain in one of two fixed places and is left out elsewhere.
        std::string go = fs::exists("/usr/bin/go") ? "/usr/bin/go" : "/usr/lib/go/bin/go";
        ProcessResult r =
            orvik::test::run_process(go, {"tool", "pprof", "-top", (all.dir / "profile.pb.gz").string()}, 60000);
        // The heading of pprof's -top report ends in the form "of 120 total", so the count is
        // searched for with both words around it; the number alone could match a row.
        EXPECT_NE(r.out.find(" of " + std::to_string(total) + " total"), std::string::npos) << r.out << r.err;
    }
}

TEST(Store, BadQueriesExitTwoWithOneLine) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"query", "--clickhouse", "https://127.0.0.1:1/", "--out", "x"},
          {"query", "--clickhouse", "http://127.0.0.1:8123/", "--out", "x", "--from", "yesterday"},
          {"query", "--clickhouse", "http://127.0.0.1:8123/", "--out", "x", "--mode", "gpu"},
          {"--clickhouse", "http://127.0.0.1:8123/path", "--port", "0"},
          {"--clickhouse", "http://127.0.0.1:1/", "--clickhouse-database", "a;b", "--port", "0"}}) {
        // Each command line has one bad value: the https scheme, the time, the mode, the path in
        // the URL, the database name. The first three are queries, the last two collectors, which
        // must end rather than begin to listen.
        ProcessResult r = orvik::test::run_process(ORVIK_TALMER, args, kTimeoutMs);
        EXPECT_EQ(r.exit_code, 2) << args[1] << "\n" << r.err;
        // One newline means one message, with no usage text behind it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // A store that does not answer is an error of its own, not an empty profile.
    ProcessResult r = orvik::test::run_process(
        ORVIK_TALMER, {"query", "--clickhouse", "http://127.0.0.1:1/", "--out", (case_dir() / "q").string()}, kTimeoutMs);
    // The arguments are well formed here, so the status is 1, apart from the 2 of a bad command
    // line.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
}

TEST(Store, StoreKilledMidSessionCostsNoLocalDataAndCatchesUp) {
    REQUIRE_STORE(servers);
    std::string error;
    // This case kills its server, so it starts one of its own; taking a shared one down would
    // break the other cases.
    auto own = orvik::test::start_clickhouse_cluster(case_dir() / "ch", 1, error);
    ASSERT_EQ(own.size(), 1u) << error;
    ClickHouseServer& store = *own[0];
    Collector c(case_dir() / "out", {"--clickhouse", store.url()});

    // The kill has to fall inside the session: it comes 700 ms after the collector reports one,
    // while the agent runs for 2.5 s. Some samples are thus sent before the outage and others have
    // to wait in the queue.
    std::thread outage([&] {
        EXPECT_TRUE(c.process->wait_for_err("session from", kTimeoutMs));
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        store.kill();
    });
    std::vector<std::string> agent_out = run_agents({{"steady", &c}}, "2.5");
    // The thread uses store and the collector's process, so it must be done before the checks and
    // the restart below touch them.
    outage.join();
    ASSERT_TRUE(c.sessions_ended(1)) << c.process->err();
    EXPECT_NE(c.process->err().find("cannot store in ClickHouse at " + store.url()), std::string::npos)
        << c.process->err();

    // Every unit the agent sent is in the local files, and talmer still serves.
    std::vector<LocalSession> local = local_sessions({&c});
    ASSERT_EQ(local.size(), 1u);
    orvik::test::StatisticsBlock stats = orvik::test::parse_statistics_block(agent_out[0]);
    // The agent prints how many packets it sent; the collector's unit count must equal it, so the
    // outage cost no unit on the local side.
    EXPECT_EQ(number_after(read_file(local[0].dir / "summary.txt"), "units: "), stats.packets);
    orvik::test::TcpClient probe(c.port);
    EXPECT_TRUE(probe.connected());
    probe.close();

    // Back up: what waited in the queue arrives, nothing was dropped.
    ASSERT_TRUE(store.start(error)) << error;
    // The restarted server has the same configuration, so the collector finds it at the old URL.
    // Stopping waits for this message, as an earlier stop could come before the queue has been
    // sent.
    EXPECT_TRUE(c.process->wait_for_err("takes rows again", kTimeoutMs)) << c.process->err();
    EXPECT_EQ(c.stop(), 0);
    EXPECT_EQ(c.process->err().find("dropped, "), std::string::npos) << c.process->err();
    // The collector was given no database name, so the rows are in "orvik". Equality rules out
    // both loss and double counting of rows sent around the kill.
    EXPECT_EQ(run_query(store.url(), "orvik", {}).samples, local[0].samples);
}

TEST(Store, FullQueueDropsNewSamplesAndSaysHowMany) {
    // Nothing listens on the store's port: every sample waits, then drops.
    std::string why_not;
    // Small limits on the queue and on the wait at exit make the overflow certain with this stream
    // and keep the stop short.
    Collector c(case_dir() / "out", {"--clickhouse", "http://127.0.0.1:1/", "--clickhouse-buffer", "1",
                                     "--clickhouse-exit-wait", "1"});
    constexpr int kUnits = 20000;  // two thread blocks with frames each: 40000 samples, ~4 MiB of rows
    std::string stream;
    // Each round adds a whole unit, header and message, so the collector must count kUnits of
    // them.
    for (int i = 0; i < kUnits; ++i) stream += orvik::test::kExampleHeader + orvik::test::kExampleMessage;
    stream += "/*done*/";
    {
        orvik::test::TcpClient client(c.port);
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send(stream));
    }
    ASSERT_TRUE(c.sessions_ended(1)) << c.process->err();
    std::vector<LocalSession> local = local_sessions({&c});
    ASSERT_EQ(local.size(), 1u);
    // The local files take every unit even though no sample reaches a store.
    EXPECT_EQ(number_after(read_file(local[0].dir / "summary.txt"), "units: "), kUnits);
    EXPECT_TRUE(c.process->wait_for_err("queue for ClickHouse is full", kTimeoutMs)) << c.process->err();
    // The totals below are final only after the exit, since samples still queued are given up
    // then: 2 * 20000 = 40000 dropped. A store that never answered does not change the exit
    // status.
    EXPECT_EQ(c.stop(), 0);
    // Each sample is either dropped at the full queue or given up at exit.
    EXPECT_NE(c.process->err().find("0 samples stored in ClickHouse at http://127.0.0.1:1/ (database orvik), " +
                                    std::to_string(2 * kUnits) + " dropped"),
              std::string::npos)
        << c.process->err();
}

TEST(Store, TwoShardsGiveTheAnswersOfOneServer) {
    REQUIRE_STORE(servers);
    ClickHouseServer& a = *servers[0];
    ClickHouseServer& b = *servers[1];
    const std::vector<std::string> sharded = {"--clickhouse-database", "sharded", "--clickhouse-cluster", "orvik_test"};
    // Collector x writes through server a and y through server b, so rows enter the cluster by
    // both doors.
    std::vector<std::string> to_a = {"--clickhouse", a.url()}, to_b = {"--clickhouse", b.url()};
    to_a.insert(to_a.end(), sharded.begin(), sharded.end());
    to_b.insert(to_b.end(), sharded.begin(), sharded.end());
    Collector x(case_dir() / "x", to_a);
    Collector y(case_dir() / "y", to_b);
    run_agents({{"alpha", &x}, {"beta", &x}, {"alpha", &y}}, "1");
    ASSERT_TRUE(x.sessions_ended(2)) << x.process->err();
    ASSERT_TRUE(y.sessions_ended(1)) << y.process->err();
    EXPECT_EQ(x.stop(), 0);
    EXPECT_EQ(y.stop(), 0);

    // The same streams once more, into one server's plain tables.
    std::vector<LocalSession> local = local_sessions({&x, &y});
    ASSERT_EQ(local.size(), 3u);
    // The single database is the reference. It is fed the recorded streams of the sharded
    // sessions, because a second run of the agents would sample different stacks.
    Collector z(case_dir() / "z", {"--clickhouse", a.url(), "--clickhouse-database", "single"});
    for (const LocalSession& s : local) {
        orvik::test::TcpClient client(z.port);
        ASSERT_TRUE(client.send(read_file(s.dir / "stream.txt")));
    }
    ASSERT_TRUE(z.sessions_ended(3)) << z.process->err();
    EXPECT_EQ(z.stop(), 0);

    const long total = sum_samples(local);
    // From here on a difference between the databases can only come from the sharding, as this one
    // holds the same total in plain tables.
    QueryResult one = query_expecting(a.url(), "single", {}, total);
    EXPECT_EQ(one.samples, total) << one.summary;
    // Either server must give the whole answer, not just its own shard's part.
    for (ClickHouseServer* entry : {&a, &b}) {
        QueryResult all = query_expecting(entry->url(), "sharded", {}, total);
        EXPECT_EQ(all.samples, total) << all.summary << all.err;
        EXPECT_TRUE(same_stacks(all.folded, one.folded));
        for (const std::vector<std::string>& filter :
             {std::vector<std::string>{"--description", "alpha"}, {"--mode", "wall", "--lines"},
              {"--pid", std::to_string(local[0].pid)}}) {
            // No polling is needed now: the unfiltered query above has already seen the full total
            // through this server.
            QueryResult s = run_query(entry->url(), "sharded", filter);
            QueryResult u = run_query(a.url(), "single", filter);
            // Without this, a filter that matched nothing on either side would pass as equal.
            EXPECT_GT(u.samples, 0) << filter[0];
            EXPECT_EQ(s.samples, u.samples) << filter[0];
            EXPECT_TRUE(same_stacks(s.folded, u.folded)) << filter[0];
        }
    }
    // Both shards hold part of the rows.
    long on_a = std::stol(a.query("SELECT count() FROM sharded.samples_local WHERE runnable = 1"));
    // A _local table holds one server's own rows. Only runnable = 1 is counted because the totals
    // leave waiting threads out, as the wall mode comparison in the fleet test shows.
    long on_b = std::stol(b.query("SELECT count() FROM sharded.samples_local WHERE runnable = 1"));
    EXPECT_GT(on_a, 0);
    EXPECT_GT(on_b, 0);
    // Together with the two checks above, this means the samples are split between the shards and
    // none is stored on both.
    EXPECT_EQ(on_a + on_b, total);
    EXPECT_GT(std::stol(a.query("SELECT count() FROM sharded.stacks_local")), 0);
    EXPECT_GT(std::stol(b.query("SELECT count() FROM sharded.stacks_local")), 0);
}

TEST(Store, AMethodIdReusedWithOtherNamesGetsItsOwnStack) {
    std::string why_not;
    auto& servers = shared_servers(why_not);
    // Only the servers are needed: this case drives the store from within the test, without
    // simvm-run or the agent library, so it does not use REQUIRE_STORE.
    if (servers.empty()) GTEST_SKIP() << "SKIP: " << why_not;
    talmer::StoreOptions options;
    options.url = servers[0]->url();
    options.database = "reuse";
    std::string error;
    auto store = talmer::Store::start(options, error);
    ASSERT_TRUE(store) << error;
    auto session = store->open_session();
    talmer::Header header;
    header.pid = 77;
    // The same method id 0x10 under two names, as after a class unload and
    // a new class load; one runnable thread, one frame each time.
    for (auto [class_name, method] : {std::pair{"pkg/Old", "gone"}, std::pair{"pkg/New", "fresh"}, std::pair{"pkg/New", "fresh"}}) {
        // The ids are the same in all three units and only the names differ. A stack looked up by
        // method id alone would put all three samples under pkg/Old.gone.
        talmer::Unit unit;
        unit.classes.push_back(talmer::ClassView{0x20, class_name, "unknown"});
        unit.methods.push_back(talmer::MethodView{0x20, 0x10, method, "()V", 0});
        unit.frames.push_back(talmer::FrameView{0x10, 5, 0});
        unit.threads.push_back(talmer::ThreadView{0x30, "main", "main", "system", 1, 1, 1, 0, 1});
        session->add_unit(header, unit);
    }
    // The session is released before its store is closed, and the counts are read after close,
    // when all three samples must have been inserted.
    session.reset();
    store->close();
    EXPECT_EQ(store->counts().inserted, 3u);

    talmer::StoreUrl url;
    ASSERT_TRUE(talmer::parse_store_url(options.url, url, error)) << error;
    talmer::StoreClient client(url, "", std::chrono::seconds(30));
    talmer::FleetResult result;
    ASSERT_TRUE(talmer::query_fleet(client, "reuse", {}, result, error)) << error;
    std::map<std::string, std::uint64_t> counts;
    for (const talmer::FleetStack& st : result.stacks) {
        ASSERT_EQ(st.frames.size(), 1u);
        // Adds up rather than assigns, so the result holds even if one stack comes back in more
        // than one entry.
        counts[st.frames[0].class_name + "." + st.frames[0].method] += st.count;
    }
    // The second pkg/New unit must land on the stack of the first, giving 2, while the old name
    // keeps its single sample.
    EXPECT_EQ(counts, (std::map<std::string, std::uint64_t>{{"pkg/New.fresh", 2}, {"pkg/Old.gone", 1}}));
}

}  // namespace
