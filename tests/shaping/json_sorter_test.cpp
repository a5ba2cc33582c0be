// Comparing, sorting and paging JSON records, and sorting that stays safe
// for records of any mix of member types and for any derived comparator.
#include "shaping/json_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

using VORN_QEL::JsonCompare;
using VORN_QEL::JsonSorter;

// A text that does not parse fails the running test and is printed, but the test goes on with
// whatever value the reader left.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Json::Reader().parse(text, value)) << text;
  return value;
}

// With no indentation the writer gives one line, and JsonCpp keeps object members sorted by name,
// so equal values give equal texts whatever order their members were added in.
std::string Text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Records {"id": i, "k": value} for the given member texts ("" for none).
std::vector<Json::Value> Records(const std::vector<std::string>& members) {
  std::vector<Json::Value> records;
  for (size_t i = 0; i < members.size(); ++i) {
    Json::Value record(Json::objectValue);
    // The id is the position in the input, so the ids of a page show directly how the records were
    // moved.
    record["id"] = static_cast<int>(i);
    // The empty C++ string leaves "k" out altogether. An empty JSON text has to be given as
    // R"("")" and a JSON null as "null".
    if (!members[i].empty()) record["k"] = Parse(members[i]);
    records.push_back(record);
  }
  return records;
}

// The "id" members of a page.
std::vector<int> Ids(const Json::Value& page) {
  std::vector<int> ids;
  for (const Json::Value& record : page) ids.push_back(record["id"].asInt());
  return ids;
}

// What CompareByKey answers, or that JsonCpp threw.
enum Answer { kAfter, kBefore, kThrows };

Answer CompareOrThrow(const JsonCompare& compare, const Json::Value& a, const Json::Value& b, std::string* message) {
  try {
    return compare.CompareByKey(a, b, "k") ? kBefore : kAfter;
  } catch (const Json::LogicError& e) {
    *message = e.what();
    return kThrows;
  }
}

TEST(JsonCompare, OrdersTextsCaseFoldedAndOtherValuesByJsonOrder) {
  const struct {
    const char* a;  // the first record: its member "k" ("" for none), or
                    // with "=", the whole record
    const char* b;
    Answer ascending;   // a goes before b, increasing order
    Answer descending;  // a goes before b, decreasing order
    const char* thrown;  // what JsonCpp says when it throws
  } rows[] = {
      {R"("alpha")", R"("Beta")", kBefore, kAfter, ""},
      {R"("Beta")", R"("alpha")", kAfter, kBefore, ""},
      {R"("abc")", R"("ABC")", kAfter, kAfter, ""},
      {"", R"("a")", kBefore, kAfter, ""},
      {"", "5", kBefore, kAfter, ""},
      {R"("")", "", kAfter, kAfter, ""},
      {R"("")", "null", kAfter, kAfter, ""},
      {"2", "10", kBefore, kAfter, ""},
      {"false", "true", kBefore, kAfter, ""},
      {R"("b")", "5", kAfter, kBefore, ""},  // the text against "5"
      // A text compared with an array or object takes the other's text,
      // which it has not: JsonCpp's exception comes through. Compared from
      // the other side, JsonCpp's order by type puts the text first.
      {R"("abc")", "[1]", kBefore, kThrows, "Type is not convertible to string"},
      {"[1]", R"("abc")", kThrows, kBefore, "Type is not convertible to string"},
      {R"("abc")", R"({"x": 1})", kBefore, kThrows, "Type is not convertible to string"},
      {R"({"x": 1})", R"("abc")", kThrows, kBefore, "Type is not convertible to string"},
      {"[1]", "[2]", kBefore, kAfter, ""},
      // A record that is null has no member; one of another type cannot be
      // asked for one: JsonCpp throws.
      {"=null", R"({"k": "a"})", kBefore, kAfter, ""},
      {"=5", R"({"k": "a"})", kThrows, kThrows, "requires objectValue or nullValue"},
      {R"({"k": "a"})", R"(=["a"])", kThrows, kThrows, "requires objectValue or nullValue"},
      {R"(="k")", "", kThrows, kThrows, "requires objectValue or nullValue"},
  };
  JsonCompare compare;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
    std::vector<Json::Value> r = Records({row.a[0] == '=' ? "" : row.a, row.b[0] == '=' ? "" : row.b});
    if (row.a[0] == '=') r[0] = Parse(row.a + 1);
    if (row.b[0] == '=') r[1] = Parse(row.b + 1);
    for (const bool decreasing : {false, true}) {
      compare.SetSortDecreasing(decreasing);
      std::string message;
      const Answer expected = decreasing ? row.descending : row.ascending;
      EXPECT_EQ(CompareOrThrow(compare, r[0], r[1], &message), expected) << (decreasing ? "decreasing" : "increasing");
      if (expected == kThrows) {
        EXPECT_NE(message.find(row.thrown), std::string::npos) << message;
      }
    }
  }
}

