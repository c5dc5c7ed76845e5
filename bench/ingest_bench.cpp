// talmer ingest: a large recorded stream sent over loopback to talmer, beside
// a plain socket reader that discards the same bytes (the floor), in the same
// run, runs alternated. The stream is recorded from the agent itself: an
// agent on simvm takes snapshots of a changing world, the units it sends are
// captured, and the distinct units are repeated up to the requested size,
// followed by the end marker. Each run: connect, send everything, shut the
// sending side, and wait until the receiver has closed its end (talmer closes
// after the end of input, once its reports are written). talmer's peak
// resident memory is read from /proc while it still runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/bench_world.h"
#include "collector/link.h"
#include "stream/stream_format.h"
#ifdef ORVIK_BENCH_TALMER_CORE
#include "talmer/profile.h"
#include "talmer/stream_parser.h"
#endif

extern char** environ;

namespace orvik::bench {
namespace {

std::mutex g_capture_mutex;
std::string g_capture;

void capture_send(const char* bytes, std::int32_t count, std::int32_t result) {
    if (result <= 0) return;
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    g_capture.append(bytes, static_cast<std::size_t>(std::min(count, result)));
}

// DISTINCT units of 64 threads with 60-frame stacks whose top frames move
// from one snapshot to the next, repeated to at least TARGET bytes.
std::string record_stream(std::size_t target, int distinct) {
    DiscardListener listener;
    std::vector<std::size_t> unit_ends;
    {
        AgentWorld world;
        world.load_classes(1000, 20);
        world.start_threads(64, 60);
        if (!world.connect(listener.port())) {
            std::fputs("ingest: cannot connect to the discard listener\n", stderr);
            std::exit(1);
        }
        collector_send_observer.store(capture_send);
        for (int u = 0; u < distinct; ++u) {
            // Move the top of every stack to other hot methods.
            for (int t = 0; t < 64; ++t) {
                std::vector<simvm::Frame> frames;
                for (int i = 0; i < 60; ++i) {
                    const int index = i < 6 ? 400 + (t * 7 + i * 13 + u * 31) % 500 : ((59 - i) * 3 + (t % 4) * 97) % 400;
                    frames.push_back({10 + (t + i + u) % 900, method_id_of(index / 20, index % 20)});
                }
                world.vm().set_stack(thread_key_of(t), std::move(frames));
            }
            world.snapshot();
            std::lock_guard<std::mutex> lock(g_capture_mutex);
            unit_ends.push_back(g_capture.size());
        }
        collector_send_observer.store(nullptr);
    }
    std::string units;
    {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        units.swap(g_capture);
    }
    std::string stream;
    stream.reserve(target + units.size() + 16);
    while (stream.size() < target) stream += units;
    stream += kEndMarker;
    return stream;
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("ingest: connect");
        std::exit(1);
    }
    return fd;
}

// Sends STREAM to 127.0.0.1:PORT, shuts the sending side and waits for the
// receiver to close; returns the seconds from connect to that close.
double send_stream(const std::string& stream, std::uint16_t port) {
    const auto start = Clock::now();
    const int fd = connect_loopback(port);
    constexpr std::size_t kChunk = 1 << 20;
    for (std::size_t off = 0; off < stream.size();) {
        const ssize_t n = ::send(fd, stream.data() + off, std::min(kChunk, stream.size() - off), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("ingest: send");
            std::exit(1);
        }
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char byte;
    while (::recv(fd, &byte, 1, 0) > 0) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(fd);
    return seconds;
}

struct Talmer {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string err_path;
};

Talmer start_talmer(const std::string& program, const std::string& out_dir) {
    Talmer t;
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) std::exit(1);
    t.err_path = out_dir + "/talmer.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, t.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string sessions = out_dir + "/sessions";
    std::vector<std::string> args = {program, "--port", "0", "--out", sessions};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&t.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "ingest: cannot start %s\n", program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos && ::read(out_pipe[0], &c, 1) == 1) line += c;
    ::close(out_pipe[0]);
    const std::size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
        std::fprintf(stderr, "ingest: talmer said \"%s\"\n", line.c_str());
        std::exit(1);
    }
    t.port = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
    return t;
}

