/*
 * Runs the agent against a simulated VM so that benchmarks can measure it. AgentWorld loads the
 * agent through JVM_OnLoad, then replaces slots of the VM's function table with wrappers that
 * separate VM work from agent work and time the suspension window. Classes come first, by
 * load_classes or by prepare_classes and deliver_classes, then start_threads builds stacks from
 * their methods, and snapshot or vm_calls_only works on those threads. DiscardListener is a
 * loopback peer that reads and drops what the agent sends. The saved table, the window and the
 * agent's own state are process-wide, so worlds cannot overlap.
 */
#include "bench/bench_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/agent_state.h"
#include "agent/entry.h"
#include "bench/alloc_counter.h"
#include "collector/link.h"
#include "registry/class_registry.h"
#include "registry/thread_registry.h"
#include "sampling/sampler.h"
#include "sampling/snapshot.h"

namespace orvik::bench {

// Fixed text, so that the header's length does not vary with the machine or the process id.
const std::string kReportHeader =
    "48213 bench-vm !os.arch=amd64!os.name=Linux!os.version=6.1.0-18-amd64!java.vm.name=OpenJDK 64-Bit Server "
    "VM!java.vm.info=mixed mode, sharing!java.vm.version=17.0.10+7-Debian-1deb12u1!java.vm.vendor=Debian!java."
    "runtime.name=OpenJDK Runtime Environment!java.runtime.version=17.0.10+7-Debian-1deb12u1\n";

// Filled by w_suspend and w_resume; snapshot clears it before each run.
SuspendWindow suspend_window;

namespace {

// simvm's own functions, saved before the table is interposed.
JVMPI_Interface g_original{};
std::atomic<bool> g_world_alive{false};

// reset_agent_state comes last because it nulls jvmpi and the lock handles, after which no monitor
// could be entered.
void reset_agent() {
    reset_collector_link();
    reset_sampler();
    reset_thread_registry();
    reset_class_registry();
    reset_agent_state();
}

// Every VM function a snapshot calls runs under VmScope: what the VM
// allocates for itself is not the agent's.
void w_enter(JVMPI_RawMonitor m) { VmScope s; g_original.RawMonitorEnter(m); }
void w_exit(JVMPI_RawMonitor m) { VmScope s; g_original.RawMonitorExit(m); }
void w_disable_gc() { VmScope s; g_original.DisableGC(); }
void w_enable_gc() { VmScope s; g_original.EnableGC(); }
jint w_status(JNIEnv* env) { VmScope s; return g_original.GetThreadStatus(env); }
void w_trace(JVMPI_CallTrace* trace, jint depth) { VmScope s; g_original.GetCallTrace(trace, depth); }
void w_suspend(JNIEnv* env) {
    VmScope s;
    SuspendWindow& w = suspend_window;
    // Only the first suspension since the reset stamps the start, and it does so before the VM
    // call, so that call's own time is inside the window.
    if (w.suspends++ == 0) w.first = Clock::now();
    ++w.active;
    g_original.SuspendThread(env);
}
void w_resume(JNIEnv* env) {
    VmScope s;
    g_original.ResumeThread(env);
    SuspendWindow& w = suspend_window;
    // With three threads suspended the count falls 2, 1, 0, and the third resume stamps the end
    // once the VM call is done.
    if (--w.active == 0) w.last = Clock::now();
}

// Events reach the agent as agent work.
void w_notify(JVMPI_Event* event) {
    // Work done for an event counts as the agent's, except inside the wrapped VM calls, where
    // VmScope takes precedence.
    AgentScope s;
    handle_event(event);
}

}  // namespace

simvm::id class_id_of(int c) { return 0x20000000u + 0x100u * static_cast<simvm::id>(c); }
// Ids are computed, so any function can name a method without a lookup: class 1, method 2 is
// 0x40000410. Classes lie 0x400 apart and methods 8, so a class may have at most 128 methods
// before its ids run into the next class.
simvm::id method_id_of(int c, int m) { return 0x40000000u + 0x400u * static_cast<simvm::id>(c) + 8u * m; }
simvm::id thread_key_of(int t) { return 0x00100000u + 0x1000u * static_cast<simvm::id>(t); }

AgentWorld::AgentWorld(const char* options) {
    // exchange tests and sets in one step, so two threads cannot both pass.
    if (g_world_alive.exchange(true)) {
        std::fputs("bench: one AgentWorld at a time\n", stderr);
        std::abort();
    }
    reset_agent();
    vm_ = std::make_unique<simvm::Vm>();
    // An option string that parse_options rejects then does not end the benchmark process.
    vm_->set_profiler_exit_returns(true);
    vm_->set_call_log(false);
    const jint loaded = JVM_OnLoad(vm_->java_vm(), const_cast<char*>(options), nullptr);
    if (loaded != JNI_OK) {
        std::fputs("bench: the agent did not load\n", stderr);
        std::abort();
    }
    // Must follow JVM_OnLoad, because parse_options writes its own header there.
    report_header = kReportHeader;

    JVMPI_Interface* table = vm_->profiler_interface();
    original_ = table;
    // A copy by value, taken before any slot changes. The wrappers forward through it; going
    // through the live table, w_enter would call itself.
    g_original = *table;
    // The slots are replaced only after JVM_OnLoad, which sets NotifyEvent to handle_event and
    // would otherwise undo w_notify.
    table->RawMonitorEnter = w_enter;
    table->RawMonitorExit = w_exit;
    table->DisableGC = w_disable_gc;
    table->EnableGC = w_enable_gc;
    table->GetThreadStatus = w_status;
    table->GetCallTrace = w_trace;
    table->SuspendThread = w_suspend;
    table->ResumeThread = w_resume;
    table->NotifyEvent = w_notify;
}

AgentWorld::~AgentWorld() {
    reset_collector_link();  // closes the socket before the Vm goes
    *original_ = g_original;
    // The original slots are back by now, so whatever the Vm calls while it is destroyed bypasses
    // the wrappers.
    vm_.reset();
    reset_agent();
    // Cleared last, so a new world cannot start while shared state is still being reset.
    g_world_alive.store(false);
}

void AgentWorld::load_classes(int classes, int methods) {
    classes_ = classes;
    methods_ = methods;
    char name[96], source[64], method_name[32];
    for (int c = 0; c < classes; ++c) {
        std::snprintf(name, sizeof name, "com/example/shop/service/OrderService%05d", c);
        std::snprintf(source, sizeof source, "OrderService%05d.java", c);
        std::vector<simvm::MethodSpec> specs;
        specs.reserve(static_cast<std::size_t>(methods));
        for (int m = 0; m < methods; ++m) {
            std::snprintf(method_name, sizeof method_name, "handleRequest%02d", m);
            // Each method covers ten lines of its own: method 3 has 30 to 39.
            specs.push_back({method_name, "(Ljava/lang/String;I)Ljava/util/List;", method_id_of(c, m), 10 * m,
                             10 * m + 9});
        }
        vm_->load_class(class_id_of(c), name, std::string(source), specs);
    }
}

namespace {
const char kSignature[] = "(Ljava/lang/String;I)Ljava/util/List;";
}

// Builds all strings and method tables ahead of time, so deliver_classes only has to fill in
// events and send them. Names, line ranges and ids match what load_classes uses for the same
// counts.
void AgentWorld::prepare_classes(int classes, int methods) {
    classes_ = classes;
    methods_ = methods;
    prepared_.resize(static_cast<std::size_t>(classes));
    char text[96];
    for (int c = 0; c < classes; ++c) {
        PreparedClass& p = prepared_[static_cast<std::size_t>(c)];
        std::snprintf(text, sizeof text, "com/example/shop/service/OrderService%05d", c);
        p.name = text;
        std::snprintf(text, sizeof text, "OrderService%05d.java", c);
        p.source = text;
        p.method_names.resize(static_cast<std::size_t>(methods));
        p.methods.resize(static_cast<std::size_t>(methods));
        for (int m = 0; m < methods; ++m) {
            std::snprintf(text, sizeof text, "handleRequest%02d", m);
            p.method_names[static_cast<std::size_t>(m)] = text;
        }
        // The records point into method_names, so that vector must not be resized or its strings
        // changed once this loop has run. Short strings may keep their characters inside the
        // string object itself, so even moving one could break a pointer.
        for (int m = 0; m < methods; ++m) {
            JVMPI_Method& jm = p.methods[static_cast<std::size_t>(m)];
            jm.method_name = p.method_names[static_cast<std::size_t>(m)].data();
            jm.method_signature = const_cast<char*>(kSignature);
            jm.start_lineno = 10 * m;
            jm.end_lineno = 10 * m + 9;
            jm.method_id = reinterpret_cast<jmethodID>(method_id_of(c, m));
        }
    }
}

// Calls NotifyEvent directly, without simvm's load_class. The zeroed event leaves the interface
// and field counts at 0 and their pointers null.
void AgentWorld::deliver_classes() {
    JVMPI_Interface* table = vm_->profiler_interface();
    for (std::size_t c = 0; c < prepared_.size(); ++c) {
        PreparedClass& p = prepared_[c];
        JVMPI_Event event{};
        event.event_type = JVMPI_EVENT_CLASS_LOAD;
        event.env_id = vm_->main_env();
        event.u.class_load.class_name = p.name.data();
        event.u.class_load.source_name = p.source.data();
        event.u.class_load.num_methods = static_cast<jint>(p.methods.size());
        event.u.class_load.methods = p.methods.data();
        event.u.class_load.class_id = reinterpret_cast<jobjectID>(class_id_of(static_cast<int>(c)));
        table->NotifyEvent(&event);
    }
}

// Needs the class and method counts that load_classes or prepare_classes sets, since the frames
// are made from their ids.
void AgentWorld::start_threads(int threads, int depth) {
    const int total_methods = classes_ * methods_;
    if (total_methods == 0) {
        std::fputs("bench: load classes before starting threads\n", stderr);
        std::abort();
    }
    // Base paths use the first 400 methods, the top frames the next 500.
    auto method_at = [&](int index) {
        // With fewer than 900 methods the ranges wrap and overlap: for 10 classes of 30 methods,
        // index 400 becomes 100, which is method 10 of class 3.
        index %= total_methods;
        return method_id_of(index / methods_, index % methods_);
    };
    constexpr int kTopFrames = 8;
    constexpr int kFamilies = 4;
    char name[32];
    for (int t = 0; t < threads; ++t) {
        const simvm::id key = thread_key_of(t);
        std::snprintf(name, sizeof name, "pool-1-thread-%d", t + 1);
        vm_->start_thread({key, std::string(name), std::string("main"), std::string("main"), 0x7000000u + key});
        std::vector<simvm::Frame> frames;
        frames.reserve(static_cast<std::size_t>(depth));
        const int family = t % kFamilies;
        for (int i = 0; i < depth; ++i) {
            const jint line = 10 + (t * 3 + i * 7) % 900;
            // Frame 0 is the top of the stack. Below the top eight, the method depends only on the
            // distance from the bottom and the family, so threads 1 and 5 share those methods,
            // starting at 97 and 100 from the bottom, while their line numbers differ.
            const int from_bottom = depth - 1 - i;
            if (i < kTopFrames)
                frames.push_back({line, method_at(400 + (t * 7 + i * 13) % 500)});
            else
                frames.push_back({line, method_at((from_bottom * 3 + family * 97) % 400)});
        }
        vm_->set_stack(key, std::move(frames));
        thread_keys_.push_back(key);
    }
}

bool AgentWorld::connect(std::uint16_t port) { return collector_connect("127.0.0.1", port); }

void AgentWorld::snapshot() {
    // Cleared here so that the window describes this snapshot alone.
    suspend_window.reset();
    AgentScope s;
    take_snapshot(report_header, reinterpret_cast<JNIEnv*>(kSelfKey));
}

// A baseline to set against snapshot: it locks, suspends, walks and resumes the same threads but
// does nothing with the traces. It calls through g_original, so neither the scopes nor
// suspend_window see it. The frame buffer is static and is overwritten for each thread.
void AgentWorld::vm_calls_only() {
    static JVMPI_CallFrame frames[100];
    // All three monitors are taken before any thread is suspended, because a suspended thread
    // keeps the monitors it owns and waiting for one of them would never end.
    g_original.RawMonitorEnter(threads_lock);
    g_original.RawMonitorEnter(methods_lock);
    g_original.RawMonitorEnter(output_lock);
    g_original.DisableGC();
    for (simvm::id key : thread_keys_) {
        JNIEnv* env = reinterpret_cast<JNIEnv*>(key);
        if ((g_original.GetThreadStatus(env) & ~JVMPI_THREAD_INTERRUPTED) == JVMPI_THREAD_RUNNABLE)
            g_original.SuspendThread(env);
    }
    for (simvm::id key : thread_keys_) {
        JNIEnv* env = reinterpret_cast<JNIEnv*>(key);
        (void)g_original.GetThreadStatus(env);
        JVMPI_CallTrace trace{env, 0, frames};
        g_original.GetCallTrace(&trace, 100);
    }
    for (auto it = thread_keys_.rbegin(); it != thread_keys_.rend(); ++it)
        g_original.ResumeThread(reinterpret_cast<JNIEnv*>(*it));
    g_original.EnableGC();
    g_original.RawMonitorExit(output_lock);
    g_original.RawMonitorExit(methods_lock);
    g_original.RawMonitorExit(threads_lock);
}

// ---- DiscardListener

DiscardListener::DiscardListener() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname reads it back into addr for port_.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        std::perror("bench: discard listener");
        std::abort();
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because run uses the listening socket and the pipe from its first step.
    thread_ = std::thread([this] { run(); });
}

