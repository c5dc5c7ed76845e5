// liborvik.so on real JVMs through -agentpath: what reaches the collector and
// standard output when small Java programs of ours run under the agent.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "jvm_run.h"
#include "support/statistics_block.h"

namespace orvik::test {
namespace {

constexpr std::int32_t kSuspended = 0x8000;

// What the cpu view counts: a thread block whose status is runnable, the
// suspended and interrupted flags aside.
bool counts_in_cpu_view(std::int32_t status) { return (status & ~(kSuspended | 0x4000)) == 1; }

std::string id_text(std::uint64_t id) {
    char text[32];
    std::snprintf(text, sizeof text, "%08" PRIX64, id);
    return text;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The id of the method "NAME SIGNATURE" of the class "CLASS SOURCE" in any
// message, or 0.
std::uint64_t find_method(const StreamCheck& check, const std::string& class_rest, const std::string& method_rest) {
    for (const StreamMessage& m : check.messages) {
        for (const StreamMethod& method : m.methods) {
            if (method.rest != method_rest) continue;
            for (const StreamClass& c : m.classes)
                if (c.class_id == method.class_id && c.rest == class_rest) return method.method_id;
        }
    }
    return 0;
}

const StreamThread* thread_named(const StreamMessage& m, const std::string& name) {
    for (const StreamThread& t : m.threads)
        if (t.name == name) return &t;
    return nullptr;
}

using Statistics = StatisticsBlock;
Statistics statistics_of(const std::string& out) { return parse_statistics_block(out); }

void expect_no_jni_warnings(const JvmRun& run) {
    EXPECT_EQ(run.process.out.find("WARNING"), std::string::npos) << run.process.out;
    EXPECT_EQ(run.process.err.find("WARNING"), std::string::npos) << run.process.err;
}

// Runs are shared by the tests of one test binary run (each ctest process
// makes the one it needs).
const JvmRun& cached_run(const Jdk& jdk, const std::string& what, const JvmRunOptions& options) {
    static std::map<std::string, JvmRun> runs;
    std::string key = jdk.name + "/" + what;
    auto it = runs.find(key);
    if (it == runs.end()) it = runs.emplace(key, run_jvm(jdk, options)).first;
    return it->second;
}

class BridgeJvmTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string reason = jvm_skip_reason();
        if (!reason.empty()) GTEST_SKIP() << reason;
        const Jdk& jdk = test_jdk(GetParam());
        if (!jdk.installed()) GTEST_SKIP() << "JDK " << jdk.name << " is not installed at " << jdk.home;
    }
    const Jdk& jdk() const { return test_jdk(GetParam()); }

    // "honest 3000" under -Xcheck:jni at refresh 10: threads whose truth is
    // known. Blocked in accept, in a socket read, parked, sleeping;
    // computing in Java with nearly all the time in an inlined method;
    // compressing in native code.
    const JvmRun& honest_run() {
        JvmRunOptions o;
        o.jvm_args = {"-Xcheck:jni"};
        o.program_args = {"honest", "3000"};
        const JvmRun& run = cached_run(jdk(), "honest", o);
        EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
        EXPECT_NE(run.process.out.find("honest-done"), std::string::npos) << run.process.out;
        EXPECT_TRUE(run.check.ok()) << run.check.summary();
        expect_no_jni_warnings(run);
        return run;
    }

