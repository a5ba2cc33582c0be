// The frames kept by query string: what is found is what building gives,
// for that exact text only, within the field limit, and the oldest gives way.
#include <gtest/gtest.h>

#include <string>

#include "front_end/request_fields.h"

namespace vorn::serve {
namespace {

// What PrepareApiCall keeps for `query`: its fields and frame as built.
FrameMemo::Frame Built(const std::string& query) {
  Fields fields;
  FrameMemo::Frame frame;
  EXPECT_TRUE(AddFields(query, 100, &fields));
  EXPECT_TRUE(BuildRequestFrame(fields, &frame.frame));
  frame.api = fields["api"];
  frame.method = fields["method"];
  frame.fields = fields.size();
  return frame;
}

TEST(FrameMemo, FindsOnlyTheSameTextWithinTheFieldLimit) {
  const std::string list = "api=VORN.QEL.Server.Pair&version=1&method=list&limit=-1&additional=%5B%22sync_shares%22%5D";
  FrameMemo memo;
  memo.Keep(list, Built(list));
  const struct Row {
    const char* what;
    std::string query;
    size_t max_fields;
    bool found;
  } rows[] = {
      {"the same text", list, 100, true},
      {"the same text at its field count", list, 5, true},
      {"the same text over a lower field limit", list, 4, false},
      {"another spelling of the same fields", "version=1&api=VORN.QEL.Server.Pair&method=list&limit=-1"
                                              "&additional=%5B%22sync_shares%22%5D", 100, false},
      {"one byte other, the same length", "api=VORN.QEL.Server.Pair&version=1&method=list&limit=-2&additional="
                                          "%5B%22sync_shares%22%5D", 100, false},
      {"a prefix", list.substr(0, 40), 100, false},
      {"empty", "", 100, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const FrameMemo::Frame* found = memo.Find(r.query, r.max_fields);
    ASSERT_EQ(found != nullptr, r.found);
    if (found == nullptr) continue;
    const FrameMemo::Frame built = Built(r.query);
    EXPECT_EQ(found->frame, built.frame);
    EXPECT_EQ(found->api, "VORN.QEL.Server.Pair");
    EXPECT_EQ(found->method, "list");
  }

  // The oldest gives way to the newest; a query too long is not kept.
  for (size_t i = 0; i < FrameMemo::kCapacity; ++i) {
    const std::string query = "api=A&version=1&method=m" + std::to_string(i);
    memo.Keep(query, Built(query));
  }
  EXPECT_EQ(memo.Find(list, 100), nullptr);
  for (size_t i = 0; i < FrameMemo::kCapacity; ++i) {
    SCOPED_TRACE(i);
    const FrameMemo::Frame* found = memo.Find("api=A&version=1&method=m" + std::to_string(i), 100);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->method, "m" + std::to_string(i));
  }
  const std::string long_query = "api=A&version=1&method=m&x=" + std::string(FrameMemo::kMaxQuery, 'x');
  memo.Keep(long_query, Built(long_query));
  EXPECT_EQ(memo.Find(long_query, 100), nullptr);
}

}  // namespace
}  // namespace vorn::serve
