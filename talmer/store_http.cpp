/*
 * Sends SQL to ClickHouse as HTTP/1.1 POST requests over one kept-alive connection and hands back
 * the response body. A URL is parsed first into host, port and credentials; execute then builds
 * the request head and round_trip connects if needed, writes, and reads one complete response.
 * Each network step starts an asynchronous asio operation and waits for it under a shared
 * deadline, so callers see plain blocking calls. The connection and its leftover input pass from
 * one request to the next without a lock, so calls on one client must not overlap.
 */
#include "talmer/store_http.h"

#include <asio.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace talmer {

namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// Appends to OUT rather than replacing it. The loop variable is unsigned because std::isalnum is
// undefined for negative values and c >> 4 indexes kHex: a space (0x20) becomes %20, and the bytes
// C3 A9 become %C3%A9.
void append_percent_encoded(std::string& out, std::string_view s) {
    static const char* kHex = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

// The first line of ClickHouse's error text ("Code: 60, e.displayText() = ...").
std::string first_line(std::string_view s) {
    // Without a newline, nl is npos and substr takes the whole text.
    std::size_t nl = s.find('\n');
    std::string line(s.substr(0, nl));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Keeps a message to at most 403 bytes: 400 of the text and three dots.
    if (line.size() > 400) line = line.substr(0, 400) + "...";
    return line;
}

// For header names and values, which servers may spell in any case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

}  // namespace

// On failure OUT may already hold the user and password, so use it only after true. The scheme is
// compared with case, and a URL without a port leaves out.port at StoreUrl's default.
bool parse_store_url(std::string_view text, StoreUrl& out, std::string& error) {
    out = StoreUrl{};
    constexpr std::string_view kScheme = "http://";
    if (text.substr(0, kScheme.size()) != kScheme) {
        error = "not an http:// URL: " + std::string(text);
        return false;
    }
    std::string_view rest = text.substr(kScheme.size());
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (slash != std::string_view::npos && rest.substr(slash) != "/") {
        error = "a path is not supported (use --clickhouse-database): " + std::string(text);
        return false;
    }
    // The last '@' ends the credentials, so a password may contain one: "u:p@ss@h" gives user "u",
    // password "p@ss" and host "h". The first ':' splits user from password, so a password may
    // hold colons too.
    std::size_t at = authority.rfind('@');
    std::string_view hostport = authority;
    if (at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        std::size_t colon = userinfo.find(':');
        out.user = std::string(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) out.password = std::string(userinfo.substr(colon + 1));
    }
    std::string_view host = hostport;
    // Brackets keep an IPv6 address's colons apart from the port's. For "[::1]:8123", close is 4,
    // host becomes "::1" and hostport is left as ":8123", the same form the other branch leaves.
    if (!hostport.empty() && hostport.front() == '[') {
        std::size_t close = hostport.find(']');
        if (close == std::string_view::npos) {
            error = "unclosed '[' in " + std::string(text);
            return false;
        }
        host = hostport.substr(1, close - 1);
        hostport.remove_prefix(close + 1);
        if (!hostport.empty() && hostport.front() != ':') {
            error = "bad host in " + std::string(text);
            return false;
        }
    } else {
        // A bare "::1" has its first colon at 0, so the host comes out empty and is refused below.
        std::size_t colon = hostport.find(':');
        host = hostport.substr(0, colon);
        hostport = colon == std::string_view::npos ? std::string_view() : hostport.substr(colon);
    }
    if (host.empty()) {
        error = "no host in " + std::string(text);
        return false;
    }
    if (!hostport.empty()) {  // ":PORT"
        std::string_view p = hostport.substr(1);
        unsigned port = 0;
        auto r = std::from_chars(p.data(), p.data() + p.size(), port);
        // The number must use up all of the text, so "80x" fails, as do an empty port after the
        // colon, 0 and 70000. The range check also makes the cast to 16 bits lossless.
        if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || port == 0 || port > 65535) {
            error = "bad port in " + std::string(text);
            return false;
        }
        out.port = static_cast<std::uint16_t>(port);
    }
    out.host = std::string(host);
    // Rebuilt from the parts without user or password, because the client's error messages quote
    // it. A host with a colon gets its brackets back.
    out.text = "http://" + (host.find(':') != std::string_view::npos ? "[" + out.host + "]" : out.host) + ":" +
               std::to_string(out.port) + "/";
    return true;
}

// Makes a quoted SQL literal: it's becomes 'it\'s'. Backslashes are doubled, or one at the end of
// the text would escape the closing quote.
std::string sql_string(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\\' || c == '\'') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

struct StoreClient::Connection {
    // Declared before the socket, which is built on it and has to be destroyed first.
    asio::io_context io;
    tcp::socket socket{io};
    std::string in;         // bytes received and not yet consumed
    // Set once per round trip and shared by all its waits, so a slow connect leaves less time for
    // the response.
    Clock::time_point deadline;
    bool used = false;      // a request went over this connection before

