// The option string: key lookup, the checks of parse_options in their order,
// the usage text, and the exit through the VM.
#include "agent/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/agent_state.h"
#include "registry/class_registry.h"
#include "registry/thread_registry.h"
#include "simvm/simvm.h"
#include "support/capture.h"

namespace orvik {
namespace {

using test::capture_stdout_of;

// Feeds literal option strings to the option code and compares printed text, exit calls and stored
// settings exactly. get_option is tested alone. parse_options runs first against a simulated VM
// whose exit call returns, so one string can collect several messages, and then in a child process
// where the exit is real. The settings, report header and VM interface are globals, so the state
// is reset before each parse_options table row and in the child process before parsing.
const std::string kUsage =
    "\nORVIK Usage:\n\n-Xrunorvik:server=HOSTNAME,port=PORT,refresh=REFRESH"
    "[,description=OPTIONAL_DESCRIPTION,hotspot=true]"
    "\nwhere "
    "\n\tserver=HOSTNAME is the machine running the TALMER server"
    "\n\tport=PORT is the port number of the TALMER server"
    "\n\trefresh=REFRESH is the time to refresh in milliseconds (1000 = 1 sec)"
    "\nOptional arguments: "
    "\n\tdescription=OPTIONAL_DESCRIPTION is a string (without spaces) describing this VM"
    "\n\thotspot=true is set when the HotSpot (non-classic) VM is used (this is not guaranteed to work)"
    "\n\nOther runtime flags that should be passed to the VM:"
    "\n\t-classic -Xdebug -Xnoagent "
    "\n"
    "\nThe final command line will then look like: \n\n"
    "java -classic -Xdebug -Xnoagent -Xrunorvik:server=localhost,port=1337,refresh=199,"
    "description=MyDescription c\n\n";

// The report header begins with the process id, so expected headers are this text plus a tail.
const std::string kPid = std::to_string(::getpid());

// A key counts only if it fills the whole text between a comma, or the start, and the first "=".
// The value runs to the next comma, and further "=" signs belong to it. The first match wins even
// when empty, so "server=,server=y" gives "". In "myserver=x,server=y" the inner "server" is
// passed over and y is found.
TEST(GetOption, FindsWholeKeysOnly) {
    struct Case {
        const char* options;
        const char* key;
        const char* value;
    } cases[] = {
        {nullptr, "server", ""},
        {"", "server", ""},
        {"server=x", "", ""},
        {"server=x", nullptr, ""},
        {"server=x", "server", "x"},
        {"a=1,server=x,b=2", "server", "x"},
        {"a=1,b=2", "b", "2"},
        {"server=first,server=second", "server", "first"},
        {"myserver=x", "server", ""},
        {"Server=x", "server", ""},
        {"myserver=x,server=y", "server", "y"},
        {"server", "server", ""},       // no "=": never matches
        {"server=", "server", ""},      // empty value reads like a missing key
        {"server=,server=y", "server", ""},
        {"description=a=b=c", "description", "a=b=c"},
        {"server==", "server", "="},
        {",,server=x,,", "server", "x"},
        {"server=a b", "server", "a b"},
        {"port=80abc", "port", "80abc"},
        {"help", "help", ""},
    };
    for (const auto& c : cases) {
        // Null pointers are replaced in the failure text because streaming a null character
        // pointer is undefined.
        EXPECT_EQ(get_option(c.options, c.key), c.value)
            << "options=" << (c.options ? c.options : "(null)") << " key=" << (c.key ? c.key : "(null)");
    }
}

TEST(UsageText, IsExact) { EXPECT_EQ(usage_text(), kUsage); }

TEST(PidText, IsTheProcessIdInDecimal) { EXPECT_EQ(pid_text(), kPid); }

// parse_options against simvm with an exit call that returns, so every
// failing check shows its own message and the stored result is visible.
class ParseOptions : public ::testing::Test {
protected:
    void SetUp() override { reset_all(); }
    void TearDown() override { reset_agent_state(); }

    // Also called before each table row, so no setting leaks from one string to the next. The
    // interface pointer is set after the agent state is reset, so the reset cannot overwrite it.
    // The VM itself stays the same object.
    void reset_all() {
        reset_agent_state();
        reset_thread_registry();
        reset_class_registry();
        vm_.set_profiler_exit_returns(true);
        jvmpi = vm_.profiler_interface();
    }

