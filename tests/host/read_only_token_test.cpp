// The read-only token of vorn-webapi serve: it reads, and is refused every
// other method.
#include "tool_api_support.h"

namespace {

using namespace vorn::test;
using namespace vorn::test::tool_api;

// The read-only token and its session read, and change nothing.
TEST(ReadOnlyToken, ReadsButIsRefusedEveryOtherMethod) {
  vorn::test::WriteFile(vorn::test::RegistryPath(), kRegistry);
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/read-only", "monitor-token-0123456789\n", 0600);
  auto server = StartServer({"--read-only-token-file", dir + "/read-only"});
  ASSERT_TRUE(server->running());
  const httplib::Headers read_only = {{"Authorization", "Bearer monitor-token-0123456789"}};
  Answer a = Take(server->Client().Get("/?token=monitor-token-0123456789"));
  ASSERT_EQ(a.status, 303);
  const std::string set = HeaderOf(a, "Set-Cookie");
  const httplib::Headers session = {{"Cookie", set.substr(0, set.find(';'))}, {"Origin", server->origin()}};
  Answer full = Take(server->Client().Get("/?token=" + server->token()));
  EXPECT_NE(HeaderOf(full, "Set-Cookie"), set) << "a session of its own";

  for (const auto& [what, headers] : {std::make_pair("token", read_only), std::make_pair("session", session)}) {
    SCOPED_TRACE(what);
    Answer got = Get(*server, Fields(kApi, "get", {{"id", "c1"}}), headers);
    EXPECT_EQ(got.body, Envelope(R"({"success":true,"data":{"clients":[{"id":"c1","name":"alpha"}]}})")) << got.text;
    EXPECT_EQ(Post(*server, Fields(kApi, "list"), headers).status, 200);
    for (const httplib::Params& fields :
         {Fields(kApi, "delete", {{"id", "c1"}, {"id_type", ""}}), Fields("Test.Echo", "log", {{"text", "ran"}})}) {
      Answer refused = Post(*server, fields, headers);
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(refused.body, ErrorEnvelope(107)) << refused.text;
    }
    EXPECT_EQ(vorn::test::ReadFile(vorn::test::RegistryPath()), kRegistry);
  }
  // The two credentials' answers have tags of their own.
  Settle(*server, read_only);
  const std::string tag = HeaderOf(Get(*server, ListFields(), read_only), "ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(GetIf(*server, ListFields(), server->Bearer(), tag).status, 200);
  EXPECT_EQ(server->err().find("test module: ran"), std::string::npos);
  // The token itself still may.
  EXPECT_EQ(Post(*server, Fields(kApi, "delete", {{"id", "c1"}, {"id_type", ""}}), server->Bearer()).status, 200);
  EXPECT_NE(vorn::test::ReadFile(vorn::test::RegistryPath()), kRegistry);
}

TEST(ReadOnlyToken, MayNotBeTheTokenItself) {
  const std::string dir = vorn::test::MakeTempDir();
  vorn::test::WriteFile(dir + "/token", "same-token\n", 0600);
  Server server({"--read-only-token-file", dir + "/token"}, dir + "/token");
  EXPECT_FALSE(server.running());
  EXPECT_EQ(server.exit_status(), 78) << "a file it cannot use";
  EXPECT_NE(server.err().find("read-only token"), std::string::npos) << server.err();
}

}  // namespace
