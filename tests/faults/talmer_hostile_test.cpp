// talmer tried as an attacker would, on loopback: storms of tiny and idle
// connections beside a real agent, a client reusing one thread key, too
// many connections, connections that never send a header, a session that
// grows past its memory budget, and talmer itself out of descriptors, disk
// or threads (limits set on the running process with prlimit). Each time the
// bad client alone pays, the summary says what went wrong, and SIGTERM still
// ends talmer with 0.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/session_files.h"
#include "support/statistics_block.h"
#include "support/talmer_client.h"
#include "talmer/stream_text.h"

namespace fs = std::filesystem;
using orvik::test::ChildProcess;
using orvik::test::ProcessResult;
using orvik::test::read_file;
using orvik::test::session_dirs;
using orvik::test::session_ended;
using orvik::test::summary_status;
using orvik::test::summary_units;
using Client = orvik::test::TcpClient;
using namespace talmer_test;

namespace {

constexpr int kTimeoutMs = 60000;
// talmer finishes every open session before it exits: thousands of them
// take long under a sanitizer on a loaded machine.
constexpr int kExitMs = 240000;

bool wait_until(const std::function<bool()>& done, int timeout_ms = kTimeoutMs) {
    return orvik::test::poll_until(done, timeout_ms);
}

std::string example_stream(int units) {
    std::string s;
    for (int i = 0; i < units; ++i) s += kExampleHeader + kExampleMessage;
    return s + "/*done*/";
}

// This process holds thousands of sockets in some tests.
void raise_own_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

std::set<int> open_descriptors(pid_t pid) {
    std::set<int> fds;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        fds.insert(std::stoi(e.path().filename().string()));
    return fds;
}

long threads_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    return -1;
}

// Sets a resource limit (prlimit's --nofile=, --fsize=, --nproc=) of the running process PID.
void set_limit(pid_t pid, const std::string& limit) {
    ProcessResult r = orvik::test::run_process("/usr/bin/prlimit", {"--pid", std::to_string(pid), limit}, kTimeoutMs);
    ASSERT_EQ(r.exit_code, 0) << "prlimit " << limit << ": " << r.err;
}

