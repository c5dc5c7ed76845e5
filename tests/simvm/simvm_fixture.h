// The fixture of simvm's own suites: a current Vm whose NotifyEvent copies
// every delivered event (with the thread it arrived on) for the test to read.
#ifndef ORVIK_TESTS_SIMVM_SIMVM_FIXTURE_H
#define ORVIK_TESTS_SIMVM_SIMVM_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "simvm/simvm.h"

namespace simvm_test {

using simvm::Frame;
using simvm::id;

// One delivered event, copied out of the record while it is valid.
struct Seen {
    jint type = 0;
    id env = 0;
    std::thread::id thread;
    std::string name, group, parent;  // "(null)" for a null text
    id thread_id = 0, thread_env = 0, class_id = 0, obj_id = 0;
    std::vector<std::string> methods;  // "name(sig) XXXXXXXX start-end"
    bool has_source = false;
    std::string source;
};

template <typename T>
id as_id(T* p) {
    return reinterpret_cast<id>(p);
}

inline JNIEnv* env_of(id key) { return reinterpret_cast<JNIEnv*>(key); }

class SimvmTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::vector<Seen> seen();
    void enable_all();  // every event simvm scripts
    // GetCallTrace of thread KEY for DEPTH frames into ROOM slots.
    std::vector<Frame> trace(id key, jint depth, jint room = 200);

    simvm::Vm vm_;
    JVMPI_Interface* pi_ = nullptr;
    // Called with each event as it arrives, before it is recorded.
    std::function<void(JVMPI_Event*)> hook_;

private:
    static void on_event(JVMPI_Event* ev);

    static inline SimvmTest* fixture_ = nullptr;
    std::mutex seen_mu_;
    std::vector<Seen> seen_;
};

}  // namespace simvm_test

#endif
