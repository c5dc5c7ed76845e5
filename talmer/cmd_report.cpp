// talmer report: the session outputs from a saved stream file, offline.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "talmer/console.h"
#include "talmer/ingest.h"
#include "talmer/report.h"
#include "talmer/server.h"
#include "talmer/thread_pool.h"
#include "talmer/web/web_view.h"

namespace talmer {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Reads the stream once on this thread, feeding the parser chunk by chunk, while a second thread
// reads the same file for the web view. Returns 1 when the stream cannot be opened or read, when
// an output cannot be written, or when the parser hits an error; in that last case the reports are
// still written.
int run_report(const std::string& stream, const std::string& out_dir, const ProfileOptions& profile_options,
               std::size_t top) {
    int fd = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "talmer: report: cannot open %s: %s\n", stream.c_str(), std::strerror(errno));
        return 1;
    }
    // The size only serves the percentage in the progress lines; the zero initialiser leaves it at
    // 0 if fstat fails.
    struct stat st {};
    ::fstat(fd, &st);
    std::error_code fs_ec;
    std::filesystem::create_directories(out_dir, fs_ec);
    if (fs_ec || !std::filesystem::is_directory(out_dir)) {
        std::fprintf(stderr, "talmer: report: --out: cannot create the folder %s\n", out_dir.c_str());
        ::close(fd);
        return 1;
    }
    // The web view's files come from the stream file by their own parser
    // (the web view's index), so they are made meanwhile, on their own thread.
    std::string web_error;
    // Written by the web thread along with web_error, without a lock, so both may be read only
    // after the join.
    bool web_ok = false;
    std::thread web([&] {
        // An exception that left the thread's function would end the whole process; here it
        // becomes an ordinary error text.
        try {
            web_ok = write_web_files(stream, out_dir, profile_options.all_threads, web_error);
        } catch (const std::exception& e) {
            web_error = std::string("cannot make the web view's files: ") + e.what();
        }
    });
    // Destroying a thread that is still joinable calls std::terminate, so this covers the early
    // return in the read loop. After the explicit join further down it does nothing.
    struct Joiner {
        std::thread& t;
        ~Joiner() {
            if (t.joinable()) t.join();
        }
    } join_web{web};
    Profile profile(profile_options);
    std::mutex ready_mutex;
    std::condition_variable ready_cv;
    std::uint64_t ready_count = 0;  // guarded by ready_mutex
    // After what its workers call back into, so it stops first.
    ThreadPool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
    Ingest parser(
        profile, [&pool](std::function<void()> task) { pool.post(std::move(task)); },
        [&] {
            // Counting under the mutex keeps a wakeup from slipping in between the waiter's check
            // and its sleep.
            std::lock_guard<std::mutex> lock(ready_mutex);
            ++ready_count;
            ready_cv.notify_one();
        });
    // Waits for a worker to finish a unit, then aggregates what is done.
    auto wait_and_drain = [&] {
        std::unique_lock<std::mutex> lock(ready_mutex);
        // A unit that finished before this point does not end the wait, so the 100 ms limit sees
        // to it that drain still runs.
        std::uint64_t seen = ready_count;
        ready_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return ready_count != seen; });
        lock.unlock();
        parser.drain();
    };
    std::vector<char> buf(1 << 20);
    std::uint64_t total = 0;
    // Starts at now, so a run shorter than a second prints no progress.
    Clock::time_point last_progress = Clock::now();
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "talmer: report: cannot read %s: %s\n", stream.c_str(), std::strerror(errno));
            ::close(fd);
            return 1;
        }
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        parser.feed(buf.data(), static_cast<std::size_t>(n));
        // Takes what is finished; the loop below then holds back reading while more than 64 MiB is
        // in flight, which bounds memory on large files.
        parser.drain();
        while (parser.in_flight_bytes() > (64u << 20)) wait_and_drain();
        if (parser.failed()) break;
        if (Clock::now() - last_progress >= std::chrono::seconds(1)) {
            last_progress = Clock::now();
            // Rounds down: 3 MB read of 8 MB gives 37. An empty size gives 0 instead of a division
            // by zero.
            int pct = st.st_size > 0 ? static_cast<int>(100.0 * static_cast<double>(total) / static_cast<double>(st.st_size)) : 0;
            std::uint64_t samples;
            {
                auto lock = parser.lock_profile();
                samples = profile.samples();
            }
            log_line("report: " + std::to_string(pct) + "% read, " + counts(parser.units(), samples, total));
        }
    }
    while (!parser.idle()) wait_and_drain();
    ::close(fd);
    // Comes after the workers are idle and before the header, state and error are read.
    parser.finish();

    std::filesystem::path p(stream);
    SessionInfo info;
    // runs/app-7/stream.txt is named app-7, runs/saved.txt is named saved.txt, and a bare
    // stream.txt keeps its own name.
    info.name = p.filename() == "stream.txt" && p.has_parent_path() ? p.parent_path().filename().string()
                                                                      : p.filename().string();
    info.header = parser.header();
    info.status = status_text(parser.state(), parser.error());
    info.bytes = total;
    std::string error, summary;
    bool reports_ok = write_reports(out_dir, profile, info, top, error, &summary);
    // If both outputs failed, only the reports' error is printed.
    web.join();
    if (!reports_ok || !web_ok) {
        std::fprintf(stderr, "talmer: report: %s\n", (reports_ok ? web_error : error).c_str());
        return 1;
    }
    if (parser.failed())
        log_line("report: " + stream + ": line " + std::to_string(parser.error().line) + ": " +
                 parser.error().message + "; the reports cover the " + std::to_string(parser.units()) +
                 " complete units before it");
    else if (parser.state() == StreamState::Truncated)
        log_line("report: " + stream + ": ends inside a unit; " + std::to_string(parser.pending_bytes()) +
                 " bytes of it dropped");
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    std::string html = std::filesystem::absolute(std::filesystem::path(out_dir) / "flamegraph.html").lexically_normal().string();
    std::printf("\nflame graph: %s\n", html.c_str());
    std::fflush(stdout);
    // A stream that ends inside a unit still counts as success.
    return parser.failed() ? 1 : 0;
}

}  // namespace talmer