    // "busy 1500" under -Xcheck:jni at refresh 10.
    const JvmRun& busy_run() {
        JvmRunOptions o;
        o.jvm_args = {"-Xcheck:jni"};
        o.program_args = {"busy", "1500"};
        const JvmRun& run = cached_run(jdk(), "busy", o);
        EXPECT_TRUE(run.process.exited_normally()) << run.process.err;
        EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
        EXPECT_TRUE(run.collector_connected);
        EXPECT_TRUE(run.check.ok()) << run.check.summary();
        EXPECT_GE(run.check.units(), 20u);
        return run;
    }
};

TEST_P(BridgeJvmTest, BusyThreadShowsItsMethodWithClassSignatureSourceAndLines) {
    const JvmRun& run = busy_run();
    const StreamCheck& check = run.check;
    std::uint64_t spin = find_method(check, "orviktest.Workload Workload.java", "spin (J)J");
    ASSERT_NE(spin, 0u) << "no method line for Workload.spin";
    int first = java_source_line("orviktest/Workload.java", "// spin: first line");
    int last = java_source_line("orviktest/Workload.java", "// spin: last line");
    ASSERT_GT(first, 0);
    ASSERT_GT(last, first);

    std::size_t with_busy = 0, on_top = 0, running = 0, suspended_on_top = 0;
    std::string seen;  // each snapshot's status of it, and whether spin was on top
    for (const StreamMessage& m : check.messages) {
        const StreamThread* busy = thread_named(m, "orvik-busy");
        if (busy == nullptr) continue;
        ++with_busy;
        const bool spin_on_top = !busy->frames.empty() && busy->frames.front().method_id == spin;
        seen += std::to_string(busy->status) + (spin_on_top ? "s " : "o ");
        for (const StreamFrame& f : busy->frames) {
            if (f.method_id != spin) continue;
            EXPECT_GE(f.lineno, first) << m.text;
            EXPECT_LE(f.lineno, last) << m.text;
        }
        if (spin_on_top) ++on_top;
        if (!counts_in_cpu_view(busy->status)) continue;
        ++running;
        if (spin_on_top && busy->status == (kSuspended | 1)) ++suspended_on_top;
    }
    // The thread does nothing else: nearly every snapshot that lists it
    // finds it in spin, and suspended whenever it ran since the one before
    // (on a loaded machine it may have waited for a CPU all that while, and
    // is not runnable then).
    EXPECT_GE(with_busy, 20u);
    EXPECT_GE(on_top, with_busy * 3 / 4) << seen;
    EXPECT_GE(running, 10u) << seen;
    EXPECT_GE(suspended_on_top, running * 3 / 4) << seen;
}

TEST_P(BridgeJvmTest, NativeFramesHaveLineMinusThreeAndLambdaBodiesMinusOne) {
    const JvmRun& run = busy_run();
    bool native_top = false;
    bool lambda_unknown = false;
    for (const StreamMessage& m : run.check.messages) {
        // The Reference Handler waits inside a native method.
        if (const StreamThread* t = thread_named(m, "Reference Handler"))
            native_top = native_top || (!t->frames.empty() && t->frames.front().lineno == -3);
        // A lambda's generated class has no line number table.
        if (const StreamThread* t = thread_named(m, "orvik-busy")) {
            for (const StreamFrame& f : t->frames) {
                for (const StreamMethod& method : m.methods) {
                    if (method.method_id != f.method_id || method.rest != "run ()V") continue;
                    for (const StreamClass& c : m.classes)
                        if (c.class_id == method.class_id && c.rest.rfind("orviktest.Workload$$Lambda", 0) == 0)
                            lambda_unknown = lambda_unknown || f.lineno == -1;
                }
            }
        }
    }
    EXPECT_TRUE(native_top);
    EXPECT_TRUE(lambda_unknown);
}

TEST_P(BridgeJvmTest, ThreadsAppearOnceEachWithTheirJavaNamesAndGroups) {
    const JvmRun& run = busy_run();
    // A thread that ended may pass its key on (the launcher's main thread
    // detaches and "DestroyJavaVM" attaches in its place), so a sequence
    // number belongs to a key and a name.
    std::map<std::pair<std::uint64_t, std::string>, std::uint32_t> sequence_of;
    std::size_t with_busy = 0;
    for (const StreamMessage& m : run.check.messages) {
        std::map<std::string, int> names;
        for (const StreamThread& t : m.threads) {
            ++names[t.name];
            // A second start event for a thread would give it a new sequence
            // number.
            auto [it, fresh] = sequence_of.emplace(std::make_pair(t.key, t.name), t.sequence);
            if (!fresh) {
                EXPECT_EQ(it->second, t.sequence) << t.name;
            }
        }
        // The bridge's own unload thread is not the program's.
        EXPECT_EQ(names.count("orvik class unload"), 0u) << m.text;
        for (const char* name : {"main", "Reference Handler", "Finalizer", "Signal Dispatcher",
                                 "TALMER Background Thread", "orvik-busy", "orvik-short"})
            EXPECT_LE(names[name], 1) << name << " listed twice in\n" << m.text;
        if (const StreamThread* handler = thread_named(m, "Reference Handler")) {
            EXPECT_EQ(handler->group, "system");
            EXPECT_EQ(handler->parent, "null");
        }
        if (const StreamThread* busy = thread_named(m, "orvik-busy")) {
            ++with_busy;
            EXPECT_EQ(busy->group, "main");
            EXPECT_EQ(busy->parent, "system");
            // main waits for orvik-busy, so it is listed as long as that is.
            const StreamThread* main = thread_named(m, "main");
            ASSERT_NE(main, nullptr) << m.text;
            EXPECT_EQ(main->group, "main");
            EXPECT_EQ(main->parent, "system");
        }
    }
    // However long the start-up took before it.
    EXPECT_GE(with_busy, 20u);
}

TEST_P(BridgeJvmTest, SamplerThreadIsNeverSuspended) {
    const JvmRun& run = busy_run();
    std::size_t seen = 0;
    for (const StreamMessage& m : run.check.messages) {
        for (const StreamThread& t : m.threads) {
            if (t.name != "TALMER Background Thread") continue;
            ++seen;
            EXPECT_EQ(t.status & kSuspended, 0) << m.text;
        }
    }
    EXPECT_EQ(seen, run.check.units()) << "the sampler thread should be listed in every snapshot";
}

TEST_P(BridgeJvmTest, ThreadStartedAndEndedDuringTheRunAppearsAndDisappears) {
    const JvmRun& run = busy_run();
    const auto& messages = run.check.messages;
    std::size_t first = messages.size(), last = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (thread_named(messages[i], "orvik-short") == nullptr) continue;
        first = std::min(first, i);
        last = i;
    }
    ASSERT_LT(first, messages.size()) << "orvik-short never listed";
    auto busy_without_short = [&](std::size_t i) {
        return thread_named(messages[i], "orvik-busy") != nullptr && thread_named(messages[i], "orvik-short") == nullptr;
    };
    bool before = false, after = false;
    for (std::size_t i = 0; i < first; ++i) before = before || busy_without_short(i);
    for (std::size_t i = last + 1; i < messages.size(); ++i) after = after || busy_without_short(i);
    EXPECT_TRUE(before) << "no snapshot before orvik-short started";
    EXPECT_TRUE(after) << "orvik-short still listed after it ended";
    for (std::size_t i = first; i <= last; ++i)
        EXPECT_NE(thread_named(messages[i], "orvik-short"), nullptr) << "orvik-short missing between its first and last";
    EXPECT_NE(run.process.out.find("short-ended"), std::string::npos);
}

