// talmer attach: a collector on a free loopback port, the agent loaded into
// a running HotSpot JVM of the same user through the JVM's attach mechanism,
// and the session collected until that JVM exits or talmer is interrupted.
//
// The attach mechanism (Linux): the JVM opens the UNIX socket
// /tmp/.java_pid<PID> (seen from its own mount namespace) when it finds the
// file .attach_pid<PID> in its working folder or /tmp on a SIGQUIT. A request
// is the protocol version, the command and three arguments, each ended by a
// NUL; the reply is a status line and the command's output.
#include "talmer/cmd_run.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace talmer {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_stop_signal{0};

void note_stop(int signo) { g_stop_signal.store(signo); }

bool alive(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The value of the first line of /proc/PID/status that starts with KEY.
std::string status_field(int pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return "";
}

bool maps_libjvm(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(in, line))
        if (line.size() >= 10 && line.compare(line.size() - 10, 10, "/libjvm.so") == 0) return true;
    return false;
}

// The process id inside the JVM's own namespace (the last NSpid field).
std::string namespace_pid(int pid) {
    std::istringstream fields(status_field(pid, "NSpid:"));
    std::string last, field;
    while (fields >> field) last = field;
    return last.empty() ? std::to_string(pid) : last;
}

// Empty when PID is a HotSpot JVM talmer may attach to; else why not.
std::string check_target(int pid) {
    if (pid <= 0 || !alive(pid)) return "no process " + std::to_string(pid);
    std::istringstream uids(status_field(pid, "Uid:"));
    unsigned real = 0, effective = 0;
    if (uids >> real >> effective && effective != ::geteuid() && ::geteuid() != 0)
        return "process " + std::to_string(pid) + " belongs to another user (uid " + std::to_string(effective) +
               "); attach as that user";
    if (!maps_libjvm(pid)) return "process " + std::to_string(pid) + " is not a HotSpot JVM (no libjvm.so in it)";
    return "";
}

