// talmer under load and against hostile peers, over real TCP on 127.0.0.1:
// a hundred agents streaming at once, clients that send garbage, an endless
// line or an endless unit (memory must stay bounded: talmer's resident size
// is read from /proc while they send), and clients that hold a partial unit
// open while others are served. talmer must keep every valid byte, close
// only the offending connection, and keep serving.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"
#include "support/process.h"
#include "support/session_files.h"
#include "support/talmer_client.h"
#include "support/stream_check.h"

#if defined(ORVIK_TALMER) && defined(ORVIK_SIMVM_RUN)

namespace {

namespace fs = std::filesystem;
using orvik::test::read_file;
using orvik::test::session_dirs;
using orvik::test::ChildProcess;
using orvik::test::LoopbackListener;
using orvik::test::ProcessResult;

constexpr int kTimeoutMs = 60000;

bool wait_until(const std::function<bool()>& done, int timeout_ms = kTimeoutMs) {
    return orvik::test::poll_until(done, timeout_ms);
}

using Client = orvik::test::TcpClient;
using orvik::test::rss_kb;
using orvik::test::session_ended;
using orvik::test::summary_status;
using orvik::test::summary_units;

// The stream one real agent sends: simvm-run with the agent library against
// a listener, captured once for the whole suite.
const std::string& real_stream() {
    static const std::string stream = [] {
        LoopbackListener listener;
        ProcessResult r = orvik::test::run_process(
            ORVIK_SIMVM_RUN,
            {"--agent", ORVIK_AGENT_LIB, "--options",
             "server=127.0.0.1,port=" + std::to_string(listener.port()) + ",refresh=20", "--seconds", "1",
             "--threads", "4"},
            kTimeoutMs);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(listener.wait_for_close(0, kTimeoutMs));
        return listener.received(0);
    }();
    return stream;
}

// STREAM with its header line's process id replaced by PID.
std::string with_pid(const std::string& stream, long pid) {
    const std::string header = stream.substr(0, stream.find('\n') + 1);
    const std::string renamed = std::to_string(pid) + header.substr(header.find(' '));
    std::string out;
    out.reserve(stream.size());
    std::size_t pos = 0;
    for (std::size_t at = stream.find(header); at != std::string::npos; at = stream.find(header, pos)) {
        out.append(stream, pos, at - pos).append(renamed);
        pos = at + header.size();
    }
    return out.append(stream, pos, std::string::npos);
}

class TalmerFaults : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(testing::TempDir()) /
                ("talmer-faults-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        out_ = root_ / "out";
        talmer_ = std::make_unique<ChildProcess>(ORVIK_TALMER,
                                                 std::vector<std::string>{"--port", "0", "--out", out_.string(), "--no-http"});
        ASSERT_TRUE(talmer_->wait_for_out("\n", kTimeoutMs)) << talmer_->err();
        const std::string line = talmer_->out();
        const std::string prefix = "listening on 127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        port_ = std::stoi(line.substr(prefix.size()));
    }
    void TearDown() override {
        // talmer must have survived everything the test did to it.
        EXPECT_FALSE(talmer_->wait_for_err("AddressSanitizer", 0)) << talmer_->err();
        talmer_->send_signal(SIGTERM);
        const ProcessResult r = talmer_->wait(kTimeoutMs);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (!HasFailure()) fs::remove_all(root_);
    }

    // Waits until COUNT sessions have ended; returns their folders.
    std::vector<fs::path> ended_sessions(std::size_t count) {
        std::vector<fs::path> dirs;
        EXPECT_TRUE(wait_until([&] {
            dirs = session_dirs(out_);
            if (dirs.size() < count) return false;
            std::size_t ended = 0;
            for (const auto& d : dirs) ended += session_ended(d) ? 1 : 0;
            return ended >= count;
        })) << dirs.size() << " folders\n"
            << talmer_->err();
        return dirs;
    }

    fs::path root_, out_;
    std::unique_ptr<ChildProcess> talmer_;
    int port_ = 0;
};

