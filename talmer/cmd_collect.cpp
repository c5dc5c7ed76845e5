/*
 * Turns parsed flags into server settings, finds the agent library, and runs the collector on a
 * second thread while the command's own thread watches it. The callbacks handed to run_server
 * record the port, the session counts and the folders under one mutex and signal one condition
 * variable, which the waiting methods sleep on. finish_collect_options has to follow parsing, and
 * port() has a usable value only after start() returned true, so the agent's option string is
 * built after that. Reading session_dirs() after stop() also catches the sessions that stopping
 * ended.
 */
#include "talmer/cmd_collect.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace talmer {

namespace {

namespace fs = std::filesystem;

constexpr char kAgentName[] = "liborvik.so";

// The folder of talmer's own binary, symbolic links resolved.
fs::path own_folder() {
    // The error_code overload turns an unreadable link into an empty path instead of an exception.
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

}  // namespace

void add_collect_options(CLI::App* cmd, CollectSettings& s) {
    cmd->add_option("--out", s.server.out_dir, "Folder for the session folders")->capture_default_str();
    // No default is captured here: the string stays empty unless the flag is given, which is how
    // finish_collect_options tells an absent --mode from an explicit cpu.
    cmd->add_option("--mode", s.mode, "cpu: count runnable threads (the default); wall: count every thread")
        ->check(CLI::IsMember({"cpu", "wall"}));
    cmd->add_flag("--all-threads", s.server.profile.all_threads, "The same as --mode wall");
    cmd->add_flag("--lines", s.server.profile.lines, "Frames carry their line number (Class.method:LINE)");
    cmd->add_option("--top", s.server.top, "Methods in the summary tables")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    cmd->add_option("--refresh", s.refresh_ms, "Milliseconds between the agent's snapshots")
        ->check(CLI::Range(1, 3600000))
        ->capture_default_str();
    cmd->add_option("--agent", s.agent, "liborvik.so to load (default: the one beside talmer)");
    // The range starts at 0, so a user cannot enter the -1 that stands for "not given".
    cmd->add_option("--http-port", s.http_port, "Port of the web view while the session runs (default: any free port)")
        ->check(CLI::Range(0, 65535));
    cmd->add_flag("--no-http", s.no_http, "No web view");
}

bool finish_collect_options(const char* command, CollectSettings& s) {
    // The web view lives only as long as the program, and its address is
    // printed: a free port unless one is asked for, so two runs never
    // contend for one.
    s.server.http = !s.no_http;
    // Any port that was given, 0 included, makes the web view required. With --http-port 8080 this
    // yields true and 8080; without the flag, -1 yields false and port 0.
    s.server.http_required = s.http_port >= 0;
    s.server.http_port = static_cast<std::uint16_t>(s.http_port >= 0 ? s.http_port : 0);
    // Without --mode, all_threads keeps whatever --all-threads set.
    if (s.mode.empty()) return true;
    bool wall = s.mode == "wall";
    if (s.server.profile.all_threads && !wall) {
        std::fprintf(stderr, "talmer: %s: --all-threads is --mode wall; it cannot go with --mode %s\n", command,
                     s.mode.c_str());
        return false;
    }
    // Only agreeing combinations get here: --mode wall switches all_threads on by itself, and
    // --mode cpu leaves it off.
    s.server.profile.all_threads = wall;
    return true;
}

std::string find_agent_library(const char* command, const std::string& flag) {
    std::error_code ec;
    if (!flag.empty()) {
        // The path is made absolute because another process, the JVM, loads the library, and its
        // working folder may differ from talmer's.
        fs::path given = fs::absolute(flag, ec);
        if (ec || !fs::is_regular_file(given, ec)) {
            std::fprintf(stderr, "talmer: %s: --agent: no such file: %s\n", command, flag.c_str());
            return "";
        }
        return fs::canonical(given, ec).string();
    }
    // The build tree keeps the library one folder above talmer's
    // (build/default/liborvik.so, build/default/talmer/talmer); an install
    // puts it in lib/orvik or lib beside bin.
    fs::path here = own_folder();
    // The first regular file wins, so the order is the priority. For a binary in /opt/t/bin the
    // candidates are /opt/t/bin, /opt/t, /opt/t/lib/orvik and /opt/t/lib, each with the library's
    // name appended.
    std::vector<fs::path> places = {here, here / "..", here / ".." / "lib" / "orvik", here / ".." / "lib"};
    std::string looked;
    for (const fs::path& place : places) {
        fs::path candidate = (place / kAgentName).lexically_normal();
        if (fs::is_regular_file(candidate, ec)) return fs::canonical(candidate, ec).string();
        looked += (looked.empty() ? "" : ", ") + candidate.string();
    }
    std::fprintf(stderr, "talmer: %s: cannot find %s (looked in %s); name it with --agent PATH\n", command,
                 kAgentName, looked.c_str());
    return "";
}

std::string agent_options(std::uint16_t port, int refresh_ms) {
    return "server=127.0.0.1,port=" + std::to_string(port) + ",refresh=" + std::to_string(refresh_ms);
}

// The server thread's callbacks use this object, and destroying a joinable std::thread terminates
// the program, so the thread is joined before any member goes away.
BackgroundServer::~BackgroundServer() { stop(); }

bool BackgroundServer::start(ServerOptions options) {
    options.bind = "127.0.0.1";
    options.port = 0;
    options.once = false;
    options.handle_signals = false;
    options.progress_lines = false;
    options.on_listening = [this](std::uint16_t port, std::function<void()> stop) {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = port;
        stop_ = std::move(stop);
        listening_ = true;
        changed_.notify_all();
    };
    options.on_session_start = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.started;
        changed_.notify_all();
    };
    options.on_session_end = [this](const std::string& dir) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_.ended;
        // A session without a folder still counts as ended; otherwise ended could never catch up
        // with started and the waiting loops would go on.
        if (!dir.empty()) dirs_.push_back(dir);
        changed_.notify_all();
    };
    // The options are captured by copy because start() returns, and its parameter dies, while
    // run_server is still using them.
    thread_ = std::thread([this, options] {
        int code = run_server(options);
        std::lock_guard<std::mutex> lock(mutex_);
        exit_code_ = code;
        finished_ = true;
        // Cleared in the same locked step that sets finished_, so a later stop() finds nothing to
        // call in a server that has returned.
        stop_ = nullptr;
        changed_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting for finished_ as well keeps start() from hanging when run_server returns before it
    // ever listens.
    changed_.wait(lock, [this] { return listening_ || finished_; });
    return listening_ && !finished_;
}

BackgroundServer::Counts BackgroundServer::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

// The comparison starts from the counts on entry, so a change made between a caller's counts() and
// this call does not wake it. The timeout bounds that delay, and it also lets attach_command look
// at its stop signal and the process.
void BackgroundServer::wait_for_change(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    Counts before = counts_;
    changed_.wait_for(lock, timeout, [&] {
        return counts_.started != before.started || counts_.ended != before.ended || finished_;
    });
}

// With no session started the condition is 0 >= 0, so this returns true at once.
bool BackgroundServer::wait_all_ended(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return counts_.ended >= counts_.started || finished_; });
}

int BackgroundServer::stop() {
    std::function<void()> stop;
    {
        // The lock covers only the copy. Holding it through the join would deadlock, since the
        // server thread takes the same mutex in its callbacks and to record its exit code. A
        // repeated call finds stop_ null and the thread already joined, and just returns the
        // stored code.
        std::lock_guard<std::mutex> lock(mutex_);
        stop = stop_;
    }
    // The stop callable stays valid until run_server returns, which the join
    // below waits for.
    if (stop) stop();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return exit_code_;
}

std::vector<std::string> BackgroundServer::session_dirs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dirs_;
}

void print_report_places(const char* command, const std::vector<std::string>& dirs) {
    if (dirs.empty()) {
        std::fprintf(stderr, "talmer: %s: no agent connected, so there are no reports\n", command);
        return;
    }
    for (const std::string& dir : dirs) {
        std::error_code ec;
        std::string shown = fs::absolute(dir, ec).lexically_normal().string();
        std::fprintf(stderr, "talmer: %s: reports in %s (flamegraph.html, summary.txt, profile.folded, "
                     "profile.speedscope.json)\n", command, shown.c_str());
    }
    std::fflush(stderr);
}

}  // namespace talmer
