// talmer query: a profile of every VM that any collector stored in
// ClickHouse, narrowed by description, pid, time and mode; the same files
// as a session folder (folded stacks, flame graph, summary, pprof).
// Also the serve flags that send samples to the store.
#ifndef TALMER_CMD_QUERY_H
#define TALMER_CMD_QUERY_H

#include <CLI/CLI.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "talmer/store.h"

namespace talmer {

struct QueryOptions {
    std::string url, database = "orvik", out_dir;
    std::string description, from, to, mode = "cpu";
    long long pid = 0;
    bool lines = false;
    std::size_t top = 20;
};

// The "query" subcommand, its options bound to OPTIONS.
CLI::App* add_query_command(CLI::App& app, QueryOptions& options);
int run_query(const QueryOptions& options, const CLI::App& command);

// The server's --clickhouse flags, bound to OPTIONS.
void add_store_flags(CLI::App& app, StoreOptions& options);
// Starts the store when --clickhouse was given. False (with the line
// printed) for bad values; STORE stays null without --clickhouse.
bool start_store_from_flags(const StoreOptions& options, std::unique_ptr<Store>& store);

}  // namespace talmer

#endif
