// One sampling pass with simvm and the real registries: the exact message,
// the suspension rule and order, the abandon paths, the caches and the
// sending in 1024-byte pieces over a real loopback connection.
#include "sampling/snapshot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/agent_state.h"
#include "collector/link.h"
#include "registry/class_registry.h"
#include "registry/thread_registry.h"
#include "support/agent_fixture.h"
#include "support/loopback_listener.h"
#include "support/stream_check.h"

namespace orvik {
namespace {

using test::LoopbackListener;

// Stands in for the sampler's own JNIEnv pointer, which take_snapshot receives as the caller.
// Example_world registers neither thread under it, so both threads there are treated as other
// threads; a test that wants the caller sampled must start a thread with this key itself.
constexpr simvm::id kSelf = 0x0000F000;
// Goes out as a send of its own ahead of the message. Byte_total adds its plain size, whereas the
// message is counted with one byte more than its text.
const std::string kHeader =
    "2144 test !os.arch=x86!os.name=Windows 2000!os.version=5.0!java.vm.name=simvm!java.vm.info=interpreted "
    "mode!java.vm.version=1.4.2-simvm!java.vm.vendor=orvik!java.runtime.name=simvm Runtime "
    "Environment!java.runtime.version=1.4.2-simvm\n";

// What the VM looked like at the moment of one send. The values must be taken inside the observer,
// because by the time take_snapshot returns everything has been released and a hold during the
// send would no longer show.
struct SendRecord {
    std::int32_t count;
    int suspended;  // threads held suspended at the time of the call
    int gc_depth;
    bool threads_lock_free;
    bool methods_lock_free;
};

// Guards g_sends. The observer is a plain function pointer and can carry no fixture, so its
// records and the VM it asks live at namespace scope.
std::mutex g_mutex;
std::vector<SendRecord> g_sends;
std::atomic<simvm::Vm*> g_vm{nullptr};

// The VM is queried before g_mutex is taken, so the test's lock is not held across calls into
// simvm. There is no null check: g_vm must be set for as long as this observer is installed.
void observe_send(const char*, std::int32_t count, std::int32_t) {
    simvm::Vm* vm = g_vm.load();
    SendRecord r{count, vm->suspended_count(), vm->gc_disabled_depth(), vm->monitor_is_free("_threads_lock"),
                 vm->monitor_is_free("_methods_lock")};
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sends.push_back(r);
}

// Returns a copy, so a caller can take the size before a snapshot and look at the entries added
// after it. The mutex is not recursive: code that already holds g_mutex must read g_sends
// directly.
std::vector<std::int32_t> send_counts() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<std::int32_t> out;
    for (const SendRecord& r : g_sends) out.push_back(r.count);
    return out;
}

// Searching backwards from position 0 can match only at the start of the line, so this is a
// "starts with" filter. It keeps the log's order, which some callers compare.
std::vector<std::string> entries(const std::vector<std::string>& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : log)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

class Snapshot : public test::AgentFixture {
protected:
    // The records outlive a fixture, so they are cleared here. SuspensionRule also calls TearDown
    // and SetUp in the middle of its body, and must start again from an empty list.
    void SetUp() override {
        AgentFixture::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_sends.clear();
        }
        g_vm.store(&vm());
    }
    // The order matters: the observer goes first, since it dereferences g_vm, then the pointer is
    // cleared, and the base class takes its fixture down last.
    void TearDown() override {
        collector_send_observer.store(nullptr);
        g_vm.store(nullptr);
        AgentFixture::TearDown();
    }

    // Loads the agent (events routed to the registries) and connects the
    // link to a fresh listener.
    void attach(const char* extra_options = "") {
        // Extra options are appended as they stand, so they must begin with a comma, as in
        // ",hotspot=true". The link is then made explicitly to the listener's own port, not to the
        // port named here.
        ASSERT_EQ(load_agent((std::string("server=127.0.0.1,port=1,refresh=100") + extra_options).c_str()), JNI_OK);
        listener_ = std::make_unique<LoopbackListener>();
        ASSERT_TRUE(collector_connect("127.0.0.1", listener_->port()));
        ASSERT_TRUE(listener_->wait_for_connections(1, 10000));
        // Installed after the connection stands, so the recorded sends are those of the snapshots
        // that follow.
        collector_send_observer.store(observe_send);
    }

