// Both programs' command lines: a wrong or missing subcommand is named with
// the ones there are, --version tells the build's registry and lock key,
// and usage errors keep exit status 2.
#include <gtest/gtest.h>
#include <qel_version.h>
#include <vorn_paths.h>

#include "test_support.h"

namespace {

std::string Program(const std::string& name) {
  return name == "vorn-webapi" ? vorn::test::HostPath() : vorn::test::ToolPath();
}

TEST(CommandLine, SubcommandErrorsSayWhatExistsAndKeepStatus2) {
  struct Row {
    const char* program;
    std::vector<std::string> args;
    std::vector<std::string> err_has;
  };
  const Row rows[] = {
      {"vorn-webapi", {"serv"}, {"vorn-webapi: unknown subcommand 'serv' (did you mean serve?)",
                                 "The subcommands are call, serve, fleet, reload; see vorn-webapi --help."}},
      {"vorn-webapi", {}, {"vorn-webapi: a subcommand is required", "call, serve, fleet, reload"}},
      // An option before the word does not hide it.
      {"vorn-webapi", {"--help-me", "cal"}, {"unknown subcommand 'cal' (did you mean call?)"}},
      {"qel-registry", {"remove", "--client", "c1"}, {"qel-registry: unknown subcommand 'remove'\n"
                                                     "Ending a pairing is the web API's \"delete\": vorn-webapi call",
                                                     "The subcommands are show, check, add, lock;"}},
      {"qel-registry", {"shows"}, {"unknown subcommand 'shows' (did you mean show?)"}},
      {"qel-registry", {}, {"qel-registry: a subcommand is required"}},
      // Errors inside a known subcommand are still the parser's own.
      {"qel-registry", {"add", "--client", "c1"}, {"--name is required"}},
      {"vorn-webapi", {"call"}, {"API is required"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {Program(row.program)};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    SCOPED_TRACE(std::string(row.program) + " " + testing::PrintToString(row.args));
    const vorn::test::RunResult r = vorn::test::Run(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    for (const std::string& text : row.err_has) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  }
}

TEST(CommandLine, VersionNamesTheBuildsRegistryAndItsOwnLockKey) {
  // A development build never shares the production lock (43516568).
  ASSERT_NE(VORN_REGISTRY_LOCK_KEY, 43516568);
  for (const char* name : {"vorn-webapi", "qel-registry"}) {
    SCOPED_TRACE(name);
    const vorn::test::RunResult r = vorn::test::Run({Program(name), "--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(name) + " " QEL_VERSION "\nregistry " VORN_REGISTRY_PATH ", registry lock key " +
                         std::to_string(VORN_REGISTRY_LOCK_KEY) + "\n");
  }
}

}  // namespace
