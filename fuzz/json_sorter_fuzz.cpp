// Sorting and paging of records whose sort member takes any JSON type, with
// the built-in comparator or with a derived one that answers arbitrarily
// (driven by the input). Whatever the input, sorting must not read outside
// the records (the sanitizers watch), the page must be a piece of a
// permutation of the records and the counts must match the page. The
// built-in comparator lets through what JsonCpp throws (a text member
// compared with an array or object, a member read of a record that is no
// object): then the result is left as it was.
#include <json/json.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "shaping/json_sorter.h"

namespace {

// Hands out the input's bytes; zeros once they run out.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool Empty() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

Json::Value Value(Bytes& in) {
  const uint8_t kind = in.Next();
  const uint8_t b = in.Next();
  switch (kind % 9) {
    case 0: return Json::Value();
    case 1: return Json::Value(static_cast<int>(static_cast<int8_t>(b)));
    case 2: return Json::Value(static_cast<Json::UInt>(b));
    case 3: return Json::Value(static_cast<int8_t>(b) / 4.0);
    case 4: return Json::Value((b & 1) != 0);
    case 5: {
      Json::Value array(Json::arrayValue);
      array.append(b);
      return array;
    }
    case 6: {
      Json::Value object(Json::objectValue);
      object["x"] = b;
      return object;
    }
    case 7: return Json::Value("");  // without a member
    default: {
      std::string text(b % 4, 'a');
      for (char& c : text) c = static_cast<char>(in.Next());
      return Json::Value(text);
    }
  }
}

// A comparator that answers with the input's next bit.
class Arbitrary : public VORN_QEL::JsonCompare {
 public:
  explicit Arbitrary(Bytes* in) : in_(in) {}
  bool Compare(const Json::Value&, const Json::Value&) const override { return (in_->Next() & 1) != 0; }

 private:
  Bytes* in_;
};

std::vector<std::string> Texts(const Json::Value& page) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::vector<std::string> texts;
  for (const Json::Value& record : page) texts.push_back(Json::writeString(builder, record));
  return texts;
}

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

// The plain comparison, through a derived class that overrides nothing.
class Forwarding : public VORN_QEL::JsonCompare {};

namespace {

int SortAndPage(const uint8_t* data, size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    return SortAndPage(data, size);
  } catch (const Json::LogicError&) {
    // Only the plain comparison reads members; the arbitrary one never throws.
    Check(size == 0 || (data[0] & 1) == 0);
    return 0;
  }
}

namespace {

int SortAndPage(const uint8_t* data, size_t size) {
  Bytes in(data, size);
  const uint8_t mode = in.Next();
  const int offset = static_cast<int8_t>(in.Next()) / 16;  // -8 to 7
  const int limit = static_cast<int8_t>(in.Next()) / 16;
  const size_t n = in.Next() % 64;

  std::vector<Json::Value> records;
  for (size_t i = 0; i < n; ++i) {
    if (in.Next() % 31 == 0) {
      records.push_back(Value(in));  // a record that is no object
      continue;
    }
    Json::Value record(Json::objectValue);
    record["i"] = static_cast<Json::UInt>(i);
    Json::Value member = Value(in);
    if (!(member.isString() && member.asString().empty() && (i & 1))) record["k"] = member;
    records.push_back(record);
  }
  Json::Value page_all(Json::arrayValue);
  for (const Json::Value& record : records) page_all.append(record);
  std::vector<std::string> all = Texts(page_all);
  std::sort(all.begin(), all.end());

  VORN_QEL::JsonCompare plain;
  Arbitrary arbitrary(&in);
  VORN_QEL::JsonCompare& compare = (mode & 1) ? static_cast<VORN_QEL::JsonCompare&>(arbitrary) : plain;
  compare.SetSortBy((mode & 2) ? "k" : ((mode & 4) ? "" : "i"));
  compare.SetSortDecreasing((mode & 8) != 0);
  const VORN_QEL::JsonSorter sorter(compare);

  // The whole sorted copy: a permutation of the records.
  Json::Value whole;
  Check(sorter.SortAndFilterJsonByKey(whole, "clients", records, 0, -1) == 0);
  if ((mode & 1) == 0) {
    // The plain comparator's own path (each member looked up once) sorts as
    // comparing through the virtual slot does.
    Forwarding forwarding;
    forwarding.SetSortBy(plain.GetSortBy());
    forwarding.SetSortDecreasing(plain.GetSortDecreasing());
    Json::Value through_slot;
    Check(VORN_QEL::JsonSorter(forwarding).SortAndFilterJsonByKey(through_slot, "clients", records, 0, -1) == 0);
    Check(through_slot == whole);
  }
  std::vector<std::string> sorted = Texts(whole["clients"]);
  Check(whole["total"].asUInt64() == sorted.size());
  std::sort(sorted.begin(), sorted.end());
  Check(sorted == all);

  // One page.
  Json::Value result(Json::objectValue);
  const int rc = sorter.SortAndFilterJsonByKey(result, "clients", records, offset, limit);
  if (offset < 0 || limit < -1) {
    Check(rc == -1 && result.empty());
    return 0;
  }
  Check(rc == 0);
  if (limit == 0) {
    Check(result.size() == 1 && result["total"].asUInt64() == n);
    return 0;
  }
  const size_t rest = static_cast<size_t>(offset) < n ? n - offset : 0;
  const size_t expected = limit == -1 ? rest : std::min(rest, static_cast<size_t>(limit));
  Check(result["clients"].size() == expected && result["total"].asUInt64() == expected &&
        result["offset"].asInt() == offset);
  return 0;
}

}  // namespace
