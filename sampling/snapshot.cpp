// One sampling pass. The working state (message text, the copied thread
// list, the trace buffer, the identifier sets) is static and reused, so a snapshot
// in steady state allocates nothing: clear() keeps every capacity. Only the
// sampler thread runs this, one call at a time.
#include "sampling/snapshot.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/agent_state.h"
#include "collector/link.h"
#include "platform/thread.h"
#include "registry/class_registry.h"
#include "registry/thread_registry.h"
#include "stream/stream_format.h"

namespace orvik {

namespace {

constexpr jint kTraceDepth = 100;
constexpr std::int32_t kPieceSize = 1024;

// The distinct identifiers met in one snapshot, in the order first met. An
// open-addressing table whose slots carry the number of the snapshot that
// filled them: a slot of an earlier snapshot counts as empty, so starting a
// snapshot clears nothing. Sorting only the distinct identifiers, not every
// frame, keeps the per-frame cost to one probe.
class IdSet {
public:
    IdSet() { rebuild(8192); }

    void start() {
        ids_.clear();
        if (++epoch_ == 0) {  // wrapped: every slot must read as empty again
            for (Slot& s : slots_) s.epoch = 0;
            epoch_ = 1;
        }
    }

    void add(vm_id id) {
        std::size_t i = slot_of(id);
        for (;;) {
            Slot& s = slots_[i];
            if (s.epoch != epoch_) {
                s.id = id;
                s.epoch = epoch_;
                ids_.push_back(id);
                // At most half full: probes stay short. Growing is rare and
                // only on a snapshot larger than every one before it.
                if (2 * ids_.size() > slots_.size()) rebuild(2 * slots_.size());
                return;
            }
            if (s.id == id) return;
            i = (i + 1) & mask_;
        }
    }

    // The distinct identifiers, ascending.
    std::vector<vm_id>& sorted() {
        std::sort(ids_.begin(), ids_.end());
        return ids_;
    }
    std::size_t size() const { return ids_.size(); }

private:
    struct Slot {
        vm_id id = 0;
        std::uint32_t epoch = 0;
    };

    std::size_t slot_of(vm_id id) const {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
    }

    void rebuild(std::size_t capacity) {
        slots_.assign(capacity, Slot{});
        mask_ = capacity - 1;
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) --shift_;
        ids_.reserve(capacity / 2);
        if (epoch_ == 0) epoch_ = 1;
        for (vm_id id : ids_) {
            std::size_t i = slot_of(id);
            while (slots_[i].epoch == epoch_) i = (i + 1) & mask_;
            slots_[i].id = id;
            slots_[i].epoch = epoch_;
        }
    }

    std::vector<Slot> slots_;
    std::vector<vm_id> ids_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::uint32_t epoch_ = 0;
};

void library_give() { std::this_thread::yield(); }

std::atomic<ProcessorGive> g_give{library_give};
std::atomic<platform::ScheduleReader> g_read_schedule{platform::read_own_schedule};

// Lets a thread that waits for the sampler's processor have it, every
// kGiveEvery of snapshot work, where no thread is held. The scheduler leaves
// a running thread its slice (milliseconds), so without this a thread woken
// on the sampler's processor (one starting, one back from I/O) waits for the
// rest of a snapshot of hundreds of threads although it needs nothing the
// snapshot holds. Where processors are oversubscribed, a give makes the
// sampler wait behind every ready thread (Linux's scheduler also moves a
// yielding thread's claim back a slice each time), and the snapshot and the
// holds that follow stretch. So a snapshot gives only when the one before
// waited for a processor no longer than it ran; where the OS cannot say how
// long the sampler waited, it never gives.
class ProcessorShare {
public:
    using clock = std::chrono::steady_clock;
    // A thread that starts another one wakes two or three times while doing
    // so, and each wake-up that lands on the sampler's processor waits up to
    // this long: at 100 us that was a start's 99th percentile beside 500
    // waiting threads; a give costs the sampler about a microsecond.
    static constexpr clock::duration kGiveEvery = std::chrono::microseconds(20);

    void start() {
        measured_ = g_read_schedule.load(std::memory_order_relaxed)(at_start_);
        last_ = clock::now();
    }

    void share() {
        if (!giving_) return;
        const clock::time_point now = clock::now();
        if (now - last_ < kGiveEvery) return;
        g_give.load(std::memory_order_relaxed)();
        last_ = clock::now();
    }

    // Decides from this snapshot's waits whether the next one gives.
    void finish() {
        platform::ScheduleTimes now;
        const bool measured = measured_ && g_read_schedule.load(std::memory_order_relaxed)(now);
        giving_ = measured && platform::waited_no_longer_than_ran(at_start_, now);
        measured_ = false;
    }

