// The subcommands of vorn-webapi. Each adds itself to the application; its
// callback runs the command and stores the process's exit status in
// *exit_status (0 success answer, 1 error answer, 2 usage or load failure).
#pragma once

#include <CLI/CLI.hpp>

namespace vorn::serve {

void AddCallCommand(CLI::App& app, int* exit_status);
void AddServeCommand(CLI::App& app, int* exit_status);
void AddReloadCommand(CLI::App& app, int* exit_status);
void AddFleetCommand(CLI::App& app, int* exit_status);

}  // namespace vorn::serve
