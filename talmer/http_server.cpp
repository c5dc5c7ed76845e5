/*
 * Accepts connections on one I/O thread and runs each through a cycle: read a head, check and
 * parse it, pass the request to the handler, write the answer, then read again or close. The
 * handler may answer from another thread, so its reply is posted back to the I/O thread, which
 * alone touches the sockets and the set of connections once the server runs. Call listen, then
 * start; stop posts the shutdown to that same thread and joins it. One timer per connection bounds
 * the reading of a head and the writing of an answer, but not the handler's work.
 */
#include "talmer/http_server.h"

#include <asio.hpp>

#include <chrono>
#include <set>
#include <thread>

namespace talmer {

namespace {

using tcp = asio::ip::tcp;

// Also the capacity of each connection's read buffer, so it bounds what a client can make the
// server hold before a request is complete.
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxConnections = 64;
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// Pages and answers are talmer's own; nothing they load may come from elsewhere.
constexpr const char* kSecurityHeaders =
    "Content-Security-Policy: default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n";

// A status missing from this list still goes out with its number, under the phrase "Error".
const char* reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    }
    return "Error";
}

// Changes ASCII letters only, whatever the locale, which is what header names and host names need.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The host part of a Host header value: "[::1]:80" -> "[::1]", "a:80" -> "a".
std::string host_part(std::string_view v) {
    // An IPv6 address has colons of its own, so the cut comes after the bracket and not at the
    // first colon.
    if (!v.empty() && v.front() == '[') {
        std::size_t close = v.find(']');
        return lower(v.substr(0, close == std::string_view::npos ? v.size() : close + 1));
    }
    return lower(v.substr(0, v.find(':')));
}

}  // namespace

HttpResponse http_text(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.body += '\n';
    return r;
}

// OUT is cleared first, so IN must not view it; after a false return it holds the part decoded so
// far. "%41" gives 4 * 16 + 1 = 65, "A".
bool url_decode(std::string_view in, std::string& out, bool plus_is_space) {
    out.clear();
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // Both digits must lie inside IN: for "%4" the size is 2 and 0 + 2 >= 2, so it is
            // refused before in[2] is read.
            if (i + 2 >= in.size()) return false;
            int h = hex(in[i + 1]), l = hex(in[i + 2]);
            if (h < 0 || l < 0) return false;
            c = static_cast<char>(h * 16 + l);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            c = ' ';
        }
        // Catches a raw NUL as well as a decoded "%00".
        if (c == '\0') return false;
        out += c;
    }
    return true;
}

// State shared by the server and its connections. io is declared before the acceptor and the
// connections because they are built on it and must be destroyed before it.
struct HttpServer::Impl {
    class Connection;

    explicit Impl(Handler h) : handler(std::move(h)) {}

    void accept();
    // HOST must come in the form host_part gives, lower case and without a port, as bound_host is
    // kept. bound_host adds the other loopback addresses, such as 127.0.0.2. Off loopback any name
    // passes, since the server cannot know what names lead to it.
    bool host_allowed(const std::string& host) const {
        if (!loopback || host.empty()) return true;
        return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == bound_host;
    }

    Handler handler;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::set<std::shared_ptr<Connection>> connections;  // I/O thread only
    bool loopback = false;
    std::string bound_host;  // as a Host header names it
    std::string address;
    bool stopped = false;
};

// One client's socket and its request cycle. The set in Impl and the pending read, write or reply
// each hold a shared_ptr to it, so it outlives a close() made while one of them is under way.
class HttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Impl& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), buf_(kMaxHead), timer_(server.io) {}

    // The timer is not renewed as bytes arrive: the whole head, including the idle wait before it
    // on a kept connection, has to fit in kIdleTimeout.
    void read_head() {
        arm_timer();
        auto self = shared_from_this();
        asio::async_read_until(socket_, buf_, "\r\n\r\n",
                               [self](const asio::error_code& ec, std::size_t n) { self->on_head(ec, n); });
    }

    // May run more than once for a connection, as closing the socket makes a pending read or write
    // fail and its callback calls close() again. The repeat finds nothing left to erase.
    void close() {
        asio::error_code ignored;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        server_.connections.erase(shared_from_this());
    }

