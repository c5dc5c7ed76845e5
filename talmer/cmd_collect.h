// What talmer run and talmer attach share: their options, the collector
// running on a thread of its own beside the program they profile, the agent
// library they load into it, and the closing lines that say where the
// reports are. Used from the main thread of talmer only.
#ifndef TALMER_CMD_COLLECT_H
#define TALMER_CMD_COLLECT_H

#include <CLI/CLI.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "talmer/server.h"

namespace talmer {

struct CollectSettings {
    ServerOptions server;     // bind and port are fixed: 127.0.0.1, a free port
    std::string mode;         // "cpu" or "wall"; empty: as --all-threads says
    int refresh_ms = 10;
    std::string agent;        // --agent; empty: found beside talmer
    int http_port = -1;       // --http-port; -1: any free port (the address is printed)
    bool no_http = false;
};

// Adds the options of both commands to CMD.
void add_collect_options(CLI::App* cmd, CollectSettings& settings);

// Checks the options once parsed (--mode against --all-threads) and sets
// the web view's; false after printing why.
bool finish_collect_options(const char* command, CollectSettings& settings);

// The absolute path of liborvik.so: FLAG when given, else found beside
// talmer's binary in the build tree or an installed layout. Empty after
// printing why, with the places looked in.
std::string find_agent_library(const char* command, const std::string& flag);

// The agent's option string for a collector on 127.0.0.1:PORT.
std::string agent_options(std::uint16_t port, int refresh_ms);

// The collector on a thread of its own: no signal handling (the command
// handles signals), no per-second progress lines (the program's own output
// matters more).
class BackgroundServer {
public:
    BackgroundServer() = default;
    ~BackgroundServer();
    BackgroundServer(const BackgroundServer&) = delete;
    BackgroundServer& operator=(const BackgroundServer&) = delete;

    // Listens on 127.0.0.1, a free port. False when the server could not
    // start; it said why on standard error.
    bool start(ServerOptions options);
    std::uint16_t port() const { return port_; }

    struct Counts {
        std::size_t started = 0;  // agents that connected
        std::size_t ended = 0;    // sessions ended, their reports written
    };
    Counts counts() const;
    // Waits until a session starts or ends, or TIMEOUT passes.
    void wait_for_change(std::chrono::milliseconds timeout) const;
    // Waits until every session that started has ended, or TIMEOUT passes;
    // true when none is open.
    bool wait_all_ended(std::chrono::milliseconds timeout) const;

    // Ends the open sessions (their reports are written) and the server;
    // returns its exit code. Safe to call more than once.
    int stop();

    // The folders of the sessions that ended, in the order they ended.
    std::vector<std::string> session_dirs() const;

private:
    mutable std::mutex mutex_;  // guards everything below but thread_
    mutable std::condition_variable changed_;
    bool listening_ = false;
    bool finished_ = false;  // run_server returned
    int exit_code_ = 0;
    std::uint16_t port_ = 0;
    std::function<void()> stop_;
    Counts counts_;
    std::vector<std::string> dirs_;
    std::thread thread_;
};

// Prints, on standard error, where the reports of DIRS are (or that no agent
// connected).
void print_report_places(const char* command, const std::vector<std::string>& dirs);

}  // namespace talmer

#endif
