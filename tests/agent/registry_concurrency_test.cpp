// Many VM threads driving the registries at once, with a snapshot-like
// reader holding both registry locks in between and checking what every
// snapshot relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/agent_state.h"
#include "agent/entry.h"
#include "registry/class_registry.h"
#include "registry/thread_registry.h"
#include "simvm/simvm.h"
#include "support/capture.h"

namespace orvik {
namespace {

constexpr int kWorkers = 8;
constexpr int kIterations = 100;

simvm::id thread_key(int w, int i) { return 0x100000 + static_cast<simvm::id>(w) * 0x1000 + i; }
simvm::id class_key(int w, int i) { return 0x20000000 + static_cast<simvm::id>(w) * 0x10000 + i; }
// Three methods of each class are its own; the fourth is listed by classes
// of every worker, so its record belongs to whichever loaded first.
simvm::id own_method(int w, int i, int k) { return 0x40000000 + (static_cast<simvm::id>(w) << 20) + i * 4 + k; }
simvm::id shared_method(int i) { return 0x3000 + static_cast<simvm::id>(i % 16); }

// Checks, with both registry locks held, what a snapshot relies on; fills
// the caches the way a snapshot does. Records the first broken invariant
// (not a test failure: standard output is being captured meanwhile).
class Checker {
public:
    void pass() {
        jvmpi->RawMonitorEnter(threads_lock);
        jvmpi->RawMonitorEnter(methods_lock);
        if (problem.empty()) check_threads();
        if (problem.empty()) check_classes();
        fill_caches();
        jvmpi->RawMonitorExit(methods_lock);
        jvmpi->RawMonitorExit(threads_lock);
        ++passes;
    }

    std::string problem;
    int passes = 0;

private:
    void fail(const std::string& what, vm_id id) {
        if (problem.empty()) problem = what + " " + std::to_string(id) + " (pass " + std::to_string(passes) + ")";
    }

    void check_threads() {
        std::set<std::uint32_t> seen;
        std::map<vm_id, std::uint32_t> now;
        for (const auto& [key, record] : thread_table) {
            if (!seen.insert(record.sequence).second) return fail("duplicate sequence for thread", key);
            if (record.sequence < 1 || record.sequence > thread_sequence)
                return fail("sequence out of range for thread", key);
            now[key] = record.sequence;
            // A record that entered since the last pass drew its number after it.
            auto before = last_.find(key);
            if ((before == last_.end() || before->second != record.sequence) && record.sequence <= last_counter_)
                return fail("record entered with an older sequence, thread", key);
        }
        last_ = std::move(now);
        last_counter_ = thread_sequence;
    }

    void check_classes() {
        for (const auto& [mid, record] : method_table) {
            if (!record || record->method_id != mid) return fail("bad record for method", mid);
            if (class_table.count(record->class_id) != 1) return fail("class not in ClassTable for method", mid);
            auto list = class_method_index.find(record->class_id);
            if (list == class_method_index.end() ||
                std::find(list->second.begin(), list->second.end(), mid) == list->second.end())
                return fail("method not in its class's method list", mid);
        }
        for (const auto& [mid, record] : method_cache) {
            auto it = method_table.find(mid);
            if (it == method_table.end() || it->second.get() != record)
                return fail("MethodCache entry not in MethodTable", mid);
        }
        for (const auto& [cid, copy] : class_cache) {
            if (class_table.count(cid) != 1 || copy.class_id != cid)
                return fail("ClassCache entry not in ClassTable", cid);
        }
        if (class_table.size() != class_method_index.size()) fail("ClassTable and ClassMethodIndex differ", 0);
    }

    static void fill_caches() {
        int n = 0;
        for (auto it = method_table.rbegin(); it != method_table.rend() && n < 6; ++it, ++n) {
            method_cache[it->first] = it->second.get();
            const ClassRecord& c = class_table.at(it->second->class_id);
            if (!class_cache.count(c.class_id)) class_cache.emplace(c.class_id, copy_class_record(c));
        }
    }

