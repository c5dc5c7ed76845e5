// Real clickhouse-server processes for the store's tests: each in its own
// folder under the test's temporary directory, on 127.0.0.1 with ports
// chosen free, stopped (killed) when the object goes. Servers made together
// know each other as the shards of the cluster "orvik_test".
#ifndef ORVIK_TESTS_STORE_CLICKHOUSE_SERVER_H
#define ORVIK_TESTS_STORE_CLICKHOUSE_SERVER_H

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace orvik::test {

// The server program, empty when it is not installed.
std::string clickhouse_server_program();

class ClickHouseServer {
public:
    struct Ports {
        int http = 0, tcp = 0;
    };
    // Writes the configuration; SHARDS lists every server of the cluster
    // (this one included).
    ClickHouseServer(std::filesystem::path dir, Ports ports, const std::vector<Ports>& shards);
    ~ClickHouseServer();

    // Starts the process and waits until it answers; false with the reason.
    bool start(std::string& error);
    // SIGKILL, as a crash or a pulled cable would; the data folder stays.
    void kill();
    bool running() const { return process_ != nullptr; }

    int tcp_port() const { return ports_.tcp; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(ports_.http) + "/"; }
    // Runs QUERY over HTTP; its answer (TabSeparated), or "ERROR: ..." .
    std::string query(const std::string& sql) const;

private:
    std::filesystem::path dir_;
    Ports ports_;
    std::unique_ptr<ChildProcess> process_;
};

// N servers as N shards of "orvik_test", under DIR/chN. Empty (with ERROR)
// when one does not start.
std::vector<std::unique_ptr<ClickHouseServer>> start_clickhouse_cluster(const std::filesystem::path& dir, int n,
                                                                        std::string& error);

// The cluster a test program shares between its cases: started by the first
// call (N servers under DIR), the same one afterwards. Empty, with WHY_NOT
// saying why, when clickhouse-server is not installed or did not start.
std::vector<std::unique_ptr<ClickHouseServer>>& shared_clickhouse_cluster(const std::filesystem::path& dir, int n,
                                                                          std::string& why_not);

}  // namespace orvik::test

#endif
