// Random sequences of VM events through the agent's own dispatcher: simvm
// delivers thread start and end, allocation, class load (with the
// dispatcher's _methods_lock) and unload to handle_event, and snapshots run
// in between, filling the caches and sending their units down a socket pair
// to talmer's parser. After every step the registry is checked against its
// invariants and against a small model of what the events asked for:
//   - every method in the MethodTable is in its class's method list, and that
//     class is in the ClassTable; each record carries its own id;
//   - the caches hold only ids the tables hold, the MethodCache the table's
//     own record, the ClassCache a copy with the same texts;
//   - the ThreadTable and EndedThreadSet hold exactly the keys the events
//     left there; sequence numbers are distinct, the newest is the counter;
//   - an unload prints one removal line per method it removed, in order;
//   - a snapshot resumes every thread and enables the GC again, and it sends
//     a unit exactly when every frame's method is known or was met unknown
//     before (its class asked for, it gets stand-in lines);
//   - every unit sent parses, with the threads and methods the model expects.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/agent_state.h"
#include "agent/entry.h"
#include "collector/link.h"
#include "fuzz_check.h"
#include "registry/class_registry.h"
#include "registry/thread_registry.h"
#include "sampling/sampler.h"
#include "sampling/snapshot.h"
#include "simvm/simvm.h"
#include "talmer/stream_parser.h"

namespace {

using orvik::fuzz::ByteReader;
using orvik::fuzz::StdoutCapture;
using orvik::vm_id;

constexpr int kThreadKeys = 12;
constexpr int kClassIds = 8;
constexpr int kMethodIds = 24;
constexpr std::size_t kMaxSteps = 400;

vm_id thread_key(unsigned i) {
    i %= kThreadKeys;
    return i < 9 ? 0x1000 + i * 0x10 : 0x80000000u + i;  // some with the top bit set
}
vm_id class_id(unsigned i) {
    i %= kClassIds;
    return i < 6 ? 0x20000 + i * 0x100 : 0xFFFF0000u + i;
}
vm_id method_id(unsigned i) {
    i %= kMethodIds;
    return i < 20 ? 0x30000 + i * 4 : 0xF0000000u + i;
}
vm_id object_id(unsigned i) { return (i % 4) == 0 ? 0 : 0x50000 + (i % 4); }

// Texts of every kind the VM may give: short, empty, with the stream's own
// punctuation, and longer than a 512-byte buffer.
std::string text(ByteReader& in, const char* base) {
    const unsigned k = in.byte();
    switch (k % 5) {
    case 0: return base + std::to_string(k >> 3);
    case 1: return "";
    case 2: return std::string(base) + " with spaces ! and = signs,\na line feed and a\rreturn";
    case 3: return std::string(500 + (k >> 3), 'x');
    default: return std::string(base) + "$" + std::to_string(k);
    }
}

// A method or class name: never empty, as a VM gives them.
std::string name_text(ByteReader& in, const char* base) {
    std::string t = text(in, base);
    return t.empty() ? base : t;
}

std::optional<std::string> maybe_text(ByteReader& in, const char* base) {
    if ((in.byte() & 3) == 0) return std::nullopt;
    return text(in, base);
}

std::string hex8(vm_id id) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(id));
    return buf;
}

// What the events have asked of the registry.
struct Model {
    std::set<vm_id> threads, ended;
    std::uint32_t starts = 0;
    std::map<vm_id, vm_id> methods;                     // method id -> class id of its record
    std::map<vm_id, std::vector<vm_id>> method_lists;   // class id -> listed method ids
    std::set<vm_id> classes;
    // simvm's side, to know what a snapshot and a request will find.
    std::map<vm_id, std::vector<simvm::Frame>> stacks;  // live simvm threads
    std::map<vm_id, vm_id> objects;                     // thread key -> thread object
    std::map<vm_id, std::vector<vm_id>> vm_classes;     // loaded in simvm: its methods
    std::map<vm_id, vm_id> vm_method_class;             // what simvm's GetMethodClass answers
    // Methods a snapshot met unknown and asked the class of: met again, they
    // get stand-in lines instead of abandoning the snapshot.
    std::set<vm_id> requested;
};

// The registry's side of a requested class load that simvm answers by
// replaying the class's latest load.
void replay_class_load(Model& m, vm_id cid) {
    auto loaded = m.vm_classes.find(cid);
    if (loaded == m.vm_classes.end()) return;
    std::vector<vm_id>& list = m.method_lists[cid];
    for (vm_id mid : loaded->second) {
        m.methods.emplace(mid, cid);
        list.push_back(mid);
    }
    m.classes.insert(cid);
}

