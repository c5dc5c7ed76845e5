// What the VM's other threads meet while a snapshot runs: which threads are
// held and for how long (the order of the VM calls), and thread starts and
// ends that arrive while the stacks are being taken. The VM's trace call is
// interposed: a hook runs inside the snapshot at a chosen thread's trace and
// waits, with a generous bound, for what another thread does meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_state.h"
#include "collector/link.h"
#include "registry/thread_registry.h"
#include "sampling/snapshot.h"
#include "support/agent_fixture.h"
#include "support/loopback_listener.h"

namespace orvik {
namespace {

using test::LoopbackListener;

constexpr simvm::id kSelf = 0x0000F000;
constexpr int kBoundMs = 20000;  // only ever reached when the behaviour is broken

// The trace hook: simvm's own GetCallTrace, then the action set for the
// traced thread's key (once).
JVMPI_Interface g_vm_table{};
std::mutex g_hook_mutex;
simvm::id g_hook_key = 0;
std::function<void()> g_hook;

void hooked_trace(JVMPI_CallTrace* trace, jint depth) {
    g_vm_table.GetCallTrace(trace, depth);
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        if (reinterpret_cast<simvm::id>(trace->env_id) != g_hook_key || !g_hook) return;
        action = std::move(g_hook);
        g_hook = nullptr;
    }
    action();
}

// A status call that keeps the processor for a while (each call at least
// kSlowCallUs, more than the snapshot's interval between gives), as a VM's
// per-thread calls do for hundreds of threads.
constexpr int kSlowCallUs = 300;
std::atomic<bool> g_slow_status{false};

jint slow_status(JNIEnv* env) {
    const jint status = g_vm_table.GetThreadStatus(env);
    if (g_slow_status.load()) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSlowCallUs);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    return status;
}

// Where the snapshot gave its processor: the length of the VM's call log at
// each give.
simvm::Vm* g_give_vm = nullptr;
std::vector<std::size_t> g_gives;

void record_give() { g_gives.push_back(g_give_vm->call_log().size()); }

// The sampler's schedule as the fake tells it: each reading adds g_ran_step
// and g_waited_step to what it said before; none at all while !g_schedule_known.
std::atomic<bool> g_schedule_known{true};
std::uint64_t g_ran_step = 0;
std::uint64_t g_waited_step = 0;
platform::ScheduleTimes g_schedule{};

bool fake_schedule(platform::ScheduleTimes& times) {
    if (!g_schedule_known.load()) return false;
    g_schedule.ran_ns += g_ran_step;
    g_schedule.waited_ns += g_waited_step;
    times = g_schedule;
    return true;
}

// A flag another thread raises, waited for with a bound.
class Flag {
public:
    void raise() {
        std::lock_guard<std::mutex> lock(m_);
        up_ = true;
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return up_; });
    }
    bool up() {
        std::lock_guard<std::mutex> lock(m_);
        return up_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool up_ = false;
};

