// talmer ingest: streams sent over loopback to talmer, beside a plain socket
// reader that discards the same bytes (the floor), in the same run, runs
// alternated. Streams are recorded from the agent itself (an agent on simvm
// takes snapshots of a scripted world and the units it sends are captured):
//   - repetitive: 64 distinct units of 64 threads, repeated to the requested
//     size, as a steady pool of workers gives;
//   - diverse: hundreds of threads whose stacks are random walks through a
//     call graph, so nearly every sample is a stack not seen before (over
//     100,000 distinct stacks);
//   - long: the diverse stream sent 1, 4 and 16 times in one session, for
//     talmer's memory as the session grows while its distinct stacks do not;
//   - optionally a stream file recorded from a real JVM (--stream).
// Each run: connect, send everything and the end marker, shut the sending
// side, and wait until the receiver has closed its end (talmer closes once it
// has taken the end of input); for talmer also until its session's end line,
// logged once its reports are written. talmer's peak resident
// memory is read from /proc while it still runs.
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
#include <random>
#include <unordered_set>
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
// from one snapshot to the next, repeated to at least TARGET bytes (no end
// marker).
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
    return stream;
}

// Units of THREADS threads over UNITS snapshots; each thread's stack is a
// fixed base of its pool (one of 8) and then a random walk of 15 to 55
// frames through a call graph of 4,000 methods (each calls 4 others).
// DISTINCT gets the number of distinct (thread, method sequence) pairs.
std::string record_diverse(int threads, int units, std::size_t& distinct) {
    DiscardListener listener;
    std::unordered_set<std::uint64_t> seen;
    {
        AgentWorld world;
        world.load_classes(1000, 20);
        world.start_threads(threads, 40);
        if (!world.connect(listener.port())) {
            std::fputs("ingest: cannot connect to the discard listener\n", stderr);
            std::exit(1);
        }
        collector_send_observer.store(capture_send);
        std::mt19937_64 rng(19);
        std::vector<int> path;
        for (int u = 0; u < units; ++u) {
            for (int t = 0; t < threads; ++t) {
                path.clear();
                const int pool = t % 8;
                for (int i = 0; i < 5; ++i) path.push_back(pool * 5 + i);
                int m = 40 + pool * 500;
                const int walk = 15 + static_cast<int>(rng() % 41);
                for (int i = 0; i < walk; ++i) {
                    m = 40 + (m * 31 + static_cast<int>(rng() % 4) * 977 + 7) % 4000;
                    path.push_back(m);
                }
                std::uint64_t h = static_cast<std::uint64_t>(t) * 0x9E3779B97F4A7C15ull;
                for (int x : path) h = (h ^ static_cast<std::uint64_t>(x)) * 0x100000001B3ull;
                seen.insert(h);
                std::vector<simvm::Frame> frames;  // innermost first
                for (std::size_t i = path.size(); i-- > 0;)
                    frames.push_back({static_cast<jint>(10 + (path[i] * 7 + u) % 500),
                                      method_id_of(path[i] / 20, path[i] % 20)});
                world.vm().set_stack(thread_key_of(t), std::move(frames));
            }
            world.snapshot();
        }
        collector_send_observer.store(nullptr);
    }
    distinct = seen.size();
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    std::string units_text;
    units_text.swap(g_capture);
    return units_text;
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

// Sends UNITS REPEATS times and then the end marker to 127.0.0.1:PORT,
// shuts the sending side and waits for the receiver to close; returns the
// seconds from connect to that close.
double send_stream(const std::string& units, int repeats, std::uint16_t port) {
    const auto start = Clock::now();
    const int fd = connect_loopback(port);
    constexpr std::size_t kChunk = 1 << 20;
    auto send_all = [&](const char* data, std::size_t size) {
        for (std::size_t off = 0; off < size;) {
            const ssize_t n = ::send(fd, data + off, std::min(kChunk, size - off), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::perror("ingest: send");
                std::exit(1);
            }
            off += static_cast<std::size_t>(n);
        }
    };
    for (int r = 0; r < repeats; ++r) send_all(units.data(), units.size());
    send_all(kEndMarker, sizeof kEndMarker - 1);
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
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
// Seconds for UNITS (REPEATS times) and the end marker, fed in 64 KiB pieces
// as talmer reads them.
double parse_in_memory(const std::string& units, int repeats, bool aggregate) {
    const auto start = Clock::now();
    talmer::Profile profile;
    std::uint64_t count = 0;
    talmer::StreamParser parser([&](const talmer::Unit& u) {
        ++count;
        if (aggregate) profile.add_unit(u);
    });
    constexpr std::size_t kPiece = 64 * 1024;
    for (int r = 0; r < repeats; ++r)
        for (std::size_t off = 0; off < units.size(); off += kPiece)
            parser.feed(units.data() + off, std::min(kPiece, units.size() - off));
    parser.feed(kEndMarker, sizeof kEndMarker - 1);
    parser.finish();
    if (aggregate) profile.nodes();  // the call trees are brought up to date when read
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (parser.failed() || count == 0) {
        std::fprintf(stderr, "ingest: the stream did not parse: %s\n", parser.error().message.c_str());
        std::exit(1);
    }
    return seconds;
}
#endif

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct TalmerRun {
    double seconds = 0;          // connect to talmer's close (input taken)
    double seconds_reports = 0;  // connect to its end line (reports written)
    long peak_kib = 0;
    std::string end_line;
};

// One session of UNITS sent REPEATS times to a fresh talmer.
TalmerRun run_talmer(const std::string& program, const std::string& dir, const std::string& units, int repeats) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    Talmer t = start_talmer(program, dir);
    TalmerRun r;
    const auto start = Clock::now();
    r.seconds = send_stream(units, repeats, t.port);
    r.end_line = wait_for_session_end(t);
    r.seconds_reports = std::chrono::duration<double>(Clock::now() - start).count();
    r.peak_kib = process_memory(t.pid).peak_rss_kib;
    stop_talmer(t);
    std::filesystem::remove_all(dir);
    return r;
}

// Plain reader, talmer and (when linked) talmer's stages in memory, RUNS
// alternated runs each, of UNITS sent REPEATS times; prints one table.
void compare(const char* title, const std::string& program, const std::string& dir, const std::string& units,
             int repeats, int runs) {
    std::vector<double> floor_s, talmer_s, reports_s, parse_s, aggregate_s;
    long peak_kib = 0;
    std::string end_line;
    for (int r = 0; r < runs; ++r) {
        std::fprintf(stderr, "ingest: %s: run %d of %d\n", title, r + 1, runs);
        {
            DiscardListener reader;
            floor_s.push_back(send_stream(units, repeats, reader.port()));
        }
#ifdef ORVIK_BENCH_TALMER_CORE
        parse_s.push_back(parse_in_memory(units, repeats, false));
        aggregate_s.push_back(parse_in_memory(units, repeats, true));
#endif
        TalmerRun t = run_talmer(program, dir, units, repeats);
        talmer_s.push_back(t.seconds);
        reports_s.push_back(t.seconds_reports);
        peak_kib = std::max(peak_kib, t.peak_kib);
        end_line = t.end_line;
    }
    const double mb = static_cast<double>(units.size()) * repeats / 1e6;
    const double floor_rate = mb / median(floor_s);
    const double talmer_rate = mb / median(talmer_s);
    std::printf("\n### talmer ingest over loopback: %s (%.0f MB, median of %d alternated runs)\n\n", title, mb, runs);
    std::printf("%s\n", table_row({"receiver", "seconds", "MB/s", "vs plain reader", "peak RSS MiB"}).c_str());
    std::printf("|---|---:|---:|---:|---:|\n");
    std::printf("%s\n", table_row({"plain reader (discards)", fixed(median(floor_s), 3), fixed(floor_rate, 0), "1.000",
                                   "-"})
                            .c_str());
    std::printf("%s\n", table_row({"talmer, input taken (until it closes)", fixed(median(talmer_s), 3),
                                   fixed(talmer_rate, 0), fixed(talmer_rate / floor_rate, 3),
                                   fixed(static_cast<double>(peak_kib) / 1024.0, 1)})
                            .c_str());
    const double reports_rate = mb / median(reports_s);
    std::printf("%s\n", table_row({"talmer, until its reports are written", fixed(median(reports_s), 3),
                                   fixed(reports_rate, 0), fixed(reports_rate / floor_rate, 3), "-"})
                            .c_str());
#ifdef ORVIK_BENCH_TALMER_CORE
    for (const auto& [what, times] :
         {std::pair<const char*, const std::vector<double>&>{"talmer's parser alone, in memory", parse_s},
          {"talmer's parser and aggregation (call trees built), in memory", aggregate_s}}) {
        const double rate = mb / median(times);
        std::printf("%s\n", table_row({what, fixed(median(times), 3), fixed(rate, 0), fixed(rate / floor_rate, 3), "-"})
                                .c_str());
    }
#endif
    std::printf("\ntalmer:%s\n", end_line.c_str());
    std::fflush(stdout);
}

// A stream file as talmer wrote it (stream.txt): its units without the end
// marker, so that it can be sent like the recorded ones.
std::string units_of_file(const std::string& path) {
    std::string text = read_file(path);
    const std::string_view end = kEndMarker;
    if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0)
        text.resize(text.size() - end.size());
    return text;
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
    int diverse_threads = 200;
    int diverse_units = 800;
    std::string jvm_stream;
    std::string only;  // one part alone: repetitive, diverse, jvm or long
    std::string save_diverse;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--talmer" && i + 1 < argc) {
            talmer_path = argv[++i];
        } else if (a == "--mb" && i + 1 < argc) {
            megabytes = static_cast<std::size_t>(std::atol(argv[++i]));
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else if (a == "--threads" && i + 1 < argc) {
            diverse_threads = std::atoi(argv[++i]);
        } else if (a == "--units" && i + 1 < argc) {
            diverse_units = std::atoi(argv[++i]);
        } else if (a == "--stream" && i + 1 < argc) {
            jvm_stream = argv[++i];
        } else if (a == "--save-diverse" && i + 1 < argc) {
            save_diverse = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            std::printf("usage: %s [--talmer PATH] [--mb MEGABYTES (256)] [--runs N (3)] [--threads N (200)]\n"
                        "          [--units N (800)] [--stream STREAM.TXT] [--only repetitive|diverse|jvm|long]\n"
                        "          [--save-diverse FILE]\n"
                        "Sends recorded streams to talmer and to a plain reader over loopback, alternating:\n"
                        "a repetitive one of MEGABYTES, a diverse one of N threads over N units, the diverse one\n"
                        "1, 4 and 16 times for memory, and STREAM.TXT (a stream talmer wrote) when given.\n"
                        "--only runs one part; --save-diverse also writes the diverse stream to FILE.\n",
                        argv[0]);
            return a == "--help" ? 0 : 2;
        }
    }
    const auto part = [&](const char* name) { return only.empty() || only == name; };
    if (!only.empty() && !part("repetitive") && !part("diverse") && !part("jvm") && !part("long")) {
        std::fprintf(stderr, "ingest: --only takes repetitive, diverse, jvm or long\n");
        return 2;
    }
    if (talmer_path.empty() || megabytes == 0 || runs <= 0 || diverse_threads <= 0 || diverse_units <= 0) {
        std::fprintf(stderr, "ingest: need talmer (--talmer PATH), and --mb, --runs, --threads, --units > 0\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::string dir = (std::filesystem::temp_directory_path() / ("orvik-ingest-" + std::to_string(getpid())))
                                .string();

    if (part("repetitive")) {
        std::fprintf(stderr, "ingest: recording a %zu MiB repetitive stream from the agent\n", megabytes);
        compare("repetitive stream (64 distinct units of 64 threads, repeated)", talmer_path, dir,
                record_stream(megabytes << 20, 64), 1, runs);
    }

    std::string diverse;
    char title[160];
    if (part("diverse") || part("long")) {
        std::fprintf(stderr, "ingest: recording a diverse stream (%d threads, %d units)\n", diverse_threads,
                     diverse_units);
        std::size_t distinct = 0;
        diverse = record_diverse(diverse_threads, diverse_units, distinct);
        if (!save_diverse.empty()) {
            std::FILE* f = std::fopen(save_diverse.c_str(), "w");
            if (!f || std::fwrite(diverse.data(), 1, diverse.size(), f) != diverse.size() ||
                std::fputs(orvik::kEndMarker, f) < 0 || std::fclose(f) != 0) {
                std::fprintf(stderr, "ingest: cannot write %s\n", save_diverse.c_str());
                return 1;
            }
        }
        std::snprintf(title, sizeof title, "diverse stream (%d threads, %zu distinct stacks in %d units)",
                      diverse_threads, distinct, diverse_units);
    }
    if (part("diverse")) compare(title, talmer_path, dir, diverse, 1, runs);

    if (!jvm_stream.empty() && part("jvm")) {
        const std::string units = units_of_file(jvm_stream);
        if (units.empty()) {
            std::fprintf(stderr, "ingest: cannot read %s\n", jvm_stream.c_str());
            return 1;
        }
        // Repeated to the size of the repetitive stream, so that the
        // session's start and its reports do not dominate.
        const int repeats = static_cast<int>(std::max<std::size_t>(1, (megabytes << 20) / units.size()));
        std::snprintf(title, sizeof title, "stream recorded from a real JVM (%.1f MB, sent %d times)",
                      static_cast<double>(units.size()) / 1e6, repeats);
        compare(title, talmer_path, dir, units, repeats, runs);
    }

    if (!part("long")) return 0;
    std::printf("\n### talmer memory as one session grows: the diverse stream sent 1, 4 and 16 times\n\n");
    std::printf("%s\n", table_row({"repeats", "MB sent", "samples", "seconds", "MB/s", "peak RSS MiB",
                                   "RSS vs 1x"}).c_str());
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    long first_kib = 0;
    for (int repeats : {1, 4, 16}) {
        std::fprintf(stderr, "ingest: long session, %d times\n", repeats);
        TalmerRun t = run_talmer(talmer_path, dir, diverse, repeats);
        if (repeats == 1) first_kib = t.peak_kib;
        const double mb = static_cast<double>(diverse.size()) * repeats / 1e6;
        std::string samples = "-";
        const std::size_t at = t.end_line.find(" units, ");
        if (at != std::string::npos) samples = t.end_line.substr(at + 8, t.end_line.find(" samples", at) - at - 8);
        std::printf("%s\n", table_row({std::to_string(repeats) + "x", fixed(mb, 0), samples, fixed(t.seconds, 2),
                                       fixed(mb / t.seconds, 0), fixed(static_cast<double>(t.peak_kib) / 1024.0, 1),
                                       fixed(static_cast<double>(t.peak_kib) / static_cast<double>(first_kib), 2)})
                                .c_str());
    }
    std::fflush(stdout);
    return 0;
}