    // The example world of the stream format: two threads, three methods of
    // two classes.
    void example_world() {
        // Call this after the agent is loaded, because the registries learn of classes and threads
        // from the VM's events. The method ids are chosen so that their ascending order (4F18,
        // 4F30, 5B04) differs from the order in which the stacks first name them, which starts
        // with 4F30.
        vm().load_class(0x00AE2000, "Worker", std::string("Worker.java"),
                        {{"run", "()V", 0x00AE4F18}, {"compute", "(I)I", 0x00AE4F30}});
        // No source file is given, which the message writes as "unknown".
        vm().load_class(0x00AE3A00, "Main", std::nullopt, {{"main", "([Ljava/lang/String;)V", 0x00AE5B04}});
        vm().start_thread({0x007A1C30, "main", "main", "system"});
        vm().start_thread({0x007A9E80, "Thread-0", "main", "system"});
        // A frame is the line number, then the method id; the message turns them round, so {27,
        // 0x00AE4F30} is written as "00AE4F30 27".
        vm().set_stack(0x007A1C30, {{27, 0x00AE4F30}, {8, 0x00AE5B04}});
        vm().set_stack(0x007A9E80, {{31, 0x00AE4F30}, {12, 0x00AE4F18}});
        vm().set_status(0x007A9E80, JVMPI_THREAD_MONITOR_WAIT);
    }

    // Takes one snapshot and returns what reached the listener by it.
    std::string snapshot_and_receive(const std::string& header = kHeader) {
        // Marks where this snapshot's bytes will begin. It relies on the bytes of earlier
        // snapshots having arrived already, which the wait below ensures when they too went
        // through this helper.
        const std::size_t before = listener_->received(0).size();
        const std::size_t sends_before = send_counts().size();
        take_snapshot(header, reinterpret_cast<JNIEnv*>(kSelf));
        std::size_t expected = before;
        const std::vector<std::int32_t> counts = send_counts();
        // The expected length comes from the sends themselves: a 200-byte header and pieces of
        // 1024 and 30 add 1254 to what was there before. If the snapshot sent nothing, the wait is
        // already satisfied and the result is an empty string.
        for (std::size_t i = sends_before; i < counts.size(); ++i) expected += static_cast<std::size_t>(counts[i]);
        EXPECT_TRUE(listener_->wait_for_bytes(0, expected, 10000));
        return listener_->received(0).substr(before);
    }

    // Holds after a completed snapshot and after an abandoned one alike: no thread left suspended,
    // each DisableGC matched by an EnableGC, and the three monitors free.
    void expect_vm_released() {
        EXPECT_EQ(vm().suspended_count(), 0);
        EXPECT_EQ(vm().gc_disabled_depth(), 0);
        for (const char* lock : {"_threads_lock", "_methods_lock", "_output_lock"})
            EXPECT_TRUE(vm().monitor_is_free(lock)) << lock;
    }

    std::unique_ptr<LoopbackListener> listener_;
};

// The last two lines before the frames of a thread are its sequence number and its status. The
// first thread was runnable and is read while suspended, so it shows 32769, which is 0x8000 + 1;
// the second waits on a monitor, is not suspended, and shows plain 2. Methods and classes are
// listed once each, in ascending id order, although 4F30 lies on both stacks.
const std::string kExampleMessage =
    "// start_message; num threads: 2\n2\n"
    "// start_thread 007A1C30\n007A1C30\nmain\nmain\nsystem\n1\n32769\n"
    "// num frames = 2\n2\n00AE4F30 27\n00AE5B04 8\n"
    "// start_thread 007A9E80\n007A9E80\nThread-0\nmain\nsystem\n2\n2\n"
    "// num frames = 2\n2\n00AE4F30 31\n00AE4F18 12\n"
    "// sending methods now, count=3\n3\n"
    "00AE2000 00AE4F18 run ()V\n"
    "00AE2000 00AE4F30 compute (I)I\n"
    "00AE3A00 00AE5B04 main ([Ljava/lang/String;)V\n"
    "// sending classes now, count=2\n2\n"
    "00AE2000 Worker Worker.java\n"
    "00AE3A00 Main unknown\n"
    "// end_message\n";

