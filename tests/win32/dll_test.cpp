// Native check of the built orvik.dll from outside, with the cross toolchain's
// objdump: a 32-bit DLL exporting JVM_OnLoad by its plain name (and the
// decorated __stdcall name), needing no DLL beyond Windows' own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "support/process.h"
#include "win32/win32_build.h"

namespace orvik::test {
namespace {

namespace w = orvik::test::win32;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

struct PeTables {
    std::string format;
    std::set<std::string> imports;  // DLL names, lower case
    std::set<std::string> exports;
};

// Reads "objdump -p": the file format, the "DLL Name:" lines of the import
// tables and the names of the export name pointer table.
PeTables read_pe_tables(const std::string& dump) {
    PeTables tables;
    std::istringstream lines(dump);
    std::string line;
    bool in_export_names = false;
    while (std::getline(lines, line)) {
        const std::size_t format_at = line.find("file format ");
        if (format_at != std::string::npos) tables.format = line.substr(format_at + 12);
        const std::size_t dll_at = line.find("DLL Name: ");
        if (dll_at != std::string::npos) tables.imports.insert(lower(line.substr(dll_at + 10)));
        if (line.find("[Ordinal/Name Pointer] Table") != std::string::npos) {
            in_export_names = true;
            continue;
        }
        if (in_export_names) {
            const std::size_t close = line.find("] ");
            if (line.empty() || close == std::string::npos) {
                in_export_names = false;
                continue;
            }
            tables.exports.insert(line.substr(close + 2));
        }
    }
    return tables;
}

class Win32Binaries : public ::testing::Test {
protected:
    void SetUp() override {
        objdump_ = w::find_program("i686-w64-mingw32-objdump");
        if (objdump_.empty()) GTEST_SKIP() << "i686-w64-mingw32-objdump not found (package binutils-mingw-w64-i686)";
        if (!w::is_file(w::dll_path())) GTEST_SKIP() << w::missing_build_message();
    }

    PeTables tables_of(const std::string& path) {
        ProcessResult r = run_process(objdump_, {"-p", path}, 60000);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return read_pe_tables(r.out);
    }

    std::string objdump_;
};

TEST_F(Win32Binaries, DllExportsOnlyJvmOnLoadPlainAndDecorated) {
    const PeTables dll = tables_of(w::dll_path());
    EXPECT_EQ(dll.format, "pei-i386") << "a 32-bit x86 DLL";
    EXPECT_EQ(dll.exports, (std::set<std::string>{"JVM_OnLoad", "JVM_OnLoad@12"}))
        << "the plain name for the VM's lookup; @12 is __stdcall with three 4-byte arguments";
}

TEST_F(Win32Binaries, ProgramsImportOnlyWindowsSystemDlls) {
    const std::set<std::string> system_dlls = {"kernel32.dll", "wsock32.dll", "ws2_32.dll", "msvcrt.dll"};
    std::vector<std::string> binaries = {w::dll_path()};
    if (w::is_file(w::simvm_run_path())) binaries.push_back(w::simvm_run_path());
    for (const std::string& path : binaries) {
        const PeTables tables = tables_of(path);
        EXPECT_FALSE(tables.imports.empty()) << path;
        for (const std::string& name : tables.imports) {
            EXPECT_TRUE(system_dlls.count(name)) << path << " imports " << name
                                                 << " (the C++ runtime and libgcc must be linked in statically)";
        }
    }
    const PeTables dll = tables_of(w::dll_path());
    EXPECT_TRUE(dll.imports.count("wsock32.dll")) << "the link uses Windows Sockets 1.1";
}

TEST(Win32PeReader, ReadsImportsAndExportNames) {
    // A cut of real objdump output, so a reader fault cannot make the checks above pass vacuously.
    const std::string dump =
        "orvik.dll:     file format pei-i386\n\n"
        "\tDLL Name: KERNEL32.dll\n"
        "\tDLL Name: libstdc++-6.dll\n\n"
        "[Ordinal/Name Pointer] Table\n"
        "\t[   0] JVM_OnLoad\n"
        "\t[   1] JVM_OnLoad@12\n\n"
        "PE File Base Relocations\n"
        "\t[   2] not an export\n";
    const PeTables t = read_pe_tables(dump);
    EXPECT_EQ(t.format, "pei-i386");
    EXPECT_EQ(t.imports, (std::set<std::string>{"kernel32.dll", "libstdc++-6.dll"}));
    EXPECT_EQ(t.exports, (std::set<std::string>{"JVM_OnLoad", "JVM_OnLoad@12"}));
}

}  // namespace
}  // namespace orvik::test
