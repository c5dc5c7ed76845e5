// The bridge's capture signal outside a JVM: this executable exports a
// stand-in for HotSpot's AsyncGetCallTrace, which the bridge finds the way it
// finds libjvm's, so what the handler serves, refuses and passes on can be
// seen directly.
#include "bridge/capture.h"

#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Atomic because the handler updates these on other threads while the test reads them. The counts
// run on from test to test, so later checks compare them with a reading taken beforehand.
std::atomic<int> walks{0};
std::atomic<pid_t> walked_on{0};
// Zero lets the walker produce frames; any other value is returned as its error code. SetUp sets
// it back to zero.
std::atomic<jint> walker_error{0};

std::atomic<int> previous_calls{0};
std::atomic<int> previous_si_code{0};

// Stands for a SIGPROF handler that was there before the bridge. It runs in signal context, so it
// does nothing but update atomics.
void previous_handler(int, siginfo_t* info, void*) {
    previous_calls.fetch_add(1);
    previous_si_code.store(info != nullptr ? info->si_code : 0);
}

// The kernel's thread id, which a capture request takes beside the pthread handle.
pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

}  // namespace

// Three frames, or the error code the test set; clobbers errno as a walk may.
extern "C" __attribute__((visibility("default"), used)) void AsyncGetCallTrace(orvik::bridge::AsgctTrace* trace,
                                                                               jint depth, void*) {
    walks.fetch_add(1);
    walked_on.store(own_tid());
    // If the handler did not restore errno, the spinning thread would see this value in place of
    // 4321 and report the change.
    errno = EBADF;
    // An error code takes the place of the frame count, and no frame is written.
    if (jint error = walker_error.load(); error != 0) {
        trace->num_frames = error;
        return;
    }
    // A depth of 100 gives 3 frames, a depth of 2 gives 2, so nothing is written past the caller's
    // array.
    jint count = depth < 3 ? depth : 3;
    for (jint i = 0; i < count; ++i) {
        trace->frames[i].lineno = 10 + i;
        trace->frames[i].method_id = reinterpret_cast<jmethodID>(static_cast<std::uintptr_t>(0x1000 + i));
    }
    trace->num_frames = count;
}