TEST_F(Snapshot, ExactMessageForAScriptedWorld) {
    attach();
    example_world();
    // The suspended thread's status is read again while it is held, so the
    // VM reports it with its suspended bit.
    EXPECT_EQ(snapshot_and_receive(), kHeader + kExampleMessage);
    EXPECT_EQ(message_stats.message_count, 1);
    // The extra 1 is the message's terminator: it is counted in the total but does not go over the
    // wire.
    EXPECT_EQ(message_stats.byte_total, static_cast<std::int32_t>(kExampleMessage.size() + 1 + kHeader.size()));
    expect_vm_released();

    const test::StreamCheck check = test::check_stream(listener_->received(0), {false, false});
    EXPECT_TRUE(check.ok()) << check.summary();
    EXPECT_EQ(check.units(), 1u);
}

TEST_F(Snapshot, NothingIsSentWhileThreadsAreSuspendedOrLocksHeld) {
    attach();
    example_world();
    snapshot_and_receive();
    std::lock_guard<std::mutex> lock(g_mutex);
    // Without this check the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(g_sends.empty());
    for (const SendRecord& r : g_sends) {
        EXPECT_EQ(r.suspended, 0);
        EXPECT_EQ(r.gc_depth, 0);
        EXPECT_TRUE(r.threads_lock_free);
        EXPECT_TRUE(r.methods_lock_free);
    }
}

// The expectation applies to plain mode; in hotspot mode all of these cases are expected to be
// suspended, so no second column is needed.
struct SuspensionCase {
    const char* what;
    jint status;
    bool suspended_plain;
};

TEST_F(Snapshot, SuspensionRule) {
    // In plain mode a thread is suspended when its runnable bit is set and its suspended bit is
    // not. The interrupted bit changes nothing either way: runnable stays picked with it, and a
    // monitor wait stays left alone.
    const SuspensionCase cases[] = {
        {"runnable", JVMPI_THREAD_RUNNABLE, true},
        {"runnable|interrupted", JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED, true},
        {"runnable|suspended", JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_SUSPENDED, false},
        {"monitor wait", JVMPI_THREAD_MONITOR_WAIT, false},
        {"condvar wait", JVMPI_THREAD_CONDVAR_WAIT, false},
        {"monitor wait|interrupted", JVMPI_THREAD_MONITOR_WAIT | JVMPI_THREAD_INTERRUPTED, false},
        {"zero", 0, false},
    };
    for (const bool hotspot : {false, true}) {
        SCOPED_TRACE(hotspot ? "hotspot" : "plain");
        // The option is read when the agent loads, so the second round needs a new VM and a new
        // agent. The framework's own final TearDown then pairs with this SetUp.
        if (hotspot) {
            TearDown();
            SetUp();
        }
        attach(hotspot ? ",hotspot=true" : "");
        // Both loops count from 0x1000 in steps of 0x10, so the seven cases get 1000 to 1060 and
        // the second loop finds each case's key again without storing it.
        simvm::id key = 0x1000;
        for (const SuspensionCase& c : cases) {
            vm().start_thread({key, c.what, "main", "system"});
            vm().set_status(key, c.status);
            key += 0x10;
        }
        vm().set_log_monitors(false);
        vm().clear_call_log();
        snapshot_and_receive();
        const std::vector<std::string> suspended = entries(vm().call_log(), "SuspendThread ");
        key = 0x1000;
        for (const SuspensionCase& c : cases) {
            char expected[64];
            // Must match the log's spelling exactly, eight upper-case hex digits: the second case
            // becomes "SuspendThread 00001010".
            std::snprintf(expected, sizeof expected, "SuspendThread %08llX", static_cast<unsigned long long>(key));
            const bool was = std::find(suspended.begin(), suspended.end(), expected) != suspended.end();
            EXPECT_EQ(was, hotspot || c.suspended_plain) << c.what;
            key += 0x10;
        }
        expect_vm_released();
    }
}