// Waits (bounded) until KEY has left the ThreadTable, looked at as the
// registry's own readers do, under threads_lock.
bool wait_until_unregistered(simvm::id key) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    for (;;) {
        {
            MonitorHold hold(threads_lock);
            if (thread_table.count(key) == 0) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<std::string> thread_calls(const std::vector<std::string>& log) {
    std::vector<std::string> out;
    for (const std::string& line : log)
        for (const char* prefix : {"SuspendThread ", "ResumeThread ", "GetThreadStatus ", "GetCallTrace "})
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

class SnapshotThreads : public test::AgentFixture {
protected:
    void TearDown() override {
        for (std::thread& t : helpers_)
            if (t.joinable()) t.join();
        {
            std::lock_guard<std::mutex> lock(g_hook_mutex);
            g_hook_key = 0;
            g_hook = nullptr;
        }
        set_processor_give(nullptr, nullptr);
        g_slow_status.store(false);
        g_give_vm = nullptr;
        g_gives.clear();
        g_schedule_known.store(true);
        g_ran_step = g_waited_step = 0;
        g_schedule = {};
        AgentFixture::TearDown();
    }

    void attach(const char* extra_options = "") {
        ASSERT_EQ(load_agent((std::string("server=127.0.0.1,port=1,refresh=100") + extra_options).c_str()), JNI_OK);
        listener_ = std::make_unique<LoopbackListener>();
        ASSERT_TRUE(collector_connect("127.0.0.1", listener_->port()));
        ASSERT_TRUE(listener_->wait_for_connections(1, 10000));
        JVMPI_Interface* table = vm().profiler_interface();
        g_vm_table = *table;
        table->GetCallTrace = hooked_trace;
        table->GetThreadStatus = slow_status;
        vm().load_class(0x00AE2000, "Worker", std::string("Worker.java"), {{"run", "()V", 0x00AE4F18}});
    }

    void at_trace_of(simvm::id key, std::function<void()> action) {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        g_hook_key = key;
        g_hook = std::move(action);
    }

    void start(simvm::id key, jint status) {
        vm().start_thread({key, "t", "main", "system"});
        vm().set_stack(key, {{7, 0x00AE4F18}});
        vm().set_status(key, status);
    }

    void snapshot() { take_snapshot("h\n", reinterpret_cast<JNIEnv*>(kSelf)); }

    void expect_vm_released() {
        EXPECT_EQ(vm().suspended_count(), 0);
        EXPECT_EQ(vm().gc_disabled_depth(), 0);
        for (const char* lock : {"_threads_lock", "_methods_lock", "_output_lock"})
            EXPECT_TRUE(vm().monitor_is_free(lock)) << lock;
    }

    std::unique_ptr<LoopbackListener> listener_;
    std::vector<std::thread> helpers_;
};

// The first statuses of every thread come before anyone is held; then each
// thread in turn: a thread the suspension rule picks (runnable in plain mode,
// every one in hotspot mode, never the caller) is suspended for its own
// second status and trace and resumed before the next thread is asked about.
TEST_F(SnapshotThreads, EachHeldThreadIsHeldAloneForItsOwnStack) {
    auto held = [](const char* key) {
        const std::string k(key);
        return std::vector<std::string>{"SuspendThread " + k, "GetThreadStatus " + k, "GetCallTrace " + k + " 100",
                                        "ResumeThread " + k};
    };
    auto free = [](const char* key) {
        const std::string k(key);
        return std::vector<std::string>{"GetThreadStatus " + k, "GetCallTrace " + k + " 100"};
    };
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::vector<std::string> first = {"GetThreadStatus 00001000", "GetThreadStatus 00002000",
                                            "GetThreadStatus 00003000", "GetThreadStatus 00004000",
                                            "GetThreadStatus 0000F000"};
    struct Case {
        bool hotspot;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {false, join({first, held("00001000"), free("00002000"), held("00003000"), free("00004000"),
                      free("0000F000")})},
        {true, join({first, held("00001000"), held("00002000"), held("00003000"), held("00004000"),
                     free("0000F000")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hotspot ? "hotspot" : "plain");
        if (c.hotspot) {
            TearDown();
            SetUp();
        }
        attach(c.hotspot ? ",hotspot=true" : "");
        start(0x1000, JVMPI_THREAD_RUNNABLE);
        start(0x2000, JVMPI_THREAD_MONITOR_WAIT);
        start(0x3000, JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED);
        start(0x4000, JVMPI_THREAD_CONDVAR_WAIT);
        start(kSelf, JVMPI_THREAD_RUNNABLE);
        vm().clear_call_log();
        snapshot();
        EXPECT_EQ(thread_calls(vm().call_log()), c.calls);
        EXPECT_EQ(message_stats.message_count, 1);
        expect_vm_released();
    }
}

// However many threads wait or run, each runnable one is held for its own
// status and trace only, and no waiting one is held at all.
TEST_F(SnapshotThreads, OtherThreadsAddNothingToAHold) {
    struct Case {
        const char* what;
        int waiting, runnable;
    };
    const Case cases[] = {{"300 waiting, 1 runnable", 300, 1},
                          {"300 waiting, 50 runnable among them", 300, 50},
                          {"100 runnable", 0, 100}};
    bool first_case = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!first_case) {
            TearDown();
            SetUp();
        }
        first_case = false;
        attach();
        const int total = c.waiting + c.runnable;
        const int every = c.runnable > 0 ? total / c.runnable : total + 1;
        int runnable = 0;
        for (int i = 0; i < total; ++i) {
            const bool runs = runnable < c.runnable && i % every == every - 1;
            if (runs) ++runnable;
            start(0x10000 + 0x10 * static_cast<simvm::id>(i), runs ? JVMPI_THREAD_RUNNABLE : JVMPI_THREAD_CONDVAR_WAIT);
        }
        ASSERT_EQ(runnable, c.runnable);
        vm().clear_call_log();
        snapshot();
        const std::vector<std::string> calls = thread_calls(vm().call_log());
        int holds = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].rfind("SuspendThread ", 0) != 0) continue;
            ++holds;
            const std::string key = calls[i].substr(std::string("SuspendThread ").size());
            ASSERT_LT(i + 3, calls.size());
            EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                               calls.begin() + static_cast<std::ptrdiff_t>(i) + 4),
                      (std::vector<std::string>{"GetThreadStatus " + key, "GetCallTrace " + key + " 100",
                                                "ResumeThread " + key}));
        }
        EXPECT_EQ(holds, c.runnable);
        EXPECT_EQ(message_stats.message_count, 1);
        expect_vm_released();
    }
}

