// Snapshots with more distinct methods than the snapshot's identifier set
// first holds, taken one after the other with different stacks: every
// message lists exactly its own distinct methods, ascending.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/agent_state.h"
#include "collector/link.h"
#include "sampling/snapshot.h"
#include "support/agent_fixture.h"
#include "support/loopback_listener.h"
#include "support/stream_check.h"

namespace orvik {
namespace {

class SnapshotScale : public test::AgentFixture {
protected:
    void attach() {
        ASSERT_EQ(load_agent("server=127.0.0.1,port=1,refresh=100"), JNI_OK);
        listener_ = std::make_unique<test::LoopbackListener>();
        ASSERT_TRUE(collector_connect("127.0.0.1", listener_->port()));
        ASSERT_TRUE(listener_->wait_for_connections(1, 10000));
    }

    // CLASSES classes of 50 methods each.
    void load(int classes) {
        for (int c = 0; c < classes; ++c) {
            std::vector<simvm::MethodSpec> methods;
            for (int m = 0; m < 50; ++m)
                methods.push_back({"m" + std::to_string(m), "()V", method_id(c, m)});
            vm().load_class(0x01000000u + 0x1000u * static_cast<simvm::id>(c), "C" + std::to_string(c),
                            std::string("C.java"), methods);
        }
    }
    static simvm::id method_id(int c, int m) { return 0x20000000u + 0x1000u * static_cast<simvm::id>(c) + 8u * m; }

    // Takes one snapshot and checks the whole stream so far; returns its last message.
    test::StreamMessage snapshot_checked(std::size_t units) {
        const std::int32_t before = message_stats.byte_total;
        take_snapshot(header_, reinterpret_cast<JNIEnv*>(0xF000));
        const auto sent = static_cast<std::size_t>(message_stats.byte_total - before) - 1;
        received_ += sent;
        EXPECT_TRUE(listener_->wait_for_bytes(0, received_, 20000));
        const test::StreamCheck check = test::check_stream(listener_->received(0), {false, false});
        EXPECT_TRUE(check.ok()) << check.summary();
        EXPECT_EQ(check.units(), units);
        if (check.messages.empty()) return {};
        return check.messages.back();
    }

    std::unique_ptr<test::LoopbackListener> listener_;
    std::size_t received_ = 0;
    const std::string header_ =
        "1 x !os.arch=a!os.name=b!os.version=c!java.vm.name=d!java.vm.info=e!java.vm.version=f!java.vm.vendor=g"
        "!java.runtime.name=h!java.runtime.version=i\n";
};

TEST_F(SnapshotScale, ManyDistinctMethodsThenFewerThenMoreAgain) {
    attach();
    load(200);  // 10,000 methods
    // Snapshot 1: 70 threads x 100 frames, all 7,000 frames distinct.
    // Snapshot 2: the same threads on a small shared set, so methods of the
    // first snapshot must not leak into the second.
    // Snapshot 3: distinct again, on other methods.
    const int kThreads = 70;
    for (int t = 0; t < kThreads; ++t)
        vm().start_thread({0x100000u + 0x100u * static_cast<simvm::id>(t), "t" + std::to_string(t), "main", "main"});

    struct Round {
        const char* what;
        int (*method_of)(int t, int i);  // method index 0..9999
        std::size_t distinct;
    } rounds[] = {
        {"all distinct", [](int t, int i) { return t * 100 + i; }, 7000},
        {"shared", [](int t, int i) { return (t + i) % 30; }, 30},
        {"distinct elsewhere", [](int t, int i) { return 9999 - (t * 100 + i); }, 7000},
    };
    std::size_t units = 0;
    for (const Round& r : rounds) {
        SCOPED_TRACE(r.what);
        std::set<std::uint64_t> expected;
        for (int t = 0; t < kThreads; ++t) {
            std::vector<simvm::Frame> frames;
            for (int i = 0; i < 100; ++i) {
                const int index = r.method_of(t, i);
                frames.push_back({i, method_id(index / 50, index % 50)});
                expected.insert(method_id(index / 50, index % 50));
            }
            vm().set_stack(0x100000u + 0x100u * static_cast<simvm::id>(t), frames);
        }
        ASSERT_EQ(expected.size(), r.distinct);
        const test::StreamMessage message = snapshot_checked(++units);
        // The checker has already matched method lines to frames; here the
        // exact set and its order.
        std::vector<std::uint64_t> written;
        for (const test::StreamMethod& m : message.methods) written.push_back(m.method_id);
        EXPECT_EQ(written, std::vector<std::uint64_t>(expected.begin(), expected.end()));
    }
}

}  // namespace
}  // namespace orvik