// Comparing the keys as signed 32-bit numbers would put 80000000 first, as a negative value; the
// expected order has it last.
TEST_F(Snapshot, SuspendsAscendingEachResumedBeforeTheNextAndNeverTheCaller) {
    attach();
    // Keys chosen so that unsigned order differs from insertion order; the
    // caller's own thread is registered and runnable.
    for (simvm::id key : {simvm::id{0x80000000}, simvm::id{0x00000010}, kSelf, simvm::id{0x7FFFFFFF}})
        vm().start_thread({key, "t", "main", "system"});
    vm().clear_call_log();
    const std::string received = snapshot_and_receive();
    const std::vector<std::string> log = vm().call_log();
    // Suspends and resumes are collected into one list, since two separate lists would not show
    // how they interleave.
    std::vector<std::string> holds;
    for (const std::string& line : log)
        if (line.rfind("SuspendThread ", 0) == 0 || line.rfind("ResumeThread ", 0) == 0) holds.push_back(line);
    // Each thread is held for its own trace only: resumed before the next
    // one is suspended.
    EXPECT_EQ(holds, (std::vector<std::string>{"SuspendThread 00000010", "ResumeThread 00000010",
                                               "SuspendThread 7FFFFFFF", "ResumeThread 7FFFFFFF",
                                               "SuspendThread 80000000", "ResumeThread 80000000"}));
    // The caller still gets its block and its trace.
    EXPECT_NE(received.find("// start_thread 0000F000\n0000F000\n"), std::string::npos);
    // Three held threads and the caller, which is traced without being suspended.
    EXPECT_EQ(entries(log, "GetCallTrace ").size(), 4u);
    EXPECT_NE(std::find(log.begin(), log.end(), "GetCallTrace 0000F000 100"), log.end());
    // Thread blocks ascend too, 80000000 last.
    EXPECT_LT(received.find("start_thread 7FFFFFFF"), received.find("start_thread 80000000"));
    expect_vm_released();
}

TEST_F(Snapshot, StopRequestedOnlyEntersAndLeavesTheLocks) {
    attach();
    example_world();
    // Raised before the snapshot begins, so not even the header may go out. The locks are still
    // taken, and are released in the reverse order.
    stop_requested.store(true);
    // The monitor calls are the whole expectation here, so their logging is switched on
    // explicitly; SuspensionRule switches it off for the opposite reason.
    vm().set_log_monitors(true);
    vm().clear_call_log();
    take_snapshot(kHeader, reinterpret_cast<JNIEnv*>(kSelf));
    EXPECT_EQ(vm().call_log(), (std::vector<std::string>{
                                   "RawMonitorEnter _threads_lock",
                                   "RawMonitorEnter _methods_lock",
                                   "RawMonitorEnter _output_lock",
                                   "RawMonitorExit _output_lock",
                                   "RawMonitorExit _methods_lock",
                                   "RawMonitorExit _threads_lock",
                               }));
    EXPECT_TRUE(send_counts().empty());
    EXPECT_EQ(message_stats.message_count, 0);
    EXPECT_EQ(message_stats.byte_total, 0);
}

// No threads is a valid message, not a reason to abandon: it carries zero counts, is sent, and
// counts as one message.
TEST_F(Snapshot, EmptyThreadTableSendsAndCountsTheSkeleton) {
    attach();
    vm().clear_call_log();
    const std::string skeleton =
        "// start_message; num threads: 0\n0\n// sending methods now, count=0\n0\n"
        "// sending classes now, count=0\n0\n// end_message\n";
    EXPECT_EQ(snapshot_and_receive(), kHeader + skeleton);
    EXPECT_TRUE(entries(vm().call_log(), "SuspendThread").empty());
    EXPECT_EQ(message_stats.message_count, 1);
    EXPECT_EQ(message_stats.byte_total, static_cast<std::int32_t>(skeleton.size() + 1 + kHeader.size()));
}