    // Runs the parser and hands back only what it printed; the stored result is read from the
    // globals afterwards.
    std::string parse(const char* options) {
        return capture_stdout_of([&] { parse_options(options); });
    }

    simvm::Vm vm_;
};

// One option string with its full outcome. Settings are listed even for strings that fail, because
// a rejected value is still stored: port=65536 is reported as bad and left as 65536.
struct ParseCase {
    const char* options;
    std::string printed;  // everything on standard output
    int exits;            // number of ProfilerExit(0) calls
    std::string host;
    int port;
    int refresh;
    bool hotspot;
    std::string header_tail;  // after the process id
};

TEST_F(ParseOptions, TableOfCases) {
    const std::string kNoHost = "Invalid hostname.\n";
    // A null string means defaults and no complaint, while an empty one fails all three checks.
    // Numbers are read from the leading digits, so "80abc" is 80 and "abc" is 0, but messages
    // quote the text as given. Ports must lie in 1 to 65535 and refresh must be positive.
    // 4294967297 would wrap to port 1; it is stored as 2147483647 and rejected. An oversized
    // refresh saturates the same way but is accepted.
    const ParseCase cases[] = {
        {nullptr, "", 0, "localhost", 1337, 2000, false, ""},
        {"", kNoHost + "Bad port number \nBad refresh number \n", 3, "", 0, 0, false, " none"},
        {"help", kUsage + "\n" + kNoHost + "Bad port number \nBad refresh number \n", 4, "", 0, 0, false, " none"},
        {"HELP", kNoHost + "Bad port number \nBad refresh number \n", 3, "", 0, 0, false, " none"},
        {"help,server=x", "Bad port number \nBad refresh number \n", 2, "x", 0, 0, false, " none"},
        {"server=h,port=65535,refresh=1", "", 0, "h", 65535, 1, false, " none"},
        {"server=h,port=1,refresh=2000", "", 0, "h", 1, 2000, false, " none"},
        {"server=h,port=0,refresh=10", "Bad port number 0\n", 1, "h", 0, 10, false, " none"},
        {"server=h,port=65536,refresh=10", "Bad port number 65536\n", 1, "h", 65536, 10, false, " none"},
        {"server=h,port=-1,refresh=10", "Bad port number -1\n", 1, "h", -1, 10, false, " none"},
        {"server=h,port=80abc,refresh=10", "", 0, "h", 80, 10, false, " none"},
        {"server=h,port=abc,refresh=10", "Bad port number abc\n", 1, "h", 0, 10, false, " none"},
        {"server=h,port= \t+42,refresh=10", "", 0, "h", 42, 10, false, " none"},
        {"server=h,port=,refresh=10", "Bad port number \n", 1, "h", 0, 10, false, " none"},
        // Too many digits for 32 bits: saturates, so no wrap-around sneaks into the range.
        {"server=h,port=4294967297,refresh=10", "Bad port number 4294967297\n", 1, "h", 2147483647, 10, false,
         " none"},
        {"server=h,port=-4294967295,refresh=10", "Bad port number -4294967295\n", 1, "h", -2147483647 - 1, 10,
         false, " none"},
        {"server=h,port=99,refresh=0", "Bad refresh number 0\n", 1, "h", 99, 0, false, " none"},
        {"server=h,port=99", "Bad refresh number \n", 1, "h", 99, 0, false, " none"},
        {"server=h,port=99,refresh=-5", "Bad refresh number -5\n", 1, "h", 99, -5, false, " none"},
        {"server=h,port=99,refresh=86400000", "", 0, "h", 99, 86400000, false, " none"},
        {"server=h,port=99,refresh=99999999999", "", 0, "h", 99, 2147483647, false, " none"},
        {"server=h,port=99,refresh=4294967296", "", 0, "h", 99, 2147483647, false, " none"},
        {"server=h,port=99,refresh=1,description=", "", 0, "h", 99, 1, false, " none"},
        {"server=h,port=99,refresh=1,description=MyDescription", "", 0, "h", 99, 1, false, " MyDescription"},
        {"server=h,port=99,refresh=1,description=a=b", "", 0, "h", 99, 1, false, " a=b"},
        {"server=first,server=second,port=99,refresh=1", "", 0, "first", 99, 1, false, " none"},
        {"myserver=x,port=99,refresh=1", kNoHost, 1, "", 99, 1, false, " none"},
        {"Server=x,port=99,refresh=1", kNoHost, 1, "", 99, 1, false, " none"},
        {"server,port=99,refresh=1", kNoHost, 1, "", 99, 1, false, " none"},
        {"server=h,port=99,refresh=1,hotspot=true", "", 0, "h", 99, 1, true, " none"},
        {"server=h,port=99,refresh=1,hotspot=True", "", 0, "h", 99, 1, false, " none"},
        {"server=h,port=99,refresh=1,hotspot=yes", "", 0, "h", 99, 1, false, " none"},
        {"server=h,port=99,refresh=1,hotspot=false,hotspot=true", "", 0, "h", 99, 1, false, " none"},
        {"foo=bar,server=h,junk,port=99,refresh=1,x=", "", 0, "h", 99, 1, false, " none"},
        {"server=127.0.0.1,port=4000,refresh=250,description=vm-1,hotspot=true", "", 0, "127.0.0.1", 4000, 250,
         true, " vm-1"},
    };
    for (const auto& c : cases) {
        const std::string label = c.options ? c.options : "(null)";
        reset_all();
        // The VM keeps its exit codes across rows, so the earlier ones are noted here and cut off
        // the front below.
        std::vector<int> before = vm_.profiler_exit_codes();
        std::string printed = parse(c.options);
        std::vector<int> codes = vm_.profiler_exit_codes();
        codes.erase(codes.begin(), codes.begin() + static_cast<long>(before.size()));

        EXPECT_EQ(printed, c.printed) << label;
        // Round brackets make a list of c.exits zeros, so this checks both the number of exits and
        // that each had code 0. "help" gives four: one for the usage text and three for the
        // missing values.
        EXPECT_EQ(codes, std::vector<int>(static_cast<std::size_t>(c.exits), 0)) << label;
        EXPECT_EQ(agent_settings.host, c.host) << label;
        EXPECT_EQ(agent_settings.port, c.port) << label;
        EXPECT_EQ(agent_settings.refresh, c.refresh) << label;
        EXPECT_EQ(agent_settings.hotspot, c.hotspot) << label;
        // The tail is " none" without a description and empty for null options, where the header
        // is the process id alone.
        EXPECT_EQ(report_header, kPid + c.header_tail) << label;
    }
}

TEST_F(ParseOptions, HotspotModeIsClearedBeforeParsing) {
    // Simulates a value left from an earlier parse. The string below does not mention hotspot, so
    // only clearing it can make the check pass.
    agent_settings.hotspot = true;
    parse("server=h,port=99,refresh=1");
    EXPECT_FALSE(agent_settings.hotspot);
}

// With the VM's exit call doing its job, only the first failing check is
// ever reported and the process ends with code 0.
TEST(ParseOptionsExit, FirstFailureEndsTheProcessWithCodeZero) {
    // This style runs the child by starting the test binary afresh, which avoids forking a process
    // that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The patterns are anchored at both ends where the platform allows, so a second message would
    // fail the match. "server=h" lacks port and refresh, yet only the port may be reported. The
    // usage text ends in two newlines and a third follows it.
    struct Case {
        const char* options;
        const char* stdout_regex;
    } cases[] = {
        {"", "^Invalid hostname\\.\n$"},
        {"server=h", "^Bad port number \n$"},
        {"server=h,port=7,refresh=0", "^Bad refresh number 0\n$"},
#ifdef _WIN32
        // GoogleTest's own regex syntax on Windows has no way to span lines.
        {"help", "^\nORVIK Usage:\n"},
#else
        {"help", "^\nORVIK Usage:\n.*MyDescription c\n\n\n$"},
#endif
    };
    for (const auto& c : cases) {
        // The block runs in the child. If parse_options came back, the child would end with code 3
        // instead of the expected 0.
        EXPECT_EXIT(
            {
                reset_agent_state();
                simvm::Vm vm;
                jvmpi = vm.profiler_interface();
                // The message goes to standard output; send it where the
                // death test can see it.
                std::fflush(stdout);
                ::dup2(2, 1);
                parse_options(c.options);
                std::fprintf(stderr, "parse_options returned\n");
                std::_Exit(3);
            },
            ::testing::ExitedWithCode(0), c.stdout_regex)
            << c.options;
    }
}

}  // namespace
}  // namespace orvik
