/*
 * Sorts HTTP requests by path: pages are answered where the request arrives, fleet queries go to
 * the fleet view, and the other API requests become tasks for one worker. Ends of sessions join
 * the same queue, so the catalog's lookups, file writing and removals run one after another on
 * that thread. The set of live names has its own mutex, apart from the queue's. Stopping closes
 * the sources of requests first and then lets the worker drain the queue.
 */
#include "talmer/web/web_view.h"

#include <cstdio>
#include <filesystem>

#include "talmer/http_server.h"
#include "talmer/web/api.h"
#include "talmer/web/assets.h"
#include "talmer/web/fleet.h"

namespace talmer {

// worker_ is the last member declared, so the catalog, queue, mutex and condition variable exist
// before the thread starts.
WebView::WebView(std::string out_dir, bool wall)
    : out_dir_(std::move(out_dir)),
      wall_(wall),
      catalog_(std::make_unique<SessionCatalog>(out_dir_, [this](const std::string& name) { return live(name); })),
      worker_([this] { run_worker(); }) {}

WebView::~WebView() { stop(); }

bool WebView::serve(const std::string& bind, std::uint16_t port, std::string& error) {
    http_ = std::make_unique<HttpServer>([this](const HttpRequest& request, HttpServer::Reply reply) {
        // Tested before "/api/", which these paths match too; "/api/fleetx" falls through to the
        // worker.
        if (request.path == "/api/fleet" || request.path.rfind("/api/fleet/", 0) == 0) {
            if (fleet_) fleet_->handle(request, reply);
            else reply(fleet_disabled_answer(request));
            return;
        }
        if (request.path.rfind("/api/", 0) == 0) {
            // Request and reply are copied into the task, as the handler returns before the worker
            // runs it.
            post([this, request, reply] { reply(handle_api(*catalog_, request)); });
            return;
        }
        reply(serve_page(request.path));
    });
    if (!http_->listen(bind, port, error)) {
        // Without http_, address() is empty and session_ended() drops each index after writing its
        // files.
        http_.reset();
        return false;
    }
    http_->start();
    return true;
}

void WebView::set_fleet(const std::string& url, const std::string& database) {
    fleet_ = std::make_unique<FleetView>(url, database);
}

std::string WebView::address() const { return http_ ? http_->address() : std::string(); }

bool WebView::live(const std::string& name) {
    std::lock_guard<std::mutex> lock(live_mutex_);
    return live_.count(name) > 0;
}

void WebView::session_started(const std::string& name) {
    std::lock_guard<std::mutex> lock(live_mutex_);
    live_.insert(name);
}

void WebView::session_ended(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(live_mutex_);
        live_.erase(name);
    }
    // Without pages nobody asks for the index again: it goes once its files are written.
    const bool serving = http_ != nullptr;
    // The name has left live_ before the task is queued, so live() answers false when the catalog
    // asks, unless the session has started again.
    post([this, name, serving] {
        int status;
        std::string why;
        SampleIndex* index = catalog_->find(name, status, why);
        if (index) write_session_web_files(out_dir_ + "/" + name, *index, wall_, why);
        if (!serving) catalog_->forget(name);
        if (!why.empty()) {
            std::string line = "talmer: " + name + ": " + why + "\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    });
}

void WebView::post(std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    changed_.notify_one();
}

void WebView::run_worker() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
            // The wait ended with an empty queue, so stopping_ is set; tasks still queued at that
            // point run first.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs without the lock, so post() does not wait for a slow task.
        task();
    }
}

void WebView::stop() {
    // No new requests; then the worker finishes what is queued (the files
    // of ended sessions, and answers nobody reads any more).
    if (http_) http_->stop();
    if (fleet_) fleet_->stop();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_one();
    }
    // A second stop(), such as the destructor's, finds nothing to join.
    if (worker_.joinable()) worker_.join();
}

bool write_web_files(const std::string& stream, const std::string& out_dir, bool wall, std::string& error) {
    std::filesystem::path arrivals = std::filesystem::path(stream).parent_path() / kArrivalsFile;
    SampleIndex index(stream, arrivals.string());
    if (!index.update(false, error)) return false;
    return write_session_web_files(out_dir, index, wall, error);
}

}  // namespace talmer
