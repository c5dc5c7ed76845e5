// liborvik.so as the VM sees it: a guest in the VM's process that shows only
// its entry points, so none of its internal names can clash with the VM's
// or another library's.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/process.h"

namespace orvik {
namespace {

// The defined dynamic symbols of LIBRARY, as "nm -D --defined-only" lists them.
std::set<std::string> exported_symbols(const std::string& library) {
    const test::ProcessResult r = test::run_process("/usr/bin/nm", {"-D", "--defined-only", library}, 60000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> names;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t name_at = line.rfind(' ');
        if (name_at != std::string::npos && name_at + 1 < line.size()) names.insert(line.substr(name_at + 1));
    }
    return names;
}

TEST(Exports, OnlyTheEntryPoints) {
    const std::set<std::string> names = exported_symbols(ORVIK_AGENT_LIB);
    EXPECT_EQ(names.count("JVM_OnLoad"), 1u);
    const std::set<std::string> allowed = {"JVM_OnLoad", "Agent_OnLoad", "Agent_OnAttach"};
    for (const std::string& name : names) EXPECT_EQ(allowed.count(name), 1u) << "exported: " << name;
}

}  // namespace
}  // namespace orvik
