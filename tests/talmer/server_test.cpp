// The talmer program over real TCP on 127.0.0.1 (port 0): session folders,
// hostile descriptions, malformed peers, --once, signals, many agents at
// once, and the offline report.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stream_text.h"
#include "support/process.h"
#include "support/session_files.h"
#include "support/talmer_client.h"

namespace fs = std::filesystem;
using orvik::test::read_file;
using orvik::test::session_dirs;
using namespace talmer_test;
using orvik::test::ChildProcess;
using orvik::test::ProcessResult;
using orvik::test::run_process;

#ifndef ORVIK_TALMER
#error "the talmer tests need ORVIK_TALMER"
#endif

namespace {

// Upper limit in milliseconds for a wait on talmer. A wait ends once its condition holds, so the
// large value costs time mainly when something is broken.
constexpr int kTimeoutMs = 30000;

bool wait_until(const std::function<bool()>& done, int timeout_ms = kTimeoutMs) {
    return orvik::test::poll_until(done, timeout_ms);
}

using Client = orvik::test::TcpClient;
using orvik::test::session_ended;
using orvik::test::summary_units;

// Builds a well-formed session: the same header and message repeated once per unit, then the end
// marker with no newline after it. Each unit adds one sample to Main.main;Worker.compute, so the
// expected folded count equals the number of units.
std::string example_stream(int units) {
    std::string s;
    for (int i = 0; i < units; ++i) s += kExampleHeader + kExampleMessage;
    return s + "/*done*/";
}

// Gives each test its own folder and at most one running talmer. A test calls start() first, sends
// streams to the returned port, then polls the output folder, because talmer writes its files in
// its own time. A test that waits for talmer to exit resets talmer_ afterwards, so that TearDown
// has no process left to kill.
class TalmerServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run in parallel out of each other's
        // folders.
        root_ = fs::path(testing::TempDir()) /
                ("talmer-server-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A failed run leaves its folder behind, and a later process can get the same id, so old
        // content is removed before the test counts sessions.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // The path is set but not created here; talmer has to make the output folder itself.
        out_ = root_ / "out";
    }
    void TearDown() override {
        // SIGKILL cannot be caught, so even a hung server ends here. The wait follows so that the
        // process is gone before its output folder is removed.
        if (talmer_) {
            talmer_->send_signal(SIGKILL);
            talmer_->wait(kTimeoutMs);
        }
        // The files of a failed test stay on disk so that they can be looked at.
        if (!HasFailure()) fs::remove_all(root_);
    }

    // Starts talmer on port 0 with EXTRA flags and returns its port.
    int start(const std::vector<std::string>& extra = {}) {
        // Port 0 lets the kernel pick a free port, so parallel tests do not collide. The chosen
        // number is known only from the line talmer prints.
        std::vector<std::string> args = {"--port", "0", "--out", out_.string(), "--no-http"};
        args.insert(args.end(), extra.begin(), extra.end());
        talmer_ = std::make_unique<ChildProcess>(ORVIK_TALMER, args);
        // Waiting for the newline means the whole line has arrived; without it the port number
        // could be read half-way. The checks are EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(talmer_->wait_for_out("\n", kTimeoutMs)) << talmer_->err();
        std::string line = talmer_->out();
        const std::string prefix = "listening on 127.0.0.1:";
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        // stoi stops at the newline after the digits, so the rest of the output needs no trimming.
        return std::stoi(line.substr(prefix.size()));
    }

    // Waits until the output folder holds exactly one session and that session has ended. A folder
    // exists while its session is still running, so its presence alone is not enough. After a
    // timeout the result is empty or a folder that may be unfinished, and the test is already
    // marked as failed.
    fs::path wait_one_session() {
        std::vector<fs::path> dirs;
        EXPECT_TRUE(wait_until([&] {
            dirs = session_dirs(out_);
            return dirs.size() == 1 && session_ended(dirs[0]);
        })) << talmer_->err();
        return dirs.empty() ? fs::path() : dirs[0];
    }

