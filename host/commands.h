// The subcommands of vorn-webapi. Each adds itself to the application; its
// callback runs the command and stores the process's exit status in
// *exit_status (0 success answer, 1 error answer, 2 usage or load failure).
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

void AddCallCommand(CLI::App& app, int* exit_status);
void AddServeCommand(CLI::App& app, int* exit_status);

// The --module option that both commands take: one PATH per use, repeatable.
void AddModuleOption(CLI::App* command, std::vector<std::string>* modules);
// The modules to load: the given ones, or the module of this build when none
// is given.
std::vector<std::string> ModulesToLoad(const std::vector<std::string>& given);
