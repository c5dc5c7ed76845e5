// Agent_OnAttach: the agent loaded into a JVM that is already running (jcmd
// PID JVMTI.agent_load, or the attach protocol), on the VM's attach thread.
// It sets up as Agent_OnLoad does, then does at once the VM start work that
// a load at start-up does at VMInit: the threads and classes that already
// exist are reported, so frames of classes loaded before the attach are
// named, and the sampler starts. The VM's death ends the session as usual.
//
// A refused attach must leave nothing behind: the VM unloads the library
// when Agent_OnAttach fails, so the JVMTI environment (callbacks and all) is
// disposed of first and nothing of ours runs on.
#include <cstdio>

#include "bridge/bridge.h"

namespace orvik::bridge {

namespace {

jint refuse(Bridge& b, const char* why) {
    if (why != nullptr) {
        std::fprintf(stderr, "orvik: %s\n", why);
        std::fflush(stderr);
    }
    if (b.jvmti != nullptr) b.jvmti->DisposeEnvironment();
    b.jvmti = nullptr;
    b.ready = false;
    b.real_vm = nullptr;
    return JNI_ERR;
}

}  // namespace

}  // namespace orvik::bridge

extern "C" JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void* reserved) {
    using namespace orvik::bridge;
    Bridge& b = bridge();
    // The same library loaded at start-up, or attached before: one agent per
    // process, whose state is not made to be started twice.
    if (b.real_vm != nullptr) {
        std::fputs("orvik: the profiler already runs in this JVM; nothing more was attached\n", stderr);
        std::fflush(stderr);
        return JNI_ERR;
    }
    if (!prepare_bridge(vm)) return refuse(b, nullptr);  // prepare_bridge said why
    bool refused = false;
    if (enter_agent(options, reserved, true, refused) != JNI_OK || refused) return refuse(b, nullptr);
    JNIEnv* jni = current_env();
    jthread self = nullptr;
    if (jni == nullptr || b.jvmti->GetCurrentThread(&self) != JVMTI_ERROR_NONE)
        return refuse(b, "the attaching thread has no JNI environment; nothing was attached");
    start_reporting(jni, self);
    if (self != nullptr) jni->DeleteLocalRef(self);
    return JNI_OK;
}
