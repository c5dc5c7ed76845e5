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
    std::vector<std::string> command;
    std::vector<std::string> extras;  // options of COMMAND given without the --
};

struct AttachCommand {
    CollectSettings settings;
    int pid = 0;
};

CLI::App* add_run_command(CLI::App& app, RunCommand& run);
CLI::App* add_attach_command(CLI::App& app, AttachCommand& attach);

// Each returns talmer's exit code: COMMAND's own for run, 0 for an attach
// whose session was collected.
int run_command(RunCommand& run);
int attach_command(AttachCommand& attach);

}  // namespace talmer

#endif