TEST(JsonCompare, CompareUsesItsOwnKeyAndReadingAddsNoMember) {
  JsonCompare compare;
  // A new comparator has an empty key and increasing order, which the paging tests rely on when
  // they set neither.
  EXPECT_EQ(compare.GetSortBy(), "");
  EXPECT_FALSE(compare.GetSortDecreasing());
  compare.SetSortBy("k");
  const std::vector<Json::Value> r = Records({R"("a")", ""});
  EXPECT_FALSE(compare.Compare(r[0], r[1]));
  EXPECT_TRUE(compare.Compare(r[1], r[0]));
  // JsonCpp's non-const operator[] inserts a null member when the name is absent, so a lookup made
  // that way would leave a "k" behind in the record.
  EXPECT_FALSE(r[1].isMember("k"));
}

// The sorter refers to compare_ and does not copy it, so compare_ has to be declared first, and a
// test can change key or direction through it at any time. Until a test sets a key, pages keep the
// input order. By "k" with case folded, three_ would run 2, 0, 1.
class Paging : public testing::Test {
 protected:
  JsonCompare compare_;
  JsonSorter sorter_{compare_};
  const std::vector<Json::Value> three_ = Records({R"("b")", R"("C")", R"("a")"});
};

// With a nonzero limit, "total" counts the records on the page and not those in the input: offset
// 2 and limit 2 over three records give a total of 1. A limit of -1 means up to the end, and an
// offset past the end is no error but gives an empty page that still reports the offset.
TEST_F(Paging, PageTotalAndOffset) {
  const struct {
    int offset, limit;
    const char* answer;  // with the records' ids only; "" for -1
  } rows[] = {
      {0, -1, R"({"page": [0, 1, 2], "total": 3, "offset": 0})"},
      {2, 2, R"({"page": [2], "total": 1, "offset": 2})"},
      {1, 1, R"({"page": [1], "total": 1, "offset": 1})"},
      {3, -1, R"({"page": [], "total": 0, "offset": 3})"},
      {INT_MAX, 5, R"({"page": [], "total": 0, "offset": 2147483647})"},
      {1, INT_MAX, R"({"page": [1, 2], "total": 2, "offset": 1})"},  // offset + limit overflows int
      {-1, -1, ""},
      {0, -2, ""},
      {INT_MIN, INT_MIN, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.offset << ", " << row.limit);
    // The old "page" text shows whether the member is replaced on success and left alone on
    // failure.
    Json::Value result = Parse(R"({"page": "old", "other": 1})");
    const int rc = sorter_.SortAndFilterJsonByKey(result, "page", three_, row.offset, row.limit);
    // An offset below 0 or a limit below -1 is refused before anything is written, so both old
    // members must still be there.
    if (*row.answer == '\0') {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(Text(result), R"({"other":1,"page":"old"})");
      continue;
    }
    ASSERT_EQ(rc, 0);
    // The full records are swapped for their ids so that the expected answers in the table stay
    // short.
    Json::Value ids(Json::arrayValue);
    for (int id : Ids(result["page"])) ids.append(id);
    result["page"] = ids;
    result.removeMember("other");
    EXPECT_EQ(Text(result), Text(Parse(row.answer)));
  }
}

// Limit 0 is a request for the count alone. The total is 3 in spite of offset 1, the old "page"
// stays, and no "offset" is added.
TEST_F(Paging, LimitZeroWritesOnlyTheCountOfAllRecords) {
  compare_.SetSortBy("k");
  Json::Value result = Parse(R"({"page": "old"})");
  ASSERT_EQ(sorter_.SortAndFilterJsonByKey(result, "page", three_, 1, 0), 0);
  EXPECT_EQ(Text(result), R"({"page":"old","total":3})");
}

