// The fleet store against a real clickhouse-server on 127.0.0.1: rows per
// second through talmer's store (its encoding on the ingest thread, its
// batches over HTTP) beside ClickHouse's own bulk insert of the same rows
// from a file, in the same run; and the time of `talmer query` for a fleet
// profile of 10 million samples. Prints markdown; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "store/clickhouse_server.h"
#include "support/process.h"
#include "talmer/store.h"
#include "talmer/store_http.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A world of classes, methods and a pool of stacks, and units built from it
// as the parser hands them over.
struct World {
    // Method m belongs to class m / kMethodsPerClass, which gives 400 methods in all. kDepth must
    // stay above 8, the length of the base the constructor gives each stack.
    static constexpr int kClasses = 40, kMethodsPerClass = 10, kThreads = 32, kDepth = 24, kStacks = 2000;
    std::vector<std::string> class_names, sources, method_names, thread_names;
    std::vector<std::vector<std::pair<int, int>>> stacks;  // (method, line), innermost first
    // The one unit that make() refills. Its classes and methods are set once in the constructor
    // and stay the same for the whole run.
    talmer::Unit unit;

    World() {
        // The fixed seed makes the pool of stacks the same in every run, so figures from different
        // runs compare like with like.
        std::mt19937 rng(7);
        for (int c = 0; c < kClasses; ++c) {
            class_names.push_back("bench/pkg" + std::to_string(c % 5) + "/Class" + std::to_string(c));
            sources.push_back("Class" + std::to_string(c) + ".java");
        }
        for (int m = 0; m < kClasses * kMethodsPerClass; ++m) method_names.push_back("method" + std::to_string(m));
        for (int t = 0; t < kThreads; ++t) thread_names.push_back("worker-" + std::to_string(t));
        // Stacks share a base (a pool's run loop) and differ above it.
        for (int s = 0; s < kStacks; ++s) {
            std::vector<std::pair<int, int>> st;
            // Built from the outermost frame in: depths 0 to 7 take methods 0 to 7 in every stack,
            // deeper ones a random method. Line numbers are drawn at all depths, from 10 to 59, so
            // two stacks can differ in the base's lines too.
            for (int d = 0; d < kDepth; ++d) {
                int m = d < 8 ? d : static_cast<int>(rng() % (kClasses * kMethodsPerClass));
                st.emplace_back(m, 10 + static_cast<int>(rng() % 50));
            }
            // Turns the stack innermost first, as the field promises; the shared base then fills
            // the last eight places, method 7 down to method 0.
            std::reverse(st.begin(), st.end());
            stacks.push_back(std::move(st));
        }
        for (int c = 0; c < kClasses; ++c)
            unit.classes.push_back(talmer::ClassView{0x1000u + c, class_names[c], sources[c]});
        // The class is given twice, as an id and as a position in unit.classes. Method 57 has id
        // 0x100039, class id 0x1005 and class position 5.
        for (int m = 0; m < kClasses * kMethodsPerClass; ++m)
            unit.methods.push_back(talmer::MethodView{0x1000u + m / kMethodsPerClass, 0x100000u + m, method_names[m],
                                                      "()V", static_cast<std::uint32_t>(m / kMethodsPerClass)});
    }

    // Unit I: every thread on a stack drawn from the pool.
    const talmer::Unit& make(std::uint64_t i, std::mt19937& rng) {
        // The unit is reused, so the reference returned is good only until the next call, which
        // overwrites these parts.
        unit.index = i;
        unit.threads.clear();
        unit.frames.clear();
        for (int t = 0; t < kThreads; ++t) {
            const auto& st = stacks[rng() % kStacks];
            // frames.size() is read before this thread's frames are appended, so it is the offset
            // of its first frame in the unit's shared list: thread 3 starts at 72. Moving this
            // below the loop would point each thread at the next one's frames.
            talmer::ThreadView tv{0x2000u + t, thread_names[t], "main", "system", static_cast<std::uint64_t>(t),
                                  (t % 4 == 0) ? 2 : 1, kDepth, unit.frames.size(), static_cast<std::size_t>(kDepth)};
            for (const auto& [m, line] : st)
                unit.frames.push_back(talmer::FrameView{0x100000u + m, line, static_cast<std::uint32_t>(m)});
            unit.threads.push_back(tv);
        }
        return unit;
    }
};

