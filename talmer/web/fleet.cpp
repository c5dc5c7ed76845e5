/*
 * Answers the fleet API with one worker thread behind a bounded queue. handle() replies at once to
 * the status path and to paths outside the API, and queues the rest. run() takes requests in order
 * and hands each to answer(), which checks the parameters, queries the store, builds a profile
 * from the rows and formats it as the path asks. The mutex covers the queue and the stop flag,
 * while the store client belongs to the worker alone and is kept from one query to the next.
 */
#include "talmer/web/fleet.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <string_view>

#include "talmer/pprof.h"
#include "talmer/profile.h"
#include "talmer/report.h"
#include "talmer/store_http.h"
#include "talmer/store_query.h"

namespace talmer {

namespace {

constexpr std::size_t kMaxParamValue = 1024;
// One thread runs the queries, so a slow one delays those queued behind it for as long as this
// lets it run.
constexpr auto kQueryTimeout = std::chrono::seconds(300);

struct FleetQuery {
    StoreFilter filter;
    std::string mode = "cpu";
    bool lines = false;
    std::size_t top = 20;
};

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The first problem ends the parse with its reason in WHY. Q may be partly filled by then, so
// callers must not use it after false.
bool parse_fleet_query(const HttpRequest& request, FleetQuery& q, std::string& why) {
    static constexpr std::string_view kKeys[] = {"description", "pid", "from", "to", "mode", "lines", "top"};
    std::vector<std::string> seen;
    for (const auto& [key, value] : request.query) {
        if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) {
            why = "unknown parameter \"" + key.substr(0, 64) + "\"";
            return false;
        }
        // "pid=1&pid=2" is refused, rather than letting one of the two win silently.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            why = key + " given more than once";
            return false;
        }
        seen.push_back(key);
        if (value.size() > kMaxParamValue) {
            why = key + ": longer than " + std::to_string(kMaxParamValue) + " bytes";
            return false;
        }
        if (key == "description") {
            q.filter.description = value;
        } else if (key == "pid") {
            long long pid = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), pid);
            // 18 characters stay below the long long limit of about 9.2e18, so overflow cannot
            // occur. The end pointer test catches "12x", which from_chars would otherwise take as
            // 12.
            if (value.empty() || value.size() > 18 || r.ec != std::errc() || r.ptr != value.data() + value.size()) {
                why = "pid: expected a process id (decimal digits)";
                return false;
            }
            q.filter.pid = pid;
        } else if (key == "from" || key == "to") {
            std::uint64_t ms = 0;
            // A relative time counts back from the moment the worker parses the query, not from
            // when the request came in.
            if (!parse_store_time(value, wall_ms(), ms)) {
                why = key + ": not a time (use 2026-12-22T08:00:00Z, epoch seconds, or -15m)";
                return false;
            }
            (key == "from" ? q.filter.from_ms : q.filter.to_ms) = ms;
        } else if (key == "mode") {
            if (value != "cpu" && value != "wall") {
                why = "mode: expected cpu or wall";
                return false;
            }
            q.mode = value;
            // The mode is kept twice: as text for the output, and as this flag for the store query
            // and the profile options.
            q.filter.wall = value == "wall";
        } else if (key == "lines") {
            if (value != "0" && value != "1") {
                why = "lines: expected 0 or 1";
                return false;
            }
            q.lines = value == "1";
        } else if (key == "top") {
            unsigned long n = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), n);
            // An empty value or a minus sign already fails in from_chars, as N is unsigned.
            if (r.ec != std::errc() || r.ptr != value.data() + value.size() || n < 1 || n > 100000) {
                why = "top: expected a number from 1 to 100000";
                return false;
            }
            q.top = n;
        }
    }
    // Either end may be absent, and equal ends pass.
    if (q.filter.from_ms && q.filter.to_ms && *q.filter.from_ms > *q.filter.to_ms) {
        why = "from is after to";
        return false;
    }
    return true;
}

// NAME goes between the quotes unescaped, so pass literals, as answer() does.
HttpResponse attachment(std::string body, const char* type, const char* name) {
    HttpResponse r;
    r.content_type = type;
    r.body = std::move(body);
    r.disposition = std::string("attachment; filename=\"") + name + "\"";
    return r;
}

HttpResponse status_json(bool enabled, const std::string& url, const std::string& database) {
    HttpResponse r;
    r.content_type = "application/json; charset=utf-8";
    r.body = "{\"enabled\":";
    r.body += enabled ? "true" : "false";
    if (enabled) {
        r.body += ",\"store\":";
        append_json_string(r.body, url);
        r.body += ",\"database\":";
        append_json_string(r.body, database);
    }
    r.body += "}\n";
    return r;
}

// The slash in the prefix keeps out longer names such as "/api/fleets".
bool fleet_path(const std::string& path) { return path == "/api/fleet" || path.rfind("/api/fleet/", 0) == 0; }

}  // namespace

// Stands in for FleetView::handle() when there is no store, so a page can still ask the status
// path and learn that.
HttpResponse fleet_disabled_answer(const HttpRequest& request) {
    if (request.path == "/api/fleet") {
        if (!request.query.empty()) return http_text(400, "unknown parameter \"" + request.query[0].first.substr(0, 64) + "\"");
        return status_json(false, "", "");
    }
    return http_text(404, "no fleet store: talmer runs without --clickhouse URL");
}

// thread_ is the last member declared, so the mutex, queue and flag that run() uses exist before
// the thread starts.
FleetView::FleetView(std::string url, std::string database)
    : url_(std::move(url)), database_(std::move(database)), thread_([this] { run(); }) {}

FleetView::~FleetView() { stop(); }