TEST_F(Paging, FilterJsonChecksItsArguments) {
  Json::Value out = "old";
  EXPECT_EQ(sorter_.FilterJson(out, three_, -1, 1), -1);
  EXPECT_EQ(sorter_.FilterJson(out, three_, 0, -2), -1);
  EXPECT_EQ(out, Json::Value("old"));
  // Limit 0 does write here: the old text becomes an empty array, whereas SortAndFilterJsonByKey
  // leaves its page member alone for the same limit.
  ASSERT_EQ(sorter_.FilterJson(out, three_, 1, 0), 0);
  EXPECT_EQ(Text(out), "[]");
  ASSERT_EQ(sorter_.FilterJson(out, three_, 2, -1), 0);
  EXPECT_EQ(Ids(out), std::vector<int>{2});
}

// Records that tie keep their input order in both directions, as the rows with an empty key or an
// absent member show. The two "k" rows mirror each other exactly only because no two of these five
// values tie.
TEST_F(Paging, SortsByTheKeyInEitherDirection) {
  const std::vector<Json::Value> records = Records({R"("gamma")", "", R"("Beta")", "7", R"("alpha")"});
  const struct {
    const char* key;
    bool decreasing;
    std::vector<int> ids;
  } rows[] = {
      {"", false, {0, 1, 2, 3, 4}},
      {"", true, {0, 1, 2, 3, 4}},
      // None, then 7 (a text x compares with "7"), then the texts folded.
      {"k", false, {1, 3, 4, 2, 0}},
      {"k", true, {0, 2, 4, 3, 1}},
      {"nothing", true, {0, 1, 2, 3, 4}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.key << " " << row.decreasing);
    compare_.SetSortBy(row.key);
    compare_.SetSortDecreasing(row.decreasing);
    Json::Value result;
    ASSERT_EQ(sorter_.SortAndFilterJsonByKey(result, "page", records, 0, -1), 0);
    EXPECT_EQ(Ids(result["page"]), row.ids);
  }
}

// The comparator answers false for each pair in either order. The records are identical, so only
// their number can be checked: a long run of ties must neither lose nor add one.
TEST_F(Paging, ManyEqualRecords) {
  compare_.SetSortBy("k");
  const std::vector<Json::Value> equal(2000, Parse(R"({"k": "same"})"));
  Json::Value result;
  ASSERT_EQ(sorter_.SortAndFilterJsonByKey(result, "page", equal, 0, -1), 0);
  EXPECT_EQ(result["page"].size(), 2000u);
}

// A derived comparator changes the order through the virtual slot, and the
// sorter sees changes made to its comparator after it was built.
class ById : public JsonCompare {
 public:
  // This order ignores both the key and the direction and puts the highest id first.
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    return a["id"].asInt() > b["id"].asInt();
  }
};

TEST(JsonSorter, CallsTheComparatorThroughItsVirtualSlot) {
  ById by_id;
  // Under the plain comparator the key "k" would give 0, 1, 2, so the page 2, 1, 0 can come only
  // from the override.
  by_id.SetSortBy("k");
  const JsonSorter sorter(by_id);
  const std::vector<Json::Value> records = Records({R"("a")", R"("b")", R"("c")"});
  EXPECT_TRUE(sorter(records[2], records[0]));
  Json::Value result;
  ASSERT_EQ(sorter.SortAndFilterJsonByKey(result, "page", records, 0, -1), 0);
  EXPECT_EQ(Ids(result["page"]), (std::vector<int>{2, 1, 0}));

  JsonCompare plain;
  // The sorter is built while the comparator still has no key. The reversed page below shows that
  // key and direction are read when sorting and not when the sorter is constructed.
  const JsonSorter later(plain);
  plain.SetSortBy("k");
  plain.SetSortDecreasing(true);
  ASSERT_EQ(later.SortAndFilterJsonByKey(result, "page", records, 0, -1), 0);
  EXPECT_EQ(Ids(result["page"]), (std::vector<int>{2, 1, 0}));
}

// The call reports success with 0 and leaves both the result and the records as they were.
TEST(JsonSorter, SortAndMaskJsonChangesNothing) {
  JsonCompare compare;
  Json::Value result = "keep";
  std::vector<Json::Value> records = Records({"1"});
  VORN::APIRequest request;
  EXPECT_EQ(VORN_QEL::SortAndMaskJson(result, "page", records, request, compare), 0);
  EXPECT_EQ(result, Json::Value("keep"));
  EXPECT_EQ(records.size(), 1u);
}

// ------------------------------------------------ random records property

