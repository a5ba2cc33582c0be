// The method "get" end to end: through vorn-webapi call, as the web host
// runs it, with faults injected into the host process's core library.
#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace {

// Section order matters to the failure test: the counted reads go SHARE_docs, CLIENTID_c1,
// SHARE_a,b, so FileGetSection@3 fails on the last of these. c2 has no CLIENTID section, which is
// why its name comes out empty.
constexpr char kRegistry[] =
    "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\n"
    "[SHARE_docs]\nRunningID=c1\n[CLIENTID_c1]\nServerName=One\n"
    "[SHARE_a,b]\nRunningID=c2\n[SHARE_video]\nRunningID=c1\n";

TEST(GetHost, AnswersTheRecordsAsTheWebHostRunsIt) {
  // Readable by root only: the module must raise its rights to read it.
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry, 0600);
  // Records come back in the order asked. 5 is not a text and c9 has no folder, so neither gives a
  // record. A bare sync_shares is not a list, so the record carries no "additional", and "c1,c2"
  // stays one identifier that no RunningID holds.
  const struct {
    std::vector<std::string> params;
    const char* out;
  } rows[] = {
      {{R"(id=["c2",5,"c1","c9"])", R"(additional=["sync_shares"])"},
       R"({"success":true,"data":{"clients":[{"additional":{"sync_shares":["a,b"]},"id":"c2","name":""},)"
       R"({"additional":{"sync_shares":["docs","video"]},"id":"c1","name":"One"}]}})"},
      {{"id=c1", "additional=sync_shares"}, R"({"success":true,"data":{"clients":[{"id":"c1","name":"One"}]}})"},
      {{"id=c1,c2"}, R"({"success":true,"data":{"clients":[]}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.params));
    const vorn::test::RunResult run = vorn::test::CallHost("get", row.params, {"--user", "nobody"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(row.out) + "\n");
  }
}

TEST(GetHost, FailuresAnswerTheirCodeAndLogTheirLine) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  const struct {
    const char* fail;
    int code;
    const char* line;
  } rows[] = {
      {"SzHashAlloc", 403, R"(get:\d+ Failed to malloc of hash\.)"},
      {"SzListAlloc", 403, R"(get:\d+ Failed to malloc of list\.)"},
      {"FileEnumSection", 705, R"(get:\d+ Fail to enumerate vornQEL\.info sections\.)"},
      {"FileGetSection@3", 709, R"(get:\d+ Failed to get section\[SHARE_a,b\] value\.)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fail);
    // The fault goes through the environment because the method runs in another process.
    const vorn::test::RunResult run =
        vorn::test::CallHost("get", {"id=c1"}, {"--log-stderr"}, {{"QUOR_FAIL", row.fail}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, R"({"success":false,"error":{"code":)" + std::to_string(row.code) + "}}\n");
    // The prefix may start any line of the error output, as other lines can come before it; the
    // closing newline rules out trailing text.
    EXPECT_TRUE(std::regex_search(run.err, std::regex(std::string(R"((^|\n)vorn-webapi\[\d+\]: )") + row.line + "\n")))
        << run.err;
  }
}

}  // namespace