    // Runs the started operation to completion or the deadline; on timeout
    // closes the socket, which completes the operation.
    bool wait(const bool& done) {
        // An io_context that ran out of work stays stopped, and would run nothing for the next
        // operation until restarted.
        io.restart();
        while (!done) {
            Clock::time_point now = Clock::now();
            if (now >= deadline) break;
            // One handler may be just a step of a larger operation such as async_write, hence the
            // loop until done is set.
            io.run_one_for(deadline - now);
        }
        if (done) return true;
        asio::error_code ignored;
        socket.close(ignored);
        io.restart();
        // Runs the cancelled operation's handler before returning. Handlers hold references to the
        // caller's locals, which would dangle if one ran later.
        io.run();
        return false;
    }

    // Reads more bytes into IN. False with ERROR on timeout, EOF or failure.
    bool read_more(std::string& error, bool& eof) {
        char buf[64 * 1024];
        bool done = false;
        asio::error_code ec;
        std::size_t got = 0;
        socket.async_read_some(asio::buffer(buf), [&](const asio::error_code& e, std::size_t n) {
            ec = e;
            got = n;
            done = true;
        });
        if (!wait(done)) {
            error = "timed out";
            return false;
        }
        // Appended before ec is looked at, so bytes that come with an error are kept and the call
        // returns true. Callers therefore check eof as well as the result.
        in.append(buf, got);
        if (ec) {
            eof = ec == asio::error::eof;
            error = eof ? "connection closed by the server" : ec.message();
            return got > 0;
        }
        return true;
    }
};

StoreClient::StoreClient(StoreUrl url, std::string database, std::chrono::milliseconds timeout)
    : url_(std::move(url)), database_(std::move(database)), timeout_(timeout) {}

// Defined here, where Connection is complete, as destroying conn_ requires.
StoreClient::~StoreClient() = default;

// True means status 200, with the body in RESULT. SETTINGS goes into the URL as it stands, so it
// must already be encoded, as in "a=1&b=2". wait_end_of_query makes the server hold its answer
// until the query is finished, so that the status reflects the outcome.
bool StoreClient::execute(const std::string& query, std::string_view data, std::string& result, std::string& error,
                          std::string_view settings) {
    // With data the query travels in the URL and the rows in the body;
    // without, the query is the body (no length limit of a URL).
    std::string head = "POST /?wait_end_of_query=1";
    if (!settings.empty()) {
        head += '&';
        head += settings;
    }
    if (!database_.empty()) {
        head += "&database=";
        append_percent_encoded(head, database_);
    }
    if (!url_.user.empty()) {
        head += "&user=";
        append_percent_encoded(head, url_.user);
        head += "&password=";
        append_percent_encoded(head, url_.password);
    }
    // Empty DATA selects the form with the query as body, even for an INSERT.
    std::string_view body = data;
    if (!data.empty()) {
        head += "&query=";
        append_percent_encoded(head, query);
    } else {
        body = query;
    }
    head += " HTTP/1.1\r\nHost: " + url_.host + ":" + std::to_string(url_.port) +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n";

    for (int attempt = 0;; ++attempt) {
        int status = 0;
        bool retryable = false;
        if (round_trip(head, body, status, result, error, retryable)) {
            // Any other status still came as a complete response, so the connection is kept and
            // RESULT holds the server's error text.
            if (status == 200) return true;
            error = "ClickHouse answered " + std::to_string(status) + ": " + first_line(result);
            return false;
        }
        // After a failed exchange the stream may hold part of a response, which the next request
        // would take for its own.
        conn_.reset();
        // A kept-alive connection the server had closed: once more on a new one.
        if (!retryable || attempt > 0) return false;
    }
}

