// Runs under wine in the win32 build: the 32-bit layout an old VM relies on,
// checked (and printed) at run time, and the built DLL loaded the way a VM
// loads it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <type_traits>

#include "base/vm_interface.h"

namespace {

// One row of the layout table: a label for the report, the value this compiler gives, and the byte
// count the 32-bit interface fixes.
struct LayoutFact {
    const char* what;
    std::size_t actual;
    std::size_t expected;
};

// The sizeof and offsetof values are fixed when this is compiled, so the test proves something
// only in a build for the 32-bit target. With 8-byte pointers the first row would already fail.
TEST(Win32Layout, RecordsAndTableMatchThe32BitInterface) {
    // The rows check each other. NotifyEvent at 4 is the second 4-byte slot, CreateSystemThread at
    // 72 is slot 18 counting from zero, and GetMethodClass at 100 is the last, since 100 + 4 =
    // 104. In JVMPI_Event the union starts at 8 and class_load.class_id at 44 ends at 48, the size
    // of the record.
    const LayoutFact facts[] = {
        {"sizeof(void*)", sizeof(void*), 4},
        {"sizeof(jint)", sizeof(jint), 4},
        {"sizeof(jlong)", sizeof(jlong), 8},
        {"sizeof(jbyte)", sizeof(jbyte), 1},
        {"sizeof(JVMPI_Interface)", sizeof(JVMPI_Interface), 104},
        {"JVMPI_Interface.NotifyEvent", offsetof(JVMPI_Interface, NotifyEvent), 4},
        {"JVMPI_Interface.CreateSystemThread", offsetof(JVMPI_Interface, CreateSystemThread), 72},
        {"JVMPI_Interface.GetMethodClass", offsetof(JVMPI_Interface, GetMethodClass), 100},
        {"sizeof(JVMPI_CallFrame)", sizeof(JVMPI_CallFrame), 8},
        {"JVMPI_CallFrame.method_id", offsetof(JVMPI_CallFrame, method_id), 4},
        {"sizeof(JVMPI_CallTrace)", sizeof(JVMPI_CallTrace), 12},
        {"JVMPI_CallTrace.num_frames", offsetof(JVMPI_CallTrace, num_frames), 4},
        {"JVMPI_CallTrace.frames", offsetof(JVMPI_CallTrace, frames), 8},
        {"sizeof(JVMPI_Method)", sizeof(JVMPI_Method), 20},
        {"JVMPI_Method.method_signature", offsetof(JVMPI_Method, method_signature), 4},
        {"JVMPI_Method.start_lineno", offsetof(JVMPI_Method, start_lineno), 8},
        {"JVMPI_Method.end_lineno", offsetof(JVMPI_Method, end_lineno), 12},
        {"JVMPI_Method.method_id", offsetof(JVMPI_Method, method_id), 16},
        {"sizeof(JVMPI_Event)", sizeof(JVMPI_Event), 48},
        {"JVMPI_Event.env_id", offsetof(JVMPI_Event, env_id), 4},
        {"JVMPI_Event.u", offsetof(JVMPI_Event, u), 8},
        {"class_load.class_name", offsetof(JVMPI_Event, u.class_load.class_name), 8},
        {"class_load.source_name", offsetof(JVMPI_Event, u.class_load.source_name), 12},
        {"class_load.num_interfaces", offsetof(JVMPI_Event, u.class_load.num_interfaces), 16},
        {"class_load.num_methods", offsetof(JVMPI_Event, u.class_load.num_methods), 20},
        {"class_load.methods", offsetof(JVMPI_Event, u.class_load.methods), 24},
        {"class_load.num_static_fields", offsetof(JVMPI_Event, u.class_load.num_static_fields), 28},
        {"class_load.statics", offsetof(JVMPI_Event, u.class_load.statics), 32},
        {"class_load.num_instance_fields", offsetof(JVMPI_Event, u.class_load.num_instance_fields), 36},
        {"class_load.instances", offsetof(JVMPI_Event, u.class_load.instances), 40},
        {"class_load.class_id", offsetof(JVMPI_Event, u.class_load.class_id), 44},
        {"class_unload.class_id", offsetof(JVMPI_Event, u.class_unload.class_id), 8},
        {"obj_alloc.arena_id", offsetof(JVMPI_Event, u.obj_alloc.arena_id), 8},
        {"obj_alloc.class_id", offsetof(JVMPI_Event, u.obj_alloc.class_id), 12},
        {"obj_alloc.is_array", offsetof(JVMPI_Event, u.obj_alloc.is_array), 16},
        {"obj_alloc.size", offsetof(JVMPI_Event, u.obj_alloc.size), 20},
        {"obj_alloc.obj_id", offsetof(JVMPI_Event, u.obj_alloc.obj_id), 24},
        {"thread_start.thread_name", offsetof(JVMPI_Event, u.thread_start.thread_name), 8},
        {"thread_start.group_name", offsetof(JVMPI_Event, u.thread_start.group_name), 12},
        {"thread_start.parent_name", offsetof(JVMPI_Event, u.thread_start.parent_name), 16},
        {"thread_start.thread_id", offsetof(JVMPI_Event, u.thread_start.thread_id), 20},
        {"thread_start.thread_env_id", offsetof(JVMPI_Event, u.thread_start.thread_env_id), 24},
    };
    for (const LayoutFact& fact : facts) {
        // Printed before the check, so the log holds the whole layout even when a row fails. The
        // cast matches the argument to %u.
        std::printf("%-36s %3u\n", fact.what, static_cast<unsigned>(fact.actual));
        // EXPECT, not ASSERT: one wrong offset must not hide the rows after it.
        EXPECT_EQ(fact.actual, fact.expected) << fact.what;
    }
}

// Sizes alone can't tell int from long here, as both have 4 bytes; is_same_v compares the types
// themselves.
TEST(Win32Layout, JniTypesAreThoseOfThe32BitVm) {
    // The inner parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_TRUE((std::is_same_v<jint, long>));
    EXPECT_TRUE((std::is_same_v<jbyte, signed char>));
    EXPECT_TRUE((std::is_same_v<jlong, long long>));
    EXPECT_EQ(static_cast<jint>(-1), JNI_ERR);
}

// A Windows path for the DLL: a cross build knows it by its Unix path, which
// wine reaches through drive Z:.
std::string dll_path() {
    // For example "/src/orvik.dll" becomes "Z:/src/orvik.dll"; a path that starts with a drive
    // letter stays as it is.
    std::string path = ORVIK_AGENT_LIB;
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    return path;
}

// A VM without the profiler interface: GetEnv refuses every version.
jint JNICALL refuse_get_env(JavaVM*, void** env, jint) {
    *env = nullptr;
    return JNI_EVERSION;
}

TEST(Win32Dll, ExportsJvmOnLoadByPlainAndDecoratedName) {
    HMODULE dll = LoadLibraryA(dll_path().c_str());
    // ASSERT, because each later step needs a valid module handle.
    ASSERT_NE(dll, nullptr) << "LoadLibrary(" << dll_path() << ") failed: " << GetLastError();
    FARPROC plain = GetProcAddress(dll, "JVM_OnLoad");
    FARPROC decorated = GetProcAddress(dll, "JVM_OnLoad@12");
    // Two failed lookups would compare equal below, so this line is what demands that the name
    // exists.
    EXPECT_NE(plain, nullptr);
    EXPECT_EQ(plain, decorated);

    // Called through a __stdcall pointer, as a VM calls it; without the
    // interface it answers JNI_ERR and leaves the stack balanced.
    if (plain != nullptr) {
        using OnLoad = jint(JNICALL*)(JavaVM*, char*, void*);
        // Zeroed, so GetEnv is the one entry that can be called; a call through another slot would
        // go through a null pointer.
        JNIInvokeInterface_ functions{};
        functions.GetEnv = refuse_get_env;
        JavaVM vm{};
        vm.functions = &functions;
        // The step through void* avoids the compiler's warning about casting between unrelated
        // function types.
        auto on_load = reinterpret_cast<OnLoad>(reinterpret_cast<void*>(plain));
        // A writable array, since the parameter is char* and a string literal can't be passed as
        // one.
        char options[] = "port=1";
        // Repeated to show that a refused load can be tried again. The callee must pop three
        // 4-byte arguments, so a wrong calling convention would put the stack off by 12 bytes a
        // call.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(on_load(&vm, options, nullptr), JNI_ERR);
    }
    // Balances LoadLibraryA; the function pointers above must not be used after it.
    FreeLibrary(dll);
}

}  // namespace
