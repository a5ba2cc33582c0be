// What the command lines of vorn-webapi and qel-registry share: --version,
// an unknown subcommand named as such, and one mapping of parse outcomes to
// exit statuses (0 for --help and --version, 2 for a usage error).
#pragma once

#include <CLI/CLI.hpp>

#include <map>
#include <string>

namespace vorn::cli {

inline constexpr int kUsage = 2;

// Adds --version to `app` (constructed with the program's name): prints
// "PROGRAM VERSION" and, on a second line, the registry and the registry lock
// key that this build uses.
void AddVersion(CLI::App& app);

// Parses the command line into `app`, whose subcommands are all added. On
// success returns -1 and the program goes on. Otherwise the message is
// printed (help and version on stdout, errors on stderr) and the result is
// the exit status: 0 after --help or --version, kUsage for a usage error.
// A first word that is no subcommand of `app` is reported by name, with the
// subcommands there are and, when `hints` has the word, that hint (what to
// use instead).
[[nodiscard]] int Parse(CLI::App& app, int argc, char** argv,
                        const std::map<std::string, std::string>& hints = {});

}  // namespace vorn::cli
