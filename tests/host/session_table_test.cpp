// The session table: a token change ends the old token's sessions.
#include "tool_api_support.h"

#include "front_end/session_table.h"

namespace {

using namespace vorn::test;
using namespace vorn::test::tool_api;

// A token change ends the sessions of that kind opened with the old token,
// and a login that began with the old token (its epoch) opens none after
// it; the other kind and logins with the new token are not touched.
TEST(SessionTable, ATokenChangeEndsTheOldTokensSessionsAndLoginsBegunWithIt) {
  using vorn::serve::SessionTable;
  SessionTable table(SessionTable::Options{});
  std::string old_full, read_only, label;
  ASSERT_TRUE(table.Create(SessionTable::Kind::kFull, 0, "127.0.0.1", &old_full, &label));
  ASSERT_TRUE(table.Create(SessionTable::Kind::kReadOnly, 0, "127.0.0.1", &read_only, &label));
  // The new token is in use (epoch 1) before the old one's sessions end.
  std::string early;
  ASSERT_TRUE(table.Create(SessionTable::Kind::kFull, 1, "127.0.0.1", &early, &label));
  table.EndKind(SessionTable::Kind::kFull, 1);
  std::string late;
  EXPECT_FALSE(table.Create(SessionTable::Kind::kFull, 0, "127.0.0.1", &late, &label)) << "begun with the old token";
  struct Case {
    const char* name;
    const std::string& cookie;
    bool open;
  } cases[] = {{"opened with the old token", old_full, false},
               {"read-only", read_only, true},
               {"opened with the new token", early, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionTable::Kind kind;
    EXPECT_EQ(table.Use(c.cookie, "127.0.0.1", &kind, &label), c.open);
  }
  EXPECT_EQ(table.List().size(), 2u);
}

}  // namespace
