// Failures the user must hear about, each explained in one line on standard
// error beside what the agent itself prints (which stays exactly as it is):
// options the agent refused, and a collector it could not reach at start.
//
// Both run on threads the VM gives us one at a time: enter_agent on the
// thread that loads or attaches the library, the explanation of an
// unreachable collector on the sampler's own thread as it ends.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/entry.h"
#include "base/agent_state.h"
#include "bridge/bridge.h"
#include "platform/net.h"

namespace orvik::bridge {

namespace {

constexpr char kWorkingOptions[] = "server=127.0.0.1,port=1337,refresh=10";

// Set only while the agent's JVM_OnLoad runs.
bool entry_attaching = false;
bool entry_refused = false;
const char* entry_options = nullptr;
void (*vm_exit)(jint) = nullptr;

void say(const std::string& text) {
    std::string line = "orvik: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// jcmd reads KEY=VALUE as an option of its own, so the agent's options go in
// quotes within the shell's quotes.
// The agent asks the VM to exit after it printed its usage or refused an
// option. At load that ends the VM as it asks; a running VM that we attached
// to must go on, so there the refusal is only noted.
void JNICALL exit_from_entry(jint code) {
    bool usage = entry_options != nullptr && std::strcmp(entry_options, "help") == 0;
    if (entry_attaching) {
        if (!entry_refused && !usage)
            say("options refused, the profiler is not attached; try: jcmd " + std::to_string(getpid()) +
                " JVMTI.agent_load " + library_path() + " \"'" + kWorkingOptions + "'\"");
        entry_refused = true;
        return;
    }
    if (!usage) say(std::string("try: -agentpath:") + library_path() + "=" + kWorkingOptions);
    vm_exit(code);
}

}  // namespace

std::string library_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&library_path), &info) == 0 || info.dli_fname == nullptr)
        return "/abs/liborvik.so";
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
    return resolved;
}

jint enter_agent(char* options, void* reserved, bool attaching, bool& refused) {
    Bridge& b = bridge();
    vm_exit = b.table.ProfilerExit;
    b.table.ProfilerExit = exit_from_entry;
    entry_attaching = attaching;
    entry_refused = false;
    entry_options = options;
    jint result = JVM_OnLoad(&b.vm, options, reserved);
    b.table.ProfilerExit = vm_exit;
    refused = entry_refused;
    entry_options = nullptr;
    return result;
}

void explain_unreachable_collector() {
    // Set only by a failed resolve or connect on this thread, the sampler's:
    // a link lost later, or a normal end, leaves it empty.
    const char* why = platform::net_failure_text();
    if (why == nullptr || *why == '\0') return;
    say("cannot reach the collector at " + agent_settings.host + " port " + std::to_string(agent_settings.port) +
        ": " + why + "; the program runs on without profiling (is talmer listening there?)");
}

}  // namespace orvik::bridge
