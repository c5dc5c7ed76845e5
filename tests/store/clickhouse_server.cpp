/*
 * Runs real clickhouse-server processes for tests. Constructing a server only writes its
 * configuration; start() launches the process and polls it with query() until it answers, and
 * kill() or the destructor ends it. For a cluster, the ports of all servers are chosen before the
 * first configuration is written, because each one lists every shard; the servers are then started
 * one after another. The shared cluster lives in static storage and is attempted once per process.
 */
#include "clickhouse_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "talmer/store_http.h"

namespace fs = std::filesystem;

namespace orvik::test {

namespace {

// COUNT distinct ports that were free a moment ago (all held open while
// choosing, so none repeats).
std::vector<int> free_ports(int count) {
    std::vector<int> fds, ports;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        // The port stays 0, so bind lets the system choose one, and getsockname reads it back.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            // A failed try is not repeated, so fewer than COUNT ports may come back;
            // start_clickhouse_cluster checks for that.
            if (fd >= 0) ::close(fd);
            continue;
        }
        fds.push_back(fd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds) ::close(fd);
    return ports;
}

}  // namespace

std::string clickhouse_server_program() {
    for (const char* p : {"/usr/sbin/clickhouse-server", "/usr/bin/clickhouse-server", "/usr/bin/clickhouse"})
        if (fs::exists(p)) return p;
    return "";
}

ClickHouseServer::ClickHouseServer(fs::path dir, Ports ports, const std::vector<Ports>& shards)
    : dir_(std::move(dir)), ports_(ports) {
    // Makes dir_ as well as its log folder, since both files below are opened inside it. DIR was
    // moved from, so the body uses dir_.
    fs::create_directories(dir_ / "log");
    const std::string d = dir_.string();
    std::ofstream config(dir_ / "config.xml");
    config << "<?xml version=\"1.0\"?>\n<yandex>\n"
           << "  <logger><level>warning</level><log>" << d << "/log/server.log</log><errorlog>" << d
           << "/log/error.log</errorlog><size>10M</size><count>1</count></logger>\n"
           << "  <http_port>" << ports.http << "</http_port>\n  <tcp_port>" << ports.tcp << "</tcp_port>\n"
           << "  <listen_host>127.0.0.1</listen_host>\n"
           << "  <path>" << d << "/data/</path>\n  <tmp_path>" << d << "/tmp/</tmp_path>\n"
           << "  <user_files_path>" << d << "/user_files/</user_files_path>\n"
           << "  <format_schema_path>" << d << "/format_schemas/</format_schema_path>\n"
           << "  <users_config>" << d << "/users.xml</users_config>\n"
           << "  <default_profile>default</default_profile>\n  <default_database>default</default_database>\n"
           << "  <mark_cache_size>67108864</mark_cache_size>\n"
           << "  <uncompressed_cache_size>67108864</uncompressed_cache_size>\n"
           << "  <mlock_executable>false</mlock_executable>\n"
           << "  <remote_servers>\n    <orvik_test>\n";
    // Servers reach each other over the TCP port, not the HTTP port that url() gives.
    for (const Ports& s : shards)
        config << "      <shard><replica><host>127.0.0.1</host><port>" << s.tcp << "</port></replica></shard>\n";
    config << "    </orvik_test>\n  </remote_servers>\n</yandex>\n";
    std::ofstream users(dir_ / "users.xml");
    users << "<?xml version=\"1.0\"?>\n<yandex>\n"
          << "  <profiles><default><max_memory_usage>4000000000</max_memory_usage></default></profiles>\n"
          << "  <users><default><password></password><networks><ip>127.0.0.1</ip></networks>"
          << "<profile>default</profile><quota>default</quota></default></users>\n"
          << "  <quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors>"
          << "<result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time>"
          << "</interval></default></quotas>\n</yandex>\n";
}

ClickHouseServer::~ClickHouseServer() { kill(); }

bool ClickHouseServer::start(std::string& error) {
    kill();
    process_ = std::make_unique<ChildProcess>(clickhouse_server_program(),
                                              std::vector<std::string>{"--config-file=" + (dir_ / "config.xml").string()});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // While the server is still coming up, query() gives an "ERROR: ..." text, which does not
        // match, so the loop goes on.
        if (query("SELECT 1") == "1\n") return true;
        // A zombie (or no process) means it ended: its error output says why.
        std::ifstream stat("/proc/" + std::to_string(process_->pid()) + "/stat");
        std::string pid, comm, state;
        // The file begins like 123 (name) S, so the third word is the state. A dead child stays in
        // state Z until it is waited for.
        stat >> pid >> comm >> state;
        if (!stat || state == "Z") {
            // Output must be read before reset() destroys the process object.
            process_->wait(1000);
            error = "clickhouse-server exited: " + process_->err() + process_->out();
            process_.reset();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "clickhouse-server did not answer within 60 s: " + process_->err();
    kill();
    return false;
}

void ClickHouseServer::kill() {
    if (!process_) return;
    process_->send_signal(SIGKILL);
    // Waits for the end before letting go of the object, so that a following start() does not meet
    // the old process on the same ports and data folder.
    process_->wait(30000);
    process_.reset();
}

// Failures come back as text, not as a separate status. Each call makes its own client, so nothing
// is carried over a kill and restart.
std::string ClickHouseServer::query(const std::string& sql) const {
    talmer::StoreUrl url;
    std::string error, result;
    if (!talmer::parse_store_url(this->url(), url, error)) return "ERROR: " + error;
    talmer::StoreClient client(url, "", std::chrono::seconds(30));
    if (!client.execute(sql, {}, result, error)) return "ERROR: " + error;
    return result;
}

std::vector<std::unique_ptr<ClickHouseServer>> start_clickhouse_cluster(const fs::path& dir, int n,
                                                                        std::string& error) {
    std::vector<int> ports = free_ports(2 * n);
    std::vector<std::unique_ptr<ClickHouseServer>> servers;
    if (static_cast<int>(ports.size()) != 2 * n) {
        error = "no free ports";
        return servers;
    }
    std::vector<ClickHouseServer::Ports> all;
    // With n = 2 and four ports, server 0 gets entries 0 and 1 of the list (HTTP, then TCP) and
    // server 1 gets entries 2 and 3.
    for (int i = 0; i < n; ++i) all.push_back({ports[2 * i], ports[2 * i + 1]});
    for (int i = 0; i < n; ++i)
        servers.push_back(std::make_unique<ClickHouseServer>(dir / ("ch" + std::to_string(i)), all[i], all));
    for (auto& s : servers) {
        if (!s->start(error)) {
            // Dropping the objects kills the servers already started; ERROR keeps the reason of
            // the one that failed.
            servers.clear();
            return servers;
        }
    }
    return servers;
}

std::vector<std::unique_ptr<ClickHouseServer>>& shared_clickhouse_cluster(const fs::path& dir, int n,
                                                                          std::string& why_not) {
    static std::vector<std::unique_ptr<ClickHouseServer>> servers;
    static std::string error;
    static bool tried = false;
    if (!tried) {
        // Set before the attempt, so a failed start is not tried again by the next case. DIR and N
        // of later calls go unused.
        tried = true;
        if (clickhouse_server_program().empty())
            error = "clickhouse-server is not installed (scripts/setup.sh installs it)";
        else
            servers = start_clickhouse_cluster(dir, n, error);
    }
    why_not = error;
    return servers;
}

}  // namespace orvik::test
