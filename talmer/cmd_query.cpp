// talmer query, and the server's store flags.
#include "talmer/cmd_query.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "talmer/console.h"
#include "talmer/pprof.h"
#include "talmer/report.h"
#include "talmer/store_http.h"
#include "talmer/store_query.h"

namespace talmer {

// CLI11 keeps references to the fields of O and fills them during parsing, so O must outlive the
// parse. The time texts are taken as they come; run_query parses them, because relative forms need
// the current time.
CLI::App* add_query_command(CLI::App& app, QueryOptions& o) {
    CLI::App* q = app.add_subcommand(
        "query", "Write a profile of every VM stored in ClickHouse by any collector (aggregated in ClickHouse)");
    q->add_option("--clickhouse", o.url, "ClickHouse's HTTP interface, e.g. http://127.0.0.1:8123/")->required();
    q->add_option("--clickhouse-database", o.database, "Database of the tables")->capture_default_str();
    q->add_option("--out", o.out_dir, "Folder for the outputs")->required();
    q->add_option("--description", o.description, "Only VMs with this description");
    q->add_option("--pid", o.pid, "Only VMs with this process id");
    q->add_option("--from", o.from,
                  "Samples that arrived at or after TIME (UTC: 2026-12-22T08:00:00Z, epoch seconds, or -15m/-2h/-1d)");
    q->add_option("--to", o.to, "Samples that arrived before TIME (same forms as --from)");
    q->add_option("--mode", o.mode, "cpu: runnable threads only; wall: every thread block")
        ->check(CLI::IsMember({"cpu", "wall"}))
        ->capture_default_str();
    q->add_flag("--lines", o.lines, "Frames carry their line number (Class.method:LINE)");
    q->add_option("--top", o.top, "Methods in the summary tables")->check(CLI::Range(1, 100000))->capture_default_str();
    return q;
}

// Returns 2 for a bad URL or time, before anything is created or queried, 1 when the folder, the
// query or a write fails, and 0 once the outputs are written. Output files are written only after
// the query succeeded, so a failed query leaves those of an earlier run untouched.
int run_query(const QueryOptions& o, const CLI::App& command) {
    StoreUrl url;
    std::string error;
    if (!parse_store_url(o.url, url, error)) {
        std::fprintf(stderr, "talmer: query: --clickhouse: %s\n", error.c_str());
        return 2;
    }
    StoreFilter filter;
    filter.wall = o.mode == "wall";
    // The test is whether the flag was given, not what it holds, so an explicit empty description
    // still sets the filter.
    if (command.get_option("--description")->count() > 0) filter.description = o.description;
    if (command.get_option("--pid")->count() > 0) filter.pid = o.pid;
    // Read once for both flags, so --from -2h and --to -1h are measured from the same instant and
    // span exactly one hour. It has to be the system clock, as the times are counted from the
    // epoch.
    const auto now_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // The tuples hold pointers because make_tuple copies its arguments: a parsed time must reach
    // the filter itself through *slot. An absent flag leaves its slot as StoreFilter set it up.
    for (auto [flag, text, slot] : {std::make_tuple("--from", &o.from, &filter.from_ms),
                                    std::make_tuple("--to", &o.to, &filter.to_ms)}) {
        if (command.get_option(flag)->count() == 0) continue;
        std::uint64_t ms = 0;
        if (!parse_store_time(*text, now_ms, ms)) {
            std::fprintf(stderr,
                         "talmer: query: %s: not a time: \"%s\" (use 2026-12-22T08:00:00Z, epoch seconds, or -15m)\n",
                         flag, text->c_str());
            return 2;
        }
        *slot = ms;
    }

    // Done before the query, so an unusable folder is reported without waiting for ClickHouse.
    // create_directories returns false without an error when the folder already exists, hence the
    // check of the error code rather than of the result.
    std::error_code fs_ec;
    std::filesystem::create_directories(o.out_dir, fs_ec);
    if (fs_ec || !std::filesystem::is_directory(o.out_dir)) {
        std::fprintf(stderr, "talmer: query: --out: cannot create the folder %s\n", o.out_dir.c_str());
        return 1;
    }

    StoreClient client(url, "", std::chrono::seconds(300));
    FleetResult result;
    // A steady clock, so that adjusting the system time during the query cannot distort the
    // duration. It covers query_fleet alone, not the rendering below.
    auto begin = std::chrono::steady_clock::now();
    auto progress = [](const std::string& line) { log_line("query: " + line); };
    if (!query_fleet(client, o.database, filter, result, error, progress)) {
        std::fprintf(stderr, "talmer: query: %s\n", error.c_str());
        return 1;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    ProfileOptions profile_options;
    profile_options.lines = o.lines;
    profile_options.all_threads = filter.wall;  // only what the filter kept arrives; this names the mode
    Profile profile(profile_options);
    fill_profile(result, profile);

    const SessionInfo info = fleet_session_info(filter, o.mode, result);

    // The cast drops the fraction of a millisecond: 1.2345 s is shown as 1234 ms. This text goes
    // both to summary.txt and to standard output.
    std::string summary = "stored in ClickHouse at " + url.text + ", database " + o.database + "; " +
                          std::to_string(result.stacks.size()) + " (thread, stack) rows aggregated in " +
                          std::to_string(static_cast<int>(seconds * 1000)) + " ms\n" +
                          summary_text(profile, info, o.top);
    std::string pprof = pprof_gz(profile, o.mode, error);
    const std::filesystem::path dir(o.out_dir);
    // The whole list is built before the loop starts, so all four contents are rendered before the
    // first file is written.
    for (auto [name, content] : {std::make_pair("profile.folded", folded_text(profile)),
                                 std::make_pair("flamegraph.html", flamegraph_html(profile, info)),
                                 std::make_pair("summary.txt", summary), std::make_pair("profile.pb.gz", pprof)}) {
        // The first failure ends the command; files written earlier in the loop stay in the
        // folder.
        if (!write_file_atomic((dir / name).string(), content, error)) {
            std::fprintf(stderr, "talmer: query: %s\n", error.c_str());
            return 1;
        }
    }
    // Written by length rather than as a format string, so a percent sign in a method name or
    // description comes out unchanged.
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    std::string html = std::filesystem::absolute(dir / "flamegraph.html").lexically_normal().string();
    std::printf("\nflame graph: %s\n", html.c_str());
    std::fflush(stdout);
    return 0;
}

// O must outlive the parse here too, since the two lambdas below also hold a reference to it. They
// run only when their flag is given; otherwise the value already in O stands. The defaults named
// in their help are plain text and do not follow a change in StoreOptions.
void add_store_flags(CLI::App& app, StoreOptions& o) {
    app.add_option("--clickhouse", o.url,
                   "Also store every sample in ClickHouse over its HTTP interface, e.g. http://127.0.0.1:8123/");
    app.add_option("--clickhouse-database", o.database, "Database for the store's tables (created if missing)")
        ->capture_default_str();
    app.add_option("--clickhouse-cluster", o.cluster,
                   "Create the tables as Distributed over this cluster (with *_local tables on this server)");
    // The shift turns MiB into bytes: 256 becomes 268435456. CLI11 checks the range before it
    // calls the lambda, so at most 2^20 MiB, or 2^40 bytes, is stored.
    app.add_option_function<std::size_t>(
           "--clickhouse-buffer", [&o](const std::size_t& mb) { o.max_buffer = mb << 20; },
           "MiB of samples kept while ClickHouse is unreachable; newer ones are dropped past it (default 256)")
        ->check(CLI::Range(1, 1 << 20));
    app.add_option_function<unsigned>(
           "--clickhouse-exit-wait", [&o](const unsigned& s) { o.close_timeout = std::chrono::seconds(s); },
           "Seconds talmer waits at exit for ClickHouse to take what is queued (default 10)")
        ->check(CLI::Range(0, 3600));
}

// Success does not mean there is a store: with no URL this returns true and leaves the pointer as
// it was, so callers must test the pointer before using it. False means a store was asked for and
// could not start.
bool start_store_from_flags(const StoreOptions& options, std::unique_ptr<Store>& store) {
    if (options.url.empty()) return true;
    std::string error;
    store = Store::start(options, error);
    if (!store) {
        std::fprintf(stderr, "talmer: %s\n", error.c_str());
        return false;
    }
    return true;
}

}  // namespace talmer
