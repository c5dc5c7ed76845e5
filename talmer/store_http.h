// A small client of ClickHouse's HTTP interface: one keep-alive connection,
// plain HTTP/1.1 over Asio, every call bounded by a timeout. Not thread-safe:
// one client per thread (the store's inserting thread, or a query command).
#ifndef TALMER_STORE_HTTP_H
#define TALMER_STORE_HTTP_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace talmer {

// http://[USER[:PASSWORD]@]HOST[:PORT][/]; the port defaults to 8123.
struct StoreUrl {
    std::string host;
    std::uint16_t port = 8123;
    std::string user, password;
    std::string text;  // as given, without the password, for messages
};

// False with ERROR for anything else (https, a path, a bad port).
bool parse_store_url(std::string_view text, StoreUrl& out, std::string& error);

class StoreClient {
public:
    StoreClient(StoreUrl url, std::string database, std::chrono::milliseconds timeout);
    ~StoreClient();
    StoreClient(const StoreClient&) = delete;
    StoreClient& operator=(const StoreClient&) = delete;

    // Runs QUERY; DATA, when not empty, is its input (the rows of an INSERT
    // ... FORMAT). True with the response body in RESULT on success; false
    // with a one-line ERROR (ClickHouse's own message, or what failed on the
    // connection). An empty database name means the server's default.
    // SETTINGS, when given, are more URL parameters ("name=value&...").
    bool execute(const std::string& query, std::string_view data, std::string& result, std::string& error,
                 std::string_view settings = {});
    bool execute(const std::string& query, std::string& error) {
        std::string ignored;
        return execute(query, {}, ignored, error);
    }

    void set_database(std::string database) { database_ = std::move(database); }
    const StoreUrl& url() const { return url_; }

private:
    struct Connection;
    bool round_trip(const std::string& head, std::string_view body, int& status, std::string& result,
                    std::string& error, bool& retryable);

    StoreUrl url_;
    std::string database_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<Connection> conn_;
};

// QUERY's text as a ClickHouse string literal ('...' with \ and ' escaped).
std::string sql_string(std::string_view text);

}  // namespace talmer

#endif
