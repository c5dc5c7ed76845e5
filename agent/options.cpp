/*
 * Turns the agent's option string into agent_settings and the first piece of report_header.
 * parse_options looks up each key with get_option, converts numbers with read_number and checks
 * every required value before it stores host, port, refresh and header together at the end. A
 * value that fails goes to fatal_exit, which calls the VM through jvmpi, so that pointer must be
 * set before parsing starts.
 */
#include "agent/options.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/agent_state.h"
#include "platform/net.h"
#include "stream/stream_format.h"

namespace orvik {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads a number the way atoi does (leading white space, optional sign,
// digits up to the first other character, 0 without digits), but saturates
// at the limits of a signed 32-bit integer instead of overflowing, so an
// over-long value still fails or passes the bounds checks predictably.
std::int32_t read_number(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The limit is 2^31, one above the largest positive result, so that -2147483648 can still be
    // formed once the sign is applied.
    constexpr std::int64_t kLimit = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The clamp below keeps this under 2^31 * 10 + 10, far inside 64 bits, however many digits
        // follow. "99999999999" ends as 2147483647, which the port check rejects and the refresh
        // check accepts.
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > kLimit) magnitude = kLimit;
    }
    if (negative) return static_cast<std::int32_t>(-magnitude);  // -2^31 at most
    if (magnitude > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(magnitude);
}

}  // namespace

// Both sides are wrapped in commas so that a key matches only as a whole entry. For
// "server=a,port=80" the search for ",port=" hits at index 9, and the value runs from 15 up to the
// comma at 17, giving "80". Matching is case-sensitive, the first of several equal keys wins, a
// value cannot contain a comma, and an empty value looks the same as an absent key.
std::string get_option(const char* options, const char* key) {
    if (options == nullptr || key == nullptr || *options == '\0' || *key == '\0') return std::string();
    std::string haystack;
    haystack.reserve(std::strlen(options) + 2);
    haystack.append(",").append(options).append(",");
    std::string needle;
    needle.reserve(std::strlen(key) + 2);
    needle.append(",").append(key).append("=");
    std::size_t at = haystack.find(needle);
    if (at == std::string::npos) return std::string();
    std::size_t begin = at + needle.size();
    std::size_t end = haystack.find(',', begin);  // the final "," guarantees one
    return haystack.substr(begin, end - begin);
}

std::string usage_text() {
    std::string text;
    text.append("\nORVIK Usage:\n\n-Xrunorvik:server=HOSTNAME,port=PORT,refresh=REFRESH"
                "[,description=OPTIONAL_DESCRIPTION,hotspot=true]");
    text.append("\n").append("where ");
    text.append("\n").append("\t").append("server=HOSTNAME is the machine running the TALMER server");
    text.append("\n").append("\t").append("port=PORT is the port number of the TALMER server");
    text.append("\n").append("\t").append("refresh=REFRESH is the time to refresh in milliseconds (1000 = 1 sec)");
    text.append("\n").append("Optional arguments: ");
    text.append("\n").append("\t").append(
        "description=OPTIONAL_DESCRIPTION is a string (without spaces) describing this VM");
    text.append("\n").append("\t").append(
        "hotspot=true is set when the HotSpot (non-classic) VM is used (this is not guaranteed to work)");
    text.append("\n").append("\nOther runtime flags that should be passed to the VM:");
    text.append("\n").append("\t").append("-classic -Xdebug -Xnoagent ");
    text.append("\n");
    text.append("\nThe final command line will then look like: \n\n");
    text.append("java -classic -Xdebug -Xnoagent -Xrunorvik:server=")
        .append(kDefaultHost)
        .append(",port=1337,refresh=199,description=MyDescription c\n\n");
    return text;
}

// Flushes before calling ProfilerExit, so the message is out even if the process ends without
// flushing its streams.
void fatal_exit(const std::string& message) {
    std::fflush(stdout);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    jvmpi->ProfilerExit(0);
}

std::string pid_text() {
    char buf[16];
    // to_chars writes no terminating zero, so the string is built from the returned end pointer.
    auto result = std::to_chars(buf, buf + sizeof buf, platform::process_id());
    return std::string(buf, result.ptr);
}

// The defaults survive only when options is null. Once a string is given, even an empty one,
// server, port and refresh are all required.
void parse_options(const char* options) {
    std::string header = pid_text();
    std::string host = kDefaultHost;
    std::int32_t port = 1337;
    std::int32_t refresh = 2000;
    agent_settings.hotspot = false;

    if (options != nullptr) {
        // Each check stands alone: should the VM's exit call return, the
        // next check runs as if this one had passed.
        if (std::strcmp(options, "help") == 0) fatal_exit(usage_text());

        host = get_option(options, "server");
        if (host.empty()) fatal_exit("Invalid hostname.");

        std::string port_text = get_option(options, "port");
        // A missing port reads as 0 and fails the range check, while "80x" passes as 80.
        port = read_number(port_text);
        if (port < 1 || port > 65535) fatal_exit("Bad port number " + port_text);

        std::string refresh_text = get_option(options, "refresh");
        refresh = read_number(refresh_text);
        if (refresh < 1) fatal_exit("Bad refresh number " + refresh_text);

        std::string description = get_option(options, "description");
        if (!description.empty()) {
            header.append(" ");
            append_line_text(header, description.c_str());
        } else {
            // With null options neither branch runs and the header is the process id alone.
            header.append(" none");
        }

        // Only the exact text "true" switches this on; "TRUE" or "1" leaves it off.
        if (get_option(options, "hotspot") == "true") agent_settings.hotspot = true;
    }

    agent_settings.host = host;
    agent_settings.port = port;
    report_header = header;
    agent_settings.refresh = refresh;
}

}  // namespace orvik
