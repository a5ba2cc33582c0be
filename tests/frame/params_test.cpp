// The typed parameter readers: every form against every kind of JSON value.
#include "frame/params.h"

#include <gtest/gtest.h>

#include <climits>
#include <list>
#include <string>
#include <vector>

namespace {

// One reader call: `value` read into a variable that holds `initial`. On
// failure the variable must still hold `initial`.
template <typename T>
struct Row {
  const char* name;
  Json::Value value;
  // What GetParam must return: 0 for success, 114 for a null value, 401 for a value of a kind the
  // reader does not take.
  int code;
  T stored;  // what the variable holds after a success
};

// Runs each row against its own copy of `initial`, so no row sees what an earlier one stored. For
// a row with a nonzero code, `stored` is ignored and may hold anything.
template <typename T>
void CheckRows(const T& initial, const std::vector<Row<T>>& rows) {
  for (const Row<T>& row : rows) {
    SCOPED_TRACE(row.name);
    T out = initial;
    EXPECT_EQ(VORN_QEL::GetParam(out, row.value), row.code);
    // A success is only proven if `stored` differs from `initial`; if they were equal, a reader
    // that wrote nothing would pass too.
    EXPECT_EQ(out, row.code == 0 ? row.stored : initial);
  }
}

// Each element converts to Json::Value on its own, so one call can mix kinds: Array({"x", 1})
// gives a text followed by an integer. Order is kept.
Json::Value Array(std::initializer_list<Json::Value> elements) {
  Json::Value array(Json::arrayValue);
  for (const Json::Value& e : elements) array.append(e);
  return array;
}

Json::Value Object() {
  Json::Value object(Json::objectValue);
  object["a"] = "b";
  return object;
}

// The string reader takes JSON text alone. Numbers and booleans are refused with 401 instead of
// being converted, and an array holding a single text is not unwrapped.
TEST(GetParam, String) {
  CheckRows<std::string>("keep", {
                                     {"null", Json::Value(), 114, {}},
                                     {"text", "abc", 0, "abc"},
                                     {"empty text", "", 0, ""},
                                     {"number", 5, 401, {}},
                                     {"bool", true, 401, {}},
                                     {"array of one text", Array({"abc"}), 401, {}},
                                     {"object", Object(), 401, {}},
                                 });
}

// The range and the fraction decide, not the JSON number type: 2.0 reads as 2, while 1.5 is
// refused instead of being cut to 1. INT_MAX + 1 is computed as unsigned, giving 2147483648
// without signed overflow, and must be refused because it does not fit an int. The start value -1
// is not stored by any success row.
TEST(GetParam, Int) {
  CheckRows<int>(-1, {
                         {"null", Json::Value(), 114, 0},
                         {"integer", 7, 0, 7},
                         {"zero", 0, 0, 0},
                         {"negative", -3, 0, -3},
                         {"largest int", INT_MAX, 0, INT_MAX},
                         {"beyond int", Json::Value(Json::UInt(INT_MAX) + 1), 401, 0},
                         {"whole real", 2.0, 0, 2},
                         {"fraction", 1.5, 401, 0},
                         {"digits as text", "12", 401, 0},
                         {"bool", true, 401, 0},
                         {"array", Array({1}), 401, 0},
                     });
}

TEST(GetParam, Bool) {
  CheckRows<bool>(false, {
                             {"null", Json::Value(), 114, false},
                             {"true", true, 0, true},
                             {"number", 1, 401, false},
                             {"text", "true", 401, false},
                         });
  // With false as the start value, reading false would look the same as not writing at all, so
  // this row starts from true.
  CheckRows<bool>(true, {{"false", false, 0, false}});
}

// Integers widen to double, so 3 reads as 3.0, but text that looks like a number and booleans are
// refused with 401.
TEST(GetParam, Double) {
  CheckRows<double>(-1.0, {
                              {"null", Json::Value(), 114, 0},
                              {"real", 1.5, 0, 1.5},
                              {"integer", 3, 0, 3.0},
                              {"text", "1.5", 401, 0},
                              {"bool", true, 401, 0},
                          });
}

// One set of rows for both list types, so the vector and list readers must behave alike. A single
// text becomes a list of one element, and an array yields its strings while other elements are
// skipped without an error. Nested arrays are not entered: Array({"z"}) adds nothing.
template <typename List>
void CheckStringLists() {
  // The start value is not empty, so the success rows also show that the old contents are
  // replaced: reading an empty array must leave an empty list, not "kept" and "too".
  const List keep = {"kept", "too"};
  CheckRows<List>(keep, {
                            {"null", Json::Value(), 114, {}},
                            {"number", 5, 401, {}},
                            {"bool", false, 401, {}},
                            {"object", Object(), 401, {}},
                            {"empty array", Json::Value(Json::arrayValue), 0, {}},
                            {"text with commas stays whole", "a,b c", 0, {"a,b c"}},
                            {"empty text", "", 0, {""}},
                            {"strings among other values, in order",
                             Array({"x", 1, Json::Value(), "y", true, Array({"z"}), Object(), 2.5}),
                             0,
                             {"x", "y"}},
                            {"duplicates kept", Array({"x", "x"}), 0, {"x", "x"}},
                            {"no string at all", Array({1, Json::Value()}), 0, {}},
                        });
}

TEST(GetParam, StringVector) { CheckStringLists<std::vector<std::string>>(); }
TEST(GetParam, StringList) { CheckStringLists<std::list<std::string>>(); }

}  // namespace