// The server helper reports a failure inside the reply text, by a prefix. Statements the later
// steps depend on go through here, so a failed one ends the run before any table is printed.
std::string must(const orvik::test::ClickHouseServer& s, const std::string& sql) {
    std::string r = s.query(sql);
    if (r.rfind("ERROR: ", 0) == 0) {
        std::fprintf(stderr, "store bench: %s\n  in: %s\n", r.c_str(), sql.c_str());
        std::exit(1);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    std::string talmer;
    long long rows = 2'000'000, query_rows = 10'000'000;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps i over the value, so it is not read as an option itself. A value missing at the
        // end becomes an empty string, which atoll and atoi turn into 0, and the check after the
        // loop rejects that.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--talmer") talmer = next();
        else if (a == "--rows") rows = std::atoll(next().c_str());
        else if (a == "--query-rows") query_rows = std::atoll(next().c_str());
        else if (a == "--runs") runs = std::atoi(next().c_str());
        else {
            std::fprintf(stderr, "usage: orvik_bench_store --talmer PATH [--rows N] [--query-rows N] [--runs N]\n");
            return 2;
        }
    }
    // Also catches values that are not numbers, since they parse as 0.
    if (talmer.empty() || rows <= 0 || query_rows <= 0 || runs <= 0) {
        std::fprintf(stderr, "usage: orvik_bench_store --talmer PATH [--rows N] [--query-rows N] [--runs N]\n");
        return 2;
    }
    if (orvik::test::clickhouse_server_program().empty()) {
        std::printf("### Fleet store (ClickHouse)\n\nclickhouse-server is not installed: skipped.\n\n");
        return 0;
    }
    // The process id keeps benches running side by side apart; a directory left by an earlier
    // process with the same id is cleared first.
    const fs::path dir = fs::temp_directory_path() / ("orvik-bench-store-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    std::string error;
    auto servers = orvik::test::start_clickhouse_cluster(dir, 1, error);
    if (servers.empty()) {
        std::fprintf(stderr, "store bench: %s\n", error.c_str());
        return 1;
    }
    orvik::test::ClickHouseServer& ch = *servers[0];
    std::string version = must(ch, "SELECT version()");
    // Replies end in a newline, which would break the report's heading.
    version.pop_back();

    // 1. Rows through talmer's store: the ingest-side hook and the sending
    // thread, until close() has everything stored.
    World world;
    std::mt19937 rng(11);
    // Rounds down to whole units, one sample a thread: 2,000,000 rows make 62,500 units, while 100
    // rows make 3 units and 96 samples.
    const std::uint64_t units = static_cast<std::uint64_t>(rows) / World::kThreads;
    talmer::Header header;
    header.pid = 4242;
    header.has_description = true;
    header.description = "bench-service";
    std::fprintf(stderr, "store bench: %llu samples through the store\n",
                 static_cast<unsigned long long>(units * World::kThreads));
    talmer::StoreOptions options;
    options.url = ch.url();
    options.database = "bench";
    // 4 GiB. The shift is done in size_t because 4 << 30 does not fit an int.
    options.max_buffer = std::size_t{4} << 30;
    options.timeout = std::chrono::seconds(120);
    options.close_timeout = std::chrono::seconds(600);
    auto store = talmer::Store::start(options, error);
    if (!store) {
        std::fprintf(stderr, "store bench: %s\n", error.c_str());
        return 1;
    }
    // Tables first, so the timing is of the rows.
    while (ch.query("EXISTS TABLE bench.samples") != "1\n") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto session = store->open_session();
    Clock::time_point begin = Clock::now();
    double hook_seconds = 0;
    for (std::uint64_t i = 0; i < units; ++i) {
        // Building the unit stays outside hook_seconds, which covers add_unit alone, but it does
        // count in store_seconds.
        const talmer::Unit& u = world.make(i, rng);
        Clock::time_point h = Clock::now();
        session->add_unit(header, u);
        hook_seconds += seconds_since(h);
    }
    // The session is let go before the store closes, and both steps fall inside the timed span.
    session.reset();
    store->close();
    double store_seconds = seconds_since(begin);
    // Read after close(), when the numbers are final. The rates below divide by what was inserted,
    // so dropped samples do not raise them.
    talmer::Store::Counts counts = store->counts();
    const double stored = static_cast<double>(counts.inserted);

    // 2. The same rows from a file through ClickHouse's own client.
    const fs::path file = dir / "samples.rowbinary";
    {
        talmer::StoreUrl url;
        talmer::parse_store_url(ch.url(), url, error);
        talmer::StoreClient client(url, "", std::chrono::seconds(300));
        std::string data;
        // RowBinary carries no column names, so the select here and the insert below must name the
        // same columns in the same order; both use kSamplesColumns.
        if (!client.execute("SELECT " + std::string(talmer::kSamplesColumns) + " FROM bench.samples FORMAT RowBinary",
                            {}, data, error)) {
            std::fprintf(stderr, "store bench: %s\n", error.c_str());
            return 1;
        }
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the client reads it and its size is taken.
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    must(ch, "CREATE DATABASE IF NOT EXISTS bulk");
    // The same schema function as for the fleet tables, in a database of its own, so the bulk rows
    // do not mix with the store's.
    for (const std::string& s : talmer::store_schema("bulk", "")) must(ch, s);
    const std::string cfg = std::to_string(ch.tcp_port());
    begin = Clock::now();
    // The shell is there for the input redirection. The time includes starting the shell and the
    // client, not only the insert.
    orvik::test::ProcessResult bulk = orvik::test::run_process(
        "/bin/sh",
        {"-c", "clickhouse-client --host 127.0.0.1 --port " + cfg + " --query 'INSERT INTO bulk.samples (" +
                   std::string(talmer::kSamplesColumns) + ") FORMAT RowBinary' < " + file.string()},
        600000);
    double bulk_seconds = seconds_since(begin);
    if (bulk.exit_code != 0) std::fprintf(stderr, "store bench: clickhouse-client: %s\n", bulk.err.c_str());
    // The bulk rate uses what the table really holds. The reply keeps its newline, at which
    // std::stod simply stops.
    std::string bulk_rows = must(ch, "SELECT count() FROM bulk.samples");
    std::uintmax_t file_bytes = fs::file_size(file);

    // 3. A fleet of QUERY_ROWS samples made inside ClickHouse over the
    // stored stacks, then `talmer query` as a user runs it.
    std::fprintf(stderr, "store bench: %lld samples for the query\n", query_rows);
    must(ch, "CREATE DATABASE IF NOT EXISTS fleet");
    for (const std::string& s : talmer::store_schema("fleet", "")) must(ch, s);
    // Samples name their stacks by id, so the stacks are copied for the generated samples to refer
    // to.
    must(ch, "INSERT INTO fleet.stacks SELECT * FROM bench.stacks");
    // Each row follows from its number: 237 gives host17, s37, 1037, svc7, worker-13 and flag 1.
    // As 20 and 10 divide 200, each s value keeps to one host and one service. Times step back a
    // millisecond a row and start over after an hour's worth, so 10 million rows cover the hour
    // almost three times. The + 1 is needed because arrays count from 1.
    must(ch, "INSERT INTO fleet.samples (" + std::string(talmer::kSamplesColumns) +
                 ") WITH (SELECT groupArray(stack) FROM bench.stacks) AS ids "
                 "SELECT toUInt64(toUnixTimestamp(now())) * 1000 - number % 3600000, concat('host', toString(number % 20)), "
                 "concat('s', toString(number % 200)), toInt64(1000 + number % 200), concat('svc', toString(number % 10)), "
                 "concat('worker-', toString(number % 32)), toUInt8(number % 4 != 0), "
                 "arrayElement(ids, intHash64(number) % length(ids) + 1) FROM numbers(" +
                 std::to_string(query_rows) + ")");
    // Merges the table's parts before the queries, so that their times depend less on merges still
    // to come.
    must(ch, "OPTIMIZE TABLE fleet.samples FINAL");
    // args are added to the command line all cases share. seconds gets one entry a run, while
    // aggregated keeps the text of the last run that printed it, so the two columns of the report
    // need not come from the same run.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<double> seconds;
        std::string aggregated;
    };
    std::vector<Case> cases = {
        {"whole fleet, cpu", {}, {}, ""},
        {"one service (--description svc3)", {"--description", "svc3"}, {}, ""},
        {"whole fleet, wall, --lines", {"--mode", "wall", "--lines"}, {}, ""},
    };
    for (Case& c : cases) {
        for (int r = 0; r < runs; ++r) {
            std::vector<std::string> args = {"query", "--clickhouse", ch.url(), "--clickhouse-database", "fleet",
                                             "--out", (dir / "query").string()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            begin = Clock::now();
            orvik::test::ProcessResult q = orvik::test::run_process(talmer, args, 600000);
            c.seconds.push_back(seconds_since(begin));
            if (q.exit_code != 0) std::fprintf(stderr, "store bench: talmer query: %s\n", q.err.c_str());
            // 19 is the length of the searched text, so what is kept runs from there to " ms":
            // "rows aggregated in 84 ms" gives "84". Without a match the earlier value stays.
            std::size_t at = q.out.find("rows aggregated in ");
            if (at != std::string::npos) c.aggregated = q.out.substr(at + 19, q.out.find(" ms", at) - at - 19);
            // The sample count is shown for the first run only. 11 is the length of the searched
            // text, and the number ends at the next comma.
            std::size_t s = q.out.find(", samples: ");
            if (r == 0 && s != std::string::npos)
                std::fprintf(stderr, "store bench: %s: %s samples\n", c.what,
                             q.out.substr(s + 11, q.out.find(',', s + 11) - s - 11).c_str());
        }
        // Sorted so that the report can take the median by position.
        std::sort(c.seconds.begin(), c.seconds.end());
    }

    // The report goes to stdout in one piece at the end, and progress and errors to stderr, so
    // redirecting stdout keeps the markdown clean.
    std::printf("### Fleet store (ClickHouse %s on 127.0.0.1, one server)\n\n", version.c_str());
    std::printf("Inserting %.0f samples (%d threads a unit, %d distinct stacks of %d frames):\n\n", stored,
                World::kThreads, World::kStacks, World::kDepth);
    std::printf("| path | seconds | rows/s |\n|---|---:|---:|\n");
    std::printf("| talmer's store (hook on the ingest thread + batched HTTP inserts, until stored) | %.2f | %.0f |\n",
                store_seconds, stored / store_seconds);
    std::printf("| clickhouse-client bulk insert of the same rows from a file (%.0f MB RowBinary) | %.2f | %.0f |\n",
                static_cast<double>(file_bytes) / 1e6, bulk_seconds, std::stod(bulk_rows) / bulk_seconds);
    // A ratio above 1 means the store took in more rows a second than the bulk insert. The hook's
    // cost is spread over the stored samples: 0.5 s over 2,000,000 samples is 250 ns each.
    std::printf("\nRatio talmer / bulk: %.2f. The hook's own cost on the ingest thread: %.0f ns a sample "
                "(%.2f s in all). Dropped: %llu.\n\n",
                (stored / store_seconds) / (std::stod(bulk_rows) / bulk_seconds), 1e9 * hook_seconds / stored,
                hook_seconds, static_cast<unsigned long long>(counts.dropped));
    // 200 and 10 are written out here and must follow the moduli in the insert that makes the
    // samples.
    std::printf("`talmer query` on %lld stored samples (200 VMs, 10 services, %d stacks), whole command, "
                "median of %d:\n\n",
                query_rows, World::kStacks, runs);
    std::printf("| query | seconds | ClickHouse part (ms) |\n|---|---:|---:|\n");
    // Position size / 2 is the middle of an odd number of runs, the second of 3; for an even
    // number it is the upper of the middle two, the third of 4.
    for (const Case& c : cases)
        std::printf("| %s | %.2f | %s |\n", c.what, c.seconds[c.seconds.size() / 2], c.aggregated.c_str());
    std::printf("\n");
    // The server was started on this directory, so it goes first and its files after it. ch refers
    // to an element of servers and must not be used from here on.
    servers.clear();
    fs::remove_all(dir);
    return 0;
}