int connect_unix(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Whether PID has a handler for SIGQUIT (its SigCgt mask). Without one,
// SIGQUIT ends the process: a JVM started with -Xrs, or one still starting.
bool catches_sigquit(int pid) {
    std::string mask = status_field(pid, "SigCgt:");
    std::size_t at = mask.find_first_not_of(" \t");
    if (at == std::string::npos) return false;
    unsigned long long bits = std::strtoull(mask.c_str() + at, nullptr, 16);
    return (bits & (1ull << (SIGQUIT - 1))) != 0;
}

bool is_socket(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Connects to the JVM's attach socket, asking the JVM to open it first when
// it has not. -1 with WHY on failure.
int open_attach_socket(int pid, std::string& why) {
    const std::string root = "/proc/" + std::to_string(pid) + "/root";
    const std::string nspid = namespace_pid(pid);
    const std::string socket_path = root + "/tmp/.java_pid" + nspid;
    if (!is_socket(socket_path)) {
        // The JDK's own tools send SIGQUIT only to a process that handles it.
        if (!catches_sigquit(pid)) {
            why = "the JVM does not handle SIGQUIT (started with -Xrs, or still starting), so it cannot be asked "
                  "to open its attach socket; it was left alone";
            return -1;
        }
        std::string trigger = "/proc/" + std::to_string(pid) + "/cwd/.attach_pid" + nspid;
        int fd = ::open(trigger.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            trigger = root + "/tmp/.attach_pid" + nspid;
            fd = ::open(trigger.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        }
        if (fd < 0) {
            why = "cannot create the attach trigger file " + trigger + ": " + std::strerror(errno);
            return -1;
        }
        ::close(fd);
        // As the JDK's own tools do: one SIGQUIT, a second one half-way.
        constexpr int kTimeoutMs = 10000;
        ::kill(pid, SIGQUIT);
        for (int waited = 0; waited < kTimeoutMs && !is_socket(socket_path); waited += 50) {
            if (waited == kTimeoutMs / 2) ::kill(pid, SIGQUIT);
            ::usleep(50 * 1000);
        }
        ::unlink(trigger.c_str());
        if (!is_socket(socket_path)) {
            why = "the JVM did not open its attach socket within 10 s (started with "
                  "-XX:+DisableAttachMechanism?)";
            return -1;
        }
    }
    int fd = connect_unix(socket_path);
    if (fd < 0) why = "cannot connect to " + socket_path + ": " + std::strerror(errno);
    return fd;
}

// Sends "load LIBRARY true OPTIONS" and returns the reply; false with WHY
// when the exchange itself failed.
bool send_load(int fd, const std::string& library, const std::string& options, std::string& reply,
               std::string& why) {
    std::string request;
    for (const std::string& part : {std::string("1"), std::string("load"), library, std::string("true"), options}) {
        request += part;
        request += '\0';
    }
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why = std::string("sending the load request failed: ") + std::strerror(errno);
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::string("reading the JVM's reply failed: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

std::string one_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

// Loads the agent into PID; empty on success, else why not.
std::string load_agent(int pid, const std::string& library, const std::string& options) {
    std::string why;
    int fd = open_attach_socket(pid, why);
    if (fd < 0) return why;
    std::string reply;
    bool exchanged = send_load(fd, library, options, reply, why);
    ::close(fd);
    if (!exchanged) return why;
    // "0\nreturn code: 0\n": the request was carried out, and the agent's
    // Agent_OnAttach returned 0.
    std::size_t eol = reply.find('\n');
    std::string status = reply.substr(0, eol);
    std::string rest = eol == std::string::npos ? "" : reply.substr(eol + 1);
    if (status != "0") return "the JVM refused the load (" + one_line(status + " " + rest) + ")";
    const std::string code_key = "return code: ";
    std::size_t at = rest.find(code_key);
    if (at != std::string::npos && std::atoi(rest.c_str() + at + code_key.size()) != 0)
        return "the agent did not start (" + one_line(rest.substr(at)) + "); the JVM's standard error says why";
    return "";
}

}  // namespace

CLI::App* add_attach_command(CLI::App& app, AttachCommand& attach) {
    CLI::App* cmd = app.add_subcommand(
        "attach", "Load the agent into the running HotSpot JVM PID (of the same user) and collect its session "
                  "until it exits or SIGINT, then write the reports");
    cmd->add_option("PID", attach.pid, "Process id of the JVM")->required()->check(CLI::PositiveNumber);
    add_collect_options(cmd, attach.settings);
    cmd->allow_extras();
    cmd->final_callback([cmd, &attach] {
        for (const std::string& extra : cmd->remaining())
            if (extra != "--") attach.extras.push_back(extra);
    });
    return cmd;
}

int attach_command(AttachCommand& attach) {
    if (!attach.extras.empty()) {
        const std::string& extra = attach.extras.front();
        if (extra.rfind("-", 0) == 0)
            std::fprintf(stderr, "talmer: attach: %s is not an option of talmer attach (see talmer attach --help)\n",
                         extra.c_str());
        else
            std::fprintf(stderr, "talmer: attach: one PID at a time; %s is one too many\n", extra.c_str());
        return 2;
    }
    if (!finish_collect_options("attach", attach.settings)) return 2;
    std::string target = check_target(attach.pid);
    if (!target.empty()) {
        std::fprintf(stderr, "talmer: attach: %s\n", target.c_str());
        return 1;
    }
    std::string agent = find_agent_library("attach", attach.settings.agent);
    if (agent.empty()) return 2;

    BackgroundServer server;
    if (!server.start(attach.settings.server)) return 1;
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) std::signal(signo, note_stop);

    std::string failed = load_agent(attach.pid, agent, agent_options(server.port(), attach.settings.refresh_ms));
    if (!failed.empty()) {
        std::fprintf(stderr, "talmer: attach: %s: %s\n", std::to_string(attach.pid).c_str(), failed.c_str());
        server.stop();
        return 1;
    }
    std::fprintf(stderr, "talmer: attach: agent loaded into %d, collecting on 127.0.0.1:%u into %s until it exits "
                 "(Ctrl-C stops)\n", attach.pid, static_cast<unsigned>(server.port()),
                 attach.settings.server.out_dir.c_str());

    Clock::time_point loaded = Clock::now();
    bool warned = false;
    for (;;) {
        BackgroundServer::Counts c = server.counts();
        bool none_open = c.ended >= c.started;
        if (c.ended > 0 && none_open) break;  // the JVM's session is over
        if (int signo = g_stop_signal.load(); signo != 0) {
            std::fprintf(stderr, "talmer: attach: %s; the agent in %d goes on with nobody to send to\n",
                         strsignal(signo), attach.pid);
            break;
        }
        if (none_open && !alive(attach.pid)) {
            std::fprintf(stderr, "talmer: attach: process %d ended without its agent connecting\n", attach.pid);
            break;
        }
        if (c.started == 0 && !warned && Clock::now() - loaded > std::chrono::seconds(10)) {
            warned = true;
            std::fprintf(stderr, "talmer: attach: the agent in %d has not connected within 10 s; still waiting\n",
                         attach.pid);
        }
        server.wait_for_change(std::chrono::milliseconds(100));
    }
    server.stop();
    std::vector<std::string> dirs = server.session_dirs();
    print_report_places("attach", dirs);
    return dirs.empty() && g_stop_signal.load() == 0 ? 1 : 0;
}

}  // namespace talmer
