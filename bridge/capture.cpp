#include "bridge/capture.h"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace orvik::bridge {

namespace {

using Walker = void (*)(AsgctTrace*, jint, void*);

constexpr int kSignal = SIGPROF;
constexpr int kSlots = 4096;
// Tells the bridge's signals from anyone else's SIGPROF with a queued value.
constexpr std::uint64_t kMagic = 0x6f72;  // "or"
// How long the sampler waits for a handler that has taken its request:
// walking takes microseconds, but the thread may be preempted meanwhile.
constexpr std::int64_t kHandlerGraceNs = 1000000000;

enum Phase : std::uint64_t { kIdle = 0, kRequested = 1, kCapturing = 2, kDone = 3 };

struct CaptureSlot {
    std::atomic<std::uint64_t> state{0};
    // Written by the sampler before it publishes a request; read by the
    // handler after it took it.
    pthread_t thread{};
    JNIEnv* env = nullptr;
    jint depth = 0;
    std::uint32_t sequence = 0;  // the sampler's own copy of the last one sent
    // Written by the handler before it publishes done.
    jint result = 0;
    HandlerEnd ended;
    AsgctFrame frames[kCaptureDepth];
};

Walker walker = nullptr;
pid_t own_pid = 0;
uid_t own_uid = 0;
struct sigaction previous {};
std::atomic<bool> installed{false};
// Allocated on first use and never freed: a late signal may still look here.
std::atomic<CaptureSlot*> slots[kSlots];

std::mutex free_mutex;
std::vector<int> free_slots;  // under free_mutex
int next_slot = 0;            // under free_mutex

std::uint64_t state_of(std::uint32_t sequence, Phase phase) {
    return (static_cast<std::uint64_t>(sequence) << 2) | phase;
}

// Serves a request of ours; false for a signal that is not the bridge's.
bool serve(siginfo_t* info, void* context) {
    if (info == nullptr || info->si_code != SI_QUEUE || info->si_pid != own_pid) return false;
    const auto value = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(info->si_value.sival_ptr));
    if ((value >> 48) != kMagic) return false;
    const auto index = static_cast<std::uint32_t>((value >> 32) & 0xffff);
    const auto sequence = static_cast<std::uint32_t>(value);
    if (index >= static_cast<std::uint32_t>(kSlots)) return true;
    CaptureSlot* slot = slots[index].load(std::memory_order_acquire);
    if (slot == nullptr) return true;
    std::uint64_t expected = state_of(sequence, kRequested);
    // A request cancelled or already served, or one for an older sequence.
    if (!slot->state.compare_exchange_strong(expected, state_of(sequence, kCapturing), std::memory_order_acq_rel))
        return true;
    const std::int64_t began = monotonic_ns();
    jint result = kCaptureWrongThread;
    // pthread_self reads the thread pointer: no system call on the thread's
    // time, unlike asking the kernel for its id.
    if (pthread_equal(pthread_self(), slot->thread)) {
        AsgctTrace trace{slot->env, 0, slot->frames};
        walker(&trace, slot->depth, context);
        result = trace.num_frames;
    }
    slot->result = result;
    timespec cpu{};
    slot->ended.cpu = clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0
                          ? static_cast<jlong>(cpu.tv_sec) * 1000000000 + cpu.tv_nsec
                          : -1;
    slot->ended.wall = monotonic_ns();
    slot->ended.took = slot->ended.wall - began;
    slot->state.store(state_of(sequence, kDone), std::memory_order_release);
    return true;
}

// A SIGPROF that is not ours goes where it went before the bridge came.
// Where that was the default action (ending the process), it is dropped.
void chain(int signal, siginfo_t* info, void* context) {
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
    }
}

void on_signal(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (!serve(info, context)) chain(signal, info, context);
    errno = saved_errno;
}

Walker find_walker() {
    void* symbol = dlsym(RTLD_DEFAULT, "AsyncGetCallTrace");
    if (symbol == nullptr) {
        if (void* jvm = dlopen("libjvm.so", RTLD_LAZY | RTLD_NOLOAD)) symbol = dlsym(jvm, "AsyncGetCallTrace");
    }
    return reinterpret_cast<Walker>(symbol);
}

