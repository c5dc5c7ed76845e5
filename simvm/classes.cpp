// Classes and their methods: scripted loads and unloads, and which class a
// method belongs to. A class's texts stay in the class store after its
// unload, since the agent may keep pointers to them.
#include "simvm/state.h"

namespace simvm {

namespace {

// Answers from the map that load_class fills and unload_class clears; a method that is not in it
// gives null.
jobjectID GetMethodClass(jmethodID method) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    auto found = I.method_class.find(as_id(method));
    return found == I.method_class.end() ? nullptr : as_ptr<jobjectID>(found->second);
}

}  // namespace

void fill_class_calls(JVMPI_Interface& iface) { iface.GetMethodClass = GetMethodClass; }

// The event borrows its pointers from c, so c must stay alive and unchanged while a handler uses
// them. The type is passed in because RequestEvent adds the requested flag to it.
JVMPI_Event class_load_event(jint type, JNIEnv* env, ClassData& c) {
    JVMPI_Event ev{};
    ev.event_type = type;
    ev.env_id = env;
    ev.u.class_load.class_name = c.name.data();
    ev.u.class_load.source_name = c.source ? c.source->data() : nullptr;
    ev.u.class_load.num_methods = static_cast<jint>(c.methods.size());
    ev.u.class_load.methods = c.methods.empty() ? nullptr : c.methods.data();
    ev.u.class_load.class_id = as_ptr<jobjectID>(c.class_id);
    return ev;
}

void Vm::load_class(id class_id, const std::string& name, std::optional<std::string> source,
                    const std::vector<MethodSpec>& methods) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    // A repeated load of the same id gets a fresh entry, and loaded_classes then points to the
    // newest. That map keeps the entry's address, so the store must not move its entries as it
    // grows.
    impl_->class_store.emplace_back();
    ClassData& c = impl_->class_store.back();
    c.class_id = class_id;
    c.name = name;
    c.source = std::move(source);
    for (const MethodSpec& m : methods) {
        // These pointers go into the method table, so texts must not move its strings when more
        // are added; a short string may hold its characters inside the object itself.
        char* method_name = c.texts.emplace_back(m.name).data();
        char* signature = c.texts.emplace_back(m.signature).data();
        c.methods.push_back(JVMPI_Method{method_name, signature, m.start_lineno, m.end_lineno,
                                         as_ptr<jmethodID>(m.method_id)});
        impl_->method_class[m.method_id] = class_id;
    }
    impl_->loaded_classes[class_id] = &c;
    // The maps are complete before delivery, so a handler that calls GetMethodClass already finds
    // the new class.
    JVMPI_Event ev = class_load_event(JVMPI_EVENT_CLASS_LOAD, impl_->current_env(), c);
    impl_->deliver(lock, ev);
}

void Vm::unload_class(id class_id) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    auto found = impl_->loaded_classes.find(class_id);
    if (found != impl_->loaded_classes.end()) {
        for (const JVMPI_Method& m : found->second->methods) {
            auto mc = impl_->method_class.find(as_id(m.method_id));
            // A later load may have taken over the method id. If classes 1 and 2 both list method
            // 7 and 2 was loaded last, unloading 1 leaves 7 with 2.
            if (mc != impl_->method_class.end() && mc->second == class_id) impl_->method_class.erase(mc);
        }
        impl_->loaded_classes.erase(found);
    }
    // The event is sent even for an id that was not loaded.
    JVMPI_Event ev{};
    ev.event_type = JVMPI_EVENT_CLASS_UNLOAD;
    ev.env_id = impl_->current_env();
    ev.u.class_unload.class_id = as_ptr<jobjectID>(class_id);
    impl_->deliver(lock, ev);
}

}  // namespace simvm
