// End to end on the 32-bit target: simvm-run.exe loads orvik.dll under wine
// and the agent streams over loopback to a collector on the native side. The
// stream, the statistics block and the agent's console output must be exactly
// what the Linux build gives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/loopback_listener.h"
#include "support/process.h"
#include "support/stream_check.h"
#include "win32/win32_build.h"

namespace orvik::test {
namespace {

namespace w = orvik::test::win32;

// Generous: the first start of wine in a fresh prefix sets the prefix up.
constexpr int kWineTimeoutMs = 180000;

struct Statistics {
    int packets = 0, bytes = 0, refresh = 0;
    int methods = 0, classes = 0, method_cache = 0, class_cache = 0;
};

// The statistics block at the end of standard output; false when it is not
// there exactly once, in its exact form, as the last thing written.
bool parse_statistics(const std::string& out, Statistics* s) {
    static const std::regex block(
        "\npackets\tbytes\trefresh\n(-?\\d+)\t(-?\\d+)\t(-?\\d+)\n"
        "Methods=(\\d+), Classes=(\\d+), MethodCache=(\\d+),ClassCache=(\\d+)\n$");
    std::smatch m;
    if (!std::regex_search(out, m, block)) return false;
    if (out.find("\npackets\tbytes\trefresh\n") != static_cast<std::size_t>(m.position(0))) return false;
    int* fields[] = {&s->packets, &s->bytes, &s->refresh, &s->methods, &s->classes, &s->method_cache, &s->class_cache};
    for (int i = 0; i < 7; ++i) *fields[i] = std::atoi(m[i + 1].str().c_str());
    return true;
}

class WineEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("WINEDEBUG", "-all", 0);
        wine_ = w::find_program("wine");
        if (wine_.empty()) GTEST_SKIP() << "wine not found (packages wine and wine32:i386)";
        if (!w::is_file(w::dll_path()) || !w::is_file(w::simvm_run_path())) GTEST_SKIP() << w::missing_build_message();
    }

    ProcessResult run_wine(const std::vector<std::string>& simvm_args, int timeout_ms = kWineTimeoutMs) {
        std::vector<std::string> args = {w::simvm_run_path(), "--agent", w::wine_path(w::dll_path())};
        args.insert(args.end(), simvm_args.begin(), simvm_args.end());
        return run_process(wine_, args, timeout_ms);
    }

    std::string wine_;
};

TEST_F(WineEndToEnd, StreamsSnapshotsToANativeCollectorAndReportsThem) {
    LoopbackListener collector;
    const std::string options =
        "server=127.0.0.1,port=" + std::to_string(collector.port()) + ",refresh=100,description=wine-e2e";
    ProcessResult r = run_wine({"--options", options, "--seconds", "2"});
    ASSERT_TRUE(r.exited_normally()) << "timed out: " << r.timed_out << ", signal " << r.term_signal << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;

    ASSERT_TRUE(collector.wait_for_connections(1, 10000));
    EXPECT_EQ(collector.connection_count(), 1u) << "one connection, never a reconnect";
    ASSERT_TRUE(collector.wait_for_close(0, 10000)) << "the agent closes its link at shutdown";
    const std::string bytes = collector.received(0);
    const StreamCheck stream = check_stream(bytes);
    ASSERT_TRUE(stream.ok()) << stream.summary();
    EXPECT_TRUE(stream.end_marker);
    EXPECT_GE(stream.units(), 2u) << "two seconds at a refresh of 100 ms";

    // The header: the VM's process id, the description, the nine properties.
    EXPECT_TRUE(std::regex_search(stream.header, std::regex("^[1-9][0-9]* wine-e2e !os\\.arch=")))
        << stream.header;

    // 32-bit identifiers: every key and id of the stream fits in 32 bits.
    for (const StreamMessage& message : stream.messages) {
        for (const StreamThread& t : message.threads) {
            EXPECT_LE(t.key, 0xFFFFFFFFull);
            for (const StreamFrame& f : t.frames) EXPECT_LE(f.method_id, 0xFFFFFFFFull);
        }
        for (const StreamMethod& m : message.methods) EXPECT_LE(m.method_id, 0xFFFFFFFFull);
        for (const StreamClass& c : message.classes) EXPECT_LE(c.class_id, 0xFFFFFFFFull);
    }

    Statistics s;
    ASSERT_TRUE(parse_statistics(r.out, &s)) << "statistics block missing or malformed:\n" << r.out;
    EXPECT_EQ(s.packets, static_cast<int>(stream.units()));
    // Each message counts one byte for its terminator, which is never sent.
    EXPECT_EQ(s.bytes, static_cast<int>(stream.unit_bytes + stream.units()));
    EXPECT_EQ(s.refresh, 100);
    EXPECT_GT(s.methods, 0);
    EXPECT_GT(s.classes, 0);
    EXPECT_LE(s.method_cache, s.methods);
    EXPECT_LE(s.class_cache, s.classes);

    // Before the block only removal lines, one per method of an unloaded class.
    const std::string before = r.out.substr(0, r.out.rfind("\npackets\tbytes\trefresh\n"));
    EXPECT_TRUE(std::regex_match(before, std::regex("(~MI [0-9A-F]{8}\n)*"))) << before;
}

TEST_F(WineEndToEnd, CollectorNotListeningGivesTheBlockWithNoMessages) {
    const RefusingPort refusing;
    const std::uint16_t port = refusing.port();
    ProcessResult r =
        run_wine({"--options", "server=127.0.0.1,port=" + std::to_string(port) + ",refresh=50", "--seconds", "0.5"});
    ASSERT_TRUE(r.exited_normally()) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Statistics s;
    ASSERT_TRUE(parse_statistics(r.out, &s)) << r.out;
    EXPECT_EQ(s.packets, 0);
    EXPECT_EQ(s.bytes, 0);
    EXPECT_EQ(s.refresh, 50);
}

