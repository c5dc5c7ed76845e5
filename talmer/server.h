// talmer's two modes: the collector server (any number of agent connections,
// one session folder each) and the offline report of a saved stream.
#ifndef TALMER_SERVER_H
#define TALMER_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "talmer/profile.h"

namespace talmer {

class Store;

struct ServerOptions {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 1337;  // 0: the kernel picks one
    std::string out_dir = "./talmer-out";
    bool once = false;          // exit after the first session with a valid header has ended
    ProfileOptions profile;
    std::size_t top = 20;
    Store* store = nullptr;     // non-null: every session's samples also go to the fleet store
    std::string store_url, store_database;  // the store's, for the web view's fleet page
    // The web view (talmer/web/): pages and API on an address of their own.
    bool http = true;
    std::string http_bind = "127.0.0.1";
    std::uint16_t http_port = 1338;  // 0: the kernel picks one
    bool http_required = false;      // --http-port or --http-bind given: else a busy port only costs the web view
    std::size_t max_connections = 1000;  // more are refused
    unsigned header_timeout_s = 60;      // a connection without a valid header by then is closed; 0: never
    std::size_t session_memory_mib = 512;  // a session holding more is closed

    // For commands that run the server beside their own work (run, attach).
    bool handle_signals = true;  // SIGINT and SIGTERM finish the sessions and stop the server
    bool progress_lines = true;  // each open session's counts on standard error every second
    // On the serving thread once listening, with the port (instead of the
    // "listening on" line) and a stop callable from any thread until
    // run_server returns.
    std::function<void(std::uint16_t port, std::function<void()> stop)> on_listening;
    // On the serving thread: an agent connected; a session ended and its
    // reports are written (DIR: its folder; empty when it sent nothing).
    std::function<void()> on_session_start;
    std::function<void(const std::string& dir)> on_session_end;
};

// Listens, serves until SIGINT or SIGTERM (or the first session with
// once), finishes every open session's files. Returns the exit code.
int run_server(const ServerOptions& options);

// Writes the reports of the stream file STREAM into OUT_DIR and prints the
// summary and the flame graph's path. Returns the exit code.
int run_report(const std::string& stream, const std::string& out_dir, const ProfileOptions& profile,
               std::size_t top);

}  // namespace talmer

#endif
