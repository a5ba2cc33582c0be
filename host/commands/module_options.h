// The --module option that call and serve both take, and the modules they
// load from it.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace vorn::serve {

// The --module option: one PATH per use, repeatable.
void AddModuleOption(CLI::App* command, std::vector<std::string>* modules);
// The modules to load: the given ones, or the module of this build when none
// is given.
std::vector<std::string> ModulesToLoad(const std::vector<std::string>& given);

}  // namespace vorn::serve