    // root_ belongs to the test alone and out_ lies inside it, so a file that talmer puts beside
    // its output folder shows up in root_.
    fs::path root_, out_;
    std::unique_ptr<ChildProcess> talmer_;
};

TEST_F(TalmerServer, RandomChunksGiveACompleteSessionFolder) {
    int port = start();
    const std::string stream = example_stream(3);
    {
        // The client lives in its own block, so the connection is closed before the test starts to
        // wait for the session.
        Client c(port);
        ASSERT_TRUE(c.connected());
        // Small chunks split lines and units at arbitrary places, so the parser has to carry
        // partial input from one read to the next.
        ASSERT_TRUE(c.send(stream, 7, 42));
    }
    fs::path dir = wait_one_session();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.parent_path(), out_);
    // The folder name starts with the number and the description from the header. The tail differs
    // from run to run, so just the start is compared.
    EXPECT_EQ(dir.filename().string().rfind("2144-MyDescription-20", 0), 0u) << dir;
    EXPECT_EQ(read_file(dir / "stream.txt"), stream);
    // Three units with one counted sample each give 3. The message holds a second thread too,
    // which is left out unless --all-threads is given.
    EXPECT_EQ(read_file(dir / "profile.folded"), "Main.main;Worker.compute 3\n");
    std::string summary = read_file(dir / "summary.txt");
    EXPECT_NE(summary.find("status: ended with the end marker"), std::string::npos) << summary;
    EXPECT_NE(summary.find("units: 3, samples: 3"), std::string::npos) << summary;
    EXPECT_NE(read_file(dir / "profile.speedscope.json").find("\"main (007A1C30)\""), std::string::npos);
    EXPECT_NE(read_file(dir / "flamegraph.html").find("Worker.compute"), std::string::npos);
    // The web view's two files follow the reports on a worker of their own,
    // timeline.json last; once it is there nothing is left half-written.
    EXPECT_TRUE(wait_until([&] { return fs::exists(dir / "timeline.json"); })) << talmer_->err();
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
    EXPECT_TRUE(talmer_->wait_for_err("ended with the end marker: 3 units, 3 samples", kTimeoutMs)) << talmer_->err();
}

// A script may read every file of a session's folder once timeline.json is
// there: it is the last file the session's end writes, after the summary
// names the end. The folder is looked at as often as the test can, so the
// moment timeline.json appears is caught.
TEST_F(TalmerServer, OnceTimelineJsonIsThereEveryFileIsFinal) {
    int port = start();
    const std::string stream = example_stream(3000);
    {
        Client c(port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(stream));
    }
    // This loop keeps its own deadline because it looks again at once, with no pause between
    // looks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    fs::path dir;
    while (dir.empty() && std::chrono::steady_clock::now() < deadline) {
        const std::vector<fs::path> dirs = session_dirs(out_);
        if (dirs.size() == 1 && fs::exists(dirs[0] / "timeline.json")) dir = dirs[0];
    }
    ASSERT_FALSE(dir.empty()) << talmer_->err();
    // From here on nothing may wait: a file that arrives after timeline.json has to fail the test,
    // and a retry would hide it.
    EXPECT_TRUE(session_ended(dir));
    EXPECT_EQ(summary_units(dir), 3000);
    for (const char* file : {"profile.folded", "profile.speedscope.json", "flamegraph.html", "profile.pb.gz"})
        EXPECT_TRUE(fs::exists(dir / file)) << file;
}