// A thread start (and the end of that new thread) completes while the
// snapshot is taking stacks; the new thread is in the next snapshot.
TEST_F(SnapshotThreads, ThreadStartCompletesWhileStacksAreTaken) {
    for (const jint status : {JVMPI_THREAD_RUNNABLE, JVMPI_THREAD_MONITOR_WAIT}) {
        SCOPED_TRACE(status);
        if (status != JVMPI_THREAD_RUNNABLE) {
            TearDown();
            SetUp();
        }
        attach();
        start(0x1000, status);
        start(0x2000, JVMPI_THREAD_RUNNABLE);
        auto started = std::make_shared<Flag>();
        auto ended = std::make_shared<Flag>();
        bool started_inside = false, ended_inside = false;
        at_trace_of(0x1000, [&, started, ended] {
            helpers_.emplace_back([this, started, ended] {
                vm().start_thread({0x3000, "newcomer", "main", "system"});
                started->raise();
                vm().start_thread({0x4000, "brief", "main", "system"});
                vm().end_thread(0x4000);
                ended->raise();
            });
            started_inside = started->wait();
            ended_inside = ended->wait();
        });
        snapshot();
        EXPECT_TRUE(started_inside) << "the start waited for the snapshot";
        EXPECT_TRUE(ended_inside) << "the end of a thread the snapshot never listed waited for it";
        for (std::thread& t : helpers_) t.join();
        helpers_.clear();
        expect_vm_released();
        // This snapshot lists the two threads it copied; the next one the
        // newcomer as well, with the next sequence number.
        snapshot();
        ASSERT_EQ(message_stats.message_count, 2);
        // What was sent: every unit counted with its terminator, never sent.
        ASSERT_TRUE(listener_->wait_for_bytes(
            0, static_cast<std::size_t>(message_stats.byte_total - message_stats.message_count), 10000));
        const std::string got = listener_->received(0);
        EXPECT_NE(got.find("// start_message; num threads: 2\n"), std::string::npos);
        const std::size_t second = got.find("// start_message; num threads: 3\n");
        ASSERT_NE(second, std::string::npos);
        EXPECT_NE(got.find("00003000\nnewcomer\nmain\nsystem\n3\n", second), std::string::npos);
    }
}

// The end of a thread that the snapshot listed waits until its stack has been
// taken (the VM must not let the thread go while it is still asked about),
// whether it is held with the runnable ones or traced after them; the
// registry forgets it at once all the same.
TEST_F(SnapshotThreads, EndOfAListedThreadWaitsForItsStack) {
    for (const jint status : {JVMPI_THREAD_RUNNABLE, JVMPI_THREAD_MONITOR_WAIT}) {
        SCOPED_TRACE(status);
        if (status != JVMPI_THREAD_RUNNABLE) {
            TearDown();
            SetUp();
        }
        attach();
        start(0x1000, JVMPI_THREAD_RUNNABLE);
        start(0x2000, status);
        auto returned = std::make_shared<Flag>();
        bool unregistered = false, returned_at_its_trace = true;
        at_trace_of(0x1000, [&, returned] {
            helpers_.emplace_back([this, returned] {
                vm().end_thread(0x2000);
                returned->raise();
            });
            unregistered = wait_until_unregistered(0x2000);
            at_trace_of(0x2000, [&, returned] { returned_at_its_trace = returned->up(); });
        });
        snapshot();
        EXPECT_TRUE(unregistered);
        EXPECT_FALSE(returned_at_its_trace) << "the end returned before the snapshot took the thread's stack";
        EXPECT_TRUE(returned->wait());
        for (std::thread& t : helpers_) t.join();
        helpers_.clear();
        expect_vm_released();
        EXPECT_EQ(thread_table.count(0x2000), 0u);
        EXPECT_EQ(ended_threads.count(0x2000), 1u);
        EXPECT_EQ(message_stats.message_count, 1);
    }
}