// True means a whole response was read, whatever its status. RETRYABLE is set just for failures
// that suggest a stale connection: a failed send, or end of stream before any response byte, both
// on a reused socket.
bool StoreClient::round_trip(const std::string& head, std::string_view body, int& status, std::string& result,
                             std::string& error, bool& retryable) {
    result.clear();
    if (!conn_) conn_ = std::make_unique<Connection>();
    Connection& c = *conn_;
    c.deadline = Clock::now() + timeout_;
    // Taken before connecting. The is_open test matters because used stays true after a
    // "Connection: close" response closed the socket.
    bool reused = c.used && c.socket.is_open();
    if (!c.socket.is_open()) {
        c.in.clear();
        tcp::resolver resolver(c.io);
        bool done = false;
        asio::error_code ec;
        tcp::resolver::results_type endpoints;
        resolver.async_resolve(url_.host, std::to_string(url_.port),
                               [&](const asio::error_code& e, tcp::resolver::results_type r) {
                                   ec = e;
                                   endpoints = std::move(r);
                                   done = true;
                               });
        if (!c.wait(done)) {
            resolver.cancel();
            error = "cannot resolve " + url_.host + ": timed out";
            return false;
        }
        if (ec) {
            error = "cannot resolve " + url_.host + ": " + ec.message();
            return false;
        }
        done = false;
        asio::async_connect(c.socket, endpoints, [&](const asio::error_code& e, const tcp::endpoint&) {
            ec = e;
            done = true;
        });
        if (!c.wait(done)) {
            error = "cannot connect to " + url_.text + ": timed out";
            return false;
        }
        if (ec) {
            error = "cannot connect to " + url_.text + ": " + ec.message();
            asio::error_code ignored;
            c.socket.close(ignored);
            return false;
        }
        c.socket.set_option(tcp::no_delay(true), ec);
    }
    c.used = true;

    {
        bool done = false;
        asio::error_code ec;
        // These buffers point at the caller's memory without copying it; it stays valid because
        // the wait outlasts the write.
        std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
        asio::async_write(c.socket, bufs, [&](const asio::error_code& e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!c.wait(done)) {
            error = "sending to " + url_.text + " timed out";
            return false;
        }
        if (ec) {
            retryable = reused;
            error = "sending to " + url_.text + ": " + ec.message();
            return false;
        }
    }

    // Status line and headers.
    std::size_t end;
    bool eof = false;
    // A response can arrive split anywhere, so the search is repeated after each read; body bytes
    // that came along stay in c.in.
    while ((end = c.in.find("\r\n\r\n")) == std::string::npos) {
        std::size_t before = c.in.size();
        if (!c.read_more(error, eof) || (eof && c.in.size() == before)) {
            retryable = reused && before == 0 && eof;
            error = "reading from " + url_.text + ": " + error;
            return false;
        }
        if (c.in.size() > (1u << 20)) {
            error = "reading from " + url_.text + ": response headers too long";
            return false;
        }
    }
    // A view into c.in, valid until the erase below, so the headers must be fully read before
    // that.
    std::string_view headers(c.in.data(), end);
    std::size_t sp = headers.find(' ');
    if (headers.substr(0, 5) != "HTTP/" || sp == std::string_view::npos) {
        error = "not an HTTP response from " + url_.text;
        return false;
    }
    // In "HTTP/1.1 200 OK" the first space is at 8; parsing starts at 9 and stops at the next
    // space, giving 200.
    std::from_chars(headers.data() + sp + 1, headers.data() + headers.size(), status);
    // Stays -1 if the header is missing or not a number, which selects reading until the server
    // closes.
    long long content_length = -1;
    bool chunked = false, close_after = false;
    // Starts at the end of the status line. The last header has no "\r\n" of its own, since END
    // lies before the blank line, so its line runs to headers.size().
    std::size_t pos = headers.find("\r\n");
    while (pos != std::string_view::npos && pos < headers.size()) {
        std::size_t next = headers.find("\r\n", pos + 2);
        std::string_view line = headers.substr(pos + 2, (next == std::string_view::npos ? headers.size() : next) - pos - 2);
        pos = next;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        if (iequals(name, "Content-Length")) {
            std::from_chars(value.data(), value.data() + value.size(), content_length);
        } else if (iequals(name, "Transfer-Encoding")) {
            chunked = iequals(value, "chunked");
        } else if (iequals(name, "Connection")) {
            close_after = iequals(value, "close");
        }
    }
    c.in.erase(0, end + 4);

    if (chunked) {
        for (;;) {
            std::size_t nl;
            while ((nl = c.in.find("\r\n")) == std::string::npos) {
                if (!c.read_more(error, eof) || eof) {
                    error = "reading from " + url_.text + ": " + (eof ? "response cut short" : error);
                    return false;
                }
            }
            std::size_t size = 0;
            auto r = std::from_chars(c.in.data(), c.in.data() + nl, size, 16);
            if (r.ptr == c.in.data()) {
                error = "bad chunk in the response from " + url_.text;
                return false;
            }
            // Waits for the size line, the data and the "\r\n" after it. For "5\r\nhello\r\n", nl
            // is 1, so 1+2+5+2 = 10 bytes are needed; the data starts at 3 and all 10 are erased.
            // Offsets are used because reading can reallocate c.in.
            while (c.in.size() < nl + 2 + size + 2) {
                if (!c.read_more(error, eof) || eof) {
                    error = "reading from " + url_.text + ": " + (eof ? "response cut short" : error);
                    return false;
                }
            }
            result.append(c.in, nl + 2, size);
            c.in.erase(0, nl + 2 + size + 2);
            if (size == 0) break;  // no trailers from ClickHouse
        }
    } else if (content_length >= 0) {
        while (c.in.size() < static_cast<std::size_t>(content_length)) {
            if (!c.read_more(error, eof) || eof) {
                error = "reading from " + url_.text + ": " + (eof ? "response cut short" : error);
                return false;
            }
        }
        result.assign(c.in, 0, static_cast<std::size_t>(content_length));
        // Removes exactly this body, so the next response starts at the front of c.in.
        c.in.erase(0, static_cast<std::size_t>(content_length));
    } else {
        // With no length given, the end of the stream marks the end of the body, so eof is success
        // here and other errors are failures.
        while (!eof) {
            if (!c.read_more(error, eof) && !eof) {
                error = "reading from " + url_.text + ": " + error;
                return false;
            }
        }
        result.swap(c.in);
        c.in.clear();
        close_after = true;
    }
    // The closed socket makes the next round trip connect afresh and clear c.in.
    if (close_after) {
        asio::error_code ignored;
        c.socket.close(ignored);
    }
    return true;
}

}  // namespace talmer
