/*
 * Plays a timed, partly random run of a small Java-like program against a Vm. play_workload loads
 * the lasting classes, sets up the VM's own threads, raises init done and then starts one host
 * thread per worker and one for the loader. They share a World, whose mutex ties the stacks the
 * workers set to the plugin methods the loader adds and removes. A plugin's methods are offered to
 * workers only after it is loaded, and are taken out of the stacks before it is unloaded. The
 * deadline ends all loops, and the host threads are joined before the World goes away.
 */
#include "simvm/workload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace simvm {

namespace {

using Clock = std::chrono::steady_clock;

// source is empty for a class without a source file name, as with demo/Proxy$1.
struct ClassDef {
    id class_id;
    std::string name;
    std::optional<std::string> source;
    std::vector<MethodSpec> methods;
};

MethodSpec method(const char* name, const char* signature, id method_id, jint start) {
    return MethodSpec{name, signature, method_id, start, start + 40};
}

// Classes that stay loaded for the whole run. Worker's identifiers have the
// high bit set so that unsigned ordering is exercised.
std::vector<ClassDef> permanent_classes() {
    // The order of classes and of their methods is fixed by use: play_workload picks classes by
    // index, and make_stack takes Worker's methods 0 and 2 as run and fib.
    return {
        {0x00E00100, "java/lang/Object", "Object.java",
         {method("<init>", "()V", 0x00C00110, 30), method("wait", "(J)V", 0x00C00120, 180),
          method("hashCode", "()I", 0x00C00130, 100)}},
        {0x00E00200, "java/lang/Thread", "Thread.java",
         {method("run", "()V", 0x00C00210, 600), method("sleep", "(J)V", 0x00C00220, 230)}},
        {0x00E00300, "java/lang/String", "String.java",
         {method("charAt", "(I)C", 0x00C00310, 550), method("indexOf", "(Ljava/lang/String;)I", 0x00C00320, 1400)}},
        {0x00E00400, "demo/Main", "Main.java", {method("main", "([Ljava/lang/String;)V", 0x00C00410, 10)}},
        {0x90E00500, "demo/Worker", "Worker.java",
         {method("run", "()V", 0x90C00510, 20), method("compute", "(I)J", 0x90C00520, 45),
          method("fib", "(I)I", 0x90C00530, 80)}},
        {0x00E00600, "demo/Cache", "Cache.java",
         {method("get", "(Ljava/lang/Object;)Ljava/lang/Object;", 0x00C00610, 12),
          method("put", "(Ljava/lang/Object;Ljava/lang/Object;)V", 0x00C00620, 30)}},
        {0x00E00700, "demo/Proxy$1", std::nullopt, {method("invoke", "()V", 0x00C00710, 0)}},
    };
}

// The class that is loaded and unloaded over and over; each generation has
// fresh identifiers, as a reloaded class has in a VM.
ClassDef plugin_class(int generation) {
    // Generation 1 gets class 0x00F00100 and methods 0x00D00110 and 0x00D00120. The step of 0x100
    // keeps the methods of neighbouring generations apart.
    const id base = 0x00D00000 + static_cast<id>(generation) * 0x100;
    return {0x00F00000 + static_cast<id>(generation) * 0x100, "demo/Plugin",
            "Plugin.java",
            {method("execute", "()V", base + 0x10, 15), method("step", "(I)V", base + 0x20, 40)}};
}

constexpr id thread_key_base = 0x00010000;     // below any real mapping of a system thread's JNIEnv
constexpr id thread_object_base = 0x80000000;  // high bit set, as the VM may give
constexpr id object_base = 0x00400000;
constexpr jint max_deep = 140;

struct World {
    Vm& vm;
    WorkloadOptions options;
    // Set before the workers and the loader start and not changed after, so they read it without
    // the lock.
    Clock::time_point deadline;

    std::mutex mu;  // guards the fields below; set_stack is done under it
    std::vector<MethodSpec> pool;         // methods of the permanent classes usable mid-stack
    std::vector<MethodSpec> plugin;       // methods of the loaded plugin, empty when unloaded
    std::map<id, std::vector<Frame>> stacks;  // live worker threads and their current stacks
    std::atomic<unsigned> next_thread{0};
    std::atomic<unsigned> next_object{0};

    explicit World(Vm& v, const WorkloadOptions& o) : vm(v), options(o) {}