struct World {
    simvm::Vm vm;
    Model model;
    int sink = -1;  // our end of the collector socket pair
    std::unique_ptr<talmer::StreamParser> parser;
    std::vector<std::size_t> unit_threads, unit_methods;  // of units the parser delivered
    std::string header;
};

void check_registry(const Model& m) {
    using namespace orvik;
    for (const auto& [mid, record] : method_table) {
        FUZZ_CHECK(record && record->method_id == mid, "method record under %s holds another id", hex8(mid).c_str());
        auto list = class_method_index.find(record->class_id);
        FUZZ_CHECK(list != class_method_index.end(), "method %s: its class %s has no method list", hex8(mid).c_str(),
                   hex8(record->class_id).c_str());
        bool listed = false;
        for (vm_id x : list->second) listed = listed || x == mid;
        FUZZ_CHECK(listed, "method %s is not in its class's method list", hex8(mid).c_str());
        FUZZ_CHECK(class_table.count(record->class_id) == 1, "method %s: class %s not in the ClassTable",
                   hex8(mid).c_str(), hex8(record->class_id).c_str());
    }
    for (const auto& [cid, record] : class_table)
        FUZZ_CHECK(record.class_id == cid, "class record under %s holds another id", hex8(cid).c_str());
    for (const auto& [mid, record] : method_cache) {
        auto it = method_table.find(mid);
        FUZZ_CHECK(it != method_table.end(), "MethodCache holds %s, the MethodTable does not", hex8(mid).c_str());
        FUZZ_CHECK(it->second.get() == record, "MethodCache entry %s is not the table's record", hex8(mid).c_str());
    }
    for (const auto& [cid, copy] : class_cache) {
        auto it = class_table.find(cid);
        FUZZ_CHECK(it != class_table.end(), "ClassCache holds %s, the ClassTable does not", hex8(cid).c_str());
        const ClassRecord& r = it->second;
        FUZZ_CHECK(copy.class_id == cid && copy.name == r.name && copy.source_name == r.source_name,
                   "ClassCache copy of %s differs from the table's record", hex8(cid).c_str());
        if (copy.line && r.line)
            FUZZ_CHECK(std::strcmp(copy.line->text, r.line->text) == 0, "class lines of %s differ", hex8(cid).c_str());
    }

    // Against the model.
    FUZZ_CHECK(method_table.size() == m.methods.size(), "%zu methods, model %zu", method_table.size(),
               m.methods.size());
    for (const auto& [mid, cid] : m.methods) {
        auto it = method_table.find(mid);
        FUZZ_CHECK(it != method_table.end() && it->second->class_id == cid, "method %s should belong to %s",
                   hex8(mid).c_str(), hex8(cid).c_str());
    }
    FUZZ_CHECK(class_table.size() == m.classes.size(), "%zu classes, model %zu", class_table.size(), m.classes.size());
    for (vm_id cid : m.classes) FUZZ_CHECK(class_table.count(cid) == 1, "class %s missing", hex8(cid).c_str());
    FUZZ_CHECK(class_method_index.size() == m.method_lists.size(), "%zu method lists, model %zu",
               class_method_index.size(), m.method_lists.size());
    for (const auto& [cid, list] : m.method_lists) {
        auto it = class_method_index.find(cid);
        FUZZ_CHECK(it != class_method_index.end() && it->second == list, "method list of %s differs",
                   hex8(cid).c_str());
    }

    FUZZ_CHECK(thread_table.size() == m.threads.size(), "%zu threads, model %zu", thread_table.size(),
               m.threads.size());
    for (vm_id key : m.threads) FUZZ_CHECK(thread_table.count(key) == 1, "thread %s missing", hex8(key).c_str());
    FUZZ_CHECK(ended_threads == m.ended, "EndedThreadSet differs from the end events");
    FUZZ_CHECK(thread_sequence == m.starts, "thread_sequence %u after %u start events", thread_sequence, m.starts);
    std::set<std::uint32_t> sequences;
    for (const auto& [key, record] : thread_table) {
        FUZZ_CHECK(record.sequence >= 1 && record.sequence <= thread_sequence, "sequence %u of %s out of range",
                   record.sequence, hex8(key).c_str());
        FUZZ_CHECK(sequences.insert(record.sequence).second, "sequence %u twice", record.sequence);
        FUZZ_CHECK(record.text_block.length <= 511 && record.text_block.text[record.text_block.length] == '\0',
                   "text block of %s not cut or not terminated", hex8(key).c_str());
    }
}