// A hundred agents connected at once, their streams interleaved in random
// chunks: every session keeps its stream byte for byte and all its units.
TEST_F(TalmerFaults, HundredAgentsAtOnceKeepEveryByte) {
    const std::string& base = real_stream();
    const orvik::test::StreamCheck check = orvik::test::check_stream(base);
    ASSERT_TRUE(check.ok()) << check.summary();
    ASSERT_GE(check.units(), 5u);

    constexpr int kAgents = 100;
    std::vector<std::string> streams;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kAgents; ++i) {
        streams.push_back(with_pid(base, 10000 + i));
        clients.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(clients.back()->connected()) << i;
    }
    // Four senders, each taking turns over its 25 connections.
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            std::mt19937 rng(static_cast<unsigned>(t) + 7);
            std::uniform_int_distribution<std::size_t> chunk(1, 3000);
            std::vector<std::size_t> pos(kAgents, 0);
            bool more = true;
            while (more) {
                more = false;
                for (int i = t; i < kAgents; i += 4) {
                    const std::string& s = streams[static_cast<std::size_t>(i)];
                    std::size_t& p = pos[static_cast<std::size_t>(i)];
                    if (p >= s.size()) continue;
                    const std::size_t n = std::min(s.size() - p, chunk(rng));
                    if (!clients[static_cast<std::size_t>(i)]->send(s.data() + p, n)) {
                        ++failures;
                        p = s.size();
                        continue;
                    }
                    p += n;
                    more = more || p < s.size();
                }
            }
            for (int i = t; i < kAgents; i += 4) clients[static_cast<std::size_t>(i)]->close();
        });
    }
    for (auto& s : senders) s.join();
    ASSERT_EQ(failures.load(), 0);

    const std::vector<fs::path> dirs = ended_sessions(kAgents);
    ASSERT_EQ(dirs.size(), static_cast<std::size_t>(kAgents));
    std::map<int, fs::path> by_agent;
    for (const fs::path& d : dirs) by_agent[std::stoi(d.filename().string()) - 10000] = d;
    ASSERT_EQ(by_agent.size(), static_cast<std::size_t>(kAgents));
    std::size_t bytes = 0;
    for (const auto& [i, d] : by_agent) {
        ASSERT_GE(i, 0);
        ASSERT_LT(i, kAgents);
        EXPECT_EQ(read_file(d / "stream.txt"), streams[static_cast<std::size_t>(i)]) << d;
        EXPECT_EQ(summary_status(d), "ended with the end marker") << d;
        EXPECT_EQ(summary_units(d), static_cast<long>(check.units())) << d;
        bytes += streams[static_cast<std::size_t>(i)].size();
    }
    std::printf("hundred agents: %d sessions, %zu units each, %zu bytes in all\n", kAgents, check.units(), bytes);
}

