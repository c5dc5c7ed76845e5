// What the agent benchmarks share: an agent attached to a simvm Vm in this
// process, a scripted world of threads, classes and stacks, the VM's table
// interposed so that suspension can be timed and VM-side allocations are not
// charged to the agent, and a loopback listener that reads and discards.
#ifndef ORVIK_BENCH_BENCH_WORLD_H
#define ORVIK_BENCH_BENCH_WORLD_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/vm_interface.h"
#include "simvm/simvm.h"

namespace orvik::bench {

using Clock = std::chrono::steady_clock;

// A header line of the usual size (about 230 bytes), as the sampler builds it.
extern const std::string kReportHeader;

// Key of the sampler thread: never registered, so every thread is sampled.
constexpr simvm::id kSelfKey = 0x0000F000;

// Suspension window of the last snapshot: first SuspendThread call to the
// return of the last ResumeThread.
struct SuspendWindow {
    int active = 0;
    int suspends = 0;
    Clock::time_point first{};
    Clock::time_point last{};
    void reset() { *this = SuspendWindow{}; }
    double seconds() const { return suspends == 0 ? 0.0 : std::chrono::duration<double>(last - first).count(); }
};
extern SuspendWindow suspend_window;  // written on the sampler (benchmark) thread only

// Names and identifiers of the scripted world.
simvm::id class_id_of(int c);
simvm::id method_id_of(int c, int m);
simvm::id thread_key_of(int t);

// One agent attached to a fresh Vm. Only one may exist at a time.
class AgentWorld {
public:
    // OPTIONS as after -Xrunorvik: (the port is never used: the benchmark
    // connects the link itself).
    explicit AgentWorld(const char* options = "server=127.0.0.1,port=1,refresh=10");
    ~AgentWorld();
    AgentWorld(const AgentWorld&) = delete;
    AgentWorld& operator=(const AgentWorld&) = delete;

    simvm::Vm& vm() { return *vm_; }

    // CLASSES classes of METHODS methods each, loaded through simvm.
    void load_classes(int classes, int methods);
    // The same world, but its class load events built here and handed to the
    // agent's event entry directly, so the VM keeps no copy: prepare builds
    // the texts and event records, deliver sends them.
    void prepare_classes(int classes, int methods);
    void deliver_classes();
    // THREADS runnable threads with stacks of DEPTH frames drawn from the
    // loaded methods: a few shared base paths (as in a pool of workers) with
    // a top drawn from a hot set, so threads share most of their methods.
    void start_threads(int threads, int depth);

    // Connects the agent's link to 127.0.0.1:PORT.
    bool connect(std::uint16_t port);

    // One snapshot as the sampler takes it, counted as agent work.
    void snapshot();

    // The VM calls that a snapshot makes, without the agent: the VM's own
    // share of the suspended time.
    void vm_calls_only();

    int classes() const { return classes_; }
    int methods_per_class() const { return methods_; }

private:
    std::unique_ptr<simvm::Vm> vm_;
    JVMPI_Interface* original_ = nullptr;  // simvm's own table
    int classes_ = 0;
    int methods_ = 0;
    std::vector<simvm::id> thread_keys_;
    struct PreparedClass {
        std::string name, source;
        std::vector<std::string> method_names;
        std::vector<JVMPI_Method> methods;
    };
    std::vector<PreparedClass> prepared_;
};

// A listener on 127.0.0.1 (kernel-chosen port) that accepts connections one
// after the other and reads and discards everything, counting the bytes.
class DiscardListener {
public:
    DiscardListener();
    ~DiscardListener();
    DiscardListener(const DiscardListener&) = delete;
    DiscardListener& operator=(const DiscardListener&) = delete;

    std::uint16_t port() const { return port_; }
    std::uint64_t bytes() const { return bytes_.load(); }
    std::uint64_t connections_done() const { return done_.load(); }  // connections read to their end
    // Waits (bounded) until at least COUNT bytes have arrived in total.
    bool wait_for_bytes(std::uint64_t count, int timeout_ms) const;

private:
    void run();
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> done_{0};
    std::thread thread_;
};

// Figures printed as a table row: "| a | b | ... |".
std::string table_row(const std::vector<std::string>& cells);
std::string fixed(double value, int decimals);

}  // namespace orvik::bench

#endif
