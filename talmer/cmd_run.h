// talmer run and talmer attach: profile one program from one command.
//   talmer run [options] -- COMMAND ARGS...   starts COMMAND with the agent
//   talmer attach PID [options]               loads it into a running JVM
#ifndef TALMER_CMD_RUN_H
#define TALMER_CMD_RUN_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "talmer/cmd_collect.h"

namespace talmer {

struct RunCommand {
    CollectSettings settings;
    std::vector<std::string> command;    // COMMAND given without a --
    bool separated = false;              // a -- was given: COMMAND is what follows it
    std::vector<std::string> after_separator;
    std::vector<std::string> extras;     // arguments before the -- that are not options of talmer run
};

struct AttachCommand {
    CollectSettings settings;
    int pid = 0;
    std::vector<std::string> extras;  // arguments that are not options of talmer attach
};

CLI::App* add_run_command(CLI::App& app, RunCommand& run);

// When ARGV holds "talmer run ... -- COMMAND ARGS...", keeps COMMAND ARGS
// in RUN and returns the count of the arguments before the --, for the
// parser; else ARGC. The parser then never sees COMMAND's own arguments.
int cut_run_command(int argc, char** argv, RunCommand& run);
CLI::App* add_attach_command(CLI::App& app, AttachCommand& attach);

// Each returns talmer's exit code: COMMAND's own for run, 0 for an attach
// whose session was collected.
int run_command(RunCommand& run);
int attach_command(AttachCommand& attach);

}  // namespace talmer

#endif