TEST_F(TalmerServer, HostileDescriptionsStayInsideTheOutputFolder) {
    int port = start();
    // These cover climbing out of the folder, a separator inside the text, spaces, a bare parent
    // reference, an absolute path and a text too long for a file name.
    const std::vector<std::string> descriptions = {"../../x", "a/b", "with spaces", "..", "/etc/passwd",
                                                   std::string(300, 'L')};
    for (const std::string& d : descriptions) {
        Client c(port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(header_with("77 " + d) + kSkeleton + "/*done*/"));
    }
    std::vector<fs::path> dirs;
    ASSERT_TRUE(wait_until([&] {
        // The six streams share the number 77, so seeing six folders also shows that no session
        // was merged into or replaced another.
        dirs = session_dirs(out_);
        if (dirs.size() != descriptions.size()) return false;
        for (const auto& d : dirs)
            if (!session_ended(d)) return false;
        return true;
    })) << talmer_->err();
    for (const fs::path& d : dirs) {
        std::string name = d.filename().string();
        EXPECT_EQ(d.parent_path(), out_);
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find(' '), std::string::npos);
        // The sum is 88 characters, far below the 300 of the longest description, so that one must
        // have been shortened.
        EXPECT_LE(name.size(), 3 + 64 + 18 + 3u) << name;
        EXPECT_EQ(name.rfind("77-", 0), 0u) << name;
        EXPECT_TRUE(fs::exists(d / "stream.txt"));
    }
    // Nothing appeared next to the output folder or above it.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(root_)) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"out"});
    // From out_, the path ../../x leads to x beside root_, one level above what the directory
    // listing covers.
    EXPECT_FALSE(fs::exists(root_.parent_path() / "x"));
}

