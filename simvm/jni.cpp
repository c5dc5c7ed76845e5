// The part of JNI the agent uses (System.getProperty over a property table,
// strings, no exceptions) and the invocation interface: GetEnv gives the
// profiler interface or the calling thread's JNIEnv.
#include <cstdarg>
#include <cstring>

#include "simvm/state.h"

namespace simvm {

namespace {

// Compared as a whole string, so the two-argument getProperty is not found.
constexpr const char* get_property_signature = "(Ljava/lang/String;)Ljava/lang/String;";

jint JNICALL GetVersion(JNIEnv*) { return JNI_VERSION_1_2; }

// The result is a fixed handle that the calls below compare by value; it does not point to a class
// object and must not be dereferenced.
jclass JNICALL FindClass(JNIEnv*, const char* name) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.jni_lookups_fail || !name || std::strcmp(name, "java/lang/System") != 0) return nullptr;
    return as_ptr<jclass>(system_class_handle);
}

jmethodID JNICALL GetStaticMethodID(JNIEnv*, jclass cls, const char* name, const char* sig) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (I.jni_lookups_fail || as_id(cls) != system_class_handle || !name || !sig ||
        std::strcmp(name, "getProperty") != 0 || std::strcmp(sig, get_property_signature) != 0)
        return nullptr;
    return as_ptr<jmethodID>(get_property_handle);
}

// Handles go up by 8 and are not handed out again, so one that was deleted stays unknown and does
// not come to mean a newer string.
jstring new_string(State& I, std::string text) {  // requires I.mu
    const std::uintptr_t handle = I.next_string;
    I.next_string += 8;
    I.strings.emplace(handle, std::move(text));
    return as_ptr<jstring>(handle);
}

jstring JNICALL NewStringUTF(JNIEnv*, const char* utf) {
    // Must come before the std::string is built, because constructing one from a null pointer is
    // undefined.
    if (!utf) return nullptr;
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    return new_string(I, utf);
}

// The shared end of the three call forms below. The argument handle is turned into its text, the
// text is looked up as a property name, and the value gets a new string handle on each call, which
// stays in the table until DeleteLocalRef. A wrong class or method, an unknown handle and a
// missing property all give null, with no exception raised. The lock spans all of it because
// new_string needs it held.
jobject call_static_object(jclass cls, jmethodID method, jstring arg) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    if (as_id(cls) != system_class_handle || as_id(method) != get_property_handle) return nullptr;
    auto key = I.strings.find(as_id(arg));
    if (key == I.strings.end()) return nullptr;
    auto value = I.properties.find(key->second);
    if (value == I.properties.end()) return nullptr;
    return new_string(I, value->second);
}

jobject JNICALL CallStaticObjectMethod(JNIEnv*, jclass cls, jmethodID method, ...) {
    va_list args;
    va_start(args, method);
    // Reads exactly one argument, which is all getProperty takes; the method is checked later, in
    // call_static_object.
    jstring arg = va_arg(args, jstring);
    va_end(args);
    return call_static_object(cls, method, arg);
}

// The va_list belongs to the caller, who also ends it.
jobject JNICALL CallStaticObjectMethodV(JNIEnv*, jclass cls, jmethodID method, va_list args) {
    return call_static_object(cls, method, va_arg(args, jstring));
}

// args must point to at least one value, since the first is read before the method is checked.
jobject JNICALL CallStaticObjectMethodA(JNIEnv*, jclass cls, jmethodID method, const jvalue* args) {
    return call_static_object(cls, method, static_cast<jstring>(args[0].l));
}

// Hands out a private copy, which stays valid after DeleteLocalRef on the string and lasts until
// ReleaseStringUTFChars gets the same pointer.
const char* JNICALL GetStringUTFChars(JNIEnv*, jstring str, jboolean* is_copy) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    auto found = I.strings.find(as_id(str));
    if (found == I.strings.end()) return nullptr;
    auto copy = std::make_unique<char[]>(found->second.size() + 1);
    std::memcpy(copy.get(), found->second.c_str(), found->second.size() + 1);
    // Taken before the move below; moving a unique_ptr leaves the array where it is, so the
    // address serves both as the map key and as the result.
    const char* chars = copy.get();
    I.utf_chars.emplace(chars, std::move(copy));
    if (is_copy) *is_copy = JNI_TRUE;
    return chars;
}

// Finds the copy by its address and ignores the string handle. A pointer that is not in the table
// is passed over without a sign.
void JNICALL ReleaseStringUTFChars(JNIEnv*, jstring, const char* chars) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    I.utf_chars.erase(chars);
}

jsize JNICALL GetStringUTFLength(JNIEnv*, jstring str) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    auto found = I.strings.find(as_id(str));
    // Counts bytes without the terminator, so a buffer for the text needs one more.
    return found == I.strings.end() ? 0 : static_cast<jsize>(found->second.size());
}

// Drops the string table's entry. The class handle is not kept there, and character copies already
// handed out are not touched.
void JNICALL DeleteLocalRef(JNIEnv*, jobject obj) {
    State& I = vm_impl();
    std::lock_guard<std::mutex> lock(I.mu);
    I.strings.erase(as_id(obj));
}

