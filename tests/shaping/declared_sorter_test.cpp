// A comparator derived from the exported declaration of the comparator (not
// from the module's header) sorts through the module's sorter: the sorter
// calls the caller's Compare, and the plain operations reach the fields
// where the caller's declaration has them.
#include "declared_sorter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using VORN_QEL::JsonCompare;
using VORN_QEL::JsonSorter;

// Orders records by the length of their member "n", longest first: an order
// that neither direction of the plain comparator gives.
class LongestFirst : public JsonCompare {
 public:
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    ++calls;
    return a["n"].asString().size() > b["n"].asString().size();
  }
  mutable int calls = 0;
};

std::vector<std::string> Names(const Json::Value& page) {
  std::vector<std::string> names;
  for (const Json::Value& record : page) names.push_back(record["n"].asString());
  return names;
}

TEST(DeclaredComparator, SortsThroughTheModulesSorter) {
  std::vector<Json::Value> records;
  for (const char* n : {"bb", "a", "dddd", "ccc"}) {
    Json::Value record(Json::objectValue);
    record["n"] = n;
    records.push_back(record);
  }
  LongestFirst compare;
  compare.SetSortBy("n");
  compare.SetSortDecreasing(true);
  EXPECT_EQ(compare.GetSortBy(), "n");
  EXPECT_TRUE(compare.GetSortDecreasing());

  const JsonSorter sorter(compare);
  EXPECT_TRUE(sorter(records[0], records[1]));
  EXPECT_EQ(compare.calls, 1);
  Json::Value result(Json::objectValue);
  ASSERT_EQ(sorter.SortAndFilterJsonByKey(result, "clients", records, 0, 3), 0);
  EXPECT_GT(compare.calls, 1);
  EXPECT_EQ(Names(result["clients"]), (std::vector<std::string>{"dddd", "ccc", "bb"}));
  EXPECT_EQ(result["total"].asUInt(), 3u);
  EXPECT_EQ(result["offset"].asInt(), 0);
  // The comparator's own operation, with the caller's fields.
  EXPECT_TRUE(compare.CompareByKey(records[0], records[1], "n"));  // decreasing: "bb" before "a"
}

}  // namespace