namespace orvik::bridge {
namespace {

// A thread that spins with errno set, optionally with SIGPROF blocked.
class Spinner {
public:
    // Returns only once the thread has published its id, so handle and tid are ready for a
    // request. The lambda is mutable because it clears its own copy of block_signal.
    explicit Spinner(bool block_signal = false) {
        thread_ = std::thread([this, block_signal]() mutable {
            // The mask is set before the id is published, so no signal sent after construction can
            // slip in ahead of it.
            if (block_signal) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGPROF);
                pthread_sigmask(SIG_BLOCK, &set, nullptr);
            }
            tid_.store(own_tid());
            errno = 4321;
            while (!stop_.load()) {
                // Nothing in this loop sets errno: pthread_sigmask returns its error instead. A
                // different value must therefore come from a signal handler.
                if (errno != 4321) errno_changed_.store(true);
                if (unblock_.load() && block_signal) {
                    sigset_t set;
                    sigemptyset(&set);
                    sigaddset(&set, SIGPROF);
                    // A pending SIGPROF is delivered during this call. Clearing block_signal
                    // afterwards makes the unblocking happen once.
                    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
                    block_signal = false;
                }
            }
        });
        while (tid_.load() == 0) std::this_thread::yield();
    }
    // The thread uses this object's members, so it must be joined before they are destroyed.
    ~Spinner() {
        stop_.store(true);
        thread_.join();
    }
    pthread_t handle() { return thread_.native_handle(); }
    pid_t tid() const { return tid_.load(); }
    bool errno_changed() const { return errno_changed_.load(); }
    void unblock() { unblock_.store(true); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> unblock_{false};
    std::atomic<bool> errno_changed_{false};
    // Zero means not started yet, as no thread has the id 0.
    std::atomic<pid_t> tid_{0};
    std::thread thread_;
};

// Gives an absolute deadline in nanoseconds. The cast comes before the multiplication because 5000
// ms is 5,000,000,000 ns, more than a 32-bit int holds.
std::int64_t in_ms(int ms) { return monotonic_ns() + static_cast<std::int64_t>(ms) * 1000000; }

class BridgeCapture : public ::testing::Test {
protected:
    // The test's handler must be in place before install_capture, so that the bridge finds it as
    // the one to pass foreign signals on to. This happens once for the suite.
    static void SetUpTestSuite() {
        struct sigaction action {};
        action.sa_sigaction = previous_handler;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(sigaction(SIGPROF, &action, nullptr), 0);
        ASSERT_TRUE(install_capture());
    }
    void SetUp() override {
        walker_error.store(0);
        // Each test holds its own slot from here to TearDown, and may make several requests on it,
        // one after another.
        slot_ = acquire_capture_slot();
        ASSERT_GE(slot_, 0);
    }
    void TearDown() override { release_capture_slot(slot_); }
    int slot_ = -1;
};

TEST_F(BridgeCapture, ARequestIsWalkedOnItsThreadWhichKeepsItsErrno) {
    Spinner spinner;
    JNIEnv* env = reinterpret_cast<JNIEnv*>(0x5000);
    // The request only starts the capture. collect_capture then waits for the result until its
    // deadline, here 5 seconds.
    ASSERT_TRUE(request_capture(slot_, spinner.handle(), spinner.tid(), env, 100));
    AsgctFrame frames[kCaptureDepth];
    HandlerEnd ended;
    ASSERT_EQ(collect_capture(slot_, frames, 100, in_ms(5000), &ended), 3);
    EXPECT_EQ(walked_on.load(), spinner.tid());
    EXPECT_EQ(frames[0].lineno, 10);
    EXPECT_EQ(frames[2].method_id, reinterpret_cast<jmethodID>(static_cast<std::uintptr_t>(0x1002)));
    EXPECT_GE(ended.cpu, 0);
    EXPECT_GT(ended.wall, 0);
    // Fewer frames asked for than walked: only those are copied.
    ASSERT_TRUE(request_capture(slot_, spinner.handle(), spinner.tid(), env, 100));
    EXPECT_EQ(collect_capture(slot_, frames, 2, in_ms(5000), &ended), 2);
    EXPECT_FALSE(spinner.errno_changed());
    EXPECT_EQ(previous_calls.load(), 0) << "the bridge's own signals are not passed on";
}

TEST_F(BridgeCapture, TheWalkersErrorCodeComesBack) {
    Spinner spinner;
    // Set before the request, because the walker reads it on the spinner's thread as soon as the
    // signal arrives.
    walker_error.store(-9);
    ASSERT_TRUE(request_capture(slot_, spinner.handle(), spinner.tid(), nullptr, 100));
    AsgctFrame frames[kCaptureDepth];
    HandlerEnd ended;
    EXPECT_EQ(collect_capture(slot_, frames, 100, in_ms(5000), &ended), -9);
}

TEST_F(BridgeCapture, ARequestServedOnAnotherThreadIsNotWalked) {
    Spinner target, other;
    const int before = walks.load();
    // The request names the target's thread but the signal goes to another.
    ASSERT_TRUE(request_capture(slot_, target.handle(), other.tid(), nullptr, 100));
    AsgctFrame frames[kCaptureDepth];
    HandlerEnd ended;
    EXPECT_EQ(collect_capture(slot_, frames, 100, in_ms(5000), &ended), kCaptureWrongThread);
    // An unchanged count shows that the request was refused before the walker was called, not that
    // its result was dropped.
    EXPECT_EQ(walks.load(), before);
}

TEST_F(BridgeCapture, AThreadThatDoesNotTakeItInTimeIsCancelledAndItsLateSignalIgnored) {
    // With SIGPROF blocked the signal stays pending, so the 20 ms deadline passes without the
    // handler having run.
    Spinner spinner(true);
    const int walks_before = walks.load(), previous_before = previous_calls.load();
    ASSERT_TRUE(request_capture(slot_, spinner.handle(), spinner.tid(), nullptr, 100));
    AsgctFrame frames[kCaptureDepth];
    HandlerEnd ended;
    EXPECT_EQ(collect_capture(slot_, frames, 100, in_ms(20), &ended), kCaptureTimedOut);
    // The signal arrives now, for a request withdrawn: neither walked nor
    // passed on.
    spinner.unblock();
    // That nothing happens cannot be waited for, so the late signal is given 50 ms to do harm
    // before the counters are compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(walks.load(), walks_before);
    EXPECT_EQ(previous_calls.load(), previous_before);
    // The slot serves the next request.
    Spinner next;
    ASSERT_TRUE(request_capture(slot_, next.handle(), next.tid(), nullptr, 100));
    EXPECT_EQ(collect_capture(slot_, frames, 100, in_ms(5000), &ended), 3);
}

TEST_F(BridgeCapture, SignalsThatAreNotTheBridgesGoToTheHandlerBefore) {
    Spinner spinner;
    const int before = previous_calls.load(), walks_before = walks.load();
    ASSERT_EQ(pthread_kill(spinner.handle(), SIGPROF), 0);
    // Delivery happens on the spinner's thread, so the test polls, 5000 times at 1 ms, for at
    // least 5 seconds before it gives up.
    for (int i = 0; i < 5000 && previous_calls.load() == before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(previous_calls.load(), before + 1);
    EXPECT_EQ(previous_si_code.load(), SI_TKILL);
    // Queued with a value that is not the bridge's.
    sigval value{};
    value.sival_int = 7;
    // Arrives with SI_QUEUE where pthread_kill gives SI_TKILL, so both ways of sending a signal to
    // a thread are covered.
    ASSERT_EQ(pthread_sigqueue(spinner.handle(), SIGPROF, value), 0);
    for (int i = 0; i < 5000 && previous_calls.load() == before + 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(previous_calls.load(), before + 2);
    EXPECT_EQ(previous_si_code.load(), SI_QUEUE);
    EXPECT_EQ(walks.load(), walks_before);
    EXPECT_FALSE(spinner.errno_changed());
}

}  // namespace
}  // namespace orvik::bridge