// A member value of a random JSON type; texts from a small alphabet in
// random case so that folded ties happen.
// Arrays and objects (whose text a comparison with a text member asks for,
// and JsonCpp refuses) only with `containers`.
Json::Value RandomValue(std::mt19937& rng, bool texts_only, bool containers = false) {
  std::uniform_int_distribution<int> kind(0, texts_only ? 1 : containers ? 7 : 5);
  std::uniform_int_distribution<int> small(-3, 3);
  auto text = [&rng] {
    std::string s(std::uniform_int_distribution<int>(0, 3)(rng), 'a');
    for (char& c : s) c = "aAbB1 "[std::uniform_int_distribution<int>(0, 5)(rng)];
    return s;
  };
  switch (kind(rng)) {
    case 0: return Json::Value();
    case 1: return Json::Value(text());
    case 2: return Json::Value(small(rng));
    case 3: return Json::Value(static_cast<Json::UInt>(small(rng) + 3));
    case 4: return Json::Value(small(rng) / 2.0);
    case 5: return Json::Value(small(rng) > 0);
    case 6: {
      Json::Value array(Json::arrayValue);
      array.append(small(rng));
      return array;
    }
    case 7: {
      Json::Value object(Json::objectValue);
      object["x"] = text();
      return object;
    }
    default: return Json::Value(text());
  }
}

// n records {"id": i, "k": random value}, some without "k"; with
// `non_objects`, unless texts only, some records are no objects at all and
// some members arrays or objects.
std::vector<Json::Value> RandomRecords(std::mt19937& rng, int n, bool texts_only, bool non_objects) {
  std::vector<Json::Value> records;
  for (int i = 0; i < n; ++i) {
    if (non_objects && !texts_only && rng() % 23 == 0) {
      records.push_back(Json::Value(i));  // no object at all
      continue;
    }
    Json::Value record(Json::objectValue);
    record["id"] = i;
    if (rng() % 7 != 0) record["k"] = RandomValue(rng, texts_only, non_objects);
    records.push_back(record);
  }
  return records;
}

// Whether comparing some two of the records under "k" may throw in JsonCpp:
// a record that is neither an object nor null, or a member that is an
// array or object beside a text member.
bool MayThrow(const std::vector<Json::Value>& records) {
  bool text = false, container = false;
  for (const Json::Value& record : records) {
    if (!record.isObject() && !record.isNull()) return true;
    const Json::Value& k = record.isObject() ? record["k"] : record;
    text = text || k.isString();
    container = container || k.isArray() || k.isObject();
  }
  return text && container;
}

// Sorting the serialized records removes their order, so two lists compare equal exactly when they
// hold the same records the same number of times.
std::vector<std::string> SortedTexts(const Json::Value& page) {
  std::vector<std::string> texts;
  for (const Json::Value& record : page) texts.push_back(Text(record));
  std::sort(texts.begin(), texts.end());
  return texts;
}
std::vector<std::string> SortedTexts(const std::vector<Json::Value>& records) {
  Json::Value page(Json::arrayValue);
  for (const Json::Value& record : records) page.append(record);
  return SortedTexts(page);
}

// Answers whatever its generator says: no order at all.
class Arbitrary : public JsonCompare {
 public:
  explicit Arbitrary(unsigned seed) : rng_(seed) {}
  // The answers may contradict each other, even for the same pair. Such a comparator is undefined
  // behavior for std::sort, which may run past the ends of the range, yet the module's sorter has
  // to return each record once.
  bool Compare(const Json::Value&, const Json::Value&) const override { return rng_() & 1; }

 private:
  // Compare is const but each answer advances the generator.
  mutable std::mt19937 rng_;
};

// For every input the page is a permutation of the records; where the
// member values are texts (or missing) the page is in order. The plain
// comparator may meet what JsonCpp throws for (MayThrow): the exception
// comes through and the result is left as it was.
TEST(JsonSorterProperty, RandomRecordsOfMixedTypes) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 3000; ++round) {
    const bool texts_only = round % 3 == 0;
    const int n = std::uniform_int_distribution<int>(0, 60)(rng);
    const std::vector<Json::Value> records = RandomRecords(rng, n, texts_only, true);
    JsonCompare compare;
    compare.SetSortBy("k");
    compare.SetSortDecreasing(rng() & 1);
    Arbitrary arbitrary(rng());
    arbitrary.SetSortBy("k");
    for (const JsonCompare* c : {static_cast<const JsonCompare*>(&compare),
                                 static_cast<const JsonCompare*>(&arbitrary)}) {
      SCOPED_TRACE(testing::Message() << "round " << round << (c == &arbitrary ? " arbitrary" : ""));
      const JsonSorter sorter(*c);
      Json::Value result;
      try {
        ASSERT_EQ(sorter.SortAndFilterJsonByKey(result, "page", records, 0, -1), 0);
      } catch (const Json::LogicError& e) {
        ASSERT_TRUE(c == &compare && MayThrow(records)) << e.what();
        ASSERT_TRUE(result.isNull());
        continue;
      }
      const Json::Value& page = result["page"];
      ASSERT_EQ(page.size(), records.size());
      ASSERT_EQ(SortedTexts(page), SortedTexts(records));
      if (c != &compare || !texts_only) continue;
      for (Json::ArrayIndex i = 1; i < page.size(); ++i) {
        ASSERT_FALSE(compare.Compare(page[i], page[i - 1])) << Text(page);
      }
    }
  }
}

