// The sampler's reading of its own scheduling: each thread reads its own
// figures, however many threads have read before it, and a thread that ends
// leaves no descriptor behind.
#include "platform/thread.h"

#include <time.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "support/descriptors.h"

namespace {

using orvik::platform::read_own_schedule;
using orvik::platform::ScheduleTimes;

// Burns a known amount of processor time in one thread while another waits, then checks that
// read_own_schedule credits it to the right one. A second test compares the open descriptors
// before and after a series of short-lived reader threads. Where the figures cannot be read, the
// fixture skips both.
constexpr std::uint64_t kMs = 1000000;

std::uint64_t own_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000 + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Measures processor time, not wall time, so being preempted does not shorten the work. The empty
// loop is the work; sleeping would not advance this clock.
void spin_for(std::uint64_t ns) {
    const std::uint64_t until = own_cpu_ns() + ns;
    while (own_cpu_ns() < until) {
    }
}

class OwnSchedule : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(__linux__)
        GTEST_SKIP() << "only Linux tells a thread its scheduling";
#else
        ScheduleTimes probe;
        if (!read_own_schedule(probe)) GTEST_SKIP() << "this kernel keeps no scheduler statistics";
#endif
    }
};

TEST_F(OwnSchedule, EachThreadReadsItsOwnFiguresAfterAnotherHasRead) {
    spin_for(40 * kMs);
    ScheduleTimes main_before, main_after;
    ASSERT_TRUE(read_own_schedule(main_before));
    ASSERT_GE(main_before.ran_ns, 40 * kMs);
    ScheduleTimes first, last;
    bool worker_read = false;
    std::thread worker([&] {
        worker_read = read_own_schedule(first);
        spin_for(60 * kMs);
        worker_read = worker_read && read_own_schedule(last);
    });
    worker.join();  // the main thread waits meanwhile
    ASSERT_TRUE(read_own_schedule(main_after));
    ASSERT_TRUE(worker_read);
    // The main thread has already run 40 ms, so a figure under 20 ms cannot be its own.
    EXPECT_LT(first.ran_ns, 20 * kMs) << "a new thread starts from its own figures";
    EXPECT_GE(last.ran_ns - first.ran_ns, 50 * kMs) << "the worker read its own run time";
    EXPECT_LT(main_after.ran_ns - main_before.ran_ns, 30 * kMs) << "the waiting thread did not run meanwhile";
}

TEST_F(OwnSchedule, AThreadThatEndsLeavesNoDescriptorOpen) {
    // The fixture has already read once on this thread, so anything kept open for it is in both
    // counts.
    const int before = orvik::test::open_descriptor_count();
    for (int i = 0; i < 20; ++i) {
        std::thread reader([] {
            ScheduleTimes times;
            read_own_schedule(times);
            read_own_schedule(times);
        });
        // Joining before the next round lets each thread's cleanup finish before descriptors are
        // counted.
        reader.join();
    }
    EXPECT_EQ(orvik::test::open_descriptor_count(), before);
}

}  // namespace
