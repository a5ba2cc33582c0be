// make run: the address it serves on, the curl line it prints, and the
// sample registry it writes once and puts back on request.
#include <gtest/gtest.h>

#include <regex>

#include "make_run.h"

namespace {

using qeltest::MakeRun;

std::string Registry() { return qeltest::DevRoot() + "/usr/vorn/etc/vornQEL.info"; }

// The number of clients that the printed curl line lists.
int ListedByCurlLine(const MakeRun& run) {
  return qeltest::ShellJson(run.CurlCommand() + " -s")["data"]["total"].asInt();
}

TEST(MakeRun, ServesWhereAskedAndItsCurlLineWorks) {
  const std::map<std::string, std::string> rows[] = {
      {{"PORT", "0"}},
      {{"LISTEN", "127.0.0.1:0"}},
      {{"LISTEN", "127.0.0.1"}, {"PORT", "0"}},
      {{"LISTEN", "127.0.0.1:0"}, {"PORT", "0"}},
  };
  for (const auto& env : rows) {
    SCOPED_TRACE(testing::PrintToString(env));
    MakeRun run(env);
    ASSERT_TRUE(run.Serving()) << run.Output() << run.Errors();
    EXPECT_TRUE(std::regex_match(run.Url(), std::regex("http://127\\.0\\.0\\.1:[1-9][0-9]*/"))) << run.Url();
    EXPECT_NE(run.CurlCommand().find("'" + run.Url() + "webapi/entry.cgi?"), std::string::npos) << run.CurlCommand();
    EXPECT_EQ(ListedByCurlLine(run), 3);
  }
}

TEST(MakeRun, RefusesAnAddressItWouldHaveToGuess) {
  const struct {
    std::map<std::string, std::string> env;
    const char* says;
  } rows[] = {
      {{{"LISTEN", "127.0.0.1:5000"}, {"PORT", "6000"}}, "LISTEN=127.0.0.1:5000 names port 5000 but PORT=6000"},
      {{{"PORT", "http"}}, "PORT=http is not a port number"},
      {{{"LISTEN", "127.0.0.1:"}}, "ends in ':' without a port"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.says);
    MakeRun run(row.env);
    EXPECT_EQ(run.Wait(), 2);
    EXPECT_NE(run.Errors().find(row.says), std::string::npos) << run.Errors();
    EXPECT_FALSE(qeltest::FileExists(Registry())) << "nothing is written before the address is settled";
  }
}

TEST(MakeRun, WritesTheSampleOnceAndPutsItBackOnReset) {
  {
    MakeRun first(qeltest::Env{{"PORT", "0"}});
    ASSERT_TRUE(first.Serving()) << first.Errors();
    EXPECT_NE(first.Output().find("wrote the sample registry"), std::string::npos);
  }
  // What the user changed stays across runs.
  qeltest::WriteFile(Registry(), "[SHARE_docs]\nRunningID=c1\n");
  {
    MakeRun again(qeltest::Env{{"PORT", "0"}});
    ASSERT_TRUE(again.Serving()) << again.Errors();
    EXPECT_EQ(again.Output().find("wrote the sample registry"), std::string::npos);
    EXPECT_EQ(ListedByCurlLine(again), 0);
  }
  MakeRun reset(qeltest::Env{{"PORT", "0"}, {"RESET", "1"}});
  ASSERT_TRUE(reset.Serving()) << reset.Errors();
  EXPECT_NE(reset.Output().find("wrote the sample registry"), std::string::npos);
  EXPECT_EQ(ListedByCurlLine(reset), 3);

  // make sample, while the server runs: the server answers from the new file.
  qeltest::WriteFile(Registry(), "");
  EXPECT_EQ(ListedByCurlLine(reset), 0);
  const qeltest::RunResult sample = qeltest::Run(
      {"/bin/bash", qeltest::SourceDir() + "/scripts/sample-registry.sh", qeltest::ToolPath(),
       qeltest::DevRoot() + "/usr/vorn/etc"});
  ASSERT_EQ(sample.status, 0) << sample.err;
  EXPECT_EQ(ListedByCurlLine(reset), 3);
}

}  // namespace