    void reset() {
        giving_ = false;
        measured_ = false;
    }

private:
    clock::time_point last_{};
    platform::ScheduleTimes at_start_{};
    bool measured_ = false;
    bool giving_ = false;  // the first snapshot only measures
};

// What a snapshot keeps of one registered thread: copied from the
// ThreadTable under threads_lock, so the stacks are taken and the message
// built without it.
struct ThreadCopy {
    vm_id key;
    std::uint32_t sequence;
    std::uint32_t text_at;  // the text block in SnapshotWork::texts
    std::uint32_t text_length;
    bool held;  // the suspension rule picked it: suspended for its own trace
};

struct SnapshotWork {
    std::string message;
    std::vector<ThreadCopy> threads;  // ascending key order, as in the ThreadTable
    std::string texts;                // the copied text blocks, back to back
    // The previous snapshot's copy: a thread still there with the same
    // record (same sequence number) takes its text block from here, which
    // is contiguous and warm, instead of from the table's node.
    std::vector<ThreadCopy> previous_threads;
    std::string previous_texts;
    std::uint32_t copied_epoch = 0;  // thread_registry_epoch of the previous copy
    std::vector<vm_id> suspended;     // the key held at the moment, if any
    IdSet methods;                    // distinct method identifiers of the frames
    ProcessorShare share;
    std::vector<vm_id> classes;       // sorted and deduplicated before use
    // Classes of methods written with stand-in lines; a class no table holds
    // gets a stand-in line only when it is one of these.
    std::vector<vm_id> stand_in_classes;
    // Methods met for the first time in no table; they abandon the snapshot.
    std::vector<vm_id> unknown_methods;
    JVMPI_CallFrame frames[kTraceDepth];  // one trace, reused for every thread

