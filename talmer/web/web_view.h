// talmer's web view: the pages and the API of talmer/web/api.h, served on
// their own address by an HttpServer. Two threads of its own: the HTTP
// server's I/O thread, which answers page and asset requests itself, and
// one worker that owns the session indexes and computes every API answer
// (and, when a session ends, its profile.pb.gz and timeline.json); with a
// fleet store, the fleet page's queries run on a thread of their own. The
// collector's threads only tell it which sessions are live, under a mutex
// held for a set lookup; nothing here waits for ingest or holds it up.
#ifndef TALMER_WEB_WEB_VIEW_H
#define TALMER_WEB_WEB_VIEW_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace talmer {

class FleetView;
class HttpServer;
class SessionCatalog;

class WebView {
public:
    // OUT_DIR holds the session folders; WALL: the files written at a
    // session's end count every thread block (--all-threads).
    WebView(std::string out_dir, bool wall);
    ~WebView();  // stop()
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // Before serve(): the fleet page asks the ClickHouse store at URL
    // (--clickhouse) and DATABASE; without it the page says there is none.
    void set_fleet(const std::string& url, const std::string& database);
    // Serves the pages and the API on BIND:PORT (0: a free port). False with ERROR.
    bool serve(const std::string& bind, std::uint16_t port, std::string& error);
    // "ADDR:PORT" once serving, else empty.
    std::string address() const;

    // From the collector, any thread: NAME is a session folder's name.
    void session_started(const std::string& name);
    // After the session's stream.txt is complete: its index catches up and
    // its profile.pb.gz and timeline.json are written, on the worker.
    void session_ended(const std::string& name);
    // Waits for the files of ended sessions, then stops serving.
    void stop();

private:
    bool live(const std::string& name);
    void post(std::function<void()> task);
    void run_worker();

    std::string out_dir_;
    bool wall_;
    std::unique_ptr<SessionCatalog> catalog_;  // worker thread only
    std::unique_ptr<FleetView> fleet_;  // null without a store
    std::unique_ptr<HttpServer> http_;

    std::mutex live_mutex_;  // guards live_
    std::set<std::string> live_;

    std::mutex mutex_;  // guards tasks_, stopping_
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

// Offline, for `talmer report`: writes profile.pb.gz and timeline.json of
// the stream file STREAM (with the arrivals.txt beside it, when there is
// one) into OUT_DIR. False with ERROR.
bool write_web_files(const std::string& stream, const std::string& out_dir, bool wall, std::string& error);

}  // namespace talmer

#endif