TEST_F(Snapshot, UnknownMethodAbandonsAndTheNextSnapshotProceeds) {
    attach();
    example_world();
    // 00AE4F18 resolves first and enters the cache; 00AE9999 is unknown.
    vm().set_stack(0x007A9E80, {{1, 0x00AE4F18}, {2, 0x00AE9999}});
    vm().clear_call_log();
    take_snapshot(kHeader, reinterpret_cast<JNIEnv*>(kSelf));
    EXPECT_TRUE(send_counts().empty());
    EXPECT_EQ(message_stats.message_count, 0);
    EXPECT_EQ(message_stats.byte_total, 0);
    const std::vector<std::string> log = vm().call_log();
    // One resume, because 007A1C30 is the runnable thread; 007A9E80 waits on a monitor and was
    // never suspended.
    EXPECT_EQ(entries(log, "ResumeThread "), (std::vector<std::string>{"ResumeThread 007A1C30"}));
    expect_vm_released();
    EXPECT_EQ(method_cache.count(0x00AE4F18), 1u);  // what it resolved stays
    // The failure came at the methods, before any class was looked up for the message.
    EXPECT_EQ(class_cache.size(), 0u);

    // With the known stack back, the output equals the usual message to the byte, so the abandoned
    // attempt left no trace in sequence numbers or text.
    vm().set_stack(0x007A9E80, {{31, 0x00AE4F30}, {12, 0x00AE4F18}});
    EXPECT_EQ(snapshot_and_receive(), kHeader + kExampleMessage);
    EXPECT_EQ(message_stats.message_count, 1);
}

TEST_F(Snapshot, UnknownMethodAsksForItsClassAndTheNextSnapshotResolvesIt) {
    // Loaded before the agent was: the agent never saw this class load.
    vm().load_class(0x00AB0000, "Early", std::string("Early.java"), {{"boot", "()V", 0x00AB0010}});
    attach();
    example_world();
    vm().set_stack(0x007A9E80, {{5, 0x00AB0010}, {12, 0x00AE4F18}});
    vm().clear_call_log();
    take_snapshot(kHeader, reinterpret_cast<JNIEnv*>(kSelf));
    EXPECT_TRUE(send_counts().empty());
    EXPECT_EQ(message_stats.message_count, 0);
    expect_vm_released();
    // The class load event was asked for (and is answered at once here),
    // with garbage collection held off while the class is named by its id.
    const std::vector<std::string> log = vm().call_log();
    const auto request = std::find(log.begin(), log.end(), "RequestEvent 42 00AB0000");
    // Must be fatal: the lines below dereference the iterator and its neighbours.
    ASSERT_NE(request, log.end());
    EXPECT_EQ(*(request - 1), "DisableGC");
    EXPECT_EQ(*(request + 1), "EnableGC");
    // The answer to the request lands in the registry during the abandoned snapshot, which is why
    // the next one can name the method.
    EXPECT_EQ(method_table.count(0x00AB0010), 1u);

    const std::string unit = snapshot_and_receive();
    EXPECT_NE(unit.find("\n00AB0000 00AB0010 boot ()V\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\n00AB0000 Early Early.java\n"), std::string::npos) << unit;
    EXPECT_EQ(message_stats.message_count, 1);
    expect_vm_released();
}

// Contrast with the previous test: there the request brings the record, here it brings nothing,
// and a snapshot that kept abandoning would send no more data while the method stayed on a stack.
TEST_F(Snapshot, MethodTheVmCannotExplainLosesOneSnapshotOnly) {
    attach();
    example_world();
    // No class of the VM holds 00AE9999: the request cannot be answered.
    vm().set_stack(0x007A9E80, {{2, 0x00AE9999}, {12, 0x00AE4F18}});
    take_snapshot(kHeader, reinterpret_cast<JNIEnv*>(kSelf));
    EXPECT_TRUE(send_counts().empty());
    expect_vm_released();

    // From then on the method is written with stand-in texts, and the
    // snapshots go out whole while it stays on the stack.
    for (int round = 0; round < 2; ++round) {
        const std::string unit = snapshot_and_receive();
        EXPECT_NE(unit.find("\n00000000 00AE9999 unknown unknown\n"), std::string::npos) << unit;
        EXPECT_NE(unit.find("\n00000000 unknown unknown\n"), std::string::npos) << unit;
        expect_vm_released();
    }
    // Three snapshots were taken so far; the first was abandoned and is not counted.
    EXPECT_EQ(message_stats.message_count, 2);
    EXPECT_EQ(method_cache.count(0x00AE9999), 0u) << "a stand-in is not a record";
    const test::StreamCheck check = test::check_stream(listener_->received(0), {false, false});
    EXPECT_TRUE(check.ok()) << check.summary();
    EXPECT_EQ(check.units(), 2u);

    // A later load of its class replaces the stand-in.
    vm().load_class(0x00AE7000, "Late", std::string("Late.java"), {{"tick", "()V", 0x00AE9999}});
    // The same method id now appears under a real class, 00AE7000, in place of the zero class id.
    const std::string unit = snapshot_and_receive();
    EXPECT_NE(unit.find("\n00AE7000 00AE9999 tick ()V\n"), std::string::npos) << unit;
}