    // The counter is atomic, so workers restarting at the same time get different numbers. For n =
    // 2 the key is 0x00010080 and the object 0x80000020.
    std::pair<id, id> new_thread_ids() {
        const unsigned n = next_thread++;
        return {thread_key_base + n * 0x40, thread_object_base + n * 0x10};
    }
};

bool uses(const std::vector<Frame>& stack, const std::vector<MethodSpec>& methods) {
    for (const Frame& f : stack)
        for (const MethodSpec& m : methods)
            if (f.method_id == m.method_id) return true;
    return false;
}

Frame frame_of(const MethodSpec& m, std::mt19937& rng) {
    const jint span = std::max<jint>(1, m.end_lineno - m.start_lineno);
    return Frame{m.start_lineno + static_cast<jint>(rng() % static_cast<unsigned>(span)), m.method_id};
}

// A worker's stack, top frame first: Thread.run and Worker.run at the
// bottom, then a random mix; now and then deeper than the agent's cap.
std::vector<Frame> make_stack(World& w, std::mt19937& rng, const std::vector<MethodSpec>& thread_methods,
                              const std::vector<MethodSpec>& worker_methods) {
    const bool deep = rng() % 40 == 0;
    // One stack in 40 is deep, with 101 to 140 frames; the others have 1 to 30. The caller must
    // hold w.mu, because w.plugin is read below.
    const jint depth = deep ? 101 + static_cast<jint>(rng() % (max_deep - 100)) : 1 + static_cast<jint>(rng() % 30);
    std::vector<Frame> bottom_up;
    bottom_up.push_back(frame_of(thread_methods[0], rng));  // Thread.run
    if (depth > 1) bottom_up.push_back(frame_of(worker_methods[0], rng));  // Worker.run
    while (static_cast<jint>(bottom_up.size()) < depth) {
        if (deep) {
            bottom_up.push_back(frame_of(worker_methods[2], rng));  // fib, recursively
        } else if (!w.plugin.empty() && rng() % 4 == 0) {
            bottom_up.push_back(frame_of(w.plugin[rng() % w.plugin.size()], rng));
        } else {
            bottom_up.push_back(frame_of(w.pool[rng() % w.pool.size()], rng));
        }
    }
    // Frames were added from the bottom, but a stack is stored with its top frame first.
    std::reverse(bottom_up.begin(), bottom_up.end());
    return bottom_up;
}

jint pick_status(std::mt19937& rng) {
    // Out of 100 draws, 70 values mean runnable, 10 a monitor wait, 10 a condition wait, and the
    // last two groups of 5 add the interrupted flag.
    const unsigned r = rng() % 100;
    if (r < 70) return JVMPI_THREAD_RUNNABLE;
    if (r < 80) return JVMPI_THREAD_MONITOR_WAIT;
    if (r < 90) return JVMPI_THREAD_CONDVAR_WAIT;
    if (r < 95) return JVMPI_THREAD_RUNNABLE | JVMPI_THREAD_INTERRUPTED;
    return JVMPI_THREAD_CONDVAR_WAIT | JVMPI_THREAD_INTERRUPTED;
}

// The VM learns of the thread before it enters w.stacks, so the loader never finds a key there
// that the VM hasn't been given. Worker 3 is named worker-3 first and worker-3.1 after its first
// restart.
id start_worker_thread(World& w, unsigned index, unsigned generation) {
    const auto [key, object] = w.new_thread_ids();
    std::string name = "worker-" + std::to_string(index);
    if (generation > 0) name += "." + std::to_string(generation);
    w.vm.start_thread({key, name, std::string("main"), std::string("system"), object});
    std::lock_guard<std::mutex> lock(w.mu);
    w.stacks[key] = {};
    return key;
}

// Goes the other way round from the start: the key leaves w.stacks first, so the loader no longer
// touches the thread, and w.mu is free again when the end event is delivered.
void end_worker_thread(World& w, id key) {
    {
        std::lock_guard<std::mutex> lock(w.mu);
        w.stacks.erase(key);
    }
    w.vm.end_thread(key);
}

void run_worker(World& w, unsigned index, const ClassDef& thread_class, const ClassDef& worker_class,
                const ClassDef& string_class) {
    // A fixed seed for each worker makes them differ from each other. The number of steps and the
    // plugin's state still depend on timing.
    std::mt19937 rng(1000 + index);
    unsigned generation = 0;
    id key = start_worker_thread(w, index, generation);
    while (Clock::now() < w.deadline) {
        {
            // Held from choosing the frames until the VM has them. If it were released in between,
            // the loader could unload the plugin and this stack would then name a dropped method.
            std::lock_guard<std::mutex> lock(w.mu);
            std::vector<Frame> stack = make_stack(w, rng, thread_class.methods, worker_class.methods);
            // A copy stays here so the loader can search and rewrite it; the VM takes the other.
            w.stacks[key] = stack;
            w.vm.set_stack(key, std::move(stack));
        }
        w.vm.set_status(key, pick_status(rng));
        // About one step in 16 allocates. The shared counter spaces the addresses 8 bytes apart,
        // from 0x00400000 on, so no two workers use the same one.
        if (rng() % 16 == 0) w.vm.allocate(key, string_class.class_id, object_base + 8 * w.next_object++);
        if (rng() % 300 == 0) {  // the thread ends and another takes its place
            end_worker_thread(w, key);
            key = start_worker_thread(w, index, ++generation);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(w.options.step_ms));
    }
    end_worker_thread(w, key);
}

// Loads and unloads the plugin class. Before an unload every stack is moved
// off its methods, so no frame ever names a method the agent has dropped.
void run_loader(World& w) {
    std::mt19937 rng(7);
    int generation = 0;
    std::optional<ClassDef> loaded;
    // Sleeps in short pieces and gives up at the deadline, so the final join isn't held up by a
    // long pause.
    auto pause_until = [&](Clock::time_point t) {
        while (Clock::now() < t && Clock::now() < w.deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    while (Clock::now() < w.deadline) {
        pause_until(Clock::now() + std::chrono::milliseconds(100 + rng() % 200));
        if (Clock::now() >= w.deadline) break;
        if (!loaded) {
            loaded = plugin_class(generation++);
            w.vm.load_class(loaded->class_id, loaded->name, loaded->source, loaded->methods);
            // Taken only after load_class has returned, so workers can't pick a method before the
            // VM knows its class.
            std::lock_guard<std::mutex> lock(w.mu);
            w.plugin = loaded->methods;
        } else {
            {
                std::lock_guard<std::mutex> lock(w.mu);
                for (auto& [key, stack] : w.stacks) {
                    if (!uses(stack, w.plugin)) continue;
                    std::vector<Frame> kept;
                    // Each frame is tested as a stack of one. A stack of step, put, run, run
                    // becomes put, run, run; the order of the rest is kept.
                    for (const Frame& f : stack)
                        if (!uses({f}, w.plugin)) kept.push_back(f);
                    stack = kept;
                    w.vm.set_stack(key, std::move(kept));
                }
                // Cleared under the same lock as the rewriting, so no worker can choose a plugin
                // method again before the unload below.
                w.plugin.clear();
            }
            w.vm.unload_class(loaded->class_id);
            loaded.reset();
        }
    }
}

}  // namespace

void play_workload(Vm& vm, const WorkloadOptions& options) {
    World w(vm, options);
    const std::vector<ClassDef> classes = permanent_classes();
    const ClassDef& object_class = classes[0];
    const ClassDef& thread_class = classes[1];
    const ClassDef& string_class = classes[2];
    const ClassDef& main_class = classes[3];
    const ClassDef& worker_class = classes[4];
    // Loaded before any thread gets a stack, so the frames below name methods the VM already has.
    for (const ClassDef& c : classes) vm.load_class(c.class_id, c.name, c.source, c.methods);
    for (std::size_t i = 0; i < classes.size(); ++i) {
        if (i == 1 || i == 3 || i == 4) continue;  // Thread, Main and Worker frame the stacks
        for (const MethodSpec& m : classes[i].methods) w.pool.push_back(m);
    }
    // Only compute and fib are added from Worker, since its run is placed at the bottom by
    // make_stack. The pool ends up with 10 methods.
    w.pool.push_back(worker_class.methods[1]);
    w.pool.push_back(worker_class.methods[2]);

    // The VM's own threads. "Signal Dispatcher" is not announced: the
    // agent meets it through an allocation and asks for its start event.
    struct Fixed {
        const char* name;
        std::optional<std::string> group, parent;
        std::vector<Frame> stack;
        jint status;
        bool announce;
    };
    const std::vector<Fixed> fixed = {
        {"main", std::string("main"), std::string("system"),
         {{231, thread_class.methods[1].method_id}, {12, main_class.methods[0].method_id}},
         JVMPI_THREAD_CONDVAR_WAIT, true},
        {"Reference Handler", std::string("system"), std::nullopt, {{187, object_class.methods[1].method_id}},
         JVMPI_THREAD_CONDVAR_WAIT, true},
        {"Finalizer", std::string("system"), std::nullopt,
         {{181, object_class.methods[1].method_id}, {601, thread_class.methods[0].method_id}},
         JVMPI_THREAD_MONITOR_WAIT, true},
        {"Signal Dispatcher", std::string("system"), std::nullopt, {}, JVMPI_THREAD_RUNNABLE, false},
    };
    std::vector<id> fixed_keys;
    for (const Fixed& f : fixed) {
        const auto [key, object] = w.new_thread_ids();
        vm.start_thread({key, std::string(f.name), f.group, f.parent, object}, f.announce);
        vm.set_stack(key, f.stack);
        vm.set_status(key, f.status);
        fixed_keys.push_back(key);
    }
    // Index 3 is the unannounced Signal Dispatcher, so this line depends on the order of the list
    // above.
    vm.allocate(fixed_keys[3], string_class.class_id, object_base + 8 * w.next_object++);

    vm.init_done();

    // Counted from after init done, so the setup takes nothing from the run. Microseconds keep
    // fractions: 0.25 seconds becomes 250000.
    w.deadline = Clock::now() + std::chrono::microseconds(static_cast<long long>(options.seconds * 1e6));
    std::vector<std::thread> workers;
    for (int i = 0; i < options.threads; ++i)
        workers.emplace_back(run_worker, std::ref(w), static_cast<unsigned>(i), std::cref(thread_class),
                             std::cref(worker_class), std::cref(string_class));
    std::thread loader(run_loader, std::ref(w));
    // The threads hold references to w and to the classes, both locals here, so every one must be
    // joined before returning.
    for (std::thread& t : workers) t.join();
    loader.join();
}

}  // namespace simvm