// Hostile peers, each on its own connection while a real agent's stream
// goes on beside them: each is closed with the line it broke, the agent's
// session is untouched.
TEST_F(TalmerFaults, HostilePeersAreClosedAloneWhileAnAgentStreams) {
    const std::string& good = real_stream();
    const std::string header = good.substr(0, good.find('\n') + 1);
    std::mt19937 rng(99);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"random bytes", noise},
        {"a NUL in the header", header.substr(0, 10) + std::string(1, '\0') + header.substr(10)},
        {"carriage returns", header.substr(0, header.size() - 1) + "\r\n"},
        {"a thread count beyond 64 bits", header + "// start_message; num threads: 99999999999999999999999\n"},
        {"an enormous thread count, then nothing",
         header + "// start_message; num threads: 18446744073709551615\n18446744073709551615\n// sending methods now, "
                  "count=0\n"},
        {"an enormous frame count", header + "// start_message; num threads: 1\n1\n// start_thread 00000001\n"
                                             "00000001\nt\ng\np\n1\n1\n// num frames = 2147483647\n-2147483648\n"},
        {"data after the end marker", good + "more"},
        {"a web request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    };

    Client agent(port_);
    ASSERT_TRUE(agent.connected());
    const std::size_t half = good.size() / 2;
    ASSERT_TRUE(agent.send(good.data(), half));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client peer(port_);
        ASSERT_TRUE(peer.connected());
        peer.send(c.bytes);  // may fail part-way once talmer has closed
        EXPECT_TRUE(peer.closed_by_peer(kTimeoutMs));
    }
    ASSERT_TRUE(agent.send(good.data() + half, good.size() - half));
    agent.close();

    const std::size_t sessions = 1 + sizeof cases / sizeof cases[0];
    const std::vector<fs::path> dirs = ended_sessions(sessions);
    ASSERT_EQ(dirs.size(), sessions) << talmer_->err();
    int agents = 0, rejected = 0;
    for (const fs::path& d : dirs) {
        const std::string stream = read_file(d / "stream.txt");
        if (stream == good) {
            ++agents;
            EXPECT_EQ(summary_status(d), "ended with the end marker");
        } else if (summary_status(d).rfind("rejected at line ", 0) == 0) {
            ++rejected;
        } else {
            ADD_FAILURE() << d << ": " << summary_status(d);
        }
    }
    EXPECT_EQ(agents, 1);
    EXPECT_EQ(rejected, static_cast<int>(sessions) - 1);
}

// Clients that send without end: one endless line (no line feed at all,
// or a thread name that never ends), eight at once, and one endless unit of
// valid frame lines. Each is rejected at its cap, and an agent that connects
// afterwards is served. For the endless lines talmer's resident size must
// stay within 64 MiB of what it was before they came.
class TalmerEndless : public TalmerFaults, public ::testing::WithParamInterface<const char*> {};