// A VM that reports the whole depth of a deep stack, though it filled only
// the frames asked for.
void (*g_vm_get_call_trace)(JVMPI_CallTrace*, jint) = nullptr;
// Changes the count only when the trace filled the whole request, so the two-frame stack of the
// other thread passes through untouched. At depth 100 the deep one claims 150, and code trusting
// that number would read 50 frames that were not filled.
void call_trace_reporting_full_depth(JVMPI_CallTrace* trace, jint depth) {
    g_vm_get_call_trace(trace, depth);
    if (trace->num_frames == depth) trace->num_frames = 150;
}

TEST_F(Snapshot, DeepTraceWritesTheCountOfTheFramesWritten) {
    attach();
    example_world();
    std::vector<simvm::Frame> deep;
    // Both alternating methods are known to the registry, so nothing but the depth can influence
    // the result.
    for (int i = 0; i < 150; ++i) deep.push_back({i, i % 2 == 0 ? simvm::id{0x00AE4F30} : simvm::id{0x00AE4F18}});
    vm().set_stack(0x007A9E80, deep);
    // The original must be saved before the replacement goes in, because the replacement calls
    // through this pointer. It is put back before the assertions, so a failing one cannot leave
    // the hook installed.
    g_vm_get_call_trace = jvmpi->GetCallTrace;
    jvmpi->GetCallTrace = call_trace_reporting_full_depth;
    const std::string unit = snapshot_and_receive();
    jvmpi->GetCallTrace = g_vm_get_call_trace;
    EXPECT_NE(unit.find("// num frames = 100\n100\n"), std::string::npos);
    const test::StreamCheck check = test::check_stream(listener_->received(0), {false, false});
    ASSERT_TRUE(check.ok()) << check.summary();
    ASSERT_EQ(check.units(), 1u);
    EXPECT_EQ(check.messages[0].threads.at(1).num_frames, 100);
    EXPECT_EQ(check.messages[0].threads.at(1).frames.size(), 100u);
}

TEST_F(Snapshot, UnknownClassAbandonsLikeAnUnknownMethod) {
    attach();
    example_world();
    // Break the registry's invariant by hand: a method whose class is gone.
    ClassRecord saved = copy_class_record(class_table.at(0x00AE3A00));
    // The method's record stays in place, so the methods resolve and the failure moves on to the
    // class lookup.
    class_table.erase(0x00AE3A00);
    vm().clear_call_log();
    take_snapshot(kHeader, reinterpret_cast<JNIEnv*>(kSelf));
    EXPECT_TRUE(send_counts().empty());
    EXPECT_EQ(message_stats.message_count, 0);
    EXPECT_EQ(entries(vm().call_log(), "ResumeThread ").size(), 1u);
    expect_vm_released();

    // Emplace inserts here only because the key was erased above; it would not overwrite an
    // existing record.
    class_table.emplace(0x00AE3A00, std::move(saved));
    EXPECT_EQ(snapshot_and_receive(), kHeader + kExampleMessage);
}

