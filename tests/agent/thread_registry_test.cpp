// The thread registry: records made from start events, removal at end, the
// set of ended threads and the one-time catch-up of a thread first seen
// allocating.
#include "registry/thread_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/agent_state.h"
#include "agent/entry.h"
#include "simvm/simvm.h"

namespace orvik {
namespace {

JNIEnv* env(simvm::id key) { return reinterpret_cast<JNIEnv*>(key); }
jobjectID obj(simvm::id value) { return reinterpret_cast<jobjectID>(value); }
std::string block_of(const ThreadRecord& r) { return std::string(r.text_block.text, r.text_block.length); }

class ThreadRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        reset_agent_state();
        reset_thread_registry();
        jvmpi = vm_.profiler_interface();
        jvmpi->NotifyEvent = handle_event;
        create_locks();
        for (jint e : {JVMPI_EVENT_THREAD_START, JVMPI_EVENT_THREAD_END, JVMPI_EVENT_OBJECT_ALLOC})
            jvmpi->EnableEvent(e, nullptr);
        vm_.set_log_monitors(true);
        vm_.clear_call_log();
    }
    void TearDown() override {
        reset_thread_registry();
        reset_agent_state();
    }

    // A thread the VM knows but never announced (started before the agent).
    void unseen_thread(simvm::id key, simvm::id object, const char* name = "late") {
        vm_.start_thread({key, std::string(name), std::string("main"), std::string("system"), object}, false);
    }

