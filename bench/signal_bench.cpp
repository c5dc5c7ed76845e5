// What a capture signal costs the thread it lands on, apart from the stack
// walk: busy threads run a fixed loop while a sender queues SIGPROF to each
// of them every PERIOD microseconds, as the sampler does; the loop's rate is
// compared with that of a run without signals. The handler is empty, or does
// what the bridge's handler does beside the walk (checks its pthread, reads
// its CPU clock: one system call), or also asks for its thread id (a second
// system call, as the bridge's handler once did). Runs of each kind
// alternate; medians are printed.
//
//   orvik_bench_signal [THREADS [SECONDS [ROUNDS]]]
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};
// The system calls the handler makes: 0 (empty), 1 (the CPU clock), 2 (the
// thread id too).
std::atomic<int> g_calls{0};
pthread_t g_nobody{};
volatile unsigned long g_sink = 0;

void on_signal(int, siginfo_t*, void*) {
    const int calls = g_calls.load(std::memory_order_relaxed);
    if (calls == 0) return;
    if (pthread_equal(pthread_self(), g_nobody)) g_sink = g_sink + 1;
    if (calls >= 2) g_sink = g_sink + static_cast<unsigned long>(syscall(SYS_gettid));
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    g_sink = g_sink + static_cast<unsigned long>(ts.tv_nsec);
}

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A loop over a thread's own 64 KiB: its data lives in L2, where a signal's
// kernel entry, frame and return push it out.
void busy(unsigned long* loops) {
    std::vector<unsigned char> buf(64 * 1024, 1);
    unsigned long n = 0, h = 1;
    while (!g_stop.load(std::memory_order_relaxed)) {
        for (std::size_t i = 0; i < 4096; ++i) {
            h = h * 31 + buf[(h >> 7) & (buf.size() - 1)];
            buf[(i * 61) & (buf.size() - 1)] ^= static_cast<unsigned char>(h);
        }
        ++n;
    }
    g_sink = g_sink + h;
    *loops = n;
}

struct Result {
    double loops_per_s;
    double signals_per_thread_s;
};

Result run(int threads, double seconds, long period_us, int calls) {
    g_stop = false;
    g_calls = calls;
    std::vector<unsigned long> loops(threads);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back(busy, &loops[i]);
    const double t0 = now_s();
    long sent = 0;
    while (now_s() - t0 < seconds) {
        if (period_us > 0) {
            for (auto& w : workers) {
                sigval v{};
                if (pthread_sigqueue(w.native_handle(), SIGPROF, v) == 0) ++sent;
            }
        }
        timespec ts{0, (period_us > 0 ? period_us : 1000) * 1000L};
        nanosleep(&ts, nullptr);
    }
    g_stop = true;
    for (auto& w : workers) w.join();
    const double elapsed = now_s() - t0;
    unsigned long total = 0;
    for (unsigned long n : loops) total += n;
    return {static_cast<double>(total) / elapsed, static_cast<double>(sent) / elapsed / threads};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 4;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (threads < 1 || seconds <= 0 || rounds < 1) {
        std::fprintf(stderr, "usage: orvik_bench_signal [THREADS [SECONDS [ROUNDS]]]\n");
        return 2;
    }
    struct sigaction sa{};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPROF, &sa, nullptr);

    struct Kind {
        const char* name;
        long period_us;
        int calls;
    };
    const Kind kinds[] = {{"no signals", 0, 0},
                          {"every 1000 us, empty handler", 1000, 0},
                          {"every 1000 us, the bridge's handler (1 call)", 1000, 1},
                          {"every 1000 us, with a thread id call too", 1000, 2},
                          {"every 100 us, empty handler", 100, 0}};
    std::vector<std::vector<double>> rates(std::size(kinds)), sent(std::size(kinds)), ratios(std::size(kinds));
    for (int r = 0; r < rounds; ++r) {
        double base = 0;
        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            const Result res = run(threads, seconds, kinds[k].period_us, kinds[k].calls);
            if (k == 0) base = res.loops_per_s;
            rates[k].push_back(res.loops_per_s);
            sent[k].push_back(res.signals_per_thread_s);
            ratios[k].push_back(res.loops_per_s / base);
            std::fprintf(stderr, "signal: round %d/%d %-44s %10.0f loops/s\n", r + 1, rounds, kinds[k].name,
                         res.loops_per_s);
        }
    }
    std::printf("\n#### A capture signal's cost to a busy thread (%d threads, %g s a run, %d alternated rounds, "
                "medians)\n\n",
                threads, seconds, rounds);
    std::printf("| signals | per thread per s | loops/s | vs no signals | cost per signal µs |\n");
    std::printf("|---|---:|---:|---:|---:|\n");
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        const double ratio = median(ratios[k]);
        const double per_s = median(sent[k]);
        if (k == 0) {
            std::printf("| %s | 0 | %.0f | 1.000 | - |\n", kinds[k].name, median(rates[k]));
            continue;
        }
        // The share of each second the thread lost, spread over its signals.
        std::printf("| %s | %.0f | %.0f | %.3f | %.1f |\n", kinds[k].name, per_s, median(rates[k]), ratio,
                    per_s > 0 ? (1 - ratio) / per_s * 1e6 : 0.0);
    }
    return 0;
}
