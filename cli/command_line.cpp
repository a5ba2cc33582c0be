#include "command_line.h"

#include <qel_version.h>
#include <vorn_paths.h>

#include <algorithm>
#include <cstdio>

namespace vorn::cli {
namespace {

// The subcommand that `word` most likely means: one whose name begins with
// it or that it begins with (a typo such as "serv" or "shows").
std::string Suggestion(const std::string& word, const std::vector<const CLI::App*>& subcommands) {
  for (const CLI::App* s : subcommands) {
    const std::string& name = s->get_name();
    if (name.compare(0, word.size(), word) == 0 || word.compare(0, name.size(), name) == 0) return name;
  }
  return "";
}

// What --version prints (without its line end).
std::string VersionText(const std::string& program) {
  return program + " " QEL_VERSION "\nregistry " VORN_REGISTRY_PATH ", registry lock key " +
         std::to_string(VORN_REGISTRY_LOCK_KEY);
}

}  // namespace

void AddVersion(CLI::App& app) {
  app.set_version_flag("--version", VersionText(app.get_name()), "Print the version, the registry and its lock key, and exit");
}

int Parse(CLI::App& app, int argc, char** argv, const std::map<std::string, std::string>& hints) {
  const CLI::App& whole = app;
  const std::vector<const CLI::App*> subcommands = whole.get_subcommands([](const CLI::App*) { return true; });
  if (!subcommands.empty()) {
    std::string names;
    for (const CLI::App* s : subcommands) names += (names.empty() ? "" : ", ") + s->get_name();
    const std::string program = app.get_name();
    // The programs' own options are flags, so the first word that is not an
    // option names the subcommand.
    std::string word;
    for (int i = 1; i < argc && word.empty(); ++i) {
      if (argv[i][0] != '-') word = argv[i];
    }
    const bool known = std::any_of(subcommands.begin(), subcommands.end(),
                                   [&](const CLI::App* s) { return s->get_name() == word; });
    if (argc == 1 || (!word.empty() && !known)) {
      const std::string guess = word.empty() ? "" : Suggestion(word, subcommands);
      if (word.empty()) {
        std::fprintf(stderr, "%s: a subcommand is required\n", program.c_str());
      } else {
        std::fprintf(stderr, "%s: unknown subcommand '%s'%s\n", program.c_str(), word.c_str(),
                     guess.empty() ? "" : (" (did you mean " + guess + "?)").c_str());
      }
      if (const auto hint = hints.find(word); hint != hints.end()) std::fprintf(stderr, "%s\n", hint->second.c_str());
      std::fprintf(stderr, "The subcommands are %s; see %s --help.\n", names.c_str(), program.c_str());
      return kUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kUsage;
  }
  return -1;
}

}  // namespace vorn::cli