    int count_calls(const std::string& prefix) const {
        auto log = vm_.call_log();
        return static_cast<int>(std::count_if(log.begin(), log.end(),
                                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }

    simvm::Vm vm_;
};

TEST_F(ThreadRegistry, StartMakesARecordWithItsTextBlockAndSequence) {
    vm_.start_thread({0xA000, std::string("main"), std::string("main"), std::string("system"), 0x51});
    vm_.start_thread({0xB000, std::nullopt, std::nullopt, std::nullopt, 0x52});

    ASSERT_EQ(thread_table.size(), 2u);
    const ThreadRecord& a = thread_table.at(0xA000);
    EXPECT_EQ(a.name, "main");
    EXPECT_EQ(a.thread_object_id, 0x51u);
    EXPECT_EQ(block_of(a), "main\nmain\nsystem\n");
    EXPECT_EQ(a.sequence, 1u);

    const ThreadRecord& b = thread_table.at(0xB000);
    EXPECT_EQ(b.name, "null");
    EXPECT_EQ(block_of(b), "null\nnull\nnull\n");
    EXPECT_EQ(b.sequence, 2u);
    EXPECT_EQ(thread_sequence, 2u);
    EXPECT_TRUE(ended_threads.empty());
}

TEST_F(ThreadRegistry, KeyIsTheThreadEnvNotTheEventEnv) {
    on_thread_start("t", "g", "p", obj(0x51), env(0xC000));
    EXPECT_EQ(thread_table.count(0xC000), 1u);
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_THREAD_START;
    ev.env_id = env(0x1111);  // the thread raising the event, not the one started
    ev.u.thread_start.thread_name = const_cast<char*>("x");
    ev.u.thread_start.thread_env_id = env(0xD000);
    vm_.send_event(ev);
    EXPECT_EQ(thread_table.count(0xD000), 1u);
    EXPECT_EQ(thread_table.count(0x1111), 0u);
}

TEST_F(ThreadRegistry, SecondStartReplacesTheRecordWithAHigherSequence) {
    on_thread_start("first", "g", "p", obj(0x51), env(0xA000));
    on_thread_start("other", "g", "p", obj(0x53), env(0xB000));
    on_thread_start("second", "g2", nullptr, obj(0x52), env(0xA000));
    ASSERT_EQ(thread_table.size(), 2u);
    const ThreadRecord& r = thread_table.at(0xA000);
    EXPECT_EQ(r.name, "second");
    EXPECT_EQ(r.thread_object_id, 0x52u);
    EXPECT_EQ(block_of(r), "second\ng2\nnull\n");
    EXPECT_EQ(r.sequence, 3u);
}

TEST_F(ThreadRegistry, EndRemovesTheRecordAndRemembersTheKey) {
    on_thread_start("a", "g", "p", obj(0x51), env(0xA000));
    on_thread_end(env(0xA000));
    EXPECT_TRUE(thread_table.empty());
    EXPECT_EQ(ended_threads, EndedThreadSet({0xA000}));

    // Never registered: remembered all the same, the table untouched.
    on_thread_start("b", "g", "p", obj(0x52), env(0xB000));
    on_thread_end(env(0xE000));
    on_thread_end(env(0xE000));
    EXPECT_EQ(thread_table.size(), 1u);
    EXPECT_EQ(ended_threads, EndedThreadSet({0xA000, 0xE000}));
}

TEST_F(ThreadRegistry, RestartAfterEndIsInTableAndSetAndNeedsNoCatchUp) {
    vm_.start_thread({0xA000, std::string("a"), std::string("g"), std::string("p"), 0x51});
    vm_.end_thread(0xA000);
    vm_.start_thread({0xA000, std::string("a2"), std::string("g"), std::string("p"), 0x52});
    EXPECT_EQ(thread_table.count(0xA000), 1u);
    EXPECT_EQ(thread_table.at(0xA000).sequence, 2u);
    EXPECT_EQ(ended_threads.count(0xA000), 1u);

    vm_.clear_call_log();
    vm_.allocate(0xA000, 0x77, 0x900);
    EXPECT_EQ(count_calls("GetThreadObject"), 0);
    EXPECT_EQ(count_calls("RequestEvent"), 0);
    EXPECT_FALSE(catchup_done.load());
    EXPECT_TRUE(vm_.event_enabled(JVMPI_EVENT_OBJECT_ALLOC));
}

// Only the catch-up reads the ended keys: once it is done they are dropped
// and no more are kept, however many threads end afterwards.
TEST_F(ThreadRegistry, EndedKeysAreDroppedOnceTheCatchUpIsDone) {
    on_thread_start("a", "g", "p", obj(0x51), env(0xA000));
    on_thread_end(env(0xA000));
    on_thread_end(env(0xB000));
    ASSERT_EQ(ended_threads.size(), 2u);

    unseen_thread(0xC000, 0x53);
    vm_.allocate(0xC000, 0x77, 0x900);
    ASSERT_TRUE(catchup_done.load());
    EXPECT_TRUE(ended_threads.empty());

    for (vm_id key = 0x100000; key < 0x100000 + 1000 * 0x10; key += 0x10) {
        on_thread_start("t", "g", "p", obj(0x52), env(key));
        on_thread_end(env(key));
    }
    EXPECT_TRUE(ended_threads.empty());
    EXPECT_EQ(thread_table.size(), 1u);  // the thread caught up
    EXPECT_EQ(thread_table.count(0xC000), 1u);
}

TEST_F(ThreadRegistry, ThreadTableIsOrderedByUnsignedKey) {
    for (vm_id key : {vm_id{0x80000000u}, vm_id{0x10}, vm_id{0xFFFFFFF0u}, vm_id{0x7FFFFFFF}})
        on_thread_start("t", "g", "p", obj(1), reinterpret_cast<JNIEnv*>(key));
    std::vector<vm_id> keys;
    for (const auto& kv : thread_table) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<vm_id>{0x10, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFF0u}));
}

TEST_F(ThreadRegistry, LongNamesAreCutAt511) {
    const std::string name(300, 'n'), group(300, 'g');
    on_thread_start(name.c_str(), group.c_str(), "parent", obj(0x51), env(0xA000));
    const ThreadRecord& r = thread_table.at(0xA000);
    EXPECT_EQ(r.name, name);  // the name itself is kept whole
    EXPECT_EQ(r.text_block.length, 511u);
    EXPECT_EQ(r.text_block.text[511], '\0');
    EXPECT_EQ(block_of(r), name + "\n" + group.substr(0, 511 - 301));
}

