// The additional-attribute writer: which "additional" values request a name,
// and where Write and WriteAddition put their values.
#include "shaping/attr_writer.h"

#include <gtest/gtest.h>

namespace {

// The parse status is not checked, so a mistyped literal shows up as a failed expectation further
// down rather than at this call.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value);
  return value;
}

// The match is exact in case and looks only at top-level elements. In [3, "sync_shares",
// "sync_shares", null] the non-strings are passed over and the repeat does no harm, while a nested
// array or an object key of that name requests nothing.
TEST(AttrWriter, RequestsOnlyTheStringsOfAnArray) {
  const struct {
    const char* additional;
    bool requested;  // "sync_shares"
  } rows[] = {
      {"null", false},
      {R"(["sync_shares"])", true},
      {R"("sync_shares")", false},
      {R"(["SYNC_SHARES", "Sync_Shares"])", false},
      {R"([3, "sync_shares", "sync_shares", null])", true},
      {R"([["sync_shares"]])", false},
      {R"({"sync_shares": true})", false},
      {R"([])", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.additional);
    const VORN_QEL::AttrWriter writer(Parse(row.additional));
    EXPECT_EQ(writer.HasAddition("sync_shares"), row.requested);
  }
}

TEST(AttrWriter, InitReplacesTheRequestedNames) {
  VORN_QEL::AttrWriter writer(Parse(R"(["a", "b"])"));
  writer.init(Parse(R"(["b", "c"])"));
  EXPECT_FALSE(writer.HasAddition("a"));
  EXPECT_TRUE(writer.HasAddition("b"));
  EXPECT_TRUE(writer.HasAddition("c"));
  // A bare string is not an array, so this init leaves nothing requested and even the earlier "b"
  // is gone.
  writer.init(Parse(R"("b")"));
  EXPECT_FALSE(writer.HasAddition("b"));
}

TEST(AttrWriter, WritesBasicMembersAlwaysAndAdditionsWhenRequested) {
  const VORN_QEL::AttrWriter none;
  const VORN_QEL::AttrWriter sync(Parse(R"(["sync_shares", "unused"])"));
  for (const VORN_QEL::AttrWriter* writer : {&none, &sync}) {
    Json::Value record(Json::objectValue);
    writer->Write(record, "id", "c1");
    writer->WriteAddition(record, "sync_shares", Parse(R"(["old"])"));
    // The second write under the same name replaces ["old"] instead of appending to it.
    writer->WriteAddition(record, "sync_shares", Parse(R"(["a", "b"])"));
    // Neither writer requests "other", so its value is dropped. "unused" is requested but not
    // written and leaves no trace either.
    writer->WriteAddition(record, "other", 5);
    const Json::Value expected = Parse(writer == &sync ? R"({"id": "c1", "additional": {"sync_shares": ["a", "b"]}})"
                                                       : R"({"id": "c1"})");
    EXPECT_EQ(record, expected) << record.toStyledString();
  }
}

}  // namespace
