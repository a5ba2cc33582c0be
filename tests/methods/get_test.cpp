// The method "get" in process: the records it answers for the identifiers
// and attributes asked for, the registry data it reads, and its failures.
#include <gtest/gtest.h>
#include <quor/quor.h>
#include <syslog.h>

#include "../frame/child.h"
#include "frame/handlers.h"
#include "readers_support.h"

namespace {

using vorn::test::J;

// Five share sections and three client sections among others: c1 has a name
// and two folders, c2 folders but no client section, c3 a client section
// without "ServerName", c4 a name but no folder; one "RunningID" holds ",".
constexpr char kClients[] =
    "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n"
    "[CLIENTID_c1]\nServerName=One\n"
    "[SHARE_docs]\nRunningID=c1\nCompleteID=c1\n"
    "[SHARE_photos]\nRunningID=c2\n"
    "[Misc]\nRunningID=c4\n"
    "[CLIENTID_c3]\nLocation=lab\n"
    "[SHARE_music]\nRunningID=c3\n"
    "[SHARE_video]\nRunningID=c1\n"
    "[CLIENTID_c4]\nServerName=Four\n"
    "[SHARE_films]\nRunningID=c1,c3\n";
constexpr int kClientsSectionsRead = 8;

class GetTest : public vorn::test::ReaderTest {
 protected:
  // Asks "get" and expects success with exactly `clients`.
  void ExpectClients(const Json::Value& params, const Json::Value& clients) {
    const VORN::APIResponse response = Run(GetPairV1, params);
    ASSERT_TRUE(response.IsSuccess()) << "error " << response.ErrorCode();
    Json::Value expected(Json::objectValue);
    expected["clients"] = clients;
    EXPECT_EQ(response.Data(), expected) << response.Data().toStyledString();
  }
};

TEST_F(GetTest, RecordsFollowTheIdentifiersAskedFor) {
  Registry(kClients);
  const struct {
    const char* params;
    const char* clients;
  } rows[] = {
      {R"({})", R"([])"},
      {R"({"id": 7})", R"([])"},
      {R"({"id": "c1"})", R"([{"id": "c1", "name": "One"}])"},
      {R"({"id": ["c2", 5, "c1", null, "c3"]})",
       R"([{"id": "c2", "name": ""}, {"id": "c1", "name": "One"}, {"id": "c3", "name": ""}])"},
      // A text with "," is one identifier; only the "RunningID" that holds
      // that very text matches it.
      {R"({"id": "c1,c3"})", R"([{"id": "c1,c3", "name": ""}])"},
      {R"({"id": ["c1", "c1"]})", R"([{"id": "c1", "name": "One"}, {"id": "c1", "name": "One"}])"},
      // Paired without a folder, unknown, named only by another section kind.
      {R"({"id": ["c4", "c9", ""]})", R"([])"},
      // Cut at its NUL, the identifier would be that of c1.
      {R"({"id": ["c1\u0000x", "c1\u0000"]})", R"([])"},
      {R"({"id": ["c1", "c2"], "additional": ["sync_shares"]})",
       R"([{"id": "c1", "name": "One", "additional": {"sync_shares": ["docs", "video"]}},
           {"id": "c2", "name": "", "additional": {"sync_shares": ["photos"]}}])"},
      {R"({"id": "c1", "additional": ["sync_shares", 3, "sync_shares", "other"]})",
       R"([{"id": "c1", "name": "One", "additional": {"sync_shares": ["docs", "video"]}}])"},
      {R"({"id": "c1", "additional": "sync_shares"})", R"([{"id": "c1", "name": "One"}])"},
      {R"({"id": "c1", "additional": ["SYNC_SHARES"]})", R"([{"id": "c1", "name": "One"}])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.params);
    ExpectClients(J(row.params), J(row.clients));
  }
}

TEST_F(GetTest, ReadsEachShareAndClientSectionOnceInItsOwnCall) {
  Registry(kClients);
  for (const char* params : {R"({"id": ["c1", "c2", "c1"]})", R"({})"}) {
    SCOPED_TRACE(params);
    Fresh("");
    ASSERT_TRUE(Run(GetPairV1, J(params)).IsSuccess());
    EXPECT_EQ(QUORTEST_CallCount("FileEnumSection"), 1);
    EXPECT_EQ(QUORTEST_CallCount("FileGetSection"), kClientsSectionsRead);
    EXPECT_EQ(vorn::test::CountOf(vorn::test::Call::kHashAlloc), 1);
    EXPECT_EQ(vorn::test::CountOf(vorn::test::Call::kListAlloc), 1);
    vorn::test::ExpectReleased(false);
  }
  EXPECT_TRUE(Lines().empty()) << testing::PrintToString(Lines());
}

TEST_F(GetTest, SectionNamesAndRunningIdsAreTakenByteForByte) {
  const struct {
    const char* name;
    const char* registry;
    const char* id;
    const char* clients;  // asked with "additional" ["sync_shares"]
  } rows[] = {
      {"share named \"SHARE_\" first", "[SHARE_]\nRunningID=c\n[SHARE_a]\nRunningID=c\n", "c",
       R"([{"id": "c", "name": "", "additional": {"sync_shares": ["", "a"]}}])"},
      {"share named \"SHARE_\" last", "[SHARE_a]\nRunningID=c\n[SHARE_]\nRunningID=c\n", "c",
       R"([{"id": "c", "name": "", "additional": {"sync_shares": ["a", ""]}}])"},
      {"share named \"SHARE_\" alone", "[SHARE_]\nRunningID=c\n", "c", R"([])"},
      {"share names with commas stay whole",
       "[SHARE_a,b]\nRunningID=c\n[SHARE_d]\nRunningID=c\n[SHARE_,]\nRunningID=c\n", "c",
       R"([{"id": "c", "name": "", "additional": {"sync_shares": ["a,b", "d", ","]}}])"},
      {"share prefix in other case", "[share_a]\nRunningID=c\n[Share_b]\nRunningID=c\n", "c", R"([])"},
      {"client prefix in other case", "[clientid_c]\nServerName=N\n[SHARE_a]\nRunningID=c\n", "c",
       R"([{"id": "c", "name": "", "additional": {"sync_shares": ["a"]}}])"},
      {"empty ServerName", "[CLIENTID_c]\nServerName=\n[SHARE_a]\nRunningID=c\n", "c",
       R"([{"id": "c", "name": "", "additional": {"sync_shares": ["a"]}}])"},
      {"RunningID in other case or with spaces",
       "[CLIENTID_c]\nServerName=N\n[SHARE_a]\nRunningID=C\n[SHARE_b]\nRunningID= c\n"
       "[SHARE_d]\nRunningID=c \n",
       "c", R"([])"},
      {"empty RunningID and the empty identifier",
       "[CLIENTID_]\nServerName=Nobody\n[SHARE_a]\nRunningID=\n[SHARE_b]\nCompleteID=\n", "", R"([])"},
      {"escaped bytes", "[CLIENTID_\\xC3\\xA9]\nServerName=caf\\\\e\n[SHARE_\\x5Dx]\nRunningID=\\xC3\\xA9\n",
       "\xC3\xA9", R"([{"id": "\u00e9", "name": "caf\\e", "additional": {"sync_shares": ["]x"]}}])"},
      {"no sections", "", "c", R"([])"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Registry(row.registry);
    Json::Value params = J(R"({"additional": ["sync_shares"]})");
    params["id"] = row.id;
    ExpectClients(params, J(row.clients));
  }
}

TEST_F(GetTest, WithoutRegistryFileAnswersNoClientsAndReadsNothing) {
  ExpectClients(J(R"({"id": ["c1"], "additional": ["sync_shares"]})"), J("[]"));
  EXPECT_EQ(QUORTEST_CallCount("FileEnumSection"), 0);
  EXPECT_EQ(vorn::test::CountOf(vorn::test::Call::kHashAlloc), 0);
}

// A failing scan answers its code, logs its line, builds no record and
// releases what it allocated; the section read that failed is the last.
TEST_F(GetTest, FailuresAnswerTheirCodeAndReleaseTheBuffers) {
  const char registry[] =
      "[SHARE_a]\nRunningID=c1\n[CLIENTID_c1]\nServerName=One\n"
      "[SHARE_b]\nRunningID=c2\n[CLIENTID_c2]\nServerName=Two\n";
  const struct {
    const char* fail;
    int code;
    const char* line;
    long sections_read;
  } rows[] = {
      {"SzHashAlloc", 403, R"(get:\d+ Failed to malloc of hash\.)", 0},
      {"SzListAlloc", 403, R"(get:\d+ Failed to malloc of list\.)", 0},
      {"FileEnumSection", 705, R"(get:\d+ Fail to enumerate vornQEL\.info sections\.)", 0},
      {"FileGetSection@1", 709, R"(get:\d+ Failed to get section\[SHARE_a\] value\.)", 1},
      {"FileGetSection@2", 709, R"(get:\d+ Failed to get section\[CLIENTID_c1\] value\.)", 2},
      // The section of a client that was not asked for.
      {"FileGetSection@4", 709, R"(get:\d+ Failed to get section\[CLIENTID_c2\] value\.)", 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fail);
    Registry(registry);
    Fresh(row.fail);
    const VORN::APIResponse response = Run(GetPairV1, J(R"({"id": ["c1"]})"));
    EXPECT_FALSE(response.IsSuccess());
    EXPECT_EQ(response.ErrorCode(), row.code);
    EXPECT_TRUE(response.Data().isNull());
    ExpectErrorLine(row.line);
    EXPECT_EQ(QUORTEST_CallCount("FileGetSection"), row.sections_read);
    vorn::test::ExpectReleased(false);
  }
}

// Also a NUL in a section name: "SHARE_a\0x" would read as a second
// "SHARE_a", and its "RunningID" would seem to pair "a" with c2.
TEST_F(GetTest, MalformedRegistryIsAnEnumerationFailure) {
  using namespace std::string_literals;
  for (const std::string& registry :
       {"[SHARE_a]\nRunningID=c1\nnot a pair\n"s, "[SHARE_a]\nRunningID=c1\n[SHARE_a\0x]\nRunningID=c2\n"s}) {
    SCOPED_TRACE(testing::PrintToString(registry));
    Fresh("");
    Registry(registry);
    const VORN::APIResponse response = Run(GetPairV1, J(R"({"id": ["c1", "c2"], "additional": ["sync_shares"]})"));
    EXPECT_EQ(response.ErrorCode(), 705);
    ExpectErrorLine(R"(get:\d+ Fail to enumerate vornQEL\.info sections\.)");
  }
}

// Run as the web host runs modules (effective nobody, saved root): the
// enumeration and every section read are raised to root, each in a section
// of its own (two raising lines and one lowering line each).
TEST_F(GetTest, EachRegistryAccessRunsInItsOwnPrivilegedSection) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kClients, 0600);
  const int clients = vorn::test::InChild<int>([] {
    if (!vorn::test::TakeIds({0, vorn::test::kNobody, 0, 0, vorn::test::kNogroup, 0})) return -1;
    VORN::APIRequest request;
    request.SetParam("id", J(R"(["c1", "c2"])"));
    VORN::APIResponse response;
    GetPairV1(&request, &response);
    return response.IsSuccess() ? static_cast<int>(response.Data()["clients"].size()) : -2;
  });
  EXPECT_EQ(clients, 2);
  int raised = 0;
  for (const vorn::test::LogLine& line : Lines()) {
    if (line.text.rfind("get:", 0) != 0) continue;
    EXPECT_EQ(line.priority, LOG_AUTH | LOG_INFO) << line;
    ++raised;
  }
  EXPECT_EQ(raised, 3 * (1 + kClientsSectionsRead));
}

}  // namespace
