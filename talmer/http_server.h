// A small HTTP/1.1 server on Asio for the web view: GET and HEAD only,
// keep-alive, bounded request heads, idle time-outs, a cap on connections.
// It runs its own I/O thread, apart from the one that serves agents, and
// hands each request to a handler that answers on any thread; so slow
// answers never hold up the sockets, of agents or of browsers.
//
// On a loopback address it answers only requests whose Host names loopback,
// so a web page elsewhere cannot reach it through a rebound DNS name.
#ifndef TALMER_HTTP_SERVER_H
#define TALMER_HTTP_SERVER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talmer {

struct HttpRequest {
    std::string method;  // "GET" or "HEAD"
    std::string path;    // as sent, still percent-encoded, without the query
    std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
};

struct HttpResponse {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::string disposition;  // Content-Disposition, when set
};

// A plain-text response: BODY and a line feed.
HttpResponse http_text(int status, std::string body);

// Decodes %XX escapes (and '+' as a space when PLUS_IS_SPACE). False on a
// malformed escape or a NUL byte.
bool url_decode(std::string_view in, std::string& out, bool plus_is_space);

class HttpServer {
public:
    using Reply = std::function<void(HttpResponse)>;
    // Called on the server's I/O thread; must call REPLY once, from any thread.
    using Handler = std::function<void(const HttpRequest&, Reply)>;

    explicit HttpServer(Handler handler);
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens (port 0: any free one). False with ERROR.
    bool listen(const std::string& bind, std::uint16_t port, std::string& error);
    // "ADDR:PORT" as bound, IPv6 addresses in brackets.
    std::string address() const;
    // Starts the I/O thread.
    void start();
    // Closes the listener and every connection, and joins the thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace talmer

#endif