jboolean JNICALL ExceptionCheck(JNIEnv*) { return JNI_FALSE; }
jthrowable JNICALL ExceptionOccurred(JNIEnv*) { return nullptr; }
void JNICALL ExceptionClear(JNIEnv*) {}

// ---- the invocation interface

jint JNICALL GetEnv(JavaVM*, void** penv, jint version) {
    // The version alone decides which kind of pointer the caller gets. The profiler interface is
    // one table shared by all threads, and the NotifyEvent stored in it is what deliver calls; a
    // JNIEnv belongs to the calling thread.
    State& I = vm_impl();
    if (version == JVMPI_VERSION_1) {
        std::lock_guard<std::mutex> lock(I.mu);
        if (!I.profiler_interface_available) {
            *penv = nullptr;
            return JNI_EVERSION;
        }
        *penv = &I.iface;
        return JNI_OK;
    }
    if (version == JNI_VERSION_1_1 || version == JNI_VERSION_1_2 || version == JNI_VERSION_1_4) {
        // The flag spares the main thread, so startup code there still gets its environment while
        // other threads are told they are detached. current_env is called here with mu held and
        // again below without it, so it must not lock mu itself.
        bool fails;
        {
            std::lock_guard<std::mutex> lock(I.mu);
            fails = I.system_thread_env_fails && I.current_env() != I.main_env;
        }
        if (fails) {
            *penv = nullptr;
            return JNI_EDETACHED;
        }
        *penv = I.current_env();
        return JNI_OK;
    }
    *penv = nullptr;
    return JNI_EVERSION;
}

// Attaching is the same lookup as GetEnv, so while system_thread_env_fails is set it fails for the
// same threads, also with JNI_EDETACHED.
jint JNICALL AttachCurrentThread(JavaVM* vm, void** penv, void*) { return GetEnv(vm, penv, JNI_VERSION_1_2); }
jint JNICALL DetachCurrentThread(JavaVM*) { return JNI_OK; }

}  // namespace

void fill_jni_calls(JNINativeInterface_& jni, JNIInvokeInterface_& invoke) {
    jni.GetVersion = GetVersion;
    jni.FindClass = FindClass;
    jni.GetStaticMethodID = GetStaticMethodID;
    jni.NewStringUTF = NewStringUTF;
    // All three forms are filled in because the C++ wrapper for the variadic call goes through the
    // V entry, while C-style callers use the table directly.
    jni.CallStaticObjectMethod = CallStaticObjectMethod;
    jni.CallStaticObjectMethodV = CallStaticObjectMethodV;
    jni.CallStaticObjectMethodA = CallStaticObjectMethodA;
    jni.GetStringUTFChars = GetStringUTFChars;
    jni.ReleaseStringUTFChars = ReleaseStringUTFChars;
    jni.GetStringUTFLength = GetStringUTFLength;
    jni.DeleteLocalRef = DeleteLocalRef;
    jni.ExceptionCheck = ExceptionCheck;
    jni.ExceptionOccurred = ExceptionOccurred;
    jni.ExceptionClear = ExceptionClear;

    invoke.GetEnv = GetEnv;
    invoke.AttachCurrentThread = AttachCurrentThread;
    invoke.AttachCurrentThreadAsDaemon = AttachCurrentThread;
    invoke.DetachCurrentThread = DetachCurrentThread;
}

// A name that is not in this table, nor added with set_property, makes getProperty return null.
std::map<std::string, std::string> default_properties() {
    return {
        {"os.arch", "x86"},
        {"os.name", "Windows 2000"},
        {"os.version", "5.0"},
        {"java.vm.name", "simvm"},
        {"java.vm.info", "interpreted mode"},
        {"java.vm.version", "1.4.2-simvm"},
        {"java.vm.vendor", "orvik"},
        {"java.runtime.name", "simvm Runtime Environment"},
        {"java.runtime.version", "1.4.2-simvm"},
    };
}

// Affects later GetEnv calls; an interface pointer that was already handed out keeps working.
void Vm::set_profiler_interface_available(bool available) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->profiler_interface_available = available;
}

// No value removes the property, so getProperty returns null. An empty string is different: it is
// stored and returned as a string of length 0.
void Vm::set_property(const std::string& name, std::optional<std::string> value) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (value)
        impl_->properties[name] = std::move(*value);
    else
        impl_->properties.erase(name);
}

void Vm::set_system_thread_env_fails(bool fail) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->system_thread_env_fails = fail;
}

// Makes both FindClass and GetStaticMethodID return null; handles obtained earlier still work in
// calls.
void Vm::set_jni_lookups_fail(bool fail) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->jni_lookups_fail = fail;
}

// Counts character copies not yet given back through ReleaseStringUTFChars, not string handles
// that were left undeleted.
int Vm::unreleased_strings() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return static_cast<int>(impl_->utf_chars.size());
}

}  // namespace simvm