TEST_P(TalmerEndless, IsRejectedAtItsCap) {
    const std::string kind = GetParam();
    const std::string& good = real_stream();
    const std::string header = good.substr(0, good.find('\n') + 1);
    std::string prefix, filler;
    int clients = 8;
    std::string expected_error;
    long bound_kb = 64 * 1024;  // beyond talmer's resident size before the clients came
    if (kind == "header") {
        filler = std::string(64 * 1024, 'x');
        expected_error = "line longer than";
    } else if (kind == "thread-name") {
        prefix = header + "// start_message; num threads: 1\n1\n// start_thread 00000001\n00000001\n";
        filler = std::string(64 * 1024, 'n');
        expected_error = "line longer than";
    } else {
        prefix = header + "// start_message; num threads: 1\n1\n// start_thread 00000001\n00000001\nt\ng\np\n1\n1\n"
                          "// num frames = 2147483647\n2147483647\n";
        for (int i = 0; i < 4096; ++i) filler += "00C00100 12\n";
        clients = 1;
        expected_error = "unit larger than";
        // The unit cap (64 MiB) holds; what talmer holds until then is a
        // few times the cap (buffer growth, parsed frames) and differs by
        // allocator and sanitizer, so it is reported, not bounded here.
        bound_kb = -1;
    }

    const long before = rss_kb(talmer_->pid());
    ASSERT_GT(before, 0);
    std::atomic<bool> sending{true};
    std::atomic<long> peak{before};
    std::thread sampler([&] {
        while (sending.load()) {
            peak.store(std::max(peak.load(), rss_kb(talmer_->pid())));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    constexpr std::size_t kGiveUp = 512u << 20;  // far beyond every cap
    std::vector<std::size_t> sent(static_cast<std::size_t>(clients), 0);
    std::vector<std::thread> senders;
    for (int c = 0; c < clients; ++c) {
        senders.emplace_back([&, c] {
            Client client(port_);
            if (!client.connected() || !client.send(prefix)) return;
            std::size_t& n = sent[static_cast<std::size_t>(c)];
            n = prefix.size();
            while (n < kGiveUp && client.send(filler)) n += filler.size();
        });
    }
    for (auto& t : senders) t.join();
    sending.store(false);
    sampler.join();

    for (std::size_t n : sent) EXPECT_LT(n, kGiveUp) << "talmer never closed the connection";
    if (bound_kb > 0) {
        EXPECT_LT(peak.load() - before, bound_kb) << "peak " << peak.load() << " kB, before " << before << " kB";
    } else {
        EXPECT_LT(sent[0], (64u << 20) + (32u << 20)) << "the unit was not stopped at its cap";
    }
    EXPECT_TRUE(talmer_->wait_for_err(expected_error, kTimeoutMs)) << talmer_->err();

    Client agent(port_);
    ASSERT_TRUE(agent.send(good));
    agent.close();
    const std::vector<fs::path> dirs = ended_sessions(static_cast<std::size_t>(clients) + 1);
    int served = 0;
    for (const fs::path& d : dirs) {
        if (summary_status(d) == "ended with the end marker") {
            ++served;
            EXPECT_EQ(read_file(d / "stream.txt"), good);
        } else {
            EXPECT_EQ(summary_status(d).rfind("rejected at line ", 0), 0u) << d;
        }
    }
    EXPECT_EQ(served, 1);
    std::printf("endless %s: %d clients, %zu bytes sent by the first, peak %ld kB over %ld kB\n", kind.c_str(),
                clients, sent[0], peak.load() - before, before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, TalmerEndless, ::testing::Values("header", "thread-name", "unit"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// Two clients stop part-way, one inside a unit and one inside a line, and
// hold their connections open; five agents meanwhile stream whole sessions,
// which end and are written out. Then the two finish, and lose nothing.
TEST_F(TalmerFaults, PartialUnitsHeldOpenDoNotBlockOthers) {
    const std::string& base = real_stream();
    const orvik::test::StreamCheck check = orvik::test::check_stream(base);
    ASSERT_TRUE(check.ok()) << check.summary();
    const std::string held_unit = with_pid(base, 20001), held_line = with_pid(base, 20002);
    // Inside the second unit, after a line feed; and inside a line.
    const std::size_t second = held_unit.find("// start_message", held_unit.find("// end_message"));
    const std::size_t cut_unit = held_unit.find('\n', second + 100) + 1;
    const std::size_t cut_line = held_line.find('\n', second + 100) + 5;

    Client a(port_), b(port_);
    ASSERT_TRUE(a.send(held_unit.data(), cut_unit));
    ASSERT_TRUE(b.send(held_line.data(), cut_line));

    std::vector<std::string> others;
    for (int i = 0; i < 5; ++i) {
        others.push_back(with_pid(base, 30000 + i));
        Client c(port_);
        ASSERT_TRUE(c.send(others.back()));
    }
    std::vector<fs::path> dirs = ended_sessions(5);
    int served = 0;
    for (const fs::path& d : dirs) {
        const int pid = std::stoi(d.filename().string());
        if (pid >= 30000) {
            ++served;
            EXPECT_EQ(read_file(d / "stream.txt"), others[static_cast<std::size_t>(pid - 30000)]);
            EXPECT_EQ(summary_status(d), "ended with the end marker");
            EXPECT_EQ(summary_units(d), static_cast<long>(check.units()));
        } else {
            EXPECT_FALSE(session_ended(d)) << d;  // the held ones are still open
        }
    }
    EXPECT_EQ(served, 5);

    ASSERT_TRUE(a.send(held_unit.data() + cut_unit, held_unit.size() - cut_unit));
    ASSERT_TRUE(b.send(held_line.data() + cut_line, held_line.size() - cut_line));
    a.close();
    b.close();
    dirs = ended_sessions(7);
    ASSERT_EQ(dirs.size(), 7u);
    for (const fs::path& d : dirs) {
        const int pid = std::stoi(d.filename().string());
        if (pid != 20001 && pid != 20002) continue;
        EXPECT_EQ(read_file(d / "stream.txt"), pid == 20001 ? held_unit : held_line);
        EXPECT_EQ(summary_status(d), "ended with the end marker");
        EXPECT_EQ(summary_units(d), static_cast<long>(check.units()));
    }
}

}  // namespace

#endif