// Allocation events on threads the registry has and has not seen.
TEST_F(ThreadRegistry, CatchUpDoesNothingWithoutAUsableThreadObject) {
    struct Case {
        const char* what;
        simvm::id class_id;
        simvm::id thread_object;  // what GetThreadObject answers; 0: null
        simvm::id object;         // the allocated object
        int lookups;              // GetThreadObject calls expected
    } cases[] = {
        {"class id 0", 0, 0x51, 0x900, 0},
        {"null thread object", 0x77, 0, 0x900, 1},
        {"thread object is the allocated object", 0x77, 0x900, 0x900, 1},
    };
    for (const auto& c : cases) {
        unseen_thread(0xA000, c.thread_object);
        vm_.clear_call_log();
        vm_.allocate(0xA000, c.class_id, c.object);
        EXPECT_EQ(count_calls("GetThreadObject"), c.lookups) << c.what;
        EXPECT_EQ(count_calls("RequestEvent"), 0) << c.what;
        EXPECT_EQ(count_calls("DisableEvent"), 0) << c.what;
        EXPECT_FALSE(catchup_done.load()) << c.what;
        EXPECT_TRUE(thread_table.empty()) << c.what;
        EXPECT_TRUE(vm_.event_enabled(JVMPI_EVENT_OBJECT_ALLOC)) << c.what;
    }

    // catchup_done stayed clear, so a later allocation tries again.
    vm_.set_thread_object(0xA000, 0x51);
    vm_.allocate(0xA000, 0x77, 0x900);
    EXPECT_TRUE(catchup_done.load());
    EXPECT_EQ(thread_table.count(0xA000), 1u);
}

TEST_F(ThreadRegistry, SeenThreadsNeedNoCatchUp) {
    on_thread_start("a", "g", "p", obj(0x51), env(0xA000));  // registered
    on_thread_end(env(0xB000));                              // ended
    unseen_thread(0xA000, 0x51);
    unseen_thread(0xB000, 0x52);
    vm_.clear_call_log();
    vm_.allocate(0xA000, 0x77, 0x900);
    vm_.allocate(0xB000, 0x77, 0x901);
    EXPECT_EQ(count_calls("GetThreadObject"), 0);
    EXPECT_FALSE(catchup_done.load());
}

TEST_F(ThreadRegistry, FirstUsableAllocationRequestsTheStartOnceAndSwitchesAllocationOff) {
    on_thread_start("main", "main", "system", obj(0x50), env(0x9000));
    unseen_thread(0xA000, 0x51, "early");
    unseen_thread(0xB000, 0x52, "also-early");
    vm_.clear_call_log();

    vm_.allocate(0xA000, 0x77, 0x900);

    // The requested start event registered the thread with the next number.
    ASSERT_EQ(thread_table.count(0xA000), 1u);
    const ThreadRecord& r = thread_table.at(0xA000);
    EXPECT_EQ(r.name, "early");
    EXPECT_EQ(r.thread_object_id, 0x51u);
    EXPECT_EQ(block_of(r), "early\nmain\nsystem\n");
    EXPECT_EQ(r.sequence, 2u);
    EXPECT_TRUE(catchup_done.load());
    EXPECT_FALSE(vm_.event_enabled(JVMPI_EVENT_OBJECT_ALLOC));

    // Requested with the thread object, then allocation events switched
    // off; the VM calls run with _threads_lock free.
    const std::vector<std::string> expected = {
        "RawMonitorEnter _threads_lock", "RawMonitorExit _threads_lock", "GetThreadObject 0000A000",
        "RequestEvent 33 00000051",
        // the requested start event, handled on this thread
        "RawMonitorEnter _threads_lock", "RawMonitorExit _threads_lock", "DisableEvent 4",
        // the ended keys dropped, nothing reading them any more
        "RawMonitorEnter _threads_lock", "RawMonitorExit _threads_lock"};
    EXPECT_EQ(vm_.call_log(), expected);

    // Even an allocation event that still gets through makes no request.
    jvmpi->EnableEvent(JVMPI_EVENT_OBJECT_ALLOC, nullptr);
    vm_.clear_call_log();
    vm_.allocate(0xB000, 0x77, 0x901);
    EXPECT_EQ(count_calls("GetThreadObject"), 0);
    EXPECT_EQ(count_calls("RequestEvent"), 0);
    EXPECT_EQ(thread_table.count(0xB000), 0u);
    EXPECT_EQ(thread_sequence, 2u);
}