TEST_P(BridgeJvmTest, StatisticsAtExitCountEveryUnitSentAndNoCheckJniWarning) {
    const JvmRun& run = busy_run();
    EXPECT_TRUE(run.check.end_marker);
    Statistics s = statistics_of(run.process.out);
    ASSERT_EQ(s.blocks, 1) << run.process.out;
    EXPECT_EQ(s.packets, static_cast<long long>(run.check.units()));
    // Each message counts one byte more than it sends (its terminator).
    EXPECT_EQ(s.bytes, static_cast<long long>(run.check.unit_bytes + run.check.units()));
    EXPECT_EQ(s.refresh, 10);
    // The classes already loaded at VM start-up were reported too.
    EXPECT_GT(s.classes, 300);
    EXPECT_GT(s.methods, s.classes);
    expect_no_jni_warnings(run);
    EXPECT_EQ(run.process.err, "");
}

TEST_P(BridgeJvmTest, ClassOfACollectedLoaderIsUnloadedAndItsMethodsRemoved) {
    JvmRunOptions o;
    o.jvm_args = {"-Xcheck:jni"};
    o.program_args = {"unload", java_unloadee_dir(), "600"};
    JvmRun run = run_jvm(jdk(), o);
    ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
    ASSERT_TRUE(run.check.ok()) << run.check.summary();
    expect_no_jni_warnings(run);

    std::uint64_t work = find_method(run.check, "orviktest.Unloadee Unloadee.java", "work (J)J");
    ASSERT_NE(work, 0u) << "Unloadee.work never sampled";
    int first = java_source_line("unloadee/orviktest/Unloadee.java", "// work: first line");
    int last = java_source_line("unloadee/orviktest/Unloadee.java", "// work: last line");
    for (const StreamMessage& m : run.check.messages)
        for (const StreamThread& t : m.threads)
            for (const StreamFrame& f : t.frames) {
                if (f.method_id != work) continue;
                EXPECT_GE(f.lineno, first);
                EXPECT_LE(f.lineno, last);
            }

    // The removal line comes while the program still runs: unloads are
    // delivered promptly, not at exit.
    const std::string& out = run.process.out;
    std::size_t removed = out.find("~MI " + id_text(work) + "\n");
    std::size_t done = out.find("unload-done\n");
    ASSERT_NE(removed, std::string::npos) << out;
    ASSERT_NE(done, std::string::npos) << out;
    EXPECT_LT(removed, done);
    EXPECT_EQ(count_of(out, "~MI " + id_text(work) + "\n"), 1u);
    EXPECT_EQ(statistics_of(out).blocks, 1);
}

