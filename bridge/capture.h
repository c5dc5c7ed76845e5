// Capturing a running thread's frames where it is rather than at its next
// safepoint: a signal (SIGPROF) to the thread, whose handler records the
// frames with HotSpot's asynchronous stack walker, AsyncGetCallTrace (looked
// up in libjvm), into a slot of the thread's own. The sampler sends the
// requests of one snapshot first and collects them afterwards, so the
// threads are walked in parallel and none is held beyond its own handler.
//
// The handler is a guest in the JVM: it serves only requests this process
// queued for a slot and sequence number it is still waiting for, on the
// thread they were meant for; any other SIGPROF goes to the handler that was
// there before. It never blocks or allocates and keeps errno as it was.
//
// A slot's state is (sequence << 2 | phase): idle, requested (the sampler set
// the request up and queued the signal), capturing (the handler has taken it
// and walks), done (the frames are in). The sampler moves idle or done to
// requested, and cancels a request the handler has not taken by moving it
// back to idle; the handler moves requested to capturing and capturing to
// done. A late signal carries an old sequence number and finds nothing.
#ifndef ORVIK_BRIDGE_CAPTURE_H
#define ORVIK_BRIDGE_CAPTURE_H

#include <jni.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

namespace orvik::bridge {

// HotSpot's records for AsyncGetCallTrace, which no JDK header declares.
// lineno is the bytecode index of a Java frame, -3 for a native method.
struct AsgctFrame {
    jint lineno;
    jmethodID method_id;
};
struct AsgctTrace {
    JNIEnv* env_id;
    jint num_frames;  // frames, or the walker's error code (<= 0)
    AsgctFrame* frames;
};

constexpr jint kAsgctNativeFrame = -3;
constexpr jint kCaptureDepth = 128;
// Results of collect_capture other than the walker's own.
constexpr jint kCaptureTimedOut = -100;    // the thread did not take it in time
constexpr jint kCaptureWrongThread = -101;  // served on another thread

// Looks up the walker and installs the handler; false when either fails,
// and then every trace takes JVMTI's path.
bool install_capture();
bool capture_available();

// A slot for one thread, or -1 when there is none left.
int acquire_capture_slot();
void release_capture_slot(int slot);

// Queues a request to walk at most depth frames (capped at kCaptureDepth) of
// the thread (its pthread, kernel thread id and JNIEnv): the signal goes to
// the kernel thread id, and the handler walks only on the pthread named.
// False when it could not be sent, or an earlier handler is still walking in
// this slot.
bool request_capture(int slot, pthread_t thread, pid_t tid, JNIEnv* env, jint depth);

// Waits for the slot's request until deadline (CLOCK_MONOTONIC nanoseconds),
// then cancels it. The frame count (frames copied to out, at most depth), or
// the walker's error code, or kCaptureTimedOut.
// When a handler ended: the thread's CPU time and the monotonic clock, in
// nanoseconds (-1 when unknown).
struct HandlerEnd {
    jlong cpu = -1;
    std::int64_t wall = -1;
    std::int64_t took = 0;  // how long the handler ran, nanoseconds
};

// ended receives the end of the handler that served the request.
jint collect_capture(int slot, AsgctFrame* out, jint depth, std::int64_t deadline, HandlerEnd* ended);

std::int64_t monotonic_ns();

}  // namespace orvik::bridge

#endif