// An end event waits for a snapshot (by entering _methods_lock, which the
// snapshot holds while it takes stacks) only when that snapshot is taking
// stacks, listed the ending thread and has not taken its stack yet.
TEST_F(ThreadRegistry, EndWaitsForASnapshotOnlyWhenItListedTheThread) {
    struct Case {
        const char* what;
        bool active;
        std::vector<vm_id> listed;
        std::size_t taken;
        bool waits;
    };
    const Case cases[] = {
        {"no snapshot taking stacks", false, {}, 0, false},
        {"listed by the last snapshot, which is done", false, {0x9000, 0xA000}, 0, false},
        {"taking stacks, others listed", true, {0x9000, 0xB000}, 0, false},
        {"taking stacks, listed", true, {0x9000, 0xA000, 0xB000}, 0, true},
        {"taking stacks, listed, the one before taken", true, {0x9000, 0xA000, 0xB000}, 1, true},
        {"taking stacks, listed, its stack taken", true, {0x9000, 0xA000, 0xB000}, 2, false},
        {"taking stacks, listed, every stack taken", true, {0x9000, 0xA000, 0xB000}, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        on_thread_start("a", "g", "p", obj(0x51), env(0xA000));
        traced_threads.keys = c.listed;
        traced_threads.taken.store(c.taken);
        traced_threads.active.store(c.active);
        vm_.clear_call_log();
        on_thread_end(env(0xA000));
        std::vector<std::string> expected = {"RawMonitorEnter _threads_lock", "RawMonitorExit _threads_lock"};
        if (c.waits) expected.insert(expected.end(), {"RawMonitorEnter _methods_lock", "RawMonitorExit _methods_lock"});
        EXPECT_EQ(vm_.call_log(), expected);
        // Forgotten at once either way.
        EXPECT_EQ(thread_table.count(0xA000), 0u);
        EXPECT_EQ(ended_threads.count(0xA000), 1u);
    }
    traced_threads.active.store(false);
    traced_threads.taken.store(0);
}

TEST_F(ThreadRegistry, ResetEmptiesEverything) {
    on_thread_start("a", "g", "p", obj(0x51), env(0xA000));
    on_thread_end(env(0xB000));
    catchup_done.store(true);
    traced_threads.keys = {0xA000};
    traced_threads.active.store(true);
    reset_thread_registry();
    EXPECT_TRUE(thread_table.empty());
    EXPECT_TRUE(traced_threads.keys.empty());
    EXPECT_FALSE(traced_threads.active.load());
    EXPECT_TRUE(ended_threads.empty());
    EXPECT_EQ(thread_sequence, 0u);
    EXPECT_FALSE(catchup_done.load());
}

// The contiguous listing a snapshot copies stays the table's twin through
// starts in any key order, replacements, ends (listed or not) and restarts:
// the same keys ascending, each with its record's sequence number and place.
TEST_F(ThreadRegistry, ListingFollowsTheTable) {
    auto spec = [](simvm::id key, const char* name) {
        return simvm::ThreadSpec{key, std::string(name), std::string("g"), std::string("p"), 0};
    };
    const simvm::id order[] = {0x5000, 0x1000, 0x9000, 0x3000, 0x7000, 0x2000, 0x8000};
    for (const simvm::id key : order) vm_.start_thread(spec(key, "t"));
    for (int i = 0; i < 200; ++i) vm_.start_thread(spec(0x100000 + 0x10 * static_cast<simvm::id>(199 - i), "n"));
    vm_.start_thread(spec(0x3000, "again"));  // replaces the record
    vm_.end_thread(0x9000);
    vm_.end_thread(0x1000);
    vm_.end_thread(0xDEAD0);  // never registered
    for (int i = 0; i < 200; i += 3) vm_.end_thread(0x100000 + 0x10 * static_cast<simvm::id>(i));
    vm_.start_thread(spec(0x1000, "back"));

    ASSERT_EQ(thread_listings.size(), thread_table.size());
    auto listing = thread_listings.begin();
    for (auto it = thread_table.begin(); it != thread_table.end(); ++it, ++listing) {
        EXPECT_EQ(listing->key, it->first);
        EXPECT_EQ(listing->sequence, it->second.sequence);
        EXPECT_TRUE(listing->record == it) << std::hex << it->first;
    }
    EXPECT_EQ(block_of(thread_table.at(0x3000)).rfind("again\n", 0), 0u);
    EXPECT_EQ(block_of(thread_table.at(0x1000)).rfind("back\n", 0), 0u);
    EXPECT_EQ(thread_table.count(0x9000), 0u);
}

}  // namespace
}  // namespace orvik