// The plain comparator's own path (members looked up once, texts folded
// once) sorts as its Compare does through the virtual slot: texts of any
// bytes (letters of either case, bytes past ASCII, a NUL inside, that the
// comparison stops at), numbers, null and missing members, either way.
class Forwarding : public JsonCompare {};

TEST(JsonSorterProperty, ThePlainPathSortsAsTheVirtualSlot) {
  std::mt19937 rng(20270102);
  const char bytes[] = {'a', 'A', 'b', 'B', '_', '[', '\x7f', '\x80', '\xc3', '\xe9', '\xff', '\0'};
  for (int round = 0; round < 500; ++round) {
    std::vector<Json::Value> records;
    const int n = std::uniform_int_distribution<int>(2, 40)(rng);
    for (int i = 0; i < n; ++i) {
      Json::Value record(Json::objectValue);
      record["id"] = i;
      const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
      if (kind == 0) record["k"] = Json::Value();
      if (kind == 1) record["k"] = std::uniform_int_distribution<int>(-2, 2)(rng);
      if (kind >= 3) {
        std::string text(std::uniform_int_distribution<int>(0, 4)(rng), 'a');
        for (char& c : text) c = bytes[std::uniform_int_distribution<size_t>(0, sizeof bytes - 1)(rng)];
        record["k"] = Json::Value(text.data(), text.data() + text.size());
      }
      records.push_back(record);
    }
    for (const bool decreasing : {false, true}) {
      SCOPED_TRACE(testing::Message() << "round " << round << (decreasing ? " decreasing" : ""));
      JsonCompare plain;
      Forwarding forwarding;
      for (JsonCompare* c : {&plain, static_cast<JsonCompare*>(&forwarding)}) {
        c->SetSortBy("k");
        c->SetSortDecreasing(decreasing);
      }
      Json::Value by_plain, by_slot;
      ASSERT_EQ(JsonSorter(plain).SortAndFilterJsonByKey(by_plain, "page", records, 0, -1), 0);
      ASSERT_EQ(JsonSorter(forwarding).SortAndFilterJsonByKey(by_slot, "page", records, 0, -1), 0);
      ASSERT_EQ(Ids(by_plain["page"]), Ids(by_slot["page"]));
    }
  }
}

// Records given by their member's value alone sort and page as the whole
// records do, under the plain comparator (either direction) and under a
// derived one, which is handed records that hold the member alone.
class Reversed : public JsonCompare {
 public:
  // Swapping the arguments reverses the order while key and direction still count. It reads only
  // the key's member, so it answers the same for a whole record and for one that holds that member
  // alone.
  bool Compare(const Json::Value& a, const Json::Value& b) const override {
    return CompareByKey(b, a, GetSortBy());
  }
};