    SnapshotWork() {
        message.reserve(64 * 1024);
        threads.reserve(256);
        texts.reserve(256 * 64);
        previous_threads.reserve(256);
        previous_texts.reserve(256 * 64);
        suspended.reserve(1);
        classes.reserve(1024);
        unknown_methods.reserve(64);
    }
};

// What a method or class that no table knows is called on its stand-in line.
constexpr const char kUnknownText[] = "unknown";

// Never destroyed: the process may exit while the sampler is mid-snapshot.
SnapshotWork& work() {
    static SnapshotWork* w = new SnapshotWork;
    return *w;
}

void sort_unique(std::vector<vm_id>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

JNIEnv* env_of(vm_id key) { return reinterpret_cast<JNIEnv*>(key); }

void leave_all_locks() {
    jvmpi->RawMonitorExit(output_lock);
    jvmpi->RawMonitorExit(methods_lock);
    jvmpi->RawMonitorExit(threads_lock);
}

// Copies what the message needs of every registered thread and lists the
// keys whose stacks are about to be taken. Called with threads_lock held, so
// it reads only the registry's contiguous listing and, for a thread the
// previous snapshot did not see with this record, the record's text block.
void copy_threads(SnapshotWork& w) {
    std::swap(w.threads, w.previous_threads);
    std::swap(w.texts, w.previous_texts);
    if (w.copied_epoch != thread_registry_epoch) w.previous_threads.clear();
    w.copied_epoch = thread_registry_epoch;
    w.threads.clear();
    w.texts.clear();
    traced_threads.keys.clear();
    auto before = w.previous_threads.cbegin();
    const auto before_end = w.previous_threads.cend();
    for (const ThreadListing& listing : thread_listings) {
        while (before != before_end && before->key < listing.key) ++before;
        ThreadCopy t{};
        t.key = listing.key;
        t.sequence = listing.sequence;
        t.text_at = static_cast<std::uint32_t>(w.texts.size());
        if (before != before_end && before->key == listing.key && before->sequence == listing.sequence) {
            t.text_length = before->text_length;
            w.texts.append(w.previous_texts, before->text_at, before->text_length);
        } else {
            const Text512& text = listing.record->second.text_block;
            t.text_length = text.length;
            w.texts.append(text.text, text.length);
        }
        w.threads.push_back(t);
        traced_threads.keys.push_back(listing.key);
    }
}

void resume_held(SnapshotWork& w) {
    for (auto it = w.suspended.rbegin(); it != w.suspended.rend(); ++it) jvmpi->ResumeThread(env_of(*it));
    w.suspended.clear();
}

// Takes every copied thread's stack and writes its block. A thread that the
// suspension rule picks (runnable, never the caller; every other thread too
// in hotspot mode) is suspended for its own second status and trace only and
// resumed before its block is written and the next thread is asked about: no
// thread is held while another is suspended or traced or while text is
// written, so how long one is held grows neither with the other threads nor
// with the time each suspension takes when CPUs are scarce.
void take_stacks(SnapshotWork& w, vm_id self_key) {
    // The first statuses, before anyone is held.
    const bool hold_all = hotspot_mode();
    for (ThreadCopy& t : w.threads) {
        const jint status = jvmpi->GetThreadStatus(env_of(t.key));
        t.held = t.key != self_key && (hold_all || (status & ~JVMPI_THREAD_INTERRUPTED) == JVMPI_THREAD_RUNNABLE);
        w.share.share();
    }

    std::string& out = w.message;
    append_message_start(out, static_cast<std::uint32_t>(w.threads.size()));
    std::size_t taken = 0;
    for (const ThreadCopy& t : w.threads) {
        if (t.held) {
            // Listed before suspending: a failed listing leaves nobody held.
            w.suspended.push_back(t.key);
            jvmpi->SuspendThread(env_of(t.key));
        }
        const jint status = jvmpi->GetThreadStatus(env_of(t.key));
        JVMPI_CallTrace trace;
        trace.env_id = env_of(t.key);
        trace.num_frames = 0;
        trace.frames = w.frames;
        jvmpi->GetCallTrace(&trace, kTraceDepth);
        resume_held(w);
        // No VM call about this thread from here on: its end need not wait.
        traced_threads.taken.store(++taken);

        append_thread_start(out, t.key);
        out.append(w.texts, t.text_at, t.text_length);
        append_unsigned_line(out, t.sequence);
        append_signed_line(out, status);
        // The buffer holds kTraceDepth frames whatever count the VM reports;
        // the count line says how many frame lines follow.
        const jint frames = std::min(trace.num_frames, kTraceDepth);
        append_num_frames(out, frames);
        append_frame_lines(out, w.frames, frames);
        for (jint i = 0; i < frames; ++i) w.methods.add(id_of(w.frames[i].method_id));
        w.share.share();
    }
}

// Writes the method and class lines of the traces written by take_stacks;
// false when a method or class is unknown to every table, in which case the
// caller abandons the snapshot.
bool build_message(SnapshotWork& w) {
    std::string& out = w.message;
    append_methods_count(out, static_cast<std::uint32_t>(w.methods.size()));
    for (const vm_id method_id : w.methods.sorted()) {
        MethodRecord* record = nullptr;
        if (auto cached = method_cache.find(method_id); cached != method_cache.end()) {
            record = cached->second;
        } else {
            auto known = method_table.find(method_id);
            if (known == method_table.end()) {
                // The first time: this snapshot is given up and the class
                // asked for (every such method of the snapshot at once). Met
                // again, the VM could not tell: the method gets stand-in
                // texts rather than cost every snapshot while it stays on a
                // stack.
                if (requested_methods.insert(method_id).second) {
                    w.unknown_methods.push_back(method_id);
                    continue;
                }
                if (!w.unknown_methods.empty()) continue;
                const vm_id class_id = id_of(jvmpi->GetMethodClass(reinterpret_cast<jmethodID>(method_id)));
                Text512 line;
                format_method_line(line, class_id, method_id, kUnknownText, kUnknownText);
                append_record_line(out, line);
                w.classes.push_back(class_id);
                w.stand_in_classes.push_back(class_id);
                continue;
            }
            record = known->second.get();
            method_cache.emplace(method_id, record);
        }
        if (!record->line) {
            record->line = std::make_unique<Text512>();
            format_method_line(*record->line, record->class_id, record->method_id, record->name, record->signature);
        }
        append_record_line(out, *record->line);
        w.classes.push_back(record->class_id);
    }
    if (!w.unknown_methods.empty()) return false;

    sort_unique(w.classes);
    append_classes_count(out, static_cast<std::uint32_t>(w.classes.size()));
    for (const vm_id class_id : w.classes) {
        ClassRecord* record = nullptr;
        if (auto cached = class_cache.find(class_id); cached != class_cache.end()) {
            record = &cached->second;
        } else {
            auto known = class_table.find(class_id);
            if (known == class_table.end()) {
                const auto& stand_ins = w.stand_in_classes;
                if (std::find(stand_ins.begin(), stand_ins.end(), class_id) != stand_ins.end()) {
                    Text512 line;
                    format_class_line(line, class_id, kUnknownText, kUnknownText);
                    append_record_line(out, line);
                    continue;
                }
                // Cannot happen while the registry keeps its invariants;
                // abandoning keeps the class count equal to the class lines
                // that follow.
                return false;
            }
            class_cache.emplace(class_id, copy_class_record(known->second));
            record = &known->second;
        }
        if (!record->line) {
            record->line = std::make_unique<Text512>();
            format_class_line(*record->line, record->class_id, record->name, record->source_name);
        }
        append_record_line(out, *record->line);
    }

    append_end_message(out);
    return true;
}

// Asks the VM for the class load events of the classes of METHODS, so that a
// later snapshot finds them. No lock is held: the answers arrive through the
// class load handler, which takes methods_lock. A class is named by an
// object id, which holds only while garbage collection is off.
void request_classes_of(const std::vector<vm_id>& methods) {
    jvmpi->DisableGC();
    jobjectID last = nullptr;  // methods of one class are mostly neighbours
    for (const vm_id method : methods) {
        jobjectID class_object = jvmpi->GetMethodClass(reinterpret_cast<jmethodID>(method));
        if (class_object == nullptr || class_object == last) continue;
        jvmpi->RequestEvent(JVMPI_EVENT_CLASS_LOAD, class_object);
        last = class_object;
    }
    jvmpi->EnableGC();
}

// Sends the header and the message in pieces of at most kPieceSize; true when
// all of it went out. A piece that cannot go out closes the link, so nothing
// follows the torn unit.
bool send_unit(const std::string& header, const std::string& message, ProcessorShare& share) {
    const auto header_length = static_cast<std::int32_t>(header.size());
    if (collector_send(header.c_str()) != header_length) return false;
    const auto length = static_cast<std::int32_t>(message.size());
    for (std::int32_t offset = 0; offset < length; offset += kPieceSize) {
        const std::int32_t piece = std::min(kPieceSize, length - offset);
        if (collector_send(message.data() + offset, piece) != piece) return false;
        share.share();
    }
    return true;
}

}  // namespace

void set_processor_give(ProcessorGive give, platform::ScheduleReader read_schedule) {
    g_give.store(give != nullptr ? give : library_give);
    g_read_schedule.store(read_schedule != nullptr ? read_schedule : platform::read_own_schedule);
    work().share.reset();
}

void take_snapshot(const std::string& header, JNIEnv* self) {
    SnapshotWork* state = nullptr;
    try {
        state = &work();
    } catch (...) {
        return;  // no memory for the working state: no snapshot
    }
    SnapshotWork& w = *state;

    jvmpi->RawMonitorEnter(threads_lock);
    jvmpi->RawMonitorEnter(methods_lock);
    jvmpi->RawMonitorEnter(output_lock);

    if (stop_requested.load()) {
        leave_all_locks();
        return;
    }

    // The thread registry is held only while it is copied: thread starts and
    // ends wait for the copy, not for the stacks or the message. An end of a
    // thread whose stack is still to be taken waits for that (on_thread_end).
    try {
        copy_threads(w);
    } catch (...) {
        leave_all_locks();
        return;
    }
    traced_threads.taken.store(0);
    traced_threads.active.store(true);
    jvmpi->RawMonitorExit(threads_lock);

    bool complete = false;
    bool gc_disabled = false;
    w.suspended.clear();
    // An allocation that fails while threads are held is caught here, so
    // they are resumed and the locks left on that path too.
    try {
        w.message.clear();
        w.methods.start();
        w.classes.clear();
        w.stand_in_classes.clear();
        w.unknown_methods.clear();

        jvmpi->DisableGC();
        gc_disabled = true;
        w.share.start();
        take_stacks(w, id_of(self));
        traced_threads.active.store(false);
        complete = build_message(w);
    } catch (...) {
        complete = false;
    }
    resume_held(w);
    traced_threads.active.store(false);
    if (gc_disabled) jvmpi->EnableGC();
    jvmpi->RawMonitorExit(output_lock);
    jvmpi->RawMonitorExit(methods_lock);
    if (!complete) {
        w.share.finish();
        if (!w.unknown_methods.empty()) request_classes_of(w.unknown_methods);
        return;
    }

    // Counting and sending happen under output_lock alone: handlers on other
    // threads never wait for the network. Only a unit that went out whole is
    // counted, so the statistics match what the collector received.
    MonitorHold hold(output_lock);
    if (send_unit(header, w.message, w.share)) {
        record_message(static_cast<std::int32_t>(static_cast<std::uint32_t>(w.message.size()) + 1u +
                                                 static_cast<std::uint32_t>(header.size())));
    }
    w.share.finish();
}

}  // namespace orvik