TEST_P(BridgeJvmTest, HotspotModeSuspendsEveryOtherThreadAndUnloadsStillArrive) {
    // Every thread is suspended for each snapshot, whatever it is doing:
    // waiting in the bridge's unload thread, starting, ending, blocked.
    JvmRunOptions o;
    o.agent_options = "server=127.0.0.1,port=@PORT@,refresh=5,hotspot=true";
    o.program_args = {"unload", java_unloadee_dir(), "600"};
    JvmRun run = run_jvm(jdk(), o);
    ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
    ASSERT_TRUE(run.check.ok()) << run.check.summary();
    ASSERT_GE(run.check.units(), 10u);
    std::uint64_t work = find_method(run.check, "orviktest.Unloadee Unloadee.java", "work (J)J");
    ASSERT_NE(work, 0u);
    EXPECT_NE(run.process.out.find("~MI " + id_text(work) + "\n"), std::string::npos) << run.process.out;
    // The last message may have been taken while the VM was shutting down,
    // when JVMTI no longer suspends.
    for (std::size_t i = 0; i + 1 < run.check.units(); ++i) {
        const StreamMessage& m = run.check.messages[i];
        for (const StreamThread& t : m.threads) {
            if (t.name == "TALMER Background Thread")
                EXPECT_EQ(t.status & kSuspended, 0);
            else
                EXPECT_NE(t.status & kSuspended, 0) << t.name << " in\n" << m.text;
        }
    }
}

TEST_P(BridgeJvmTest, TwoHundredThreadsAtRefreshOneRunToCompletion) {
    JvmRunOptions o;
    o.refresh = 1;
    o.program_args = {"many", "200", "2000"};
    JvmRun run = run_jvm(jdk(), o);
    ASSERT_TRUE(run.process.exited_normally()) << run.process.err;
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_NE(run.process.out.find("many-done 200"), std::string::npos) << run.process.out;
    ASSERT_TRUE(run.check.ok()) << run.check.summary();
    EXPECT_TRUE(run.check.end_marker);
    std::set<std::string> names;
    std::size_t most = 0;
    for (const StreamMessage& m : run.check.messages) {
        std::size_t workers = 0;
        for (const StreamThread& t : m.threads)
            if (t.name.rfind("orvik-many-", 0) == 0) {
                names.insert(t.name);
                ++workers;
            }
        most = std::max(most, workers);
    }
    EXPECT_EQ(names.size(), 200u);
    EXPECT_EQ(most, 200u);
    Statistics s = statistics_of(run.process.out);
    EXPECT_EQ(s.blocks, 1);
    EXPECT_EQ(s.packets, static_cast<long long>(run.check.units()));
    EXPECT_EQ(s.refresh, 1);
}

// Signals to 200 threads every millisecond while classes come and go and the
// collector runs: the VM must neither crash nor hang, and write no error file.
TEST_P(BridgeJvmTest, TwoHundredThreadsAtRefreshOneWithClassChurnNeitherCrashNorHang) {
    char dir_template[] = "/tmp/orvik-churn-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::string error_file = dir + "/hs_err.log";
    JvmRunOptions o;
    o.refresh = 1;
    o.jvm_args = {"-XX:ErrorFile=" + error_file};
    // 6 s in the suite; ORVIK_CHURN_MS runs it longer by hand (30000 for the 30 s soak).
    const char* churn_ms = std::getenv("ORVIK_CHURN_MS");
    o.program_args = {"churn", java_unloadee_dir(), "200", churn_ms != nullptr ? churn_ms : "6000"};
    o.timeout_ms = 150000;  // the churn goes on, 60 s at most, until a loader was collected
    JvmRun run = run_jvm(jdk(), o);
    const bool error_file_written = access(error_file.c_str(), F_OK) == 0;
    std::remove(error_file.c_str());
    rmdir(dir.c_str());
    EXPECT_FALSE(run.process.timed_out);
    ASSERT_TRUE(run.process.exited_normally()) << "signal " << run.process.term_signal << "\n" << run.process.err;
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_FALSE(error_file_written) << "the VM wrote " << error_file;
    EXPECT_NE(run.process.out.find("many-done 200"), std::string::npos) << run.process.out;
    EXPECT_NE(run.process.out.find("churn-loaded "), std::string::npos) << run.process.out;
    // Classes were unloaded while snapshots ran.
    EXPECT_NE(run.process.out.find("~MI "), std::string::npos);
    ASSERT_TRUE(run.check.ok()) << run.check.summary();
    EXPECT_TRUE(run.check.end_marker);
    EXPECT_GT(run.check.units(), 10u);
}

