/*
 * Connects a test's Vm to a recorder of its events. SetUp fetches the JVMPI interface through
 * GetEnv and installs on_event as NotifyEvent, a plain function pointer that finds the running
 * test through the static fixture_. Each event is copied into a Seen, shown to hook_ and then
 * appended to seen_ under seen_mu_, the lock seen() takes to return a snapshot. No event may
 * arrive once TearDown has cleared fixture_.
 */
#include "simvm_fixture.h"

#include <cstdio>

namespace simvm_test {

namespace {

std::string text_or_null(const char* s) { return s ? s : "(null)"; }

}  // namespace

void SimvmTest::SetUp() {
    fixture_ = this;
    void* p = nullptr;
    ASSERT_EQ(vm_.java_vm()->GetEnv(&p, JVMPI_VERSION_1), JNI_OK);
    pi_ = static_cast<JVMPI_Interface*>(p);
    pi_->NotifyEvent = &SimvmTest::on_event;
}

void SimvmTest::TearDown() { fixture_ = nullptr; }

void SimvmTest::on_event(JVMPI_Event* ev) {
    Seen s;
    s.type = ev->event_type;
    s.env = as_id(ev->env_id);
    s.thread = std::this_thread::get_id();
    // Drops the requested flag so that an answer to RequestEvent is decoded like an announced
    // event, while s.type keeps the flag: 0x10000021 is decoded as 33.
    const jint type = ev->event_type & ~JVMPI_REQUESTED_EVENT;
    if (type == JVMPI_EVENT_THREAD_START) {
        s.name = text_or_null(ev->u.thread_start.thread_name);
        s.group = text_or_null(ev->u.thread_start.group_name);
        s.parent = text_or_null(ev->u.thread_start.parent_name);
        s.thread_id = as_id(ev->u.thread_start.thread_id);
        s.thread_env = as_id(ev->u.thread_start.thread_env_id);
    } else if (type == JVMPI_EVENT_CLASS_LOAD) {
        s.name = text_or_null(ev->u.class_load.class_name);
        s.has_source = ev->u.class_load.source_name != nullptr;
        if (s.has_source) s.source = ev->u.class_load.source_name;
        s.class_id = as_id(ev->u.class_load.class_id);
        for (jint i = 0; i < ev->u.class_load.num_methods; ++i) {
            const JVMPI_Method& m = ev->u.class_load.methods[i];
            char idtext[24];
            std::snprintf(idtext, sizeof idtext, "%08llX", static_cast<unsigned long long>(as_id(m.method_id)));
            s.methods.push_back(std::string(m.method_name) + m.method_signature + " " + idtext + " " +
                                std::to_string(m.start_lineno) + "-" + std::to_string(m.end_lineno));
        }
    } else if (type == JVMPI_EVENT_CLASS_UNLOAD) {
        s.class_id = as_id(ev->u.class_unload.class_id);
    } else if (type == JVMPI_EVENT_OBJECT_ALLOC) {
        s.class_id = as_id(ev->u.obj_alloc.class_id);
        s.obj_id = as_id(ev->u.obj_alloc.obj_id);
    }
    SimvmTest* self = fixture_;
    // Runs before seen_mu_ is taken, so a hook may call seen() without deadlocking.
    if (self->hook_) self->hook_(ev);
    std::lock_guard<std::mutex> lock(self->seen_mu_);
    self->seen_.push_back(std::move(s));
}

std::vector<Seen> SimvmTest::seen() {
    std::lock_guard<std::mutex> lock(seen_mu_);
    return seen_;
}

void SimvmTest::enable_all() {
    for (jint e : {4, 33, 34, 42, 43, 46, 47}) pi_->EnableEvent(e, nullptr);
}

std::vector<Frame> SimvmTest::trace(id key, jint depth, jint room) {
    std::vector<JVMPI_CallFrame> frames(static_cast<std::size_t>(room));
    // The call is told DEPTH but not ROOM, so depth must not exceed room. Starting num_frames at
    // -1 gives an empty result if the call leaves it untouched.
    JVMPI_CallTrace t{env_of(key), -1, frames.data()};
    pi_->GetCallTrace(&t, depth);
    std::vector<Frame> out;
    for (jint i = 0; i < t.num_frames; ++i) out.push_back({frames[i].lineno, as_id(frames[i].method_id)});
    return out;
}

}  // namespace simvm_test