void pause_briefly(int round) {
    if (round < 50) {
        sched_yield();
        return;
    }
    timespec ts{0, 20000};
    nanosleep(&ts, nullptr);
}

}  // namespace

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool install_capture() {
    if (installed.load()) return true;
    walker = find_walker();
    if (walker == nullptr) return false;
    own_pid = getpid();
    own_uid = getuid();
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(kSignal, &action, &previous) != 0) return false;
    installed.store(true);
    return true;
}

bool capture_available() { return installed.load(); }

int acquire_capture_slot() {
    if (!installed.load()) return -1;
    std::lock_guard<std::mutex> lock(free_mutex);
    if (!free_slots.empty()) {
        int index = free_slots.back();
        free_slots.pop_back();
        return index;
    }
    if (next_slot >= kSlots) return -1;
    int index = next_slot++;
    slots[index].store(new CaptureSlot(), std::memory_order_release);
    return index;
}

void release_capture_slot(int index) {
    if (index < 0 || index >= kSlots) return;
    std::lock_guard<std::mutex> lock(free_mutex);
    free_slots.push_back(index);
}

bool request_capture(int index, pthread_t thread, pid_t tid, JNIEnv* env, jint depth) {
    if (index < 0 || index >= kSlots || !installed.load()) return false;
    CaptureSlot* slot = slots[index].load(std::memory_order_acquire);
    if (slot == nullptr) return false;
    std::uint64_t now = slot->state.load(std::memory_order_acquire);
    const auto phase = static_cast<Phase>(now & 3);
    if (phase == kCapturing) return false;
    if (phase == kRequested) {
        // Never collected: cancel it first (or it is being served: give up).
        if (!slot->state.compare_exchange_strong(now, state_of(static_cast<std::uint32_t>(now >> 2), kIdle)))
            return false;
    }
    const auto sequence = static_cast<std::uint32_t>((now >> 2) + 1);
    slot->thread = thread;
    slot->env = env;
    slot->depth = std::clamp<jint>(depth, 1, kCaptureDepth);
    slot->sequence = sequence;
    slot->state.store(state_of(sequence, kRequested), std::memory_order_release);
    const std::uint64_t value = (kMagic << 48) | (static_cast<std::uint64_t>(index) << 32) | sequence;
    // What pthread_sigqueue queues, without the two system calls it makes
    // for the process and user ids each time (this process's own, known).
    siginfo_t info{};
    info.si_signo = kSignal;
    info.si_code = SI_QUEUE;
    info.si_pid = own_pid;
    info.si_uid = own_uid;
    info.si_value.sival_ptr = reinterpret_cast<void*>(static_cast<std::uintptr_t>(value));
    if (syscall(SYS_rt_tgsigqueueinfo, own_pid, tid, kSignal, &info) != 0) {
        std::uint64_t expected = state_of(sequence, kRequested);
        slot->state.compare_exchange_strong(expected, state_of(sequence, kIdle));
        return false;
    }
    return true;
}

jint collect_capture(int index, AsgctFrame* out, jint depth, std::int64_t deadline, HandlerEnd* ended) {
    *ended = HandlerEnd{};
    if (index < 0 || index >= kSlots) return kCaptureTimedOut;
    CaptureSlot* slot = slots[index].load(std::memory_order_acquire);
    if (slot == nullptr) return kCaptureTimedOut;
    const std::uint32_t sequence = slot->sequence;
    for (int round = 0;; ++round) {
        std::uint64_t now = slot->state.load(std::memory_order_acquire);
        if (now == state_of(sequence, kDone)) {
            jint count = slot->result;
            *ended = slot->ended;
            if (count > 0) {
                count = std::min({count, depth, kCaptureDepth});
                std::copy(slot->frames, slot->frames + count, out);
            }
            return count;
        }
        if (now == state_of(sequence, kRequested)) {
            if (monotonic_ns() >= deadline &&
                slot->state.compare_exchange_strong(now, state_of(sequence, kIdle), std::memory_order_acq_rel))
                return kCaptureTimedOut;
        } else if (now == state_of(sequence, kCapturing)) {
            // Left capturing: the next request of this slot is refused until
            // the handler is done.
            if (monotonic_ns() >= deadline + kHandlerGraceNs) return kCaptureTimedOut;
        } else {
            return kCaptureTimedOut;  // cancelled already
        }
        pause_briefly(round);
    }
}

}  // namespace orvik::bridge