// Reads what the agent sent so far and feeds it to the parser.
void drain(World& w) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(w.sink, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const bool ok = w.parser->feed(buf, static_cast<std::size_t>(n));
        FUZZ_CHECK(ok, "talmer rejects the agent's stream at line %llu: %s",
                   static_cast<unsigned long long>(w.parser->error().line), w.parser->error().message.c_str());
    }
}

void snapshot(World& w, JNIEnv* self) {
    Model& m = w.model;
    // The unit is sent exactly when every frame names a known method, or an
    // unknown one whose class an earlier snapshot already asked for.
    std::set<vm_id> frame_methods, unknown;
    for (vm_id key : m.threads) {
        auto s = m.stacks.find(key);
        if (s == m.stacks.end()) continue;
        for (std::size_t i = 0; i < s->second.size() && i < 100; ++i) {
            frame_methods.insert(s->second[i].method_id);
            if (m.methods.count(s->second[i].method_id) == 0) unknown.insert(s->second[i].method_id);
        }
    }
    std::vector<vm_id> newly_unknown;
    for (vm_id mid : unknown)
        if (m.requested.count(mid) == 0) newly_unknown.push_back(mid);
    const bool complete = newly_unknown.empty();
    const std::int32_t count_before = orvik::message_stats.message_count;
    const std::size_t units_before = w.unit_threads.size();
    orvik::take_snapshot(w.header, self);
    drain(w);
    // An abandoned snapshot asked for the classes of its new unknown methods,
    // in ascending order, a class met twice in a row once; simvm answers for
    // a class it still has loaded.
    vm_id last_class = 0;
    for (vm_id mid : newly_unknown) {
        m.requested.insert(mid);
        auto c = m.vm_method_class.find(mid);
        if (c == m.vm_method_class.end() || c->second == last_class) continue;
        replay_class_load(m, c->second);
        last_class = c->second;
    }

    FUZZ_CHECK(w.vm.suspended_count() == 0, "%d threads left suspended", w.vm.suspended_count());
    FUZZ_CHECK(w.vm.gc_disabled_depth() == 0, "GC left disabled (%d)", w.vm.gc_disabled_depth());
    for (const char* lock : {"_threads_lock", "_methods_lock", "_output_lock"})
        FUZZ_CHECK(w.vm.monitor_is_free(lock), "%s still held", lock);
    FUZZ_CHECK(orvik::message_stats.message_count == count_before + (complete ? 1 : 0),
               "message count %d -> %d, snapshot %s", count_before, orvik::message_stats.message_count,
               complete ? "complete" : "abandoned");
    FUZZ_CHECK(w.unit_threads.size() == units_before + (complete ? 1 : 0), "units parsed %zu -> %zu", units_before,
               w.unit_threads.size());
    if (complete) {
        FUZZ_CHECK(w.unit_threads.back() == m.threads.size(), "unit with %zu threads, model %zu",
                   w.unit_threads.back(), m.threads.size());
        FUZZ_CHECK(w.unit_methods.back() == frame_methods.size(), "unit with %zu methods, model %zu",
                   w.unit_methods.back(), frame_methods.size());
    }
}