// The stream is read line by line, so a raw line break in a name would shift the fields after it.
// The breaks are written as a backslash and a letter, two characters; a missing parent group is
// written as "null".
TEST_F(Snapshot, NamesWithLineBreaksStreamAValidUnit) {
    attach();
    vm().load_class(0x00AE2000, "Odd\nClass", std::string("Odd\r\n.java"), {{"run\n", "()V", 0x00AE4F18}});
    vm().start_thread({0x007A1C30, "two\nlines", "gr\roup", std::nullopt});
    vm().set_stack(0x007A1C30, {{1, 0x00AE4F18}});
    const std::string unit = snapshot_and_receive();
    EXPECT_NE(unit.find("\ntwo\\nlines\ngr\\roup\nnull\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\n00AE2000 00AE4F18 run\\n ()V\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\n00AE2000 Odd\\nClass Odd\\r\\n.java\n"), std::string::npos) << unit;
    const test::StreamCheck check = test::check_stream(listener_->received(0), {false, false});
    ASSERT_TRUE(check.ok()) << check.summary();
    ASSERT_EQ(check.units(), 1u);
    EXPECT_EQ(check.messages[0].threads.at(0).name, "two\\nlines");
}

TEST_F(Snapshot, LinesAreFormattedOnceAndCachesFilled) {
    attach();
    example_world();
    snapshot_and_receive();
    // Every method written is cached, referring to the table's own record.
    for (simvm::id m : {0x00AE4F18, 0x00AE4F30, 0x00AE5B04}) {
        ASSERT_EQ(method_cache.count(m), 1u);
        // Compares addresses, not contents: the method cache points into the table, whereas the
        // class cache holds copies.
        EXPECT_EQ(method_cache.at(m), method_table.at(m).get());
        ASSERT_TRUE(method_table.at(m)->line);
    }
    for (simvm::id c : {0x00AE2000, 0x00AE3A00}) {
        ASSERT_EQ(class_cache.count(c), 1u);
        ASSERT_TRUE(class_table.at(c).line);
        // The copy was taken before the table's record had its line.
        EXPECT_FALSE(class_cache.at(c).line);
    }
    // Kept to compare addresses after later snapshots; the same pointer shows that the line was
    // reused and not built again.
    const Text512* method_line = method_table.at(0x00AE4F30)->line.get();
    const Text512* class_line = class_table.at(0x00AE2000).line.get();

    EXPECT_EQ(snapshot_and_receive(), kHeader + kExampleMessage);
    EXPECT_EQ(method_table.at(0x00AE4F30)->line.get(), method_line);
    EXPECT_EQ(class_table.at(0x00AE2000).line.get(), class_line);
    // The second snapshot used the cached copy and formatted its own line.
    ASSERT_TRUE(class_cache.at(0x00AE2000).line);
    const Text512* copy_line = class_cache.at(0x00AE2000).line.get();

    EXPECT_EQ(snapshot_and_receive(), kHeader + kExampleMessage);
    EXPECT_EQ(method_table.at(0x00AE4F30)->line.get(), method_line);
    EXPECT_EQ(class_cache.at(0x00AE2000).line.get(), copy_line);
    // The first snapshot formats the table's lines, the second formats the class copies' own, and
    // the third finds both ready.
    EXPECT_EQ(message_stats.message_count, 3);
}