private:
    // Setting a new expiry cancels the earlier wait, whose callback then gets an error and
    // returns. The weak pointer keeps a waiting timer from prolonging the connection's life.
    void arm_timer() {
        timer_.expires_after(kIdleTimeout);
        std::weak_ptr<Connection> weak = shared_from_this();
        timer_.async_wait([weak](const asio::error_code& ec) {
            if (ec) return;
            if (auto self = weak.lock()) self->close();
        });
    }

    void on_head(const asio::error_code& ec, std::size_t n) {
        if (ec == asio::error::not_found) {  // the head outgrew kMaxHead
            keep_alive_ = false;
            write(http_text(431, "request head too large"), false);
            return;
        }
        if (ec) {
            close();
            return;
        }
        // The handler may take longer than the idle limit; write() arms the timer again.
        timer_.cancel();
        std::string head(asio::buffers_begin(buf_.data()), asio::buffers_begin(buf_.data()) + static_cast<std::ptrdiff_t>(n));
        // Bytes after this head, such as a pipelined next request, stay in buf_ for the next
        // read_head().
        buf_.consume(n);

        HttpRequest req;
        std::string_view rest(head);
        // Always found, because the head read ends with an empty line.
        std::size_t eol = rest.find("\r\n");
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol + 2);
        // The target is what lies between the first and the last space: in "GET /a?x=1 HTTP/1.1"
        // they are at 3 and 10, giving the six characters "/a?x=1". With a single space both
        // searches meet and the line is refused.
        std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) {
            keep_alive_ = false;
            write(http_text(400, "malformed request line"), false);
            return;
        }
        req.method.assign(line.substr(0, sp1));
        std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string_view version = line.substr(sp2 + 1);
        if (version != "HTTP/1.1" && version != "HTTP/1.0") {
            keep_alive_ = false;
            write(http_text(400, "unsupported HTTP version"), false);
            return;
        }
        // HTTP/1.1 keeps connections open by default and 1.0 does not; a Connection header below
        // can change either.
        keep_alive_ = version == "HTTP/1.1";
        std::string host;
        bool has_body = false;
        while (!rest.empty()) {
            eol = rest.find("\r\n");
            line = rest.substr(0, eol);
            rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 2);
            if (line.empty()) break;
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name = lower(trim(line.substr(0, colon)));
            std::string_view value = trim(line.substr(colon + 1));
            if (name == "host") host = host_part(value);
            else if (name == "connection") {
                std::string v = lower(value);
                if (v.find("close") != std::string::npos) keep_alive_ = false;
                else if (v.find("keep-alive") != std::string::npos) keep_alive_ = true;
            } else if ((name == "content-length" && value != "0") || name == "transfer-encoding") {
                has_body = true;
            }
        }
        // Set before the refusals below, so that a HEAD request gets no body with those either.
        head_only_ = req.method == "HEAD";
        if (has_body) {  // nothing here takes a body; do not guess where it ends
            keep_alive_ = false;
            write(http_text(400, "requests here carry no body"), false);
            return;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            write(http_text(405, "only GET and HEAD are served"), false);
            return;
        }
        if (!server_.host_allowed(host)) {
            write(http_text(403, "the Host header does not name this server"), false);
            return;
        }
        // Without a "?", q is npos and the whole target becomes the path.
        std::size_t q = target.find('?');
        req.path.assign(target.substr(0, q));
        if (req.path.empty() || req.path[0] != '/') {
            write(http_text(400, "the request target must be a path"), false);
            return;
        }
        if (q != std::string_view::npos) {
            std::string_view query = target.substr(q + 1);
            // Empty pairs are skipped and a name without "=" gets an empty value: "a=1&&b" gives
            // ("a", "1") and ("b", "").
            while (!query.empty()) {
                std::size_t amp = query.find('&');
                std::string_view pair = query.substr(0, amp);
                query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
                if (pair.empty()) continue;
                std::size_t eq = pair.find('=');
                std::string k, v;
                if (!url_decode(pair.substr(0, eq), k, true) ||
                    !url_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), v, true)) {
                    write(http_text(400, "malformed escape in the query"), false);
                    return;
                }
                req.query.emplace_back(std::move(k), std::move(v));
            }
        }
        // No read is pending while the handler works, so requests on one connection are answered
        // in order. The timer is off too: until the reply comes, nothing but stop() ends the
        // connection. The reply uses the server's io_context and so must be called while the
        // server exists.
        auto self = shared_from_this();
        asio::io_context& io = server_.io;
        server_.handler(req, [self, &io](HttpResponse r) {
            asio::post(io, [self, r = std::move(r)]() mutable { self->write(std::move(r), true); });
        });
    }

    // Runs on the I/O thread. Refusals pass false for ALLOW_KEEP_ALIVE and so end the connection;
    // the handler's answers pass true, whatever their status.
    void write(HttpResponse r, bool allow_keep_alive) {
        // The connection may have been closed while the answer was being prepared; the answer is
        // then dropped.
        if (!socket_.is_open()) return;
        bool keep = keep_alive_ && allow_keep_alive && !server_.stopped;
        out_ = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
        out_ += "Content-Type: " + r.content_type + "\r\n";
        out_ += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        if (!r.disposition.empty()) out_ += "Content-Disposition: " + r.disposition + "\r\n";
        out_ += kSecurityHeaders;
        out_ += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        // Content-Length above still gives the full size for HEAD, as the GET answer would.
        if (!head_only_) out_ += r.body;
        arm_timer();
        auto self = shared_from_this();
        // asio::buffer does not copy, so out_ is a member and must stay unchanged until this
        // callback. The next head is not read before then.
        asio::async_write(socket_, asio::buffer(out_), [self, keep](const asio::error_code& ec, std::size_t) {
            if (ec || !keep) {
                self->close();
                return;
            }
            // Gives back the memory of a large answer while the connection waits idle.
            self->out_.clear();
            self->out_.shrink_to_fit();
            self->read_head();
        });
    }

    Impl& server_;
    tcp::socket socket_;
    asio::streambuf buf_;
    asio::steady_timer timer_;
    std::string out_;
    bool keep_alive_ = false;
    bool head_only_ = false;
};

