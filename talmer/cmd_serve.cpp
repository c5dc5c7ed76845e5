// talmer's server: listens, gives each agent connection a session, and
// finishes every open session on SIGINT or SIGTERM.
#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <thread>

#include "talmer/console.h"
#include "talmer/server.h"
#include "talmer/session.h"
#include "talmer/thread_pool.h"
#include "talmer/web/web_view.h"

namespace talmer {

namespace {

using tcp = asio::ip::tcp;

class Server final : public SessionHost {
public:
    Server(const ServerOptions& options)
        : options_(options),
          strand_(asio::make_strand(io_)),
          acceptor_(strand_),
          accept_timer_(strand_),
          signals_(strand_),
          dirs_(options.out_dir) {}

    int run();
    const ServerOptions& options() const override { return options_; }
    void session_ended(const std::shared_ptr<Session>& s, bool failed) override;
    asio::io_context& io() { return io_; }
    ThreadPool& pool() override { return pool_; }
    WebView* web() override { return web_.get(); }
    SessionDirs& dirs() override { return dirs_; }
    void session_has_header(const std::shared_ptr<Session>& s) override;

private:
    void accept();
    void on_accept(tcp::socket socket);
    void refuse(tcp::socket& socket, std::size_t open);
    void stop();

    ServerOptions options_;
    asio::io_context io_;
    asio::strand<asio::io_context::executor_type> strand_;  // serialises the acceptor and the signals
    tcp::acceptor acceptor_;
    asio::steady_timer accept_timer_;
    asio::signal_set signals_;
    ThreadPool pool_{std::clamp(std::thread::hardware_concurrency(), 2u, 8u)};  // before io_ goes
    SessionDirs dirs_;  // used on the I/O thread only
    std::mutex mutex_;  // guards sessions_, stopping_, chosen_
    std::set<std::shared_ptr<Session>> sessions_;
    bool stopping_ = false;
    std::shared_ptr<Session> chosen_;  // with once: the first session with a valid header
    std::atomic<int> exit_code_{0};
    std::unique_ptr<WebView> web_;  // also writes each ended session's pprof file
    std::uint64_t refused_ = 0;        // connections refused since the last line about it
    std::chrono::steady_clock::time_point refused_logged_{};
};

int Server::run() {
    asio::error_code ec;
    asio::ip::address address = asio::ip::make_address(options_.bind, ec);
    if (ec) {
        std::fprintf(stderr, "talmer: --bind: not an IP address: %s\n", options_.bind.c_str());
        return 2;
    }
    std::error_code fs_ec;
    std::filesystem::create_directories(options_.out_dir, fs_ec);
    if (fs_ec || !std::filesystem::is_directory(options_.out_dir)) {
        std::fprintf(stderr, "talmer: --out: cannot create the folder %s: %s\n", options_.out_dir.c_str(),
                     fs_ec ? fs_ec.message().c_str() : "not a folder");
        return 1;
    }
    tcp::endpoint endpoint(address, options_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "talmer: cannot listen on %s port %u: %s\n", options_.bind.c_str(),
                     static_cast<unsigned>(options_.port), ec.message().c_str());
        return 1;
    }
    web_ = std::make_unique<WebView>(options_.out_dir, options_.profile.all_threads);
    if (options_.store && !options_.store_url.empty()) web_->set_fleet(options_.store_url, options_.store_database);
    std::string web_error;
    if (options_.http && !web_->serve(options_.http_bind, options_.http_port, web_error)) {
        if (options_.http_required) {
            std::fprintf(stderr, "talmer: web view: %s (--no-http turns it off)\n", web_error.c_str());
            return 1;
        }
        log_line("web view: " + web_error + "; serving without it (--http-port 0 picks a free port)");
    }
    // Signals are caught before the port is announced: whoever reads the
    // line may stop talmer at once.
    if (options_.handle_signals) {
        signals_.add(SIGINT);
        signals_.add(SIGTERM);
        signals_.async_wait([this](const asio::error_code& e, int signo) {
            if (e) return;
            log_line(std::string("received ") + (signo == SIGINT ? "SIGINT" : "SIGTERM") +
                     ", finishing open sessions");
            stop();
        });
    }
    tcp::endpoint local = acceptor_.local_endpoint();
    std::string shown = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    if (options_.on_listening) {
        options_.on_listening(local.port(), [this] { stop(); });
        if (!web_->address().empty()) std::fprintf(stderr, "talmer: web view on http://%s/\n", web_->address().c_str());
    } else {
        std::printf("listening on %s:%u\n", shown.c_str(), static_cast<unsigned>(local.port()));
        if (!web_->address().empty()) std::printf("web view on http://%s/\n", web_->address().c_str());
        std::fflush(stdout);
    }

