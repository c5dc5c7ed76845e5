// Runs a program as a child process with its standard output and standard
// error captured, and stops it for sure: a time-out kills it, and so does the
// destructor of a ChildProcess that is still running.
//
//   ProcessResult r = run_process(ORVIK_SIMVM_RUN, {"--seconds", "1"}, 20000);
//   EXPECT_EQ(r.exit_code, 0) << r.err;
//
// For servers that must keep running while a test talks to them, use
// ChildProcess directly: start it, wait for a line on its output, and stop it.
#ifndef ORVIK_TESTS_SUPPORT_PROCESS_H
#define ORVIK_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

struct ProcessResult {
    int exit_code = -1;       // the exit status when the child exited normally, else -1
    int term_signal = 0;      // the signal that ended it, else 0
    bool timed_out = false;   // the time-out passed and the child was killed
    std::string out;          // everything it wrote on standard output
    std::string err;          // everything it wrote on standard error
    bool exited_normally() const { return exit_code >= 0 && term_signal == 0 && !timed_out; }
};

class ChildProcess {
public:
    // Starts PROGRAM (a path, not looked up in PATH) with ARGS; the child's
    // standard input is /dev/null. Aborts the test binary if it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args);
    ~ChildProcess();  // kills the child if it still runs, and reaps it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far

    // Waits until standard output (or error) contains TEXT; false on time-out
    // or when the child has ended without writing it.
    bool wait_for_out(const std::string& text, int timeout_ms) const;
    bool wait_for_err(const std::string& text, int timeout_ms) const;

    void send_signal(int signal) const;
    // Waits for the child to end; kills it (SIGKILL) after TIMEOUT_MS and
    // then reports timed_out. Safe to call more than once.
    ProcessResult wait(int timeout_ms);

private:
    void read_output();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};  // stops the reader when a grandchild keeps the pipes open
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool streams_closed_ = false;
    bool reaped_ = false;
    ProcessResult result_;
    std::thread reader_;
};

// Runs PROGRAM with ARGS to its end, or kills it after TIMEOUT_MS.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, int timeout_ms);

}  // namespace orvik::test

#endif
