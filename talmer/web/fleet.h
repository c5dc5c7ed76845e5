// The web view's fleet page's API: what `talmer query` writes (folded
// stacks, flame graph, summary, pprof) for the samples every collector
// stored in ClickHouse, asked through the store's query code, so the
// aggregation runs in ClickHouse. Served only when talmer has a store
// (--clickhouse):
//
//   GET /api/fleet                   {"enabled":..., "store":..., "database":...}
//   GET /api/fleet/profile           JSON: the counts, the summary and the folded stacks
//   GET /api/fleet/profile.folded    the files of `talmer query`, each
//   GET /api/fleet/summary.txt
//   GET /api/fleet/flamegraph.html
//   GET /api/fleet/profile.pb.gz
//
// Parameters, as talmer query's flags: description=TEXT, pid=N, from=TIME,
// to=TIME (epoch seconds, a UTC date and time, or -15m/-2h/-1d), mode=cpu|wall,
// lines=0|1, top=N. Bad ones give 400, an unknown path 404, a store that
// fails 502, each with a one-line reason.
//
// Threads: handle() is called on the HTTP server's I/O thread and answers
// /api/fleet itself; every query runs on the fleet's own thread with its own
// ClickHouse client, so a slow store holds up neither the session pages nor
// ingest. A bounded number of requests wait; more get 503.
#ifndef TALMER_WEB_FLEET_H
#define TALMER_WEB_FLEET_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "talmer/http_server.h"

namespace talmer {

class StoreClient;

class FleetView {
public:
    // URL: ClickHouse's HTTP interface as --clickhouse took it; DATABASE its database.
    FleetView(std::string url, std::string database);
    ~FleetView();  // stop()
    FleetView(const FleetView&) = delete;
    FleetView& operator=(const FleetView&) = delete;

    // Any thread; REPLY is called once (on the fleet thread for queries).
    void handle(const HttpRequest& request, const std::function<void(HttpResponse)>& reply);
    // Answers what waits with 503 and joins the thread.
    void stop();

    static constexpr std::size_t kMaxWaiting = 16;

private:
    HttpResponse answer(const HttpRequest& request);
    void run();

    std::string url_, database_;
    std::unique_ptr<StoreClient> client_;  // fleet thread only

    std::mutex mutex_;  // guards tasks_, stopping_
    std::condition_variable changed_;
    std::deque<std::pair<HttpRequest, std::function<void(HttpResponse)>>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// "{"enabled":false}" when there is no store.
HttpResponse fleet_disabled_answer(const HttpRequest& request);

}  // namespace talmer

#endif