void step(World& w, ByteReader& in, StdoutCapture& out) {
    simvm::Vm& vm = w.vm;
    Model& m = w.model;
    const unsigned op = in.byte();
    switch (op % 12) {
    case 0:
    case 1: {  // thread start
        const vm_id key = thread_key(in.byte());
        simvm::ThreadSpec spec{key, maybe_text(in, "T"), maybe_text(in, "G"), maybe_text(in, "P"), object_id(in.byte())};
        const std::uint32_t before = orvik::thread_sequence;
        vm.start_thread(spec);
        // The start draws the next number; its record is the newest.
        FUZZ_CHECK(orvik::thread_sequence == before + 1, "a start event drew %u numbers", orvik::thread_sequence - before);
        FUZZ_CHECK(orvik::thread_table.count(key) && orvik::thread_table.at(key).sequence == orvik::thread_sequence,
                   "thread %s does not carry the newest sequence number", hex8(key).c_str());
        m.threads.insert(key);
        m.stacks[key].clear();  // a new simvm thread has no stack yet
        if (spec.thread_object)
            m.objects[key] = spec.thread_object;
        else
            m.objects.erase(key);
        ++m.starts;
        break;
    }
    case 2: {  // thread end
        const vm_id key = thread_key(in.byte());
        vm.end_thread(key);
        m.threads.erase(key);
        if (!orvik::catchup_done.load()) m.ended.insert(key);  // only the catch-up reads them
        m.stacks.erase(key);
        m.objects.erase(key);  // simvm forgets the thread and its object
        break;
    }
    case 3: {  // allocation: perhaps the catch-up
        const vm_id key = thread_key(in.byte());
        const unsigned k = in.byte();
        const vm_id cls = (k & 1) ? class_id(k >> 1) : 0;
        const vm_id obj = object_id(k >> 4);
        const bool was_done = orvik::catchup_done.load();
        const std::uint32_t before = orvik::thread_sequence;
        // Allocation events stay on until the catch-up is done.
        const bool enabled = vm.event_enabled(JVMPI_EVENT_OBJECT_ALLOC);
        FUZZ_CHECK(enabled == !was_done, "allocation events %s while the catch-up is %s", enabled ? "on" : "off",
                   was_done ? "done" : "waiting");
        vm.allocate(key, cls, obj);
        const auto object = m.objects.find(key);
        const vm_id thread_object = object == m.objects.end() ? 0 : object->second;
        const bool request = !was_done && cls != 0 && !m.threads.count(key) && !m.ended.count(key) &&
                             thread_object != 0 && thread_object != obj;
        FUZZ_CHECK(orvik::catchup_done.load() == (was_done || request), "catch-up %s after an allocation that %s",
                   orvik::catchup_done.load() ? "done" : "waiting", request ? "should request" : "should not");
        // simvm answers for the first thread holding that object, if it lives.
        vm_id answered = 0;
        if (request) {
            m.ended.clear();  // nothing reads them once the catch-up is done
            for (const auto& [k2, o] : m.objects) {
                if (o == thread_object) {
                    if (m.stacks.count(k2)) answered = k2;
                    break;
                }
            }
        }
        if (answered != 0) {
            m.threads.insert(answered);
            ++m.starts;
            FUZZ_CHECK(orvik::thread_table.count(answered) &&
                           orvik::thread_table.at(answered).sequence == orvik::thread_sequence,
                       "the requested start of %s is not the newest record", hex8(answered).c_str());
        }
        FUZZ_CHECK(orvik::thread_sequence - before == (answered != 0 ? 1u : 0u), "allocation drew %u numbers",
                   orvik::thread_sequence - before);
        break;
    }
    case 4: {  // thread object for the catch-up
        const vm_id key = thread_key(in.byte());
        const vm_id object = object_id(in.byte());
        vm.set_thread_object(key, object);
        if (object)
            m.objects[key] = object;
        else
            m.objects.erase(key);
        break;
    }
    case 5:
    case 6: {  // class load
        const vm_id cid = class_id(in.byte());
        std::vector<simvm::MethodSpec> methods;
        const unsigned count = in.byte() % 6;
        for (unsigned i = 0; i < count; ++i) {
            const vm_id mid = method_id(in.byte());
            methods.push_back({name_text(in, "m"), name_text(in, "(I)V"), mid, 0, 0});
        }
        vm.load_class(cid, name_text(in, "C"), maybe_text(in, "C.java"), methods);
        std::vector<vm_id>& vm_list = m.vm_classes[cid];
        vm_list.clear();
        for (const auto& spec : methods) {
            vm_list.push_back(spec.method_id);
            m.vm_method_class[spec.method_id] = cid;
        }
        std::vector<vm_id>& list = m.method_lists[cid];
        for (const auto& spec : methods) {
            m.methods.emplace(spec.method_id, cid);  // an id already registered keeps its class
            list.push_back(spec.method_id);
        }
        m.classes.insert(cid);
        break;
    }
    case 7: {  // class unload: one removal line per method removed
        const vm_id cid = class_id(in.byte());
        out.take();
        vm.unload_class(cid);
        // simvm forgets the methods of the class's latest load that still
        // name it; a method of an earlier load keeps naming it.
        if (auto loaded = m.vm_classes.find(cid); loaded != m.vm_classes.end()) {
            for (vm_id mid : loaded->second) {
                auto c = m.vm_method_class.find(mid);
                if (c != m.vm_method_class.end() && c->second == cid) m.vm_method_class.erase(c);
            }
        }
        m.vm_classes.erase(cid);
        std::string expected;
        auto list = m.method_lists.find(cid);
        if (list != m.method_lists.end()) {
            for (vm_id mid : list->second)
                if (m.methods.erase(mid)) expected += "~MI " + hex8(mid) + "\n";
            m.method_lists.erase(list);
        }
        m.classes.erase(cid);
        const std::string printed = out.take();
        FUZZ_CHECK(printed == expected, "unload of %s printed \"%s\", expected \"%s\"", hex8(cid).c_str(),
                   printed.c_str(), expected.c_str());
        break;
    }
    case 8: {  // a stack for a simvm thread, with known and unknown methods
        const vm_id key = thread_key(in.byte());
        const unsigned k = in.byte();
        const std::size_t frames = (k & 15) == 15 ? 120 : k % 8;
        std::vector<simvm::Frame> stack;
        for (std::size_t i = 0; i < frames; ++i) {
            const unsigned f = in.byte();
            const vm_id mid = (f & 0x1F) == 0x1F ? 0xDEAD0000u + f : method_id(f);
            stack.push_back({static_cast<jint>(f) - 128, mid});
        }
        if (m.stacks.count(key)) m.stacks[key] = stack;
        vm.set_stack(key, stack);
        break;
    }
    case 9: {  // thread status: runnable, interrupted, waiting, unknown
        static constexpr jint kStatus[] = {1, 1 | 0x4000, 2, 0, -1};
        vm.set_status(thread_key(in.byte()), kStatus[in.byte() % 5]);
        break;
    }
    case 10: {  // a snapshot, on a registered thread or on another
        const unsigned k = in.byte();
        JNIEnv* self = (k & 1) ? reinterpret_cast<JNIEnv*>(thread_key(k >> 1)) : vm.main_env();
        snapshot(w, self);
        break;
    }
    default: {  // a requested class load for a class simvm has loaded
        const vm_id cid = class_id(in.byte());
        orvik::jvmpi->RequestEvent(JVMPI_EVENT_CLASS_LOAD, reinterpret_cast<void*>(cid));
        // simvm replays the class's latest load, typed as requested.
        replay_class_load(m, cid);
        break;
    }
    }
    check_registry(m);
}