DiscardListener::~DiscardListener() {
    const char byte = 1;
    (void)!::write(wake_[1], &byte, 1);
    // The byte written above wakes a poll that has no timeout. Joining before the descriptors are
    // closed keeps run from using one that is gone.
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Serves one connection at a time: while one is open the listening socket is not polled, and
// further clients wait in its backlog.
void DiscardListener::run() {
    std::vector<char> buffer(256 * 1024);
    int conn = -1;
    for (;;) {
        pollfd fds[2] = {{wake_[0], POLLIN, 0}, {conn >= 0 ? conn : listen_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Tested before the socket, so the thread stops even when more data is waiting.
        if (fds[0].revents != 0) break;
        if (fds[1].revents == 0) continue;
        if (conn < 0) {
            // A failed accept returns -1, which leaves conn meaning "none", and the next round
            // polls the listening socket again.
            conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            continue;
        }
        const ssize_t n = ::recv(conn, buffer.data(), buffer.size(), 0);
        if (n > 0) {
            bytes_.fetch_add(static_cast<std::uint64_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(conn);
            // Reached when the peer closes or a real error occurs; an interrupted or empty read
            // keeps the connection. Setting -1 makes the loop accept again.
            conn = -1;
            done_.fetch_add(1);
        }
    }
    // A connection cut off by the shutdown is closed but not added to done_.
    if (conn >= 0) ::close(conn);
}

// The count is a total over all connections since the listener started, so a caller waiting for
// new data must add what had arrived before. Bytes already received give true even with a timeout
// of 0.
bool DiscardListener::wait_for_bytes(std::uint64_t count, int timeout_ms) const {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (bytes_.load() < count) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The cells "a" and "b" give "| a | b |".
std::string table_row(const std::vector<std::string>& cells) {
    std::string row = "|";
    for (const std::string& c : cells) row += " " + c + " |";
    return row;
}

std::string fixed(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace orvik::bench
