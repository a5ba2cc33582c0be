// The method "list" end to end: through vorn-webapi call, as the web host
// runs it, with faults injected into the host process's libraries.
#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace {

// b, a10, B and a9, named "n-b", "N-d", "n-C" (from the status) and "n-a".
constexpr char kRegistry[] =
    "[CLIENTID_b]\nServerName=n-b\n[SHARE_1]\nRunningID=b\n"
    "[CLIENTID_a10]\nServerName=N-d\n[SHARE_2]\nRunningID=a10\n"
    "[SHARE_3]\nRunningID=B\n"
    "[CLIENTID_a9]\nServerName=n-a\n[SHARE_4]\nRunningID=a9\n";

// Mode 0600 shuts nobody out of both files, so the runs under that user need raised rights to read
// them. B has no CLIENTID section.
void WriteRegistryAndStatus() {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry, 0600);
  vorn::test::WriteFile(vorn::test::StatusPath(), "[Status]\nClientID=B\nClientName=n-C\n", 0600);
}

// Flattens an answer into one comparable text, for example "a10 total 1 offset 1", keeping the
// order of the records.
std::string Ids(const std::string& out) {
  const Json::Value envelope = vorn::test::ParseJson(out);
  std::string ids;
  for (const Json::Value& record : envelope["data"]["clients"]) ids += record["id"].asString() + " ";
  return ids + "total " + envelope["data"]["total"].asString() + " offset " +
         envelope["data"]["offset"].asString();
}

TEST(ListHost, SortsAndPagesAsTheWebHostRunsIt) {
  WriteRegistryAndStatus();
  // Without sort_by the ids sort by byte: "B" before "a", and "a10" before "a9" because '1' is
  // below '9'. Names sort without regard to case, else "N-d" would come first. Only lowercase
  // "desc" reverses the order. With offset and limit, total counts the records returned, 1 and not
  // 4. A quoted "1" is a text, not a number, and leaves the offset at 0.
  const struct {
    std::vector<std::string> params;
    const char* ids;
  } rows[] = {
      {{}, "B a10 a9 b total 4 offset 0"},
      {{"sort_by=name"}, "a9 b B a10 total 4 offset 0"},
      {{"sort_by=name", "sort_direction=desc"}, "a10 B b a9 total 4 offset 0"},
      {{"sort_by=name", "sort_direction=DESC"}, "a9 b B a10 total 4 offset 0"},
      {{"offset=1", "limit=1"}, "a10 total 1 offset 1"},
      {{"offset=\"1\""}, "B a10 a9 b total 4 offset 0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.params));
    const vorn::test::RunResult run = vorn::test::CallHost("list", row.params, {"--user", "nobody"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Ids(run.out), row.ids) << run.out;
  }
  // With limit=0 the data holds total alone, without clients or offset, so the raw output is
  // compared.
  const vorn::test::RunResult count = vorn::test::CallHost("list", {"limit=0"}, {"--user", "nobody"});
  EXPECT_EQ(count.out, "{\"success\":true,\"data\":{\"total\":4}}\n");
}

TEST(ListHost, FailuresAnswerTheirCodeAndLogTheirLine) {
  WriteRegistryAndStatus();
  // The get_status row also passes a bad offset: 700 instead of 402 shows that the status is
  // fetched before the offset is refused. FileGetSection@2 lands on SHARE_1 because CLIENTID_b is
  // read first.
  const struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> params;
    int code;
    const char* line;  // "" for none
  } rows[] = {
      {{{"QUOR_FAIL", "SzHashAlloc"}}, {}, 403, R"(list:\d+ Failed to malloc of hash\.)"},
      {{{"QUOR_FAIL", "SzListAlloc"}}, {}, 403, R"(list:\d+ Failed to malloc of list\.)"},
      {{{"QUOR_FAIL", "FileEnumSection"}}, {}, 705, R"(list:\d+ Fail to enumerate vornQEL\.info sections\.)"},
      {{{"QEL_SVR_FAIL", "get_status"}}, {"offset=-1"}, 700, R"(list:\d+ get server status fail\.)"},
      {{{"QUOR_FAIL", "FileGetSection@2"}}, {}, 709, R"(list:\d+ Failed to get section\[SHARE_1\] value\.)"},
      {{}, {"offset=-1"}, 402, ""},
      {{}, {"limit=-2"}, 402, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.env) + testing::PrintToString(row.params));
    const vorn::test::RunResult run = vorn::test::CallHost("list", row.params, {"--log-stderr"}, row.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, R"({"success":false,"error":{"code":)" + std::to_string(row.code) + "}}\n");
    // A refused parameter must leave the error output empty, so there is no line to search for.
    if (*row.line == '\0') {
      EXPECT_EQ(run.err, "");
      continue;
    }
    EXPECT_TRUE(std::regex_search(run.err, std::regex(std::string(R"((^|\n)vorn-webapi\[\d+\]: )") + row.line + "\n")))
        << run.err;
  }
}

}  // namespace