// Keeps one accept pending by calling itself again after each client. Beyond kMaxConnections a
// client is closed without an answer, and accepting goes on.
void HttpServer::Impl::accept() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
        if (stopped || ec == asio::error::operation_aborted) return;
        if (!ec) {
            if (connections.size() >= kMaxConnections) {
                asio::error_code ignored;
                socket.close(ignored);
            } else {
                auto c = std::make_shared<Connection>(*this, std::move(socket));
                connections.insert(c);
                c->read_head();
            }
        }
        accept();
    });
}

HttpServer::HttpServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

HttpServer::~HttpServer() { stop(); }

// Each step runs only if those before it succeeded, so ERROR names the first failure. The acceptor
// is closed then, which leaves it ready for another attempt.
bool HttpServer::listen(const std::string& bind, std::uint16_t port, std::string& error) {
    asio::error_code ec;
    asio::ip::address address = asio::ip::make_address(bind, ec);
    if (ec) {
        error = "not an IP address: " + bind;
        return false;
    }
    tcp::endpoint endpoint(address, port);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        asio::error_code ignored;
        impl_->acceptor.close(ignored);
        error = "cannot listen on " + bind + " port " + std::to_string(port) + ": " + ec.message();
        return false;
    }
    // Asked from the socket, because with port 0 the system picks the port.
    tcp::endpoint local = impl_->acceptor.local_endpoint();
    std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    impl_->address = host + ":" + std::to_string(local.port());
    impl_->loopback = local.address().is_loopback();
    impl_->bound_host = lower(host);
    return true;
}

std::string HttpServer::address() const { return impl_->address; }

// listen must have succeeded before. The accept is queued ahead of the thread because io.run()
// returns at once when it has no work.
void HttpServer::start() {
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Does nothing if the thread was never started or has already been joined, so the destructor can
// follow an explicit stop(). It must not be called on the I/O thread, which would wait for itself.
void HttpServer::stop() {
    if (!impl_->thread.joinable()) return;
    asio::post(impl_->io, [impl = impl_.get()] {
        impl->stopped = true;
        asio::error_code ignored;
        impl->acceptor.close(ignored);
        // Copied because close() erases from the set that would otherwise be iterated.
        auto open = impl->connections;
        for (const auto& c : open) c->close();
        impl->io.stop();
    });
    impl_->thread.join();
}

}  // namespace talmer
