// The bridge's translations from JVMTI to the profiler interface: class
// names, thread states and line number lookup.
#include "bridge/convert.h"

#include <gtest/gtest.h>

#include "base/vm_interface.h"

namespace orvik::bridge {
namespace {

// An object signature loses its 'L' and ';', and its slashes become dots. In a hidden class the
// dot before the suffix becomes a slash, so it has to be told apart before the other slashes are
// turned into dots. "L;" has no name between its ends and stays as it is.
TEST(BridgeClassName, SignaturesBecomeTheNamesJavaProgrammersWrite) {
    struct Case {
        const char* signature;
        const char* name;
    } cases[] = {
        {"Ljava/lang/String;", "java.lang.String"},
        {"LMain;", "Main"},
        {"Lcom/example/Outer$Inner;", "com.example.Outer$Inner"},
        // Hidden classes: Class.getName() writes the suffix after a '/'.
        {"Lorviktest/Workload$$Lambda$1.0x00007ff6c4000a08;", "orviktest.Workload$$Lambda$1/0x00007ff6c4000a08"},
        {"Ljava/lang/invoke/LambdaForm$MH.0x0000000800c01000;", "java.lang.invoke.LambdaForm$MH/0x0000000800c01000"},
        // Not an object type: left as it is.
        {"[Ljava/lang/String;", "[Ljava/lang/String;"},
        {"I", "I"},
        {"", ""},
        {"L;", "L;"},
    };
    for (const Case& c : cases) EXPECT_EQ(class_name_from_signature(c.signature), c.name) << c.signature;
    // A null signature gives an empty name, the same result as an empty signature.
    EXPECT_EQ(class_name_from_signature(nullptr), "");
}

// The alive bit decides first: without it the status is 0. Blocking on a monitor gives the monitor
// status, while object waits, sleeping and parking all give the condition variable status.
// Suspended and interrupted are flags added to that.
TEST(BridgeThreadStatus, JvmtiStatesMapToTheInterfaceStatuses) {
    const jint alive = JVMTI_THREAD_STATE_ALIVE;
    // JVMTI sets the waiting bit together with more precise ones, so the waiting rows build on
    // this value and add the kind of wait.
    const jint waiting = alive | JVMTI_THREAD_STATE_WAITING;
    struct Case {
        const char* what;
        jint state;
        jint status;
    } cases[] = {
        {"new, not started", 0, 0},
        {"terminated", JVMTI_THREAD_STATE_TERMINATED, 0},
        {"runnable", alive | JVMTI_THREAD_STATE_RUNNABLE, JVMPI_THREAD_RUNNABLE},
        {"runnable in native", alive | JVMTI_THREAD_STATE_RUNNABLE | JVMTI_THREAD_STATE_IN_NATIVE,
         JVMPI_THREAD_RUNNABLE},
        {"blocked on monitor entry", alive | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER, JVMPI_THREAD_MONITOR_WAIT},
        {"object wait", waiting | JVMTI_THREAD_STATE_WAITING_INDEFINITELY | JVMTI_THREAD_STATE_IN_OBJECT_WAIT,
         JVMPI_THREAD_CONDVAR_WAIT},
        {"timed object wait", waiting | JVMTI_THREAD_STATE_WAITING_WITH_TIMEOUT | JVMTI_THREAD_STATE_IN_OBJECT_WAIT,
         JVMPI_THREAD_CONDVAR_WAIT},
        {"sleeping", waiting | JVMTI_THREAD_STATE_WAITING_WITH_TIMEOUT | JVMTI_THREAD_STATE_SLEEPING,
         JVMPI_THREAD_CONDVAR_WAIT},
        {"parked", waiting | JVMTI_THREAD_STATE_WAITING_INDEFINITELY | JVMTI_THREAD_STATE_PARKED,
         JVMPI_THREAD_CONDVAR_WAIT},
        {"suspended while runnable", alive | JVMTI_THREAD_STATE_RUNNABLE | JVMTI_THREAD_STATE_SUSPENDED,
         JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_SUSPENDED},
        {"suspended while blocked", alive | JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER | JVMTI_THREAD_STATE_SUSPENDED,
         JVMPI_THREAD_MONITOR_WAIT | JVMPI_THREAD_SUSPENDED},
        {"interrupted while runnable", alive | JVMTI_THREAD_STATE_RUNNABLE | JVMTI_THREAD_STATE_INTERRUPTED,
         JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED},
        {"suspended and interrupted sleeper",
         waiting | JVMTI_THREAD_STATE_SLEEPING | JVMTI_THREAD_STATE_SUSPENDED | JVMTI_THREAD_STATE_INTERRUPTED,
         JVMPI_THREAD_CONDVAR_WAIT | JVMPI_THREAD_SUSPENDED | JVMPI_THREAD_INTERRUPTED},
        {"alive with no state bit (a VM-internal thread)", alive, JVMPI_THREAD_RUNNABLE},
    };
    // Compares whole values, so a missing flag fails as well as an extra one. The sleeper that is
    // both suspended and interrupted must give three values joined by OR.
    for (const Case& c : cases) EXPECT_EQ(thread_status_from_state(c.state), c.status) << c.what;
}

// Two facts from outside JVMTI correct its answer. Idle turns a runnable thread into a waiting one
// and leaves a parked one as it was; held adds the suspended flag.
TEST(BridgeThreadStatus, RunnableThreadsWithoutCpuWaitAndHeldThreadsAreSuspended) {
    const jint alive = JVMTI_THREAD_STATE_ALIVE;
    const jint runnable = alive | JVMTI_THREAD_STATE_RUNNABLE;
    // In native is an addition to runnable, so a thread in native code counts as runnable until
    // the idle argument says otherwise.
    const jint in_native = runnable | JVMTI_THREAD_STATE_IN_NATIVE;
    struct Case {
        const char* what;
        jint state;
        bool idle;
        bool held;
        jint status;
    } cases[] = {
        {"in native, using CPU", in_native, false, false, JVMPI_THREAD_RUNNABLE},
        {"in native, no CPU used", in_native, true, false, JVMPI_THREAD_CONDVAR_WAIT},
        {"in native, no CPU used, interrupted", in_native | JVMTI_THREAD_STATE_INTERRUPTED, true, false,
         JVMPI_THREAD_CONDVAR_WAIT | JVMPI_THREAD_INTERRUPTED},
        // Blocked inside the VM, or never given a CPU: JVMTI says runnable
        // either way.
        {"runnable, no CPU used", runnable, true, false, JVMPI_THREAD_CONDVAR_WAIT},
        {"runnable, using CPU", runnable, false, false, JVMPI_THREAD_RUNNABLE},
        {"parked, no CPU used", alive | JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_PARKED, true, false,
         JVMPI_THREAD_CONDVAR_WAIT},
        {"held without a JVMTI suspension", runnable, false, true, JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_SUSPENDED},
        {"held in native using CPU", in_native, false, true, JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_SUSPENDED},
        {"held and JVMTI-suspended", runnable | JVMTI_THREAD_STATE_SUSPENDED, false, true,
         JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_SUSPENDED},
        {"not alive", 0, true, true, 0},
    };
    // A thread both held and suspended by JVMTI carries the flag once, as the bits are joined by
    // OR. The last row sets idle and held on a thread that is not alive, and the status must still
    // be 0.
    for (const Case& c : cases) EXPECT_EQ(reported_thread_status(c.state, c.idle, c.held), c.status) << c.what;
}

TEST(BridgeThreadStatus, IdleOnlyWhenBothReadingsAreTheSame) {
    EXPECT_TRUE(idle_between(1000, 1000));
    EXPECT_FALSE(idle_between(1000, 1001));
    // A negative reading means there is no reading. Comparing for equality alone would take two
    // failed ones for an idle thread.
    EXPECT_FALSE(idle_between(-1, -1));
    EXPECT_FALSE(idle_between(-1, 5));
    EXPECT_FALSE(idle_between(5, -1));
    // Zero is a valid reading, unlike -1: a thread may not have used any CPU yet.
    EXPECT_TRUE(idle_between(0, 0));
}

// Handling a signal costs the thread some CPU itself, so equal readings cannot be required here.
// The CPU used must stay within the slack and also be a small part of the time that passed.
TEST(BridgeThreadStatus, AfterASignalOnlyAThreadThatUsedAlmostNoCpuOfTheTimeIsIdle) {
    // In nanoseconds, so 100 us. The first row uses 5004000 - 5000000 = 4000 ns and is idle; the
    // row just over the slack uses 100001 ns and is not.
    const jlong slack = 100000;
    struct Case {
        const char* what;
        // CPU and wall clock readings, each from the end of the handler and from now. The row with
        // 15 us used out of 20 us is far below the slack, but the thread was busy for most of that
        // time, so it is not idle.
        jlong cpu_before, cpu_now, wall_before, wall_now;
        bool idle;
    } cases[] = {
        {"back in accept, 10 ms later", 5000000, 5004000, 1000000000, 1010000000, true},
        {"not at all, 10 ms later", 5000000, 5000000, 1000000000, 1010000000, true},
        {"busy for the 10 ms", 5000000, 14900000, 1000000000, 1010000000, false},
        {"just over the slack", 5000000, 5100001, 1000000000, 1010000000, false},
        {"looked at again 20 us later, 15 us used", 5000000, 5015000, 1000000000, 1000020000, false},
        {"no reading after the handler", -1, 5000000, 1000000000, 1010000000, false},
        {"no clock after the handler", 5000000, 5000000, -1, 1010000000, false},
        {"CPU reading failed now", 5000000, -1, 1000000000, 1010000000, false},
    };
    // A reading of -1 on either clock must give not idle, even where the two CPU readings are
    // equal.
    for (const Case& c : cases)
        EXPECT_EQ(idle_after_signal(c.cpu_before, c.cpu_now, c.wall_before, c.wall_now, slack), c.idle) << c.what;
}

TEST(BridgeLineTable, LookupTakesTheEntryStartingAtOrBeforeTheLocation) {
    // javac does not promise an ordered table: a loop condition placed after
    // the body gives a later line at an earlier location and vice versa.
    std::vector<LineEntry> table = {{12, 25}, {0, 20}, {30, 22}, {5, 21}};
    // line_at relies on entries ordered by start. Sorted, this table reads 0 to 20, 5 to 21, 12 to
    // 25 and 30 to 22: the line numbers need not rise.
    sort_line_table(table);
    ASSERT_EQ(table.front().start, 0);
    struct Case {
        jlocation location;
        jint line;
    } cases[] = {{0, 20}, {4, 20}, {5, 21}, {11, 21}, {12, 25}, {29, 25}, {30, 22}, {1000, 22}};
    for (const Case& c : cases) EXPECT_EQ(line_at(table, c.location), c.line) << "location " << c.location;
}

TEST(BridgeLineTable, NoEntryCoveringTheLocationGivesUnknown) {
    EXPECT_EQ(line_at({}, 0), kLineUnknown);
    // The only entry starts at 4, so location 3 lies before it and has no line. Location 4 is the
    // entry's own start and is covered.
    EXPECT_EQ(line_at({{4, 9}}, 3), kLineUnknown);
    EXPECT_EQ(line_at({{4, 9}}, 4), 9);
    // The numbers themselves are checked, so changing either constant fails here. Both are
    // negative and cannot be mistaken for a real line.
    EXPECT_EQ(kLineUnknown, -1);
    EXPECT_EQ(kLineNative, -3);
}

}  // namespace
}  // namespace orvik::bridge