TEST(JsonSorterProperty, MemberValuesPageAsTheWholeRecords) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 1000; ++round) {
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    std::vector<Json::Value> records;
    for (int i = 0; i < n; ++i) {
      Json::Value record(Json::objectValue);
      record["id"] = i;
      // Even rounds draw only texts and nulls, odd rounds any kind. About one record in five has
      // no "k" at all.
      if (rng() % 5 != 0) record["k"] = RandomValue(rng, round % 2 == 0);
      records.push_back(record);
    }
    JsonCompare plain;
    Reversed reversed;
    const JsonCompare* compares[] = {&plain, &reversed};
    // The empty key and "other", which no record has, make all records tie, so both calls must
    // then keep the input order.
    const char* keys[] = {"k", "", "other"};
    for (JsonCompare* c : {static_cast<JsonCompare*>(&plain), static_cast<JsonCompare*>(&reversed)}) {
      c->SetSortBy(keys[rng() % 3]);
      c->SetSortDecreasing(rng() & 1);
    }
    const int offset = std::uniform_int_distribution<int>(0, 5)(rng);
    // The range takes in -1 for no limit and 0 for the count alone, and an offset of up to 5 may
    // lie past the end of a short list.
    const int limit = std::uniform_int_distribution<int>(-1, 8)(rng);
    for (const JsonCompare* c : compares) {
      SCOPED_TRACE(testing::Message() << "round " << round << (c == &reversed ? " derived" : ""));
      std::vector<Json::Value> values;
      // A missing member is passed as null, which the comparator ties with a missing one, so the
      // two calls see the same order.
      for (const Json::Value& record : records) values.push_back(record.get(c->GetSortBy(), Json::Value()));
      const JsonSorter sorter(*c);
      // The callback turns a position in the input into the record to put on the page. The call by
      // values gets whole records only through it, so the positions must still be those from
      // before sorting.
      const auto page_record = [&records](size_t i) { return records[i]; };
      Json::Value whole, by_values;
      ASSERT_EQ(sorter.SortAndFilterJsonByKey(whole, "page", records, offset, limit, page_record), 0);
      ASSERT_EQ(sorter.SortAndFilterJsonByMemberValues(by_values, "page", values, offset, limit, page_record), 0);
      // The texts cover page, total and offset. As each record carries its id, records that tie
      // must also come out in the same order.
      ASSERT_EQ(Text(by_values), Text(whole));
    }
  }
  const JsonCompare plain;
  Json::Value result("keep");
  // The negative offset is refused with -1 and the result is left untouched, so the null callback
  // is not needed.
  EXPECT_EQ(JsonSorter(plain).SortAndFilterJsonByMemberValues(result, "page", {}, -1, 1, nullptr), -1);
  EXPECT_EQ(result, Json::Value("keep"));
}

// A page that ends well before the records do is selected, not sorted
// whole: under an order (texts, many of them equal when case-folded) each
// page is the same slice of the whole sorted list, so that pages in a row
// neither repeat nor skip a record among equal ones; under no order at all
// (mixed types, or a comparator that answers at random) a page still holds
// distinct records of the input.
TEST(JsonSorterProperty, APageIsItsSliceOfTheWholeSortedList) {
  std::mt19937 rng(20270101);
  for (int round = 0; round < 300; ++round) {
    const bool texts_only = round % 2 == 0;
    const int n = std::uniform_int_distribution<int>(1, 300)(rng);
    const std::vector<Json::Value> records = RandomRecords(rng, n, texts_only, false);
    JsonCompare compare;
    compare.SetSortBy("k");
    compare.SetSortDecreasing(rng() & 1);
    Reversed reversed;
    reversed.SetSortBy("k");
    Arbitrary arbitrary(rng());
    arbitrary.SetSortBy("k");
    const JsonCompare* compares[] = {&compare, &reversed, &arbitrary};
    for (const JsonCompare* c : compares) {
      SCOPED_TRACE(testing::Message() << "round " << round << (c == &arbitrary ? " arbitrary" : "")
                                      << (c == &reversed ? " derived" : ""));
      const JsonSorter sorter(*c);
      Json::Value all;
      ASSERT_EQ(sorter.SortAndFilterJsonByKey(all, "page", records, 0, -1), 0);
      const std::vector<int> whole = Ids(all["page"]);
      const int limit = std::uniform_int_distribution<int>(1, 20)(rng);
      for (int offset = 0; offset < n; offset += limit) {
        Json::Value result;
        ASSERT_EQ(sorter.SortAndFilterJsonByKey(result, "page", records, offset, limit), 0);
        std::vector<int> page = Ids(result["page"]);
        ASSERT_EQ(page.size(), static_cast<size_t>(std::min(limit, n - offset)));
        if (c != &arbitrary && texts_only) {
          const std::vector<int> slice(whole.begin() + offset, whole.begin() + offset + static_cast<long>(page.size()));
          ASSERT_EQ(page, slice) << "offset " << offset << " limit " << limit;
        } else {
          std::sort(page.begin(), page.end());
          ASSERT_TRUE(std::adjacent_find(page.begin(), page.end()) == page.end());
          ASSERT_TRUE(page.empty() || (page.front() >= 0 && page.back() < n));
        }
      }
    }
  }
}

}  // namespace