void reset_agent() {
    orvik::reset_collector_link();
    orvik::reset_sampler();
    orvik::reset_thread_registry();
    orvik::reset_class_registry();
    orvik::reset_agent_state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static StdoutCapture* out = new StdoutCapture();
    out->clear();
    ByteReader in(data, size);
    reset_agent();
    {
        auto w = std::make_unique<World>();
        w->vm.set_profiler_exit_returns(true);
        const bool hotspot = (in.byte() & 1) != 0;
        const char* options = hotspot ? "server=127.0.0.1,port=9,refresh=50,hotspot=true"
                                      : "server=127.0.0.1,port=9,refresh=50";
        FUZZ_CHECK(JVM_OnLoad(w->vm.java_vm(), const_cast<char*>(options), nullptr) == JNI_OK, "JVM_OnLoad failed");
        FUZZ_CHECK(orvik::hotspot_mode() == hotspot, "hotspot mode not as asked");

        // The collector link: one end of a socket pair, read after each snapshot.
        int pair[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0, "socketpair: %s", std::strerror(errno));
        const int buffer = 1 << 20;
        ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        orvik::collector_link.socket_handle.store(pair[0]);
        w->sink = pair[1];
        World* world = w.get();
        w->parser = std::make_unique<talmer::StreamParser>([world](const talmer::Unit& u) {
            world->unit_threads.push_back(u.threads.size());
            world->unit_methods.push_back(u.methods.size());
        });
        w->header = orvik::report_header +
                    " !os.arch=x86!os.name=Linux!os.version=6!java.vm.name=simvm!java.vm.info=fuzz!"
                    "java.vm.version=1!java.vm.vendor=orvik!java.runtime.name=simvm!java.runtime.version=1\n";

        std::size_t steps = 0;
        for (; steps < kMaxSteps && !in.done(); ++steps) step(*w, in, *out);
        snapshot(*w, w->vm.main_env());
        static const bool verbose = std::getenv("ORVIK_FUZZ_VERBOSE") != nullptr;
        if (verbose)
            std::fprintf(stderr, "registry: %zu steps, %zu units parsed, %zu threads, %zu methods, %zu classes\n",
                         steps, w->unit_threads.size(), orvik::thread_table.size(), orvik::method_table.size(),
                         orvik::class_table.size());

        orvik::reset_collector_link();  // closes the agent's end
        ::close(w->sink);
    }
    reset_agent();
    return 0;
}