void FleetView::handle(const HttpRequest& request, const std::function<void(HttpResponse)>& reply) {
    if (!fleet_path(request.path)) {
        reply(http_text(404, "no such API path"));
        return;
    }
    if (request.path == "/api/fleet") {
        if (!request.query.empty()) {
            reply(http_text(400, "unknown parameter \"" + request.query[0].first.substr(0, 64) + "\""));
            return;
        }
        // Shows the URL in the parser's own form. One that does not parse appears as an empty
        // string here, and the reason comes with the 502 of the first query.
        StoreUrl shown;
        std::string ignored;
        reply(status_json(true, parse_store_url(url_, shown, ignored) ? shown.text : std::string(), database_));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request being answered has already left the queue, so up to 17 can be in hand: 16
        // waiting and one running.
        if (!stopping_ && tasks_.size() < kMaxWaiting) {
            tasks_.emplace_back(request, reply);
            changed_.notify_one();
            return;
        }
    }
    // Sent after the lock is released. A request that comes after stop() also ends here, so it
    // still gets its one reply.
    reply(http_text(503, "the fleet store is busy with other queries; try again"));
}

void FleetView::run() {
    for (;;) {
        std::pair<HttpRequest, std::function<void(HttpResponse)>> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
            // Stopping wins over waiting work, so stop() waits for no more than the query in
            // progress. These replies run with mutex_ held: a reply that called handle() or stop()
            // would deadlock.
            if (stopping_) {
                for (auto& t : tasks_) t.second(http_text(503, "talmer is stopping"));
                tasks_.clear();
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs without the lock, so handle() can go on queueing during a long query.
        task.second(answer(task.first));
    }
}

void FleetView::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_one();
    }
    // The test makes a second call harmless, as when the destructor follows an explicit stop().
    if (thread_.joinable()) thread_.join();
}

HttpResponse FleetView::answer(const HttpRequest& request) {
    static constexpr std::string_view kWhat[] = {"profile", "profile.folded", "summary.txt", "flamegraph.html",
                                                 "profile.pb.gz"};
    // handle() has kept back the bare "/api/fleet", which is shorter than this prefix and would
    // make substr throw.
    const std::string what = request.path.substr(std::string_view("/api/fleet/").size());
    if (std::find(std::begin(kWhat), std::end(kWhat), what) == std::end(kWhat))
        return http_text(404, "no such API path");
    FleetQuery q;
    std::string why;
    if (!parse_fleet_query(request, q, why)) return http_text(400, why);

    if (!client_) {
        StoreUrl url;
        if (!parse_store_url(url_, url, why)) return http_text(502, "fleet store: " + why);
        client_ = std::make_unique<StoreClient>(url, "", kQueryTimeout);
    }
    FleetResult result;
    auto begin = std::chrono::steady_clock::now();
    if (!query_fleet(*client_, database_, q.filter, result, why)) {
        client_.reset();  // a fresh connection next time
        return http_text(502, "fleet store: " + why);
    }
    // Covers the store query alone, not building or formatting the profile.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();

    ProfileOptions options;
    options.lines = q.lines;
    options.all_threads = q.filter.wall;  // only what the filter kept arrives; this names the mode
    Profile profile(options);
    fill_profile(result, profile);
    SessionInfo info = fleet_session_info(q.filter, q.mode, result);

    if (what == "profile.folded") return attachment(folded_text(profile), "text/plain; charset=utf-8", "profile.folded");
    if (what == "flamegraph.html") return attachment(flamegraph_html(profile, info), "text/html; charset=utf-8", "flamegraph.html");
    if (what == "profile.pb.gz") {
        HttpResponse r = attachment(std::string(), "application/gzip", "profile.pb.gz");
        r.body = pprof_gz(profile, q.mode, why);
        // Gzip data has at least a header, so an empty body means failure, and the attachment is
        // dropped for a plain error.
        if (r.body.empty()) return http_text(500, why);
        return r;
    }
    std::string summary = "stored in ClickHouse at " + client_->url().text + ", database " + database_ + "; " +
                          std::to_string(result.stacks.size()) + " (thread, stack) rows aggregated in " +
                          std::to_string(ms) + " ms\n" + summary_text(profile, info, q.top);
    if (what == "summary.txt") return attachment(std::move(summary), "text/plain; charset=utf-8", "summary.txt");

    HttpResponse r;
    r.content_type = "application/json; charset=utf-8";
    std::string& out = r.body;
    out = "{\"name\":";
    append_json_string(out, info.name);
    out += ",\"status\":";
    append_json_string(out, info.status);
    // Needs no escaping, since the parser let through just "cpu" or "wall".
    out += ",\"mode\":\"" + q.mode + "\"";
    out += ",\"samples\":" + std::to_string(result.samples);
    out += ",\"sessions\":" + std::to_string(result.sessions);
    out += ",\"vms\":" + std::to_string(result.vms);
    out += ",\"descriptions\":" + std::to_string(result.descriptions);
    out += ",\"collectors\":" + std::to_string(result.collectors);
    // Without samples there is no first or last time; a 0 would read as 1970.
    out += ",\"first\":" + (result.samples ? std::to_string(result.first_ms) : std::string("null"));
    out += ",\"last\":" + (result.samples ? std::to_string(result.last_ms) : std::string("null"));
    out += ",\"unknown_stack_samples\":" + std::to_string(result.unknown_stack_samples);
    out += ",\"rows\":" + std::to_string(result.stacks.size());
    out += ",\"query_ms\":" + std::to_string(ms);
    out += ",\"summary\":";
    append_json_string(out, summary);
    out += ",\"folded\":";
    append_json_string(out, folded_text(profile));
    out += "}\n";
    return r;
}

}  // namespace talmer