// The end of a listed thread whose stack the snapshot has taken already
// completes while the snapshot goes on with the other threads.
TEST_F(SnapshotThreads, EndOfAThreadWhoseStackIsTakenDoesNotWait) {
    for (const jint status : {JVMPI_THREAD_RUNNABLE, JVMPI_THREAD_MONITOR_WAIT}) {
        SCOPED_TRACE(status);
        if (status != JVMPI_THREAD_RUNNABLE) {
            TearDown();
            SetUp();
        }
        attach();
        start(0x1000, status);
        start(0x2000, JVMPI_THREAD_RUNNABLE);
        auto returned = std::make_shared<Flag>();
        bool returned_inside = false;
        at_trace_of(0x2000, [&, returned] {
            helpers_.emplace_back([this, returned] {
                vm().end_thread(0x1000);
                returned->raise();
            });
            returned_inside = returned->wait();
        });
        snapshot();
        EXPECT_TRUE(returned_inside) << "the end waited for the snapshot after its stack was taken";
        for (std::thread& t : helpers_) t.join();
        helpers_.clear();
        expect_vm_released();
        EXPECT_EQ(thread_table.count(0x1000), 0u);
        EXPECT_EQ(message_stats.message_count, 1);
    }
}

// Each snapshot writes every thread's current record: a thread seen by the
// previous snapshot keeps its text block, one whose record was replaced (a
// second start event for its key) or that ended and started again under the
// same key is written with its new text block and sequence number.
TEST_F(SnapshotThreads, EachSnapshotWritesTheRecordsAsTheyAreNow) {
    attach();
    auto named = [this](simvm::id key, const char* name) {
        vm().start_thread({key, name, "main", "system"});
        vm().set_stack(key, {{7, 0x00AE4F18}});
        vm().set_status(key, JVMPI_THREAD_CONDVAR_WAIT);
    };
    named(0x1000, "first");
    named(0x2000, "second");
    snapshot();
    named(0x1000, "first-again");  // replaces the record: sequence 3
    named(0x3000, "third");        // sequence 4
    snapshot();
    vm().end_thread(0x2000);
    named(0x2000, "second-anew");  // sequence 5
    snapshot();
    snapshot();
    ASSERT_EQ(message_stats.message_count, 4);
    ASSERT_TRUE(listener_->wait_for_bytes(
        0, static_cast<std::size_t>(message_stats.byte_total - message_stats.message_count), 10000));
    const std::string got = listener_->received(0);
    std::vector<std::string> units;
    for (std::size_t at = got.find("// start_message"); at != std::string::npos;) {
        const std::size_t next = got.find("// start_message", at + 1);
        units.push_back(got.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_EQ(units.size(), 4u);
    auto has = [](const std::string& unit, const std::string& block) { return unit.find(block) != std::string::npos; };
    EXPECT_TRUE(has(units[0], "00001000\nfirst\nmain\nsystem\n1\n"));
    EXPECT_TRUE(has(units[0], "00002000\nsecond\nmain\nsystem\n2\n"));
    EXPECT_TRUE(has(units[1], "00001000\nfirst-again\nmain\nsystem\n3\n"));
    EXPECT_TRUE(has(units[1], "00002000\nsecond\nmain\nsystem\n2\n"));
    EXPECT_TRUE(has(units[1], "00003000\nthird\nmain\nsystem\n4\n"));
    for (const std::size_t u : {std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(u);
        EXPECT_TRUE(has(units[u], "00001000\nfirst-again\nmain\nsystem\n3\n"));
        EXPECT_TRUE(has(units[u], "00002000\nsecond-anew\nmain\nsystem\n5\n"));
        EXPECT_TRUE(has(units[u], "00003000\nthird\nmain\nsystem\n4\n"));
        EXPECT_FALSE(has(units[u], "\nsecond\n"));
    }
    expect_vm_released();
}

// A snapshot whose per-thread VM calls take long gives its processor to
// threads waiting for it (one woken on that processor, a thread starting)
// between one thread and the next, in the first pass over the statuses and
// in the pass over the stacks, and never while it holds a thread. The first
// snapshot only measures how long the sampler waits.
TEST_F(SnapshotThreads, ProcessorIsGivenBetweenThreadsAndNeverWhileOneIsHeld) {
    for (const bool hotspot : {false, true}) {
        SCOPED_TRACE(hotspot ? "hotspot" : "plain");
        if (hotspot) {
            TearDown();
            SetUp();
        }
        attach(hotspot ? ",hotspot=true" : "");
        const simvm::id keys[] = {0x1000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000};
        for (int i = 0; i < 6; ++i)
            start(keys[i], i % 2 == 0 ? JVMPI_THREAD_RUNNABLE : JVMPI_THREAD_CONDVAR_WAIT);
        g_give_vm = &vm();
        g_ran_step = 1000000;  // never waited
        set_processor_give(record_give, fake_schedule);
        g_slow_status.store(true);
        snapshot();
        EXPECT_TRUE(g_gives.empty()) << "the first snapshot gave its processor";
        g_gives.clear();
        vm().clear_call_log();
        snapshot();
        g_slow_status.store(false);
        const std::vector<std::string> log = vm().call_log();
        ASSERT_FALSE(g_gives.empty()) << "the snapshot never gave its processor";

        // The snapshot's steps: each first status, then each thread's
        // [suspend,] status, trace[, resume]; with the log index where each
        // starts and ends.
        struct Step {
            std::size_t first, last;
        };
        std::vector<Step> steps;
        std::size_t statuses = 0;
        std::string open_key;  // the thread held at the moment
        for (std::size_t i = 0; i < log.size(); ++i) {
            const std::string& line = log[i];
            const bool status = line.rfind("GetThreadStatus ", 0) == 0;
            if (status && statuses < 6) {  // the first pass
                ++statuses;
                steps.push_back({i, i});
            } else if (line.rfind("SuspendThread ", 0) == 0 || (status && open_key.empty())) {
                steps.push_back({i, i});
            } else if (line.rfind("GetCallTrace ", 0) == 0 || line.rfind("ResumeThread ", 0) == 0) {
                ASSERT_FALSE(steps.empty());
                steps.back().last = i;
            }
            if (line.rfind("SuspendThread ", 0) == 0) open_key = line.substr(14);
            if (line.rfind("ResumeThread ", 0) == 0) open_key.clear();
            // A give recorded at log length i + 1 came after this line.
            if (std::count(g_gives.begin(), g_gives.end(), i + 1) != 0) {
                EXPECT_TRUE(open_key.empty()) << "given while " << open_key << " was held";
            }
        }
        ASSERT_EQ(steps.size(), 12u);
        for (std::size_t k = 0; k + 1 < steps.size(); ++k) {
            const bool between = std::any_of(g_gives.begin(), g_gives.end(), [&](std::size_t y) {
                return y > steps[k].last && y <= steps[k + 1].first;
            });
            EXPECT_TRUE(between) << "nothing given between " << log[steps[k].first] << " and "
                                 << log[steps[k + 1].first];
        }
        EXPECT_EQ(message_stats.message_count, 2);
        expect_vm_released();
        g_gives.clear();
    }
}

// A snapshot gives its processor only when the one before waited for a
// processor no longer than it ran; where the sampler's waits cannot be
// read, never.
TEST_F(SnapshotThreads, GivesFollowHowLongThePreviousSnapshotWaited) {
    struct Case {
        const char* name;
        bool known;
        std::uint64_t ran_step, waited_step;
        bool gives;
    };
    const Case cases[] = {
        {"never waited", true, 1000000, 0, true},
        {"waited as long as it ran", true, 1000000, 1000000, true},
        {"waited longer than it ran", true, 1000000, 1000001, false},
        {"waits unknown", false, 1000000, 0, false},
    };
    bool first = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            TearDown();
            SetUp();
        }
        first = false;
        attach();
        for (int i = 0; i < 4; ++i) start(0x1000 * static_cast<simvm::id>(i + 1), JVMPI_THREAD_CONDVAR_WAIT);
        g_give_vm = &vm();
        g_schedule_known.store(c.known);
        g_ran_step = c.ran_step;
        g_waited_step = c.waited_step;
        set_processor_give(record_give, fake_schedule);
        g_slow_status.store(true);
        for (int round = 0; round < 3; ++round) {
            snapshot();
            const bool gave = !g_gives.empty();
            EXPECT_EQ(gave, round > 0 && c.gives) << "snapshot " << round;
            g_gives.clear();
        }
        g_slow_status.store(false);
        EXPECT_EQ(message_stats.message_count, 3);
        expect_vm_released();
    }
}

}  // namespace
}  // namespace orvik
