// talmer: the collector server for orvik agents, and its offline report.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <string>

#include "talmer/cmd_query.h"
#include "talmer/cmd_run.h"
#include "talmer/server.h"

namespace {

// --mode: "cpu" counts runnable threads, "wall" every thread block (what
// --all-threads always meant). Both given must agree.
bool apply_mode(const std::string& mode, bool all_threads_flag, talmer::ProfileOptions& profile) {
    // Without --mode, the value the parser stored in profile.all_threads for --all-threads stands.
    if (mode.empty()) return true;
    bool wall = mode == "wall";
    // Both calls pass the same field that is set below, so the flag comes in by value and still
    // shows what was parsed. "--all-threads --mode cpu" is refused here, while "--all-threads
    // --mode wall" goes through.
    if (all_threads_flag && !wall) {
        std::fprintf(stderr, "talmer: --all-threads is --mode wall; it cannot go with --mode %s\n", mode.c_str());
        return false;
    }
    profile.all_threads = wall;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A write to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);  // a file size limit fails the write instead of killing talmer

    talmer::ServerOptions server;
    // The ports are parsed into ints, so that the range check sees the number as typed; narrowing
    // to 16 bits waits until parsing has succeeded.
    int port = server.port;
    std::size_t top = server.top;
    CLI::App app{"talmer: receives the streams of profiled VMs and writes, per session, the raw stream, "
                 "collapsed stacks, a speedscope profile, a flame graph page and a summary."};
    app.set_help_flag("--help,-h", "Print this help and exit");
    app.add_option("--bind", server.bind, "Address to listen on")->capture_default_str();
    app.add_option("--port", port, "Port to listen on (0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    int http_port = server.http_port;
    app.add_option("--http-port", http_port, "Port of the web view (0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->capture_default_str();
    app.add_option("--http-bind", server.http_bind, "Address of the web view")->capture_default_str();
    bool no_http = false;
    app.add_flag("--no-http", no_http, "No web view");
    app.add_option("--out", server.out_dir, "Folder for the session folders")->capture_default_str();
    app.add_flag("--once", server.once, "Exit after the first session has ended");
    // An empty string means that the option was not given. apply_mode relies on this, so neither
    // gets a default here.
    std::string mode, report_mode;
    app.add_option("--mode", mode, "cpu: count runnable threads (the default); wall: count every thread")
        ->check(CLI::IsMember({"cpu", "wall"}));
    app.add_flag("--all-threads", server.profile.all_threads, "The same as --mode wall");
    app.add_flag("--lines", server.profile.lines, "Frames carry their line number (Class.method:LINE)");
    app.add_option("--top", top, "Methods in the summary tables")->check(CLI::Range(1, 100000))->capture_default_str();
    app.add_option("--max-connections", server.max_connections, "Open connections at most; more are refused")
        ->check(CLI::Range(1, 1000000))
        ->capture_default_str();
    app.add_option("--header-timeout", server.header_timeout_s,
                   "Seconds a connection may take to send a valid header before it is closed (0: no limit)")
        ->check(CLI::Range(0, 86400))
        ->capture_default_str();
    app.add_option("--session-memory", server.session_memory_mib,
                   "MiB one session may hold (profile and pending unit); past it the session is closed")
        ->check(CLI::Range(1, 1 << 20))
        ->capture_default_str();

    talmer::StoreOptions store_options;
    talmer::add_store_flags(app, store_options);
    talmer::QueryOptions query_options;
    CLI::App* query = talmer::add_query_command(app, query_options);

    std::string stream, report_out;
    // The report has options of its own, so "--lines" after "report" changes only report_profile,
    // and the same flag before "report" can be told apart and refused.
    talmer::ProfileOptions report_profile;
    std::size_t report_top = 20;
    CLI::App* report = app.add_subcommand("report", "Write the same outputs from a saved stream file, offline");
    report->add_option("STREAM", stream, "Saved stream (a session's stream.txt)")->required();
    report->add_option("--out", report_out, "Folder for the outputs")->required();
    report->add_option("--mode", report_mode, "cpu: count runnable threads (the default); wall: count every thread")
        ->check(CLI::IsMember({"cpu", "wall"}));
    report->add_flag("--all-threads", report_profile.all_threads, "The same as --mode wall");
    report->add_flag("--lines", report_profile.lines, "Frames carry their line number (Class.method:LINE)");
    report->add_option("--top", report_top, "Methods in the summary tables")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();

    talmer::RunCommand run_cmd;
    talmer::AttachCommand attach_cmd;
    CLI::App* run = talmer::add_run_command(app, run_cmd);
    CLI::App* attach = talmer::add_attach_command(app, attach_cmd);

    // COMMAND's own arguments after "run ... --" never meet the parser.
    int parsed_argc = talmer::cut_run_command(argc, argv, run_cmd);
    // The bound variables hold their defaults until parse() has run, so what depends on the user's
    // choices has to come after this block.
    try {
        app.parse(parsed_argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help arrives as an exception too, with exit code 0, and app.exit() prints the help
        // text. Real usage errors leave with 2, as do the checks below.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        std::fprintf(stderr, "talmer: %s (see --help)\n", e.what());
        return 2;
    }

    if (report->parsed() || query->parsed()) {
        // Options typed before the subcommand land in the server's fields. In "talmer --top 5
        // report s.txt --out d" the 5 would go to server.top while the report kept its 20, so the
        // command is refused rather than run with the option ignored. Each name listed must be
        // registered on app: get_option() throws on an unknown one, and this loop is outside the
        // try block.
        for (const char* server_only : {"--bind", "--port", "--out", "--once", "--all-threads", "--lines", "--top",
                                        "--mode", "--max-connections", "--header-timeout", "--session-memory",
                                        "--clickhouse", "--clickhouse-database", "--clickhouse-cluster",
                                        "--clickhouse-buffer", "--clickhouse-exit-wait", "--http-port", "--http-bind",
                                        "--no-http"}) {
            if (app.get_option(server_only)->count() > 0) {
                std::fprintf(stderr, "talmer: %s belongs after \"%s\" or to the server (see --help)\n", server_only,
                             report->parsed() ? "report" : "query");
                return 2;
            }
        }
        if (query->parsed()) return talmer::run_query(query_options, *query);
        // As for the server, the flag and the field are the same variable; this settles it before
        // the report reads report_profile.
        if (!apply_mode(report_mode, report_profile.all_threads, report_profile)) return 2;
        return talmer::run_report(stream, report_out, report_profile, report_top);
    }
    for (CLI::App* sub : {run, attach}) {
        if (!sub->parsed()) continue;
        // This goes through the options registered on app instead of a fixed list, so a new server
        // option is refused before "run" or "attach" without a change here.
        for (const CLI::Option* o : app.get_options()) {
            if (o->count() == 0) continue;
            // The lookup gives null instead of throwing, because a missing name is an expected
            // answer: it selects the message. An option the subcommand also has was merely put too
            // early; any other does not belong to it.
            if (sub->get_option_no_throw(o->get_name()) != nullptr)
                std::fprintf(stderr, "talmer: %s belongs after \"%s\" or to the server (see --help)\n",
                             o->get_name().c_str(), sub->get_name().c_str());
            else
                std::fprintf(stderr, "talmer: %s is not an option of talmer %s (see talmer %s --help)\n",
                             o->get_name().c_str(), sub->get_name().c_str(), sub->get_name().c_str());
            return 2;
        }
        return sub == run ? talmer::run_command(run_cmd) : talmer::attach_command(attach_cmd);
    }
    // Control gets here only without a subcommand, since each of the four returns above.
    if (!apply_mode(mode, server.profile.all_threads, server.profile)) return 2;
    // The casts lose nothing, because the parser has limited both ports to 0 through 65535.
    server.port = static_cast<std::uint16_t>(port);
    server.http_port = static_cast<std::uint16_t>(http_port);
    server.http = !no_http;
    // count() tells whether an option was typed, not whether its value changed: --http-port with
    // the default number still sets http_required.
    server.http_required = app.get_option("--http-port")->count() > 0 || app.get_option("--http-bind")->count() > 0;
    server.top = top;
    std::unique_ptr<talmer::Store> store;
    if (!talmer::start_store_from_flags(store_options, store)) return 2;
    // The server only borrows the store; the unique_ptr above owns it and has to outlive
    // run_server(). The pointer may be null even after a successful start, hence the check before
    // close().
    server.store = store.get();
    server.store_url = store_options.url;
    server.store_database = store_options.database;
    int rc = talmer::run_server(server);
    // The store is closed only after the server has returned, and the server's result remains the
    // exit code.
    if (store) store->close();
    return rc;
}