class TalmerHostile : public ::testing::Test {
protected:
    void SetUp() override {
        raise_own_descriptor_limit();
        // A fresh folder of this process's own: two build trees' suites, one
        // after the other or at once, never share one, nor find another's left over.
        std::string pattern = (fs::path(testing::TempDir()) /
                               (std::string("talmer-hostile-") +
                                ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-XXXXXX"))
                                  .string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr) << pattern << ": " << std::strerror(errno);
        root_ = pattern;
        out_ = root_ / "out";
    }
    void TearDown() override {
        if (talmer_) {
            EXPECT_FALSE(talmer_->wait_for_err("AddressSanitizer", 0)) << talmer_->err();
            const ProcessResult r = terminate();
            EXPECT_EQ(r.exit_code, 0) << "signal " << r.term_signal << "\n" << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
            EXPECT_EQ(r.err.find("internal error"), std::string::npos) << r.err;
        }
        if (!HasFailure()) fs::remove_all(root_);
    }

    // SIGTERM to talmer; its end.
    ProcessResult terminate() {
        talmer_->send_signal(SIGTERM);
#if defined(__SANITIZE_THREAD__)
        // ThreadSanitizer's runtime now and then never passes a signal on
        // (seen about once in 200 starts): then it is sent again.
        if (!talmer_->wait_for_err("received SIGTERM", 10000)) talmer_->send_signal(SIGTERM);
#endif
        return talmer_->wait(kExitMs);
    }

    // Starts talmer with ARGS, behind the programs of WRAPPER (which exec it).
    void start(const std::vector<std::string>& args, std::vector<std::string> wrapper = {}) {
        // The web view on a free port too: the default one may be another test's.
        std::vector<std::string> all = {"--port", "0", "--http-port", "0", "--out", out_.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::string program = ORVIK_TALMER;
        if (!wrapper.empty()) {
            program = wrapper.front();
            wrapper.erase(wrapper.begin());
            wrapper.push_back(ORVIK_TALMER);
            all.insert(all.begin(), wrapper.begin(), wrapper.end());
        }
        talmer_ = std::make_unique<ChildProcess>(program, all);
        ASSERT_TRUE(talmer_->wait_for_out("\n", kTimeoutMs)) << talmer_->err();
        const std::string line = talmer_->out();
        const std::string prefix = "listening on 127.0.0.1:";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << talmer_->err();
        port_ = std::stoi(line.substr(prefix.size()));
    }

    // The folder of the one session whose name starts with PREFIX, once it
    // has ended (a running one may state an error already: "running; error: ...").
    fs::path ended_session(const std::string& prefix) {
        fs::path found;
        EXPECT_TRUE(wait_until([&] {
            for (const fs::path& d : session_dirs(out_))
                if (d.filename().string().rfind(prefix, 0) == 0 && session_ended(d) &&
                    summary_status(d).rfind("running", 0) != 0) {
                    found = d;
                    return true;
                }
            return false;
        })) << "no ended session " << prefix << "\n"
            << talmer_->err();
        return found;
    }

    fs::path root_, out_;
    std::unique_ptr<ChildProcess> talmer_;
    int port_ = 0;
};

// A client that reuses one thread key with a new name in every unit.
std::string key_reusing_stream(int units) {
    std::string s;
    for (int i = 0; i < units; ++i) {
        ThreadSpec t;
        t.key = "00000001";
        t.name = "reused-" + std::to_string(i);
        t.frames = {"00AE4F30 1"};
        s += header_with("31337 keyreuse") +
             message({t}, {"00AE2000 00AE4F30 compute (I)I"}, {"00AE2000 Worker Worker.java"});
    }
    return s + "/*done*/";
}

// A real agent at refresh 1 while thousands of one-byte connections come and
// go, thousands more sit idle and a client reuses one thread key in every
// unit: the agent's session holds every unit its statistics block counts.
TEST_F(TalmerHostile, StormBesideARealAgentCostsItNoUnit) {
    constexpr int kOneByte = 2000, kIdle = 2000, kReusedUnits = 20000;
    start({"--max-connections", "10000"});
    ChildProcess vm(ORVIK_SIMVM_RUN, {"--agent", ORVIK_AGENT_LIB, "--options",
                                      "server=127.0.0.1,port=" + std::to_string(port_) + ",refresh=1",
                                      "--seconds", "3", "--threads", "4"});
    std::atomic<bool> stop{false};
    std::atomic<int> one_byte_sent{0}, idle_open{0};
    std::vector<std::unique_ptr<Client>> idle;
    std::thread idlers([&] {
        for (int i = 0; i < kIdle && !stop; ++i) {
            idle.push_back(std::make_unique<Client>(port_));
            if (idle.back()->connected()) ++idle_open;
        }
    });
    std::thread tiny([&] {
        for (int i = 0; i < kOneByte && !stop; ++i) {
            Client c(port_);
            if (c.connected() && c.send("x", 1)) ++one_byte_sent;
        }
    });
    const std::string reused = key_reusing_stream(kReusedUnits);
    std::thread reuser([&] {
        Client c(port_);
        EXPECT_TRUE(c.send(reused, 64 * 1024));
    });

    ProcessResult r = vm.wait(kTimeoutMs);
    tiny.join();
    idlers.join();
    reuser.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const orvik::test::StatisticsBlock stats = orvik::test::parse_statistics_block(r.out);
    ASSERT_EQ(stats.blocks, 1) << r.out;
    ASSERT_GT(stats.packets, 20) << r.out;  // it streamed (about 3,000 on an idle machine)
    EXPECT_EQ(one_byte_sent.load(), kOneByte);
    EXPECT_EQ(idle_open.load(), kIdle);

    const fs::path agent = ended_session(std::to_string(vm.pid()) + "-");
    EXPECT_EQ(summary_units(agent), stats.packets) << summary_status(agent);
    EXPECT_EQ(summary_status(agent), "ended with the end marker");
    const fs::path reuser_dir = ended_session("31337-");
    EXPECT_EQ(summary_units(reuser_dir), kReusedUnits);
    // Every one-byte session is written out while talmer serves on.
    auto one_byte_ended = [&] {
        std::istringstream err(talmer_->err());
        int n = 0;
        for (std::string line; std::getline(err, line);)
            n += line.rfind("talmer: unknown-", 0) == 0 && line.find(" ended: ") != std::string::npos;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return one_byte_ended() >= kOneByte; }, kExitMs)) << one_byte_ended();
    idle.clear();
}