    std::map<vm_id, std::uint32_t> last_;
    std::uint32_t last_counter_ = 0;
};

TEST(RegistryConcurrency, ManyThreadsKeepEveryInvariant) {
    reset_agent_state();
    reset_thread_registry();
    reset_class_registry();
    simvm::Vm vm;
    jvmpi = vm.profiler_interface();
    jvmpi->NotifyEvent = handle_event;
    create_locks();
    agent_settings.hotspot = true;  // copies made and released concurrently too
    for (jint e : {JVMPI_EVENT_THREAD_START, JVMPI_EVENT_THREAD_END, JVMPI_EVENT_OBJECT_ALLOC, JVMPI_EVENT_CLASS_LOAD,
                   JVMPI_EVENT_CLASS_UNLOAD})
        jvmpi->EnableEvent(e, nullptr);
    // Threads the VM had before the agent: each worker's first allocation
    // races for the catch-up.
    for (int w = 0; w < kWorkers; ++w) {
        vm.start_thread({0x900000 + static_cast<simvm::id>(w), std::string("early"), std::string("main"),
                         std::string("system"), 0x700000 + static_cast<simvm::id>(w)},
                        false);
    }

    Checker checker;
    std::atomic<int> running{kWorkers};
    std::string printed = test::capture_stdout_of([&] {
        std::vector<std::thread> workers;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                vm.allocate(0x900000 + static_cast<simvm::id>(w), 0x77, 0x800000 + static_cast<simvm::id>(w));
                for (int i = 0; i < kIterations; ++i) {
                    const simvm::id key = thread_key(w, i);
                    vm.start_thread({key, "t" + std::to_string(i), std::string("g"), std::string("main"),
                                     0x600000 + key});
                    vm.allocate(key, 0x77, 0x500000 + key);
                    if (i % 3 == 0) vm.start_thread({key, std::string("again"), std::nullopt, std::nullopt, 0});
                    if (i % 2 == 0) vm.end_thread(key);

                    std::vector<simvm::MethodSpec> methods;
                    for (int k = 0; k < 3; ++k) methods.push_back({"m" + std::to_string(k), "()V", own_method(w, i, k)});
                    methods.push_back({"shared", "(I)V", shared_method(i)});
                    vm.load_class(class_key(w, i), "C" + std::to_string(i), std::string("C.java"), methods);
                    if (i >= 2) vm.unload_class(class_key(w, i - 2));
                }
                running.fetch_sub(1);
            });
        }
        while (running.load() > 0) {
            checker.pass();
            // Leaves the workers room to run between passes.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        for (auto& t : workers) t.join();
    });
    checker.pass();
    ASSERT_EQ(checker.problem, "");
    EXPECT_GT(checker.passes, 1);

    // Every start event, plain or requested, drew one number.
    const auto log = vm.call_log();
    const int requests = static_cast<int>(std::count_if(
        log.begin(), log.end(), [](const std::string& l) { return l.rfind("RequestEvent 33 ", 0) == 0; }));
    EXPECT_GE(requests, 1);
    EXPECT_LE(requests, kWorkers);
    const int plain_starts = kWorkers * kIterations + kWorkers * ((kIterations + 2) / 3);
    EXPECT_EQ(thread_sequence, static_cast<std::uint32_t>(plain_starts + requests));
    EXPECT_TRUE(catchup_done.load());
    EXPECT_FALSE(vm.event_enabled(JVMPI_EVENT_OBJECT_ALLOC));

    // Threads still registered: the odd iterations, plus the caught-up ones.
    std::size_t expected_threads = static_cast<std::size_t>(kWorkers * (kIterations / 2));
    for (int w = 0; w < kWorkers; ++w) expected_threads += thread_table.count(0x900000 + static_cast<vm_id>(w));
    EXPECT_EQ(thread_table.size(), expected_threads);
    // Every end came after its worker's first allocation, when the catch-up
    // was done: no ended key is kept.
    EXPECT_TRUE(ended_threads.empty());

    // Each unloaded class printed the removal of its own methods exactly once.
    for (int w = 0; w < kWorkers; ++w) {
        for (int i = 0; i + 2 < kIterations; ++i) {
            for (int k = 0; k < 3; ++k) {
                std::string line = "~MI ";
                append_identifier(line, own_method(w, i, k));
                line += '\n';
                const std::size_t at = printed.find(line);
                ASSERT_NE(at, std::string::npos) << line;
                ASSERT_EQ(printed.find(line, at + 1), std::string::npos) << line;
            }
        }
    }
    EXPECT_EQ(class_table.size(), static_cast<std::size_t>(kWorkers * 2));

    // Unloading what is left empties every table and cache.
    test::capture_stdout_of([&] {
        for (int w = 0; w < kWorkers; ++w)
            for (int i = kIterations - 2; i < kIterations; ++i) vm.unload_class(class_key(w, i));
    });
    RegistrySizes sizes = registry_sizes();
    EXPECT_EQ(sizes.methods, 0u);
    EXPECT_EQ(sizes.classes, 0u);
    EXPECT_EQ(sizes.method_cache, 0u);
    EXPECT_EQ(sizes.class_cache, 0u);
    EXPECT_TRUE(class_method_index.empty());

    reset_thread_registry();
    reset_class_registry();
    reset_agent_state();
}

}  // namespace
}  // namespace orvik
