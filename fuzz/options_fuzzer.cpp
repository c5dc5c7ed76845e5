// The option string through parse_options, on simvm with its exit call told
// to return, so every check runs. Each result is compared with a reference
// reading written independently from the option rules: the stored settings,
// the report header, and exactly the messages printed, in their order.
// An empty input stands for "no option string"; a NUL ends the string.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/agent_state.h"
#include "agent/options.h"
#include "fuzz_check.h"
#include "simvm/simvm.h"

namespace {

using orvik::fuzz::StdoutCapture;

// The value of the first item that starts with KEY and "="; items are split
// at ",".
std::string reference_value(const std::string& options, const std::string& key) {
    if (options.empty() || key.empty()) return "";
    const std::string prefix = key + "=";
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = options.find(',', begin);
        const std::string item = options.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (item.compare(0, prefix.size(), prefix) == 0) return item.substr(prefix.size());
        if (end == std::string::npos) return "";
        begin = end + 1;
    }
}

struct Reading {
    std::int64_t value = 0;  // exact when fits
    bool fits = true;        // the number fits a signed 32-bit integer
};

// atoi's reading: white space, an optional sign, digits up to the first
// other character; no digits read as 0.
Reading reference_number(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    Reading r;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > (std::int64_t{1} << 40)) {
            r.fits = false;
            magnitude = std::int64_t{1} << 40;
        }
    }
    r.value = negative ? -magnitude : magnitude;
    if (r.value > std::numeric_limits<std::int32_t>::max() || r.value < std::numeric_limits<std::int32_t>::min())
        r.fits = false;
    return r;
}

// simvm keeps every exit code it was given; a fresh VM now and then keeps
// that record (and the time to copy it) small.
simvm::Vm& vm() {
    static simvm::Vm* instance = nullptr;
    static int uses = 0;
    if (instance == nullptr || ++uses == 1024) {
        delete instance;
        instance = new simvm::Vm();
        instance->set_profiler_exit_returns(true);
        orvik::jvmpi = instance->profiler_interface();
        orvik::java_vm = instance->java_vm();
        uses = 0;
    }
    instance->clear_call_log();
    return *instance;
}

StdoutCapture& captured() {
    static StdoutCapture* capture = new StdoutCapture();
    return *capture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    simvm::Vm& v = vm();
    StdoutCapture& out = captured();
    out.clear();

    const bool none = size == 0;
    const std::string options(reinterpret_cast<const char*>(data), size);
    const std::string text = options.substr(0, options.find('\0'));
    const std::size_t exits_before = v.profiler_exit_codes().size();

    orvik::agent_settings = orvik::AgentSettings{};
    orvik::agent_settings.hotspot = true;  // parse_options must turn it off unless asked
    orvik::report_header = "stale";
    orvik::parse_options(none ? nullptr : text.c_str());
    const std::string printed = out.take();
    const std::size_t exits = v.profiler_exit_codes().size() - exits_before;
    const orvik::AgentSettings& s = orvik::agent_settings;
    const std::string pid = std::to_string(::getpid());

    if (none) {
        FUZZ_CHECK(exits == 0 && printed.empty(), "no option string: %zu exits", exits);
        FUZZ_CHECK(s.host == orvik::kDefaultHost && s.port == 1337 && s.refresh == 2000 && !s.hotspot,
                   "defaults: %s %d %d", s.host.c_str(), s.port, s.refresh);
        FUZZ_CHECK(orvik::report_header == pid, "header %s", orvik::report_header.c_str());
        return 0;
    }

    // Lookups, for the five keys and a key taken from the input itself.
    std::vector<std::string> keys = {"server", "port", "refresh", "description", "hotspot", ""};
    keys.push_back(text.substr(0, text.find_first_of(",=")));
    if (text.size() > 2) keys.push_back(text.substr(1, text.find_first_of(",=", 1) - 1));
    for (const std::string& key : keys) {
        const std::string got = orvik::get_option(text.c_str(), key.c_str());
        FUZZ_CHECK(got == reference_value(text, key), "get_option(%s) = %s", key.c_str(), got.c_str());
    }

    const std::string server = reference_value(text, "server");
    const std::string port_text = reference_value(text, "port");
    const std::string refresh_text = reference_value(text, "refresh");
    const std::string description = reference_value(text, "description");
    const Reading port = reference_number(port_text);
    const Reading refresh = reference_number(refresh_text);

    // Every value is stored as read, whatever the checks said.
    FUZZ_CHECK(s.host == server, "host %s", s.host.c_str());
    if (port.fits) FUZZ_CHECK(s.port == port.value, "port %d for %s", s.port, port_text.c_str());
    if (refresh.fits) FUZZ_CHECK(s.refresh == refresh.value, "refresh %d for %s", s.refresh, refresh_text.c_str());
    FUZZ_CHECK(s.hotspot == (reference_value(text, "hotspot") == "true"), "hotspot %d", s.hotspot);
    // Line breaks in the description would end the header line early: the
    // header carries them as the two characters \n and \r.
    std::string shown;
    for (const char c : description) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else
            shown += c;
    }
    FUZZ_CHECK(orvik::report_header == pid + (description.empty() ? " none" : " " + shown), "header %s",
               orvik::report_header.c_str());

    // The messages: each failing check prints its own, in order; the bounds
    // are tested on the stored reading (over-long numbers may read anyhow).
    std::string expected;
    std::size_t expected_exits = 0;
    if (text == "help") {
        expected += orvik::usage_text() + "\n";
        ++expected_exits;
    }
    if (server.empty()) {
        expected += "Invalid hostname.\n";
        ++expected_exits;
    }
    if (s.port < 1 || s.port > 65535) {
        expected += "Bad port number " + port_text + "\n";
        ++expected_exits;
    }
    if (s.refresh < 1) {
        expected += "Bad refresh number " + refresh_text + "\n";
        ++expected_exits;
    }
    FUZZ_CHECK(printed == expected, "printed \"%s\", expected \"%s\"", printed.c_str(), expected.c_str());
    FUZZ_CHECK(exits == expected_exits, "%zu exits, expected %zu", exits, expected_exits);
    const std::vector<int> codes = v.profiler_exit_codes();
    for (std::size_t i = exits_before; i < codes.size(); ++i) FUZZ_CHECK(codes[i] == 0, "exit code %d", codes[i]);
    return 0;
}