TEST_F(Snapshot, MessageGoesOutIn1024BytePieces) {
    attach();
    // Six threads without frames; their names set the message length. The
    // sequence numbers stay three digits long, so only the names vary.
    thread_sequence = 100;
    const simvm::id keys[] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    for (simvm::id key : keys) vm().start_thread({key, std::string(), "g", "p"});
    // The message's length with empty names; whatever a case needs beyond it is made up with name
    // characters.
    const std::size_t base = snapshot_and_receive().size() - kHeader.size();

    // Lengths around the piece size: 2047 ends in a short piece of 1023, and 2048 splits into two
    // full pieces with no empty third. At 1024 the terminator would be byte 1025, and it must not
    // cause another send.
    struct Case {
        std::size_t length;
        std::vector<std::int32_t> pieces;
    } cases[] = {
        {1000, {1000}},
        {1024, {1024}},
        {2047, {1024, 1023}},
        {2048, {1024, 1024}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_LT(base, c.length);
        std::size_t names = c.length - base;
        for (simvm::id key : keys) {
            // Fills the names in turn, at most 400 characters each: 900 would be shared out as
            // 400, 400, 100 and three empty names. Six names hold up to 2400, enough for the
            // longest case.
            const std::size_t n = std::min<std::size_t>(names, 400);
            vm().start_thread({key, std::string(n, 'n'), "g", "p"});
            names -= n;
        }
        ASSERT_EQ(names, 0u);
        const std::size_t sends_before = send_counts().size();
        const std::int32_t bytes_before = message_stats.byte_total;
        const std::string unit = snapshot_and_receive();
        ASSERT_EQ(unit.size(), kHeader.size() + c.length);
        std::vector<std::int32_t> counts = send_counts();
        // Drops the sends of earlier rounds, leaving the header's send and the message pieces of
        // this one.
        counts.erase(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(sends_before));
        std::vector<std::int32_t> expected{static_cast<std::int32_t>(kHeader.size())};
        expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(counts, expected);
        EXPECT_EQ(unit.find('\0'), std::string::npos);
        EXPECT_EQ(message_stats.byte_total - bytes_before, static_cast<std::int32_t>(c.length + 1 + kHeader.size()));
    }
    const test::StreamCheck check = test::check_stream(listener_->received(0), {false, false});
    EXPECT_TRUE(check.ok()) << check.summary();
    // One unit from measuring the base length and one from each of the four cases.
    EXPECT_EQ(check.units(), 5u);
}

// There is no listener here, so take_snapshot is called directly. The observer is still installed,
// so that an attempted send would show in the counts.
TEST_F(Snapshot, WithoutConnectionNothingIsSentOrCounted) {
    ASSERT_EQ(load_agent("server=127.0.0.1,port=1,refresh=100"), JNI_OK);
    collector_send_observer.store(observe_send);
    example_world();
    take_snapshot(kHeader, reinterpret_cast<JNIEnv*>(kSelf));
    EXPECT_TRUE(send_counts().empty());
    EXPECT_EQ(message_stats.message_count, 0);
    EXPECT_EQ(message_stats.byte_total, 0);
    expect_vm_released();
}

// Raised from inside the first send: a shutdown arriving while a unit goes
// out to a collector that has stopped reading.
void stop_during_send(const char* bytes, std::int32_t count, std::int32_t result) {
    observe_send(bytes, count, result);
    stop_requested.store(true);
}

TEST_F(Snapshot, StalledCollectorAfterStopClosesTheLinkAndCountsNothing) {
    ASSERT_EQ(load_agent("server=127.0.0.1,port=1,refresh=100"), JNI_OK);
    test::ListenerOptions options;
    // A peer that accepts but does not read, with a small receive buffer, makes the sender's
    // buffers fill up so that sending cannot go on.
    options.never_read = true;
    options.receive_buffer_bytes = 4096;
    listener_ = std::make_unique<LoopbackListener>(options);
    ASSERT_TRUE(collector_connect("127.0.0.1", listener_->port()));
    ASSERT_TRUE(listener_->wait_for_connections(1, 10000));
    // About 20 MB of thread blocks: far beyond what the socket buffers take.
    const std::string name(480, 'w');
    // 45000 names of 480 characters alone make 21.6 million bytes. The keys are multiples of 16,
    // and number 3840 gives 0000F000, the caller's own key.
    for (simvm::id key = 1; key <= 45000; ++key) vm().start_thread({key * 16, name, "g", "p"});
    collector_send_observer.store(stop_during_send);
    take_snapshot(kHeader, reinterpret_cast<JNIEnv*>(kSelf));
    const std::vector<std::int32_t> counts = send_counts();
    // A low estimate of a complete unit: 20,000,000 / 1024 is 19531, plus one for the header.
    // Fewer than half of these 19532 sends shows that the snapshot gave up early.
    const std::size_t pieces_in_unit = 1 + (20u * 1000 * 1000) / 1024;
    EXPECT_LT(counts.size(), pieces_in_unit / 2);
    // The unit did not go out whole: it is not counted, and the link is
    // closed so that no other unit's bytes can follow the torn one.
    EXPECT_EQ(message_stats.message_count, 0);
    EXPECT_FALSE(collector_is_connected());
    expect_vm_released();
}

}  // namespace
}  // namespace orvik