// Idle connections hold little: a buffer grows only as data comes.
TEST_F(TalmerHostile, TwoThousandIdleConnectionsStaySmall) {
    constexpr int kIdle = 2000;
    start({"--max-connections", "10000"});
    const std::size_t before = open_descriptors(talmer_->pid()).size();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(idle.back()->connected());
    }
    ASSERT_TRUE(wait_until([&] { return open_descriptors(talmer_->pid()).size() >= before + kIdle; }));
    const long rss = orvik::test::rss_kb(talmer_->pid());
    std::printf("talmer resident with %d idle connections: %ld KiB\n", kIdle, rss);
    RecordProperty("rss_kib_2000_idle", static_cast<int>(rss));
    EXPECT_LT(rss, 256L * 1024);
    // And they are served once they speak.
    ASSERT_TRUE(idle.front()->send(example_stream(1)));
    idle.front()->close();
    EXPECT_EQ(summary_units(ended_session("2144-")), 1);
}

// A connection that sends no valid header in time is closed; an agent that
// has sent its header is never timed out between snapshots.
TEST_F(TalmerHostile, HeaderTimeOutClosesOnlyConnectionsWithoutAHeader) {
    start({"--header-timeout", "1"});
    // The agent's header is in (its folder is named from it) before the
    // others connect, so their time-outs fall after the agent's would have,
    // however slowly talmer runs.
    Client agent(port_);
    ASSERT_TRUE(agent.send(kExampleHeader + kExampleMessage));
    ASSERT_TRUE(wait_until([&] { return !session_dirs(out_).empty(); })) << talmer_->err();
    Client silent(port_), slow(port_);
    ASSERT_TRUE(slow.send(kExampleHeader.substr(0, 40)));
    EXPECT_TRUE(silent.closed_by_peer(kTimeoutMs));
    EXPECT_TRUE(slow.closed_by_peer(kTimeoutMs));
    EXPECT_FALSE(agent.closed_by_peer(2500)) << "an agent between snapshots was timed out";
    ASSERT_TRUE(agent.send(kExampleHeader + kExampleMessage + "/*done*/"));
    agent.close();
    const fs::path d = ended_session("2144-");
    EXPECT_EQ(summary_units(d), 2);
    EXPECT_EQ(summary_status(d), "ended with the end marker");
    EXPECT_TRUE(talmer_->wait_for_err("no valid header within 1 s; closing the connection", kTimeoutMs))
        << talmer_->err();
    const fs::path slow_dir = ended_session("unknown-");
    EXPECT_NE(summary_status(slow_dir).find("no valid header within 1 s"), std::string::npos)
        << summary_status(slow_dir);
}

// Past --max-connections new connections are refused with a line; once
// one closes, the next is served.
TEST_F(TalmerHostile, ConnectionsBeyondTheCapAreRefused) {
    start({"--max-connections", "3"});
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Client>(port_));
    Client extra(port_);
    EXPECT_TRUE(extra.closed_by_peer(kTimeoutMs));
    EXPECT_TRUE(talmer_->wait_for_err("refused 1 connection: 3 open, the most --max-connections allows", kTimeoutMs))
        << talmer_->err();
    held.pop_back();
    ASSERT_TRUE(talmer_->wait_for_err("connection closed without data", kTimeoutMs)) << talmer_->err();
    Client next(port_);
    ASSERT_TRUE(next.send(example_stream(2)));
    next.close();
    EXPECT_EQ(summary_units(ended_session("2144-")), 2);
}

// SIGTERM as soon as talmer has announced its port (a supervisor, or a
// test, that stops it at once) ends it with 0, not by the signal.
TEST_F(TalmerHostile, SigtermRightAfterTheListeningLineEndsWithZero) {
    for (int i = 0; i < 30; ++i) {
        start({});
        const ProcessResult r = terminate();
        ASSERT_EQ(r.exit_code, 0) << "run " << i << ", signal " << r.term_signal << ": " << r.err;
        talmer_.reset();
    }
}