TEST_P(BridgeJvmTest, ThreadStatusesTellRunnableBlockedWaitingSuspendedAndInterrupted) {
    JvmRunOptions o;
    o.program_args = {"states", "800"};
    JvmRun run = run_jvm(jdk(), o);
    ASSERT_EQ(run.process.exit_code, 0) << run.process.err;
    ASSERT_NE(run.process.out.find("states-done"), std::string::npos);
    ASSERT_TRUE(run.check.ok()) << run.check.summary();
    // The snapshots taken while every thread is in its state: those that
    // list "orvik-states-ready" (the program's start-up and the threads'
    // own starts and ends, however long they take, stay out).
    std::map<std::string, std::map<std::int32_t, int>> seen;
    std::size_t window = 0;
    for (const StreamMessage& m : run.check.messages) {
        if (thread_named(m, "orvik-states-ready") == nullptr) continue;
        ++window;
        for (const StreamThread& t : m.threads) ++seen[t.name][t.status];
    }
    ASSERT_GT(window, 0u) << "no snapshot while the threads were in their states";
    auto seen_text = [&](const std::string& name) {
        std::string text = name + ":";
        for (const auto& [status, n] : seen[name]) text += " " + std::to_string(status) + "x" + std::to_string(n);
        return text;
    };
    auto always = [&](const std::string& name, std::int32_t status) {
        const auto& counts = seen[name];
        return counts.size() == 1 && counts.begin()->first == status && counts.begin()->second == int(window);
    };
    EXPECT_TRUE(always("orvik-waiting", 3)) << seen_text("orvik-waiting");
    EXPECT_TRUE(always("orvik-parked", 3)) << seen_text("orvik-parked");
    EXPECT_TRUE(always("orvik-blocked", 2)) << seen_text("orvik-blocked");
    // Asleep but for a moment every 20 ms; main holds the monitor
    // orvik-blocked wants, asleep, but for the moment it starts
    // orvik-states-ready.
    auto usual = [&](const std::string& name) {
        const auto& counts = seen[name];
        auto best = std::max_element(counts.begin(), counts.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
        return best == counts.end() ? -1 : best->first;
    };
    EXPECT_EQ(usual("orvik-sleeping"), 3) << seen_text("orvik-sleeping");
    EXPECT_EQ(usual("main"), 3) << seen_text("main");
    // Runnable with the interrupt flag set: suspended for the snapshot, and
    // written with both flags; where it got no CPU since the snapshot before
    // (a loaded machine), waiting, still with its interrupt flag.
    const auto& interrupted = seen["orvik-interrupted"];
    auto ran = interrupted.find(kSuspended | 0x4000 | 1);
    EXPECT_TRUE(ran != interrupted.end() && ran->second > 0) << seen_text("orvik-interrupted");
    for (const auto& [status, n] : interrupted)
        EXPECT_TRUE(status == (kSuspended | 0x4000 | 1) || status == (0x4000 | 3)) << seen_text("orvik-interrupted");
}

// Thread blocks counted in the cpu view, by thread name, in the snapshots
// that list the thread MARKER but the first of them: a thread counts as
// running in a snapshot when it ran since the one before, so from the second
// on, each tells what the threads did while the marker lived.
std::map<std::string, std::size_t> cpu_samples_by_thread(const StreamCheck& check, const std::string& marker) {
    std::map<std::string, std::size_t> samples;
    bool first = true;
    for (const StreamMessage& m : check.messages) {
        if (thread_named(m, marker) == nullptr) continue;
        if (first) {
            first = false;
            continue;
        }
        for (const StreamThread& t : m.threads)
            if (counts_in_cpu_view(t.status)) ++samples[t.name];
    }
    return samples;
}

std::string shares_text(const std::map<std::string, std::size_t>& samples) {
    std::string text;
    for (const auto& [name, n] : samples) text += name + "=" + std::to_string(n) + " ";
    return text;
}

TEST_P(BridgeJvmTest, ThreadsBlockedInNativeCodeOrWaitingGetNoCpuSamples) {
    const JvmRun& run = honest_run();
    // Once the blocking threads have blocked, however long that took.
    std::map<std::string, std::size_t> samples = cpu_samples_by_thread(run.check, "orvik-honest-ready");
    std::size_t total = 0, idle = 0;
    for (const auto& entry : samples) total += entry.second;
    ASSERT_GT(total, 0u);
    for (const char* name : {"orvik-accept", "orvik-read", "orvik-parked", "orvik-sleeping", "Reference Handler",
                             "Signal Dispatcher", "Finalizer", "Notification Thread", "Common-Cleaner"})
        idle += samples[name];
    EXPECT_LE(idle * 100, total * 5) << shares_text(samples);
    // Work inside a native method counts as much as work in Java: zlib runs
    // in native code. (How often either is on a CPU when sampled depends on
    // how busy the machine is.)
    ASSERT_GT(samples["orvik-compute"], 5u) << shares_text(samples);
    EXPECT_GE(samples["orvik-deflate"] * 3, samples["orvik-compute"]) << shares_text(samples);
}

TEST_P(BridgeJvmTest, LeafOfTheComputingThreadIsTheInlinedMethodWhereItsTimeGoes) {
    const JvmRun& run = honest_run();
    std::uint64_t expensive = find_method(run.check, "orviktest.Workload Workload.java", "expensive (I)I");
    ASSERT_NE(expensive, 0u) << "Workload.expensive never sampled";
    int line = java_source_line("orviktest/Workload.java", "// honest: expensive");
    std::size_t with_frames = 0, in_expensive = 0, on_its_line = 0;
    for (const StreamMessage& m : run.check.messages) {
        const StreamThread* t = thread_named(m, "orvik-compute");
        if (t == nullptr || !counts_in_cpu_view(t->status) || t->frames.empty()) continue;
        ++with_frames;
        if (t->frames.front().method_id != expensive) continue;
        ++in_expensive;
        if (t->frames.front().lineno == line) ++on_its_line;
    }
    // The JIT inlines expensive() into the loop: a stack read at the loop's
    // safepoint poll would almost never show it on top.
    ASSERT_GT(with_frames, 8u);
    EXPECT_GE(in_expensive * 100, with_frames * 70) << in_expensive << " of " << with_frames;
    EXPECT_GE(on_its_line * 100, in_expensive * 90) << on_its_line << " of " << in_expensive;
}

TEST_P(BridgeJvmTest, HelpPrintsTheUsageAndEndsTheVmWithCodeZero) {
    JvmRunOptions o;
    o.agent_options = "help";
    o.program_args = {"busy", "100"};
    JvmRun run = run_jvm(jdk(), o);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_NE(run.process.out.find("ORVIK Usage:"), std::string::npos) << run.process.out;
    EXPECT_EQ(run.process.out.find("short-ended"), std::string::npos) << "the program ran";
    EXPECT_FALSE(run.collector_connected);
}

TEST_P(BridgeJvmTest, UnreachableCollectorPrintsStatisticsOnceAndTheProgramRunsOn) {
    // A bound socket that does not listen: connecting to it is refused.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    JvmRunOptions o;
    o.agent_options = "server=127.0.0.1,port=" + std::to_string(ntohs(addr.sin_port)) + ",refresh=10";
    o.program_args = {"unload", java_unloadee_dir(), "300"};
    JvmRun run = run_jvm(jdk(), o);
    close(fd);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.err;
    EXPECT_NE(run.process.out.find("unload-done"), std::string::npos);
    // The agent turned its events off: neither the class unload nor the
    // shutdown event reaches it, so there are no removal lines and the block
    // is not printed a second time.
    EXPECT_EQ(run.process.out.find("~MI "), std::string::npos) << run.process.out;
    Statistics s = statistics_of(run.process.out);
    EXPECT_EQ(s.blocks, 1) << run.process.out;
    EXPECT_EQ(s.packets, 0);
}

std::string jdk_name(const ::testing::TestParamInfo<std::string>& info) { return "Jdk" + info.param; }

INSTANTIATE_TEST_SUITE_P(Jdks, BridgeJvmTest, ::testing::Values("17", "25"), jdk_name);

}  // namespace
}  // namespace orvik::test