TEST_F(TalmerServer, GarbageClosesOnlyThatConnection) {
    int port = start();
    Client good(port);
    ASSERT_TRUE(good.connected());
    // The good agent has one unit in and stays connected while the other peer misbehaves, so
    // damage to shared state would show in its final count.
    ASSERT_TRUE(good.send(kExampleHeader + kExampleMessage));

    Client bad(port);
    ASSERT_TRUE(bad.connected());
    ASSERT_TRUE(bad.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The client has not closed its side, so this passes just when talmer ends the connection
    // itself.
    EXPECT_TRUE(bad.closed_by_peer(kTimeoutMs));
    EXPECT_TRUE(talmer_->wait_for_err("line 1: ", kTimeoutMs)) << talmer_->err();

    // The first agent goes on as if nothing happened.
    ASSERT_TRUE(good.send(kExampleHeader + kExampleMessage + "/*done*/", 13));
    // This client lives until the end of the test, so it has to be closed by hand here.
    good.close();
    std::vector<fs::path> dirs;
    ASSERT_TRUE(wait_until([&] {
        dirs = session_dirs(out_);
        return dirs.size() == 2 && session_ended(dirs[0]) && session_ended(dirs[1]);
    })) << talmer_->err();
    // The two folders are told apart by name, so the test does not depend on the order in which
    // they are listed.
    fs::path good_dir = dirs[0].filename().string().rfind("2144-", 0) == 0 ? dirs[0] : dirs[1];
    fs::path bad_dir = good_dir == dirs[0] ? dirs[1] : dirs[0];
    EXPECT_EQ(read_file(good_dir / "profile.folded"), "Main.main;Worker.compute 2\n");
    EXPECT_NE(read_file(good_dir / "summary.txt").find("ended with the end marker"), std::string::npos);
    // A rejected stream is still recorded byte for byte, even though no unit was parsed from it.
    EXPECT_EQ(read_file(bad_dir / "stream.txt"), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(read_file(bad_dir / "summary.txt").find("status: rejected at line 1"), std::string::npos);
    // Without a valid header there is no number or description to name the folder after, so the
    // name starts with unknown-.
    EXPECT_EQ(bad_dir.filename().string().rfind("unknown-", 0), 0u);
}

TEST_F(TalmerServer, MalformedUnitKeepsEverythingBeforeIt) {
    int port = start();
    std::string broken = kExampleHeader + kExampleMessage + kExampleHeader +
                         replace_in(kExampleMessage, "00AE4F30 31", "00ae4f30 31");
    Client c(port);
    // The good unit after the fault must not be counted: the profile below stays at 1, as parsing
    // does not resume after an error.
    ASSERT_TRUE(c.send(broken + kExampleHeader + kExampleMessage));
    EXPECT_TRUE(c.closed_by_peer(kTimeoutMs));
    fs::path dir = wait_one_session();
    EXPECT_EQ(read_file(dir / "profile.folded"), "Main.main;Worker.compute 1\n");
    std::string summary = read_file(dir / "summary.txt");
    EXPECT_NE(summary.find("status: rejected at line 59: expected a frame line"), std::string::npos) << summary;
    EXPECT_TRUE(talmer_->wait_for_err(dir.filename().string() + ": line 59: expected a frame line", kTimeoutMs))
        << talmer_->err();
    // stream.txt has every byte that arrived, the bad unit and beyond.
    EXPECT_EQ(read_file(dir / "stream.txt").substr(0, broken.size()), broken);
}

TEST_F(TalmerServer, BulkStreamsKeepEveryUnitAndTheExactErrorLine) {
    // Sent as fast as loopback goes, so talmer parses units on its workers.
    int port = start();
    const int kUnits = 30000;
    std::string unit = kExampleHeader + kExampleMessage;
    std::string good, bad;
    // The extra 8 bytes are the length of the end marker, which is appended last.
    good.reserve(unit.size() * kUnits + 8);
    for (int i = 0; i < kUnits; ++i) good += unit;
    // The copy has to be made before good gets its end marker, or the bad stream would end early.
    // A trailing space breaks one frame line, and the valid unit behind it must not be counted.
    bad = good + kExampleHeader + replace_in(kExampleMessage, "00AE5B04 8", "00AE5B04 8 ") + unit;
    good += "/*done*/";
    {
        Client a(port);
        ASSERT_TRUE(a.send(good, 1 << 20));
    }
    {
        Client b(port);
        ASSERT_TRUE(b.send(bad, 1 << 20));
    }
    std::vector<fs::path> dirs;
    ASSERT_TRUE(wait_until([&] {
        dirs = session_dirs(out_);
        return dirs.size() == 2 && session_ended(dirs[0]) && session_ended(dirs[1]);
    })) << talmer_->err();
    int ok = 0, rejected = 0;
    for (const fs::path& d : dirs) {
        std::string summary = read_file(d / "summary.txt");
        // Both sessions expect the same profile: the bad one has the same 30000 good units before
        // its fault.
        EXPECT_EQ(read_file(d / "profile.folded"), "Main.main;Worker.compute " + std::to_string(kUnits) + "\n");
        if (summary.find("status: ended with the end marker") != std::string::npos) {
            ++ok;
            EXPECT_EQ(read_file(d / "stream.txt"), good);
        } else {
            ++rejected;
            // The fault is on line 14 of unit kUnits + 1.
            EXPECT_NE(summary.find("status: rejected at line " + std::to_string(35 * kUnits + 14) + ": expected a frame line"),
                      std::string::npos)
                << summary;
        }
    }
    // One of each is required, since the loop alone would also accept two sessions with the same
    // outcome.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(rejected, 1);
}

TEST_F(TalmerServer, FilesAreCurrentAfterEachUnitAndSurviveAKill) {
    int port = start();
    Client c(port);
    ASSERT_TRUE(c.connected());
    std::vector<fs::path> dirs;
    // Each unit is sent only after the files show the one before it, so an update that is put off
    // until the session ends would time out here.
    for (int unit = 1; unit <= 3; ++unit) {
        ASSERT_TRUE(c.send(kExampleHeader + kExampleMessage));
        std::string want = "Main.main;Worker.compute " + std::to_string(unit) + "\n";
        std::string counts = "units: " + std::to_string(unit) + ", samples: " + std::to_string(unit);
        // summary.txt is written after the other files of the same unit.
        EXPECT_TRUE(wait_until([&] {
            dirs = session_dirs(out_);
            return dirs.size() == 1 && read_file(dirs[0] / "profile.folded") == want &&
                   read_file(dirs[0] / "summary.txt").find(counts) != std::string::npos;
        })) << "unit " << unit << "\n" << talmer_->err();
    }
    ASSERT_TRUE(c.send(kExampleHeader + "// start_message; num threads: 2\n"));  // a unit in flight
    ASSERT_TRUE(wait_until([&] {
        // The 33 is the length of the start_message line with its newline. Waiting for the exact
        // size makes sure the partial unit is on disk before the kill.
        return read_file(dirs[0] / "stream.txt").size() == 4 * kExampleHeader.size() + 3 * kExampleMessage.size() + 33;
    }));
    // SIGKILL leaves talmer no chance to write anything more, so the files below are what it had
    // already finished while running.
    talmer_->send_signal(SIGKILL);
    talmer_->wait(kTimeoutMs);
    talmer_.reset();
    // The fourth unit was cut off after two lines, so the count stays at 3.
    EXPECT_EQ(read_file(dirs[0] / "profile.folded"), "Main.main;Worker.compute 3\n");
    EXPECT_NE(read_file(dirs[0] / "flamegraph.html").find("</html>"), std::string::npos);
    EXPECT_NE(read_file(dirs[0] / "summary.txt").find("units: 3, samples: 3"), std::string::npos);
}

TEST_F(TalmerServer, OnceExitsAfterTheFirstSession) {
    int port = start({"--once"});
    {
        Client c(port);
        ASSERT_TRUE(c.send(example_stream(2), 100));
    }
    // No signal is sent: talmer has to leave by itself once the session ends.
    ProcessResult r = talmer_->wait(kTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    talmer_.reset();
    // After the exit nothing more can be written, so the folder is read without polling.
    std::vector<fs::path> dirs = session_dirs(out_);
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(read_file(dirs[0] / "profile.folded"), "Main.main;Worker.compute 2\n");
    EXPECT_TRUE(session_ended(dirs[0]));
}

TEST_F(TalmerServer, OnceWithAMalformedSessionExitsWithFailure) {
    int port = start({"--once"});
    {
        Client c(port);
        ASSERT_TRUE(c.send(kExampleHeader + "nonsense\n"));
        c.closed_by_peer(kTimeoutMs);
    }
    ProcessResult r = talmer_->wait(kTimeoutMs);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("line 2: expected \"// start_message"), std::string::npos) << r.err;
    talmer_.reset();
}

// Connections that never send a valid header (an empty one, a port
// scanner's garbage) do not use up --once: the agent after them is served.
TEST_F(TalmerServer, OnceCountsOnlyASessionWithAValidHeader) {
    int port = start({"--once"});
    {
        // This peer connects and leaves without sending a byte.
        Client empty(port);
        ASSERT_TRUE(empty.connected());
    }
    {
        Client garbage(port);
        ASSERT_TRUE(garbage.send("GET / HTTP/1.1\n\n"));
        EXPECT_TRUE(garbage.closed_by_peer(kTimeoutMs));
    }
    // The agent must not connect until the garbage has been rejected, or the test would not show
    // that the rejection left the listener open.
    ASSERT_TRUE(talmer_->wait_for_err("expected a header line", kTimeoutMs)) << talmer_->err();
    {
        Client agent(port);
        ASSERT_TRUE(agent.connected()) << "the stray connections closed the listener";
        ASSERT_TRUE(agent.send(example_stream(2), 100));
    }
    ProcessResult r = talmer_->wait(kTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    talmer_.reset();
    // The rejected connection may have left a folder as well, so the agent's profile is searched
    // for among whatever folders exist.
    bool served = false;
    for (const fs::path& d : session_dirs(out_))
        served = served || read_file(d / "profile.folded") == "Main.main;Worker.compute 2\n";
    EXPECT_TRUE(served);
}

TEST_F(TalmerServer, SigtermFinishesOpenSessions) {
    int port = start({"--lines"});
    Client a(port), b(port);
    ASSERT_TRUE(a.send(kExampleHeader + kExampleMessage + kExampleHeader + kExampleMessage));
    // Session b stops in the middle of its second unit, while a stops right after a complete one.
    // The final counts are therefore 1 and 2.
    ASSERT_TRUE(b.send(header_with("9 other") + kExampleMessage + header_with("9 other") + "// start_mess"));
    // Both sessions must have reported a unit before the signal is sent; otherwise SIGTERM could
    // arrive while a connection is still waiting to be accepted.
    ASSERT_TRUE(wait_until([&] {
        auto dirs = session_dirs(out_);
        if (dirs.size() != 2) return false;
        for (const auto& d : dirs)
            if (read_file(d / "summary.txt").find("units: ") == std::string::npos) return false;
        return read_file(dirs[0] / "profile.folded") != "" && read_file(dirs[1] / "profile.folded") != "";
    })) << talmer_->err();
    talmer_->send_signal(SIGTERM);
    ProcessResult r = talmer_->wait(kTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("received SIGTERM"), std::string::npos) << r.err;
    talmer_.reset();
    auto dirs = session_dirs(out_);
    ASSERT_EQ(dirs.size(), 2u);
    fs::path da = dirs[0].filename().string().rfind("2144-", 0) == 0 ? dirs[0] : dirs[1];
    fs::path db = da == dirs[0] ? dirs[1] : dirs[0];
    // With --lines each frame carries its line number, as in Main.main:8.
    EXPECT_EQ(read_file(da / "profile.folded"), "Main.main:8;Worker.compute:27 2\n");
    EXPECT_EQ(read_file(db / "profile.folded"), "Main.main:8;Worker.compute:27 1\n");
    for (const auto& d : {da, db})
        EXPECT_NE(read_file(d / "summary.txt").find("status: talmer stopped while the connection was open"),
                  std::string::npos);
    EXPECT_TRUE(a.closed_by_peer(kTimeoutMs));
}

TEST_F(TalmerServer, FiftyClientsAtOnce) {
    int port = start();
    constexpr int kClients = 50;
    std::vector<std::thread> clients;
    std::atomic<int> sent{0};
    for (int i = 0; i < kClients; ++i) {
        // The index is captured by value because the loop changes it while the threads run. The
        // other captures are references, which hold because the threads are joined before those
        // variables go away.
        clients.emplace_back([&, i] {
            Client c(port);
            std::string h = header_with(std::to_string(1000 + i) + " client");
            std::string s;
            // Client i sends i % 5 + 1 units, from 1 to 5, so a mix-up between sessions is likely
            // to change a count.
            for (int u = 0; u <= i % 5; ++u) s += h + kExampleMessage;
            if (c.connected() && c.send(s + "/*done*/", 64, static_cast<unsigned>(i))) ++sent;
        });
    }
    for (auto& t : clients) t.join();
    // If a client failed, the expected number of folders might not be reached, so the test stops
    // here instead of waiting for the full timeout.
    ASSERT_EQ(sent.load(), kClients);
    std::vector<fs::path> dirs;
    ASSERT_TRUE(wait_until([&] {
        dirs = session_dirs(out_);
        if (dirs.size() != kClients) return false;
        for (const auto& d : dirs)
            if (!session_ended(d)) return false;
        return true;
    })) << dirs.size() << "\n" << talmer_->err();
    for (const fs::path& d : dirs) {
        // stoi reads the digits before the first hyphen. A folder that starts with 1007- gives
        // 1007, and 7 % 5 + 1 = 3 units, the same sum as in the sending thread.
        int pid = std::stoi(d.filename().string());
        int units = (pid - 1000) % 5 + 1;
        EXPECT_EQ(read_file(d / "profile.folded"), "Main.main;Worker.compute " + std::to_string(units) + "\n") << d;
    }
}

TEST_F(TalmerServer, FiftySimvmRunAgents) {
#ifndef ORVIK_SIMVM_RUN
    GTEST_SKIP() << "simvm-run is not built; the many-agents test needs it";
#else
    // The paths are fixed at build time, but the files may be absent when the test runs.
    if (!fs::exists(ORVIK_SIMVM_RUN) || !fs::exists(ORVIK_AGENT_LIB))
        GTEST_SKIP() << "simvm-run or the agent library is missing";
    int port = start();
    constexpr int kAgents = 50;
    std::vector<std::unique_ptr<ChildProcess>> agents;
    // The agents are all started before the first wait, so their sessions overlap.
    for (int i = 0; i < kAgents; ++i)
        agents.push_back(std::make_unique<ChildProcess>(
            ORVIK_SIMVM_RUN,
            std::vector<std::string>{"--agent", ORVIK_AGENT_LIB, "--options",
                                     "server=127.0.0.1,port=" + std::to_string(port) +
                                         ",refresh=50,description=agent" + std::to_string(i),
                                     "--seconds", "2", "--threads", "4"}));
    for (auto& a : agents) {
        ProcessResult r = a->wait(60000);
        EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    std::vector<fs::path> dirs;
    ASSERT_TRUE(wait_until([&] {
        dirs = session_dirs(out_);
        if (dirs.size() != kAgents) return false;
        for (const auto& d : dirs)
            if (!session_ended(d)) return false;
        return true;
    })) << dirs.size() << "\n" << talmer_->err();
    std::set<std::string> descriptions;
    for (const fs::path& d : dirs) {
        std::string summary = read_file(d / "summary.txt");
        EXPECT_NE(summary.find("status: ended with the end marker"), std::string::npos) << d << "\n" << summary;
        EXPECT_EQ(summary.find("samples: 0,"), std::string::npos) << summary;
        std::string name = d.filename().string();
        // Takes the text between the first and the last hyphen. For 31-agent7-20 the hyphens are
        // at 2 and 9, so six characters from position 3 give agent7.
        descriptions.insert(name.substr(name.find('-') + 1, name.rfind('-') - name.find('-') - 1));
        EXPECT_FALSE(read_file(d / "profile.folded").empty());
    }
    // Fifty different descriptions mean that each agent got a folder under its own name.
    EXPECT_EQ(descriptions.size(), static_cast<std::size_t>(kAgents));
#endif
}

TEST_F(TalmerServer, BadCommandLinesExitTwoWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        // Text that the error message must contain, so that the user can see which argument is at
        // fault.
        const char* names;
    };
    // 70000 is above 65535, the highest TCP port. The report cases lack the stream, lack --out, or
    // pass a server flag that report does not take.
    const std::vector<Case> cases = {
        {{"--bogus"}, "--bogus"},
        {{"--port", "70000"}, "--port"},
        {{"--port", "x"}, "--port"},
        {{"--top", "0"}, "--top"},
        {{"--bind", "not-an-address", "--port", "0"}, "--bind"},
        {{"report"}, "STREAM"},
        {{"report", "s.txt"}, "--out"},
        {{"report", "s.txt", "--out", "d", "--port", "1"}, "--port"},
    };
    for (const Case& c : cases) {
        ProcessResult r = run_process(ORVIK_TALMER, c.args, kTimeoutMs);
        EXPECT_EQ(r.exit_code, 2) << c.names << ": " << r.err;
        EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
        // Exactly one newline: the error is not followed by a usage text.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    ProcessResult help = run_process(ORVIK_TALMER, {"--help"}, kTimeoutMs);
    EXPECT_EQ(help.exit_code, 0);
    for (const char* flag : {"--bind", "--port", "--out", "--once", "--all-threads", "--lines", "--top", "report"})
        EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
}

TEST_F(TalmerServer, RecoversAfterRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer runtimes need free descriptors of their own and misreport without them";
#endif
    // The shell lowers its descriptor limit and then replaces itself with talmer, so the limit is
    // inherited and signals reach talmer directly. $0 is the program and $@ holds its arguments.
    talmer_ = std::make_unique<ChildProcess>(
        "/bin/sh", std::vector<std::string>{"-c", "ulimit -n 24 && exec \"$0\" \"$@\"", ORVIK_TALMER, "--port", "0",
                                            "--out", out_.string(), "--no-http"});
    ASSERT_TRUE(talmer_->wait_for_out("\n", kTimeoutMs)) << talmer_->err();
    int port = std::stoi(talmer_->out().substr(talmer_->out().rfind(':') + 1));
    {
        std::vector<std::unique_ptr<Client>> idle;
        // Forty open connections exceed the limit of 24 descriptors. They are kept in a vector so
        // that they stay open until the failure has been logged.
        for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<Client>(port));
        EXPECT_TRUE(talmer_->wait_for_err("accept failed", kTimeoutMs)) << talmer_->err();
    }
    // Once the idle peers are gone, agents are served again.
    ASSERT_TRUE(wait_until([&] {
        Client c(port);
        return c.connected() && c.send(example_stream(1)) &&
               wait_until([&] {
                   for (const auto& d : session_dirs(out_))
                       if (read_file(d / "summary.txt").find("ended with the end marker") != std::string::npos)
                           return true;
                   return false;
               }, 2000);
    })) << talmer_->err();
}

TEST_F(TalmerServer, PortInUseIsAClearError) {
    int port = start();
    ProcessResult r = run_process(ORVIK_TALMER, {"--port", std::to_string(port), "--out", out_.string(), "--no-http"}, kTimeoutMs);
    // A port that is taken is a failure at run time and gives status 1; status 2 stands for a bad
    // command line.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot listen on 127.0.0.1 port " + std::to_string(port)), std::string::npos) << r.err;
}

TEST_F(TalmerServer, OfflineReportMatchesTheServer) {
    // The server and the report need the same flag, or their profiles would differ by the second
    // thread.
    int port = start({"--all-threads"});
    const std::string stream = example_stream(2);
    {
        Client c(port);
        ASSERT_TRUE(c.send(stream));
    }
    fs::path dir = wait_one_session();
    fs::path offline = root_ / "offline";
    ProcessResult r =
        run_process(ORVIK_TALMER, {"report", (dir / "stream.txt").string(), "--out", offline.string(), "--all-threads"},
                    kTimeoutMs);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(offline / "profile.folded"), read_file(dir / "profile.folded"));
    // Each of the two units adds one sample for each of its two threads, so both stacks end at 2.
    EXPECT_EQ(read_file(offline / "profile.folded"), "Main.main;Worker.compute 2\nWorker.run;Worker.compute 2\n");
    EXPECT_NE(r.out.find("Top 20 methods by self samples"), std::string::npos) << r.out;
    // The path is expected in absolute, normalized form, whatever form was passed to --out.
    EXPECT_NE(r.out.find("flame graph: " + fs::absolute(offline / "flamegraph.html").lexically_normal().string()),
              std::string::npos)
        << r.out;
    // The offline flame graph names the session folder from which stream.txt was read.
    EXPECT_NE(read_file(offline / "flamegraph.html").find(dir.filename().string()), std::string::npos);

    // A malformed file: the outputs cover the units before the fault, and
    // the exit status says it failed.
    fs::path bad = root_ / "bad.txt";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // talmer opens it.
    std::ofstream(bad, std::ios::binary) << kExampleHeader << kExampleMessage << "junk\n";
    ProcessResult rb = run_process(ORVIK_TALMER, {"report", bad.string(), "--out", (root_ / "bad").string()}, kTimeoutMs);
    EXPECT_EQ(rb.exit_code, 1);
    EXPECT_NE(rb.err.find("line 36: "), std::string::npos) << rb.err;
    EXPECT_EQ(read_file(root_ / "bad" / "profile.folded"), "Main.main;Worker.compute 1\n");

    ProcessResult missing =
        run_process(ORVIK_TALMER, {"report", (root_ / "nope.txt").string(), "--out", offline.string()}, kTimeoutMs);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
}

}  // namespace
