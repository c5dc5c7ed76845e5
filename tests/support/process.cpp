/*
 * Spawns a child and collects its two output streams on a reader thread, while the test's own
 * thread waits for text, sends signals or reaps. The reader and the waiting methods share the
 * output strings and streams_closed_ under mutex_, and changed_ announces their changes. wait()
 * winds everything up: it reaps or kills the child, lets the reader finish, joins it, closes the
 * descriptors and keeps the result for later calls. The destructor takes the same path, so the
 * thread is joined even when a test never calls wait().
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orvik::test {

namespace {

// Takes the error number as an argument because posix_spawn returns it instead of setting errno.
[[noreturn]] void die(const char* what, int error) {
    std::fprintf(stderr, "process runner: %s: %s\n", what, std::strerror(error));
    std::abort();
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec drops these descriptors in the child at exec; the copies that dup2 makes on 1
    // and 2 do not carry the flag and stay open.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) die("pipe", errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // posix_spawn rather than fork: safe in a multithreaded (and sanitized) test.
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's write ends must be closed too, or the pipes would stay open after the child
    // exits and the reader would not see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) die(program.c_str(), rc);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) die("pipe", errno);
    // Started last, because read_output() uses the descriptors set just above.
    reader_ = std::thread([this] { read_output(); });
}

ChildProcess::~ChildProcess() {
    // Even a zero time-out tries waitpid once before the kill, so a child that has already ended
    // is only reaped.
    wait(0);
}

void ChildProcess::read_output() {
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int open_streams = 2;
    char buffer[16 * 1024];
    while (open_streams > 0) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // A byte in the wake pipe means that wait() has given up on end of file.
        if (fds[2].revents != 0) break;
        for (int i = 0; i < 2; ++i) {
            pollfd& p = fds[i];
            // Tests for any bit, not just POLLIN: poll reports a hang-up unasked, and the read
            // then returns the remaining data, or 0 at end of file.
            if (p.fd < 0 || p.revents == 0) continue;
            const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            if (n > 0) {
                (p.fd == out_fd_ ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
            } else {
                p.fd = -1;  // poll ignores negative descriptors
                --open_streams;
            }
            changed_.notify_all();
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set on every way out of the loop, so that waiters wake up instead of sleeping until their
    // time-out.
    streams_closed_ = true;
    changed_.notify_all();
}

std::string ChildProcess::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string ChildProcess::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool ChildProcess::wait_for_out(const std::string& text, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return out_.find(text) != std::string::npos || streams_closed_; });
    // The wait also ends when the streams close or time runs out, so the text is searched once
    // more to tell which it was.
    return out_.find(text) != std::string::npos;
}

bool ChildProcess::wait_for_err(const std::string& text, int timeout_ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return err_.find(text) != std::string::npos || streams_closed_; });
    return err_.find(text) != std::string::npos;
}

void ChildProcess::send_signal(int signal) const {
    // Once the child is reaped, the system may give its pid to another process, which must not get
    // the signal.
    if (!reaped_) ::kill(pid_, signal);
}

ProcessResult ChildProcess::wait(int timeout_ms) {
    if (reaped_) return result_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) die("waitpid", errno);
        if (std::chrono::steady_clock::now() >= deadline) {
            result_.timed_out = true;
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    reaped_ = true;
    // The child is gone, so its pipes reach end of file at once, unless a
    // grandchild still holds them: then stop reading after a grace period.
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(2), [&] { return streams_closed_; })) {
            char stop = 'x';
            while (::write(wake_pipe_[1], &stop, 1) < 0 && errno == EINTR) {
            }
        }
    }
    // The lock is released by now, which the reader needs in order to finish. The join comes
    // before the closes because the reader still polls these descriptors.
    reader_.join();
    ::close(out_fd_);
    ::close(err_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    // After a time-out exit_code stays -1 and term_signal stays 0, so the SIGKILL sent here is not
    // reported as the child's own end.
    if (WIFEXITED(status) && !result_.timed_out) result_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && !result_.timed_out) result_.term_signal = WTERMSIG(status);
    std::lock_guard<std::mutex> lock(mutex_);
    result_.out = out_;
    result_.err = err_;
    return result_;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, int timeout_ms) {
    ChildProcess child(program, args);
    return child.wait(timeout_ms);
}

}  // namespace orvik::test