    accept();

    // One thread serves the sockets; bulk parsing runs on the pool. Session
    // handlers catch their own failures; this is the last guard.
    for (;;) {
        try {
            io_.run();
            break;
        } catch (const std::exception& e) {
            log_line(std::string("internal error: ") + e.what() + "; serving on");
        }
    }
    web_->stop();  // after the pprof files of the sessions that ended
    return exit_code_.load();
}

void Server::accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](const asio::error_code& ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
            }
            // Out of descriptors, say: retry shortly instead of spinning.
            log_line("accept failed: " + ec.message() + "; retrying");
            accept_timer_.expires_after(std::chrono::milliseconds(200));
            accept_timer_.async_wait([this](const asio::error_code& e) {
                if (!e && acceptor_.is_open()) accept();
            });
            return;
        }
        try {
            on_accept(std::move(socket));
        } catch (const std::exception& e) {
            log_line(std::string("cannot take a connection: ") + e.what());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        if (acceptor_.is_open()) accept();
    });
}

void Server::on_accept(tcp::socket socket) {
    asio::error_code pe;
    tcp::endpoint remote = socket.remote_endpoint(pe);
    std::string peer = pe ? "unknown peer" : remote.address().to_string() + ":" + std::to_string(remote.port());
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        if (sessions_.size() >= options_.max_connections) {
            refuse(socket, sessions_.size());
            return;
        }
        session = std::make_shared<Session>(*this, std::move(socket), peer);
        sessions_.insert(session);
    }
    if (options_.on_session_start) options_.on_session_start();
    asio::post(session->executor(), [session] { session->start(); });
}

// Closes SOCKET at once. One line a second at most tells how many went so.
void Server::refuse(tcp::socket& socket, std::size_t open) {
    asio::error_code ignored;
    socket.close(ignored);
    ++refused_;
    auto now = std::chrono::steady_clock::now();
    if (now - refused_logged_ < std::chrono::seconds(1)) return;
    refused_logged_ = now;
    log_line("refused " + std::to_string(refused_) + " connection" + (refused_ == 1 ? "" : "s") + ": " +
             std::to_string(open) + " open, the most --max-connections allows");
    refused_ = 0;
}

void Server::session_has_header(const std::shared_ptr<Session>& s) {
    if (!options_.once) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (chosen_) return;
        chosen_ = s;
    }
    asio::post(acceptor_.get_executor(), [this] {
        asio::error_code ignored;
        acceptor_.close(ignored);  // later agents are refused
    });
}

void Server::session_ended(const std::shared_ptr<Session>& s, bool failed) {
    bool stop_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.erase(s);
        if (options_.once && chosen_ == s) {
            if (failed) exit_code_ = 1;
            stop_now = true;
            chosen_.reset();
        }
    }
    if (options_.on_session_end) options_.on_session_end(s->dir());
    if (stop_now) stop();
}

void Server::stop() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        open.assign(sessions_.begin(), sessions_.end());
    }
    asio::post(acceptor_.get_executor(), [this] {
        asio::error_code ignored;
        acceptor_.close(ignored);
        accept_timer_.cancel();
        signals_.cancel(ignored);
    });
    for (const auto& s : open) asio::post(s->executor(), [s] { s->stop_from_server(); });
}

// A session with a folder holds three descriptors (its socket, stream.txt
// and arrivals.txt), and reports briefly need more: let talmer open as many
// as --max-connections wants, within the hard limit, and say so when that
// limit is lower (connections past it fail to be accepted for a while,
// with a line each time, instead of being refused by the cap).
void raise_descriptor_limit(std::size_t max_connections) {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return;
    rlim_t want = static_cast<rlim_t>(max_connections) * 3 + 64;
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < want) {
        r.rlim_cur = r.rlim_max == RLIM_INFINITY ? want : std::min(want, r.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &r);
        ::getrlimit(RLIMIT_NOFILE, &r);
    }
    if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < want)
        log_line("--max-connections " + std::to_string(max_connections) + " wants " + std::to_string(want) +
                 " descriptors, the limit is " + std::to_string(r.rlim_cur) + ": about " +
                 std::to_string(r.rlim_cur > 64 ? (r.rlim_cur - 64) / 3 : 0) + " sessions fit");
}

}  // namespace

int run_server(const ServerOptions& options) {
    raise_descriptor_limit(options.max_connections);
    try {
        Server server(options);
        return server.run();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "talmer: cannot start: %s\n", e.what());
        return 1;
    }
}

}  // namespace talmer