// A session that piles up distinct methods past --session-memory is closed
// with the reason in its summary; another session beside it goes on.
TEST_F(TalmerHostile, SessionPastItsMemoryBudgetIsClosedAlone) {
    start({"--session-memory", "1"});
    const std::string long_name(400, 'm');
    std::string bloat;
    for (int u = 0; u < 40; ++u) {
        ThreadSpec t;
        t.key = "00000001";
        std::vector<std::string> methods;
        for (int k = 0; k < 100; ++k) {
            char id[16];
            std::snprintf(id, sizeof id, "%08X", 0x10000 + u * 100 + k);
            t.frames.push_back(std::string(id) + " 1");
            methods.push_back(std::string("00000010 ") + id + " " + long_name + id + " ()V");  // distinct names
        }
        std::sort(methods.begin(), methods.end());
        bloat += header_with("4242 bloat") + message({t}, methods, {"00000010 Bloat Bloat.java"});
    }
    Client good(port_), bad(port_);
    ASSERT_TRUE(good.send(kExampleHeader + kExampleMessage));
    bad.send(bloat);  // may fail once talmer has closed it
    EXPECT_TRUE(bad.closed_by_peer(kTimeoutMs));
    const fs::path bad_dir = ended_session("4242-");
    EXPECT_NE(summary_status(bad_dir).find("memory budget of 1 MiB exceeded"), std::string::npos)
        << summary_status(bad_dir);
    ASSERT_TRUE(good.send(kExampleHeader + kExampleMessage + "/*done*/"));
    good.close();
    const fs::path good_dir = ended_session("2144-");
    EXPECT_EQ(summary_status(good_dir), "ended with the end marker");
    EXPECT_EQ(summary_units(good_dir), 2);
}

// Out of descriptors when a session's stream.txt is opened: the summary
// says so instead of a clean end, and talmer serves on once they are back.
TEST_F(TalmerHostile, NoDescriptorForTheStreamShowsInTheSummary) {
    start({});
    // A whole session first. Besides showing the path works before, it warms
    // UBSan's vptr cache (in the asan build): the check probes memory
    // through a pipe, which a process out of descriptors cannot make, so a
    // first check of a type then would be reported as a bad vptr.
    {
        Client warm(port_);
        ASSERT_TRUE(warm.send(header_with("2143 warm") + kExampleMessage + "/*done*/"));
    }
    EXPECT_EQ(summary_status(ended_session("2143-")), "ended with the end marker");
    // The connection takes the lowest free descriptor; stream.txt would need the next.
    // The warm session's files may still be open for a moment after its end
    // (its reports, the web view's re-read), so the set is taken once it holds
    // still for half a second.
    std::set<int> used = open_descriptors(talmer_->pid());
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::set<int> now = open_descriptors(talmer_->pid());
        if (now == used) break;
        used = std::move(now);
    }
    std::vector<int> free_fds;
    for (int fd = 0; free_fds.size() < 2; ++fd)
        if (!used.count(fd)) free_fds.push_back(fd);
    set_limit(talmer_->pid(), "--nofile=" + std::to_string(free_fds[1]) + ":");  // the soft limit only
    {
        Client c(port_);
        ASSERT_TRUE(c.send(example_stream(1)));
    }
    const fs::path d = ended_session("2144-");
    EXPECT_NE(summary_status(d).find("error: cannot write stream.txt: Too many open files"), std::string::npos)
        << summary_status(d) << "\n" << talmer_->err();
    set_limit(talmer_->pid(), "--nofile=4096:");
    Client again(port_);
    ASSERT_TRUE(again.send(header_with("2145 again") + kExampleMessage + "/*done*/"));
    again.close();
    EXPECT_EQ(summary_status(ended_session("2145-")), "ended with the end marker");
}