TEST_F(WineEndToEnd, CollectorClosingMidRunDoesNotHurtTheVm) {
    ListenerOptions options;
    options.close_after_bytes = 6000;
    LoopbackListener collector(options);
    ProcessResult r = run_wine(
        {"--options", "server=127.0.0.1,port=" + std::to_string(collector.port()) + ",refresh=10", "--seconds", "2"});
    ASSERT_TRUE(r.exited_normally()) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Statistics s;
    ASSERT_TRUE(parse_statistics(r.out, &s)) << r.out;
    EXPECT_GT(s.packets, 0);
    ASSERT_TRUE(collector.wait_for_close(0, 10000));
    const std::string bytes = collector.received(0);
    EXPECT_EQ(bytes.size(), 6000u);
    const StreamCheck stream = check_stream(bytes, {false, true});
    EXPECT_TRUE(stream.ok()) << stream.summary();
    EXPECT_LE(static_cast<int>(stream.units()), s.packets);
}

TEST_F(WineEndToEnd, CollectorThatNeverReadsDoesNotHoldTheVmAtExit) {
    ListenerOptions options;
    options.never_read = true;
    options.receive_buffer_bytes = 4096;
    LoopbackListener collector(options);
    // Refresh 1 with many threads fills the socket buffers within the run;
    // the send time-out (a DWORD of milliseconds on Winsock) lets the VM end.
    const auto started = std::chrono::steady_clock::now();
    ProcessResult r = run_wine({"--options", "server=127.0.0.1,port=" + std::to_string(collector.port()) + ",refresh=1",
                                "--seconds", "3", "--threads", "16"},
                               60000);
    const auto held = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(r.exited_normally()) << "held for " << held.count() << " s\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    Statistics s;
    EXPECT_TRUE(parse_statistics(r.out, &s)) << r.out;
    EXPECT_GT(collector.connection_count(), 0u);
}

TEST_F(WineEndToEnd, RefreshOneWithChurn) {
    LoopbackListener collector;
    ProcessResult r = run_wine({"--options", "server=127.0.0.1,port=" + std::to_string(collector.port()) + ",refresh=1",
                                "--seconds", "3", "--threads", "8", "--refresh-hint", "1"});
    ASSERT_TRUE(r.exited_normally()) << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(collector.wait_for_close(0, 10000));
    const StreamCheck stream = check_stream(collector.received(0));
    ASSERT_TRUE(stream.ok()) << stream.summary();
    EXPECT_GE(stream.units(), 20u);
    Statistics s;
    ASSERT_TRUE(parse_statistics(r.out, &s)) << r.out;
    EXPECT_EQ(s.packets, static_cast<int>(stream.units()));
    EXPECT_EQ(s.bytes, static_cast<int>(stream.unit_bytes + stream.units()));
    EXPECT_EQ(s.refresh, 1);
}

#ifdef ORVIK_SIMVM_RUN
// The agent's console behaviour is the same on both targets, byte for byte:
// the usage text, option errors (which end the VM with code 0) and a VM
// without the profiler interface.
TEST_F(WineEndToEnd, ConsoleOutputMatchesTheLinuxBuild) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"usage text", {"--options", "help"}},
        {"no host", {"--options", ""}},
        {"bad port", {"--options", "server=localhost,port=x"}},
        {"bad refresh", {"--options", "server=localhost,port=7,refresh=0"}},
        {"no profiler interface", {"--options", "help", "--no-profiler-interface"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> native_args = {"--agent", ORVIK_AGENT_LIB};
        native_args.insert(native_args.end(), c.args.begin(), c.args.end());
        const ProcessResult linux_run = run_process(ORVIK_SIMVM_RUN, native_args, 60000);
        const ProcessResult wine_run = run_wine(c.args);
        ASSERT_TRUE(linux_run.exited_normally()) << linux_run.err;
        ASSERT_TRUE(wine_run.exited_normally()) << wine_run.err;
        EXPECT_FALSE(linux_run.out.empty() && linux_run.err.empty()) << "the case says something";
        EXPECT_EQ(wine_run.exit_code, linux_run.exit_code);
        EXPECT_EQ(wine_run.out, linux_run.out);
        if (linux_run.err.find("error in obtaining jvmpi interface pointer") != std::string::npos) {
            EXPECT_NE(wine_run.err.find("error in obtaining jvmpi interface pointer"), std::string::npos)
                << wine_run.err;
        }
    }
}
#endif

TEST(Win32Statistics, BlockParserTakesOnlyTheExactFormAtTheEnd) {
    Statistics s;
    const std::string good = "~MI 00D00010\n\npackets\tbytes\trefresh\n3\t-12\t100\nMethods=4, Classes=2, MethodCache=3,ClassCache=1\n";
    ASSERT_TRUE(parse_statistics(good, &s));
    EXPECT_EQ(s.packets, 3);
    EXPECT_EQ(s.bytes, -12);
    EXPECT_EQ(s.class_cache, 1);
    EXPECT_FALSE(parse_statistics(good + "more\n", &s)) << "not the last thing written";
    EXPECT_FALSE(parse_statistics(good + good, &s)) << "printed twice";
    EXPECT_FALSE(parse_statistics("\npackets\tbytes\trefresh\n3\t12\t100\nMethods=4, Classes=2, MethodCache=3, ClassCache=1\n", &s));
    EXPECT_FALSE(parse_statistics("\npackets\tbytes\trefresh\r\n3\t12\t100\r\nMethods=4, Classes=2, MethodCache=3,ClassCache=1\r\n", &s));
}

}  // namespace
}  // namespace orvik::test
