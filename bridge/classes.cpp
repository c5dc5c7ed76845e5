// Classes: load events from ClassPrepare (and, at VMInit, from the classes
// already prepared), unload events from ObjectFree of the tagged class
// objects, and the per-method line number cache.
//
// Class ids are JVMTI tags set on the class objects: a counter from 1, unique
// for the life of the process. The tag also tells whether a class was
// reported already, which drops the second report of a class prepared while
// the VMInit listing runs.
//
// Unloads. ObjectFree may run where JNI and most of JVMTI are forbidden (on
// the VM's service thread, or inside a tag map operation of any thread), and
// the agent's unload handler enters its methods lock, which a snapshot holds
// while it suspends threads and walks their stacks; suspension and stack
// walks need safepoints or handshakes that a thread blocked inside a VM
// operation could hold up. So ObjectFree only queues the tag under
// unload_monitor and notifies; a bridge thread of its own ("orvik class
// unload", an ordinary Java thread in native code, which never holds up a
// safepoint while it waits) delivers the unload, then frees the class's texts
// once the agent's handler has returned. While a snapshot runs, that thread
// simply waits for the methods lock like any other; in hotspot mode it is
// suspended with the rest and resumed before the lock is released. Unloads
// still queued at VM death are dropped: no event follows the shutdown.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "bridge/bridge.h"

