// Asking the fleet store: the samples that match a filter, aggregated in
// ClickHouse to one row per (thread name, stack) with its count, the
// stacks' frames fetched once each, and a Profile built from them so the
// report writers serve the fleet as they serve one session.
// Plain functions; the caller owns the client (one thread).
#ifndef TALMER_STORE_QUERY_H
#define TALMER_STORE_QUERY_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talmer/profile.h"
#include "talmer/report.h"
#include "talmer/store_http.h"

namespace talmer {

struct StoreFilter {
    std::optional<std::string> description;
    std::optional<std::int64_t> pid;
    std::optional<std::uint64_t> from_ms, to_ms;  // arrival time, [from, to)
    bool wall = false;                            // every thread block, not only runnable ones
};

struct StoreFrame {
    std::string class_name, method, signature, file;
    std::int32_t line = 0;
};

struct FleetStack {
    std::string thread;
    std::uint64_t count = 0;
    std::vector<StoreFrame> frames;  // root first; empty when the stack was not stored
};

struct FleetResult {
    std::vector<FleetStack> stacks;
    std::uint64_t samples = 0, sessions = 0, vms = 0, descriptions = 0, collectors = 0;
    std::uint64_t first_ms = 0, last_ms = 0;
    std::uint64_t unknown_stack_samples = 0;  // their stack row is missing
};

// The WHERE clause of FILTER (never empty: "1" matches everything).
std::string store_where(const StoreFilter& filter);

// PROGRESS, when given, hears one line before the long part.
bool query_fleet(StoreClient& client, const std::string& database, const StoreFilter& filter, FleetResult& out,
                 std::string& error, const std::function<void(const std::string&)>& progress = nullptr);

// Adds RESULT's samples to PROFILE (whose options say whether frames carry lines).
void fill_profile(const FleetResult& result, Profile& profile);

// The name and status line of a fleet profile's summary: the filter that
// chose its samples, MODE, and what RESULT holds.
SessionInfo fleet_session_info(const StoreFilter& filter, const std::string& mode, const FleetResult& result);

// TIME: seconds since the epoch, an ISO date and time in UTC
// ("2026-12-22T08:00:00Z", "2026-12-22 08:00", "2026-12-22"), or a time
// before NOW_MS ("-90s", "-15m", "-2h", "-1d"). False when it is none of these.
bool parse_store_time(std::string_view text, std::uint64_t now_ms, std::uint64_t& out_ms);

// "2026-12-22 08:00:00.123 UTC".
std::string format_store_time(std::uint64_t ms);

}  // namespace talmer

#endif