// A full disk (a file size limit: writes past it fail): the summary states
// the error instead of staying at "running".
TEST_F(TalmerHostile, FullDiskShowsInTheSummary) {
    start({});
    set_limit(talmer_->pid(), "--fsize=4096:");
    {
        Client c(port_);
        ASSERT_TRUE(c.send(example_stream(20)));
    }
    const fs::path d = ended_session("2144-");
    const std::string status = summary_status(d);
    EXPECT_NE(status.find("ended with the end marker; error: "), std::string::npos) << status;
    EXPECT_NE(status.find("File too large"), std::string::npos) << status;
    EXPECT_TRUE(talmer_->wait_for_err("File too large", kTimeoutMs)) << talmer_->err();
}

// A user id of this test's own, that no other process runs as: a process
// limit counts every thread of its user, so a shared one (nobody, say) would
// count whatever else runs as it. Derived from our process id, so two copies
// of the suite at once pick two; one the namespace cannot map is passed over.
std::string private_uid() {
    std::vector<long> candidates = {100000L + ::getpid(), 30000L + ::getpid() % 30000};
    for (long uid : candidates) {
        const std::string id = std::to_string(uid);
        ProcessResult r = orvik::test::run_process(
            "/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/bin/true"}, kTimeoutMs);
        if (r.exit_code != 0) continue;
        bool used = false;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            std::ifstream in(e.path() / "status");
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("Uid:", 0) == 0) {
                    used = used || std::stol(line.substr(4)) == uid;
                    break;
                }
        }
        if (!used) return id;
    }
    return "";
}

// Under a process limit talmer cannot start a session's writer thread: that
// session is refused with a line, talmer serves on, and SIGTERM ends it
// with 0. The limit binds only a user other than root, so talmer runs as a
// user of its own, with room for its own threads and one more (counted on
// a first run).
TEST_F(TalmerHostile, ProcessLimitRefusesWhatItCannotServe) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run talmer as another user under a process limit";
    const std::string uid = private_uid();
    if (uid.empty()) GTEST_SKIP() << "no free user id to run talmer as";
    ::chmod(root_.c_str(), 0777);
    const std::vector<std::string> as_user = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid,
                                              "--clear-groups"};
    start({}, as_user);
    const long threads = threads_of(talmer_->pid());
    const ProcessResult first = terminate();
    ASSERT_EQ(first.exit_code, 0) << "signal " << first.term_signal << "\n" << first.err;
    std::vector<std::string> limited = {"/usr/bin/prlimit", "--nproc=" + std::to_string(threads + 1), "--"};
    limited.insert(limited.end(), as_user.begin(), as_user.end());
    start({}, limited);
    std::vector<std::unique_ptr<Client>> agents;
    for (int i = 0; i < 3; ++i) {
        agents.push_back(std::make_unique<Client>(port_));
        ASSERT_TRUE(agents.back()->send(header_with(std::to_string(5000 + i) + " limited") + kExampleMessage));
    }
    // Room for one writer thread: one session is served, the other two are
    // refused (each refusal is one "closing the connection" line).
    const std::string refusal = "cannot start a thread for stream.txt: ";
    auto refusals = [&] {
        std::istringstream err(talmer_->err());
        int n = 0;
        for (std::string line; std::getline(err, line);)
            n += line.find(refusal) != std::string::npos && line.find("; closing the connection") != std::string::npos;
        return n;
    };
    std::vector<bool> seen_closed(agents.size(), false);
    auto closed = [&] {
        int n = 0;
        for (std::size_t i = 0; i < agents.size(); ++i) {
            if (!seen_closed[i]) seen_closed[i] = agents[i]->closed_by_peer(20);
            n += seen_closed[i];
        }
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return refusals() >= 2 && closed() >= 2; })) << talmer_->err();
    EXPECT_EQ(refusals(), 2) << talmer_->err();
    EXPECT_EQ(closed(), 2);
    // A served session that ends gives its thread back: the next one is served.
    for (auto& a : agents) a->close();
    ASSERT_TRUE(wait_until([&] { return threads_of(talmer_->pid()) <= threads; }));
    Client after(port_);
    ASSERT_TRUE(after.send(header_with("6000 after") + kExampleMessage + "/*done*/"));
    after.close();
    EXPECT_EQ(summary_status(ended_session("6000-")), "ended with the end marker");
    // TearDown: SIGTERM ends talmer with 0.
}

}  // namespace
