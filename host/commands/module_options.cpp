/*
 * Gathers the module paths of a command line and falls back to a single built-in path when none
 * was given.
 */
#include "commands/module_options.h"

#ifndef VORN_DEFAULT_MODULE
// Must stay a string literal, since the help text below joins it to its own.
#define VORN_DEFAULT_MODULE "/usr/vorn/lib/libQELServerPair.so"
#endif

namespace vorn::serve {

void AddModuleOption(CLI::App* command, std::vector<std::string>* modules) {
  command
      ->add_option("--module", *modules,
                   "A module to load (a shared library that exports GetAPITable); repeat for several.\n"
                   "Default: " VORN_DEFAULT_MODULE)
      ->type_name("PATH")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

std::vector<std::string> ModulesToLoad(const std::vector<std::string>& given) {
  if (!given.empty()) return given;
  return {VORN_DEFAULT_MODULE};
}

}  // namespace vorn::serve
