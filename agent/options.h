// The option string of -Xrunorvik: parsing into AgentSettings and the first
// piece of the report header, the usage text, and the exit through the VM.
// Runs once on the VM's start-up thread; no lock needed.
#ifndef ORVIK_AGENT_OPTIONS_H
#define ORVIK_AGENT_OPTIONS_H

#include <string>

namespace orvik {

// The name by which the local machine reaches itself.
inline constexpr const char kDefaultHost[] = "localhost";

// Sets agent_settings and report_header from the option string (null when the
// VM was given none). May end the process through fatal_exit.
void parse_options(const char* options);

// Value of KEY in the comma-separated option string, empty when absent.
std::string get_option(const char* options, const char* key);

std::string usage_text();

// Prints MESSAGE and a line end on standard output and asks the VM to exit
// with code 0. Returns only when the VM's exit call returns.
void fatal_exit(const std::string& message);

// Process id of the VM process, signed decimal.
std::string pid_text();

}  // namespace orvik

#endif