std::string read_file(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// Waits (bounded) until talmer has logged the end of its session.
std::string wait_for_session_end(const Talmer& t) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::string err = read_file(t.err_path);
        const std::size_t at = err.find(" ended");
        if (at != std::string::npos && err.find('\n', at) != std::string::npos)
            return err.substr(at, err.find('\n', at) - at);
        if (Clock::now() > deadline) return "(no end line from talmer)";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop_talmer(Talmer& t) {
    ::kill(t.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(t.pid, &status, WNOHANG) == t.pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(t.pid, SIGKILL);
    ::waitpid(t.pid, &status, 0);
}

#ifdef ORVIK_BENCH_TALMER_CORE
// talmer's stages in memory, without sockets or files: the parser alone
// (units delivered to an empty handler), and parser and aggregation together.
// Seconds for the whole stream, fed in 64 KiB pieces as talmer reads them.
double parse_in_memory(const std::string& stream, bool aggregate) {
    const auto start = Clock::now();
    talmer::Profile profile;
    std::uint64_t units = 0;
    talmer::StreamParser parser([&](const talmer::Unit& u) {
        ++units;
        if (aggregate) profile.add_unit(u);
    });
    constexpr std::size_t kPiece = 64 * 1024;
    for (std::size_t off = 0; off < stream.size(); off += kPiece)
        parser.feed(stream.data() + off, std::min(kPiece, stream.size() - off));
    parser.finish();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (parser.failed() || units == 0) {
        std::fprintf(stderr, "ingest: the recorded stream did not parse: %s\n", parser.error().message.c_str());
        std::exit(1);
    }
    return seconds;
}
#endif

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace
}  // namespace orvik::bench

int main(int argc, char** argv) {
    using namespace orvik::bench;
    std::string talmer_path;
#ifdef ORVIK_TALMER
    talmer_path = ORVIK_TALMER;
#endif
    std::size_t megabytes = 256;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--talmer" && i + 1 < argc) {
            talmer_path = argv[++i];
        } else if (a == "--mb" && i + 1 < argc) {
            megabytes = static_cast<std::size_t>(std::atol(argv[++i]));
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else {
            std::printf("usage: %s [--talmer PATH] [--mb MEGABYTES (256)] [--runs N (3)]\n"
                        "Sends a recorded stream to talmer and to a plain reader over loopback, alternating.\n",
                        argv[0]);
            return a == "--help" ? 0 : 2;
        }
    }
    if (talmer_path.empty() || megabytes == 0 || runs <= 0) {
        std::fprintf(stderr, "ingest: need talmer (--talmer PATH), --mb > 0 and --runs > 0\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    std::fprintf(stderr, "ingest: recording a %zu MiB stream from the agent\n", megabytes);
    const std::string stream = record_stream(megabytes << 20, 64);
    const std::string dir = (std::filesystem::temp_directory_path() / ("orvik-ingest-" + std::to_string(getpid())))
                                .string();

    std::vector<double> floor_s, talmer_s, parse_s, aggregate_s;
    long peak_kib = 0;
    std::string end_line;
    for (int r = 0; r < runs; ++r) {
        std::fprintf(stderr, "ingest: run %d of %d\n", r + 1, runs);
        {
            DiscardListener reader;
            floor_s.push_back(send_stream(stream, reader.port()));
        }
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
#ifdef ORVIK_BENCH_TALMER_CORE
        parse_s.push_back(parse_in_memory(stream, false));
        aggregate_s.push_back(parse_in_memory(stream, true));
#endif
        Talmer t = start_talmer(talmer_path, dir);
        talmer_s.push_back(send_stream(stream, t.port));
        end_line = wait_for_session_end(t);
        peak_kib = std::max(peak_kib, process_memory(t.pid).peak_rss_kib);
        stop_talmer(t);
        std::filesystem::remove_all(dir);
    }

    const double mb = static_cast<double>(stream.size()) / 1e6;
    const double floor_rate = mb / median(floor_s);
    const double talmer_rate = mb / median(talmer_s);
    std::printf("\n### talmer ingest over loopback (%.0f MB recorded stream, median of %d alternated runs)\n\n", mb,
                runs);
    std::printf("%s\n", table_row({"receiver", "seconds", "MB/s", "vs plain reader", "peak RSS MiB"}).c_str());
    std::printf("|---|---:|---:|---:|---:|\n");
    std::printf("%s\n", table_row({"plain reader (discards)", fixed(median(floor_s), 3), fixed(floor_rate, 0), "1.000",
                                   "-"})
                            .c_str());
    std::printf("%s\n", table_row({"talmer", fixed(median(talmer_s), 3), fixed(talmer_rate, 0),
                                   fixed(talmer_rate / floor_rate, 3), fixed(static_cast<double>(peak_kib) / 1024.0, 1)})
                            .c_str());
#ifdef ORVIK_BENCH_TALMER_CORE
    for (const auto& [what, times] :
         {std::pair<const char*, const std::vector<double>&>{"talmer's parser alone, in memory", parse_s},
          {"talmer's parser and aggregation, in memory", aggregate_s}}) {
        const double rate = mb / median(times);
        std::printf("%s\n", table_row({what, fixed(median(times), 3), fixed(rate, 0), fixed(rate / floor_rate, 3), "-"})
                                .c_str());
    }
#endif
    std::printf("\ntalmer:%s\n", end_line.c_str());
    std::fflush(stdout);
    return 0;
}