namespace orvik::bridge {

namespace {

void deallocate(void* p) {
    if (p != nullptr) bridge().jvmti->Deallocate(static_cast<unsigned char*>(p));
}

// Reads the name, source file and methods of a prepared class.
std::unique_ptr<LoadedClass> read_class(jclass klass, jlong tag) {
    Bridge& b = bridge();
    auto lc = std::make_unique<LoadedClass>();
    lc->tag = tag;
    char* signature = nullptr;
    if (b.jvmti->GetClassSignature(klass, &signature, nullptr) == JVMTI_ERROR_NONE) {
        lc->name = class_name_from_signature(signature);
        deallocate(signature);
    }
    char* source = nullptr;
    if (b.can_source_names && b.jvmti->GetSourceFileName(klass, &source) == JVMTI_ERROR_NONE && source != nullptr) {
        lc->source = source;
        lc->has_source = true;
    }
    deallocate(source);
    jint count = 0;
    jmethodID* methods = nullptr;
    if (b.jvmti->GetClassMethods(klass, &count, &methods) == JVMTI_ERROR_NONE) {
        lc->method_names.reserve(static_cast<std::size_t>(count));
        lc->method_signatures.reserve(static_cast<std::size_t>(count));
        std::vector<jmethodID> ids;
        ids.reserve(static_cast<std::size_t>(count));
        for (jint i = 0; i < count; ++i) {
            char* name = nullptr;
            char* sig = nullptr;
            if (b.jvmti->GetMethodName(methods[i], &name, &sig, nullptr) != JVMTI_ERROR_NONE) continue;
            lc->method_names.emplace_back(name != nullptr ? name : "");
            lc->method_signatures.emplace_back(sig != nullptr ? sig : "");
            ids.push_back(methods[i]);
            deallocate(name);
            deallocate(sig);
        }
        deallocate(methods);
        // The strings are in place now; their addresses no longer move.
        lc->methods.resize(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
            JVMPI_Method& m = lc->methods[i];
            m.method_name = lc->method_names[i].data();
            m.method_signature = lc->method_signatures[i].data();
            // Not read by the agent; the line table is read only when a frame
            // needs it.
            m.start_lineno = kLineUnknown;
            m.end_lineno = kLineUnknown;
            m.method_id = ids[i];
        }
    }
    return lc;
}

// Reports a prepared class once. Caller holds a Delivery.
void report_class(JNIEnv* jni, jclass klass) {
    Bridge& b = bridge();
    if (!event_enabled(JVMPI_EVENT_CLASS_LOAD)) return;
    jlong tag = 0;
    b.jvmti->RawMonitorEnter(b.class_lock);
    bool fresh = b.jvmti->GetTag(klass, &tag) == JVMTI_ERROR_NONE && tag == 0;
    if (fresh) {
        tag = ++b.next_class_tag;
        fresh = b.jvmti->SetTag(klass, tag) == JVMTI_ERROR_NONE;
    }
    b.jvmti->RawMonitorExit(b.class_lock);
    if (!fresh) return;

    std::unique_ptr<LoadedClass> owned = read_class(klass, tag);
    LoadedClass* lc = owned.get();
    {
        std::lock_guard<std::mutex> lock(b.classes_mutex);
        b.classes[tag] = std::move(owned);
    }
    JVMPI_Event event{};
    event.event_type = JVMPI_EVENT_CLASS_LOAD;
    event.env_id = jni;
    event.u.class_load.class_name = lc->name.data();
    event.u.class_load.source_name = lc->has_source ? lc->source.data() : nullptr;
    event.u.class_load.num_methods = static_cast<jint>(lc->methods.size());
    event.u.class_load.methods = lc->methods.empty() ? nullptr : lc->methods.data();
    event.u.class_load.class_id = reinterpret_cast<jobjectID>(static_cast<std::uintptr_t>(tag));
    deliver(&event);
}

// Delivers the unload of one class and frees its texts afterwards.
void deliver_unload(JNIEnv* jni, jlong tag) {
    Bridge& b = bridge();
    Delivery delivery;
    if (!delivery) return;
    {
        std::lock_guard<std::mutex> lock(b.classes_mutex);
        if (b.classes.find(tag) == b.classes.end()) return;
    }
    // Without the unload event the agent keeps its records of the class,
    // which point at these texts: they stay.
    if (!event_enabled(JVMPI_EVENT_CLASS_UNLOAD)) return;
    JVMPI_Event event{};
    event.event_type = JVMPI_EVENT_CLASS_UNLOAD;
    event.env_id = jni;
    event.u.class_unload.class_id = reinterpret_cast<jobjectID>(static_cast<std::uintptr_t>(tag));
    deliver(&event);
    std::unique_ptr<LoadedClass> gone;
    {
        std::lock_guard<std::mutex> lock(b.classes_mutex);
        auto it = b.classes.find(tag);
        if (it == b.classes.end()) return;
        gone = std::move(it->second);
        b.classes.erase(it);
    }
    std::lock_guard<std::mutex> lock(b.lines_mutex);
    for (const JVMPI_Method& m : gone->methods) b.lines.erase(m.method_id);
}

void JNICALL unloader_main(jvmtiEnv* jvmti, JNIEnv* jni, void*) {
    Bridge& b = bridge();
    std::vector<jlong> batch;
    jvmti->RawMonitorEnter(b.unload_monitor);
    for (;;) {
        while (b.pending_unloads.empty() && !b.unloader_stop) {
            jvmtiError err = jvmti->RawMonitorWait(b.unload_monitor, 0);
            if (err != JVMTI_ERROR_NONE && err != JVMTI_ERROR_INTERRUPT) break;
        }
        if (b.unloader_stop || b.pending_unloads.empty()) break;
        batch.swap(b.pending_unloads);
        jvmti->RawMonitorExit(b.unload_monitor);
        for (jlong tag : batch) deliver_unload(jni, tag);
        batch.clear();
        jvmti->RawMonitorEnter(b.unload_monitor);
    }
    jvmti->RawMonitorExit(b.unload_monitor);
}

}  // namespace

void JNICALL on_class_prepare(jvmtiEnv*, JNIEnv* jni, jthread, jclass klass) {
    Delivery delivery;
    if (!delivery) return;
    report_class(jni, klass);
}

void JNICALL on_object_free(jvmtiEnv* jvmti, jlong tag) {
    // Only raw monitor functions are allowed here.
    Bridge& b = bridge();
    jvmti->RawMonitorEnter(b.unload_monitor);
    if (!b.unloader_stop) {
        b.pending_unloads.push_back(tag);
        jvmti->RawMonitorNotifyAll(b.unload_monitor);
    }
    jvmti->RawMonitorExit(b.unload_monitor);
}

void report_loaded_classes(JNIEnv* jni) {
    Bridge& b = bridge();
    jint count = 0;
    jclass* classes = nullptr;
    if (b.jvmti->GetLoadedClasses(&count, &classes) != JVMTI_ERROR_NONE) return;
    // GetLoadedClasses made one local reference per class.
    if (jni->EnsureLocalCapacity(count + 16) != JNI_OK) jni->ExceptionClear();
    for (jint i = 0; i < count; ++i) {
        jint status = 0;
        if (b.jvmti->GetClassStatus(classes[i], &status) == JVMTI_ERROR_NONE &&
            (status & JVMTI_CLASS_STATUS_PREPARED) &&
            !(status & (JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE))) {
            report_class(jni, classes[i]);
        }
        jni->DeleteLocalRef(classes[i]);
    }
    deallocate(classes);
}

void start_unloader(JNIEnv* jni) {
    Bridge& b = bridge();
    jthread thread = new_thread_object(jni, "orvik class unload");
    jvmtiError err = JVMTI_ERROR_INTERNAL;
    if (thread != nullptr) {
        b.unloader_thread.store(jni->NewGlobalRef(thread));
        err = b.jvmti->RunAgentThread(thread, unloader_main, nullptr, JVMTI_THREAD_NORM_PRIORITY);
        jni->DeleteLocalRef(thread);
    }
    if (err != JVMTI_ERROR_NONE) {
        std::fputs("orvik: could not start the class unload thread; class unloads are not reported\n", stderr);
    }
}

void stop_unloader() {
    Bridge& b = bridge();
    if (b.unload_monitor == nullptr) return;
    b.jvmti->RawMonitorEnter(b.unload_monitor);
    b.unloader_stop = true;
    b.pending_unloads.clear();
    b.jvmti->RawMonitorNotifyAll(b.unload_monitor);
    b.jvmti->RawMonitorExit(b.unload_monitor);
}

jint line_for(jmethodID method, jlocation location) {
    if (location < 0) return kLineNative;  // JVMTI gives -1 for a native frame
    Bridge& b = bridge();
    {
        std::lock_guard<std::mutex> lock(b.lines_mutex);
        auto it = b.lines.find(method);
        if (it != b.lines.end()) return it->second.has_table ? line_at(it->second.table, location) : kLineUnknown;
    }
    // First frame of this method: read its table outside the lock.
    MethodLines lines;
    if (b.can_line_numbers) {
        jint count = 0;
        jvmtiLineNumberEntry* entries = nullptr;
        jvmtiError err = b.jvmti->GetLineNumberTable(method, &count, &entries);
        if (err == JVMTI_ERROR_NATIVE_METHOD) return kLineNative;
        if (err == JVMTI_ERROR_NONE) {
            lines.has_table = count > 0;
            lines.table.reserve(static_cast<std::size_t>(count));
            for (jint i = 0; i < count; ++i) lines.table.push_back({entries[i].start_location, entries[i].line_number});
            sort_line_table(lines.table);
        }
        deallocate(entries);
        // Any other error (no table, a method whose class is gone) is
        // remembered as "no line" too.
    }
    jint line = lines.has_table ? line_at(lines.table, location) : kLineUnknown;
    std::lock_guard<std::mutex> lock(b.lines_mutex);
    b.lines.emplace(method, std::move(lines));
    return line;
}

jobjectID get_method_class(jmethodID method) {
    Bridge& b = bridge();
    JNIEnv* jni = current_env();
    jclass klass = nullptr;
    if (jni == nullptr || b.jvmti->GetMethodDeclaringClass(method, &klass) != JVMTI_ERROR_NONE) return nullptr;
    jlong tag = 0;
    b.jvmti->GetTag(klass, &tag);
    jni->DeleteLocalRef(klass);
    return reinterpret_cast<jobjectID>(static_cast<std::uintptr_t>(tag));
}

}  // namespace orvik::bridge
