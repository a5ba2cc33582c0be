// Comparing, sorting and paging arrays of JSON records.
#include "shaping/json_sorter.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>

namespace VORN_QEL {

namespace {

constexpr int kNoLimit = -1;
constexpr char kTotal[] = "total";
constexpr char kOffset[] = "offset";

bool PagingValid(int offset, int limit) { return offset >= 0 && limit >= kNoLimit; }

// The member `key` of `record`; null when it is missing, and also when the
// record is no object (JsonCpp would throw for member access on it).
const Json::Value& Member(const Json::Value& record, const std::string& key) {
  if (!record.isObject()) return Json::Value::nullSingleton();
  const Json::Value* member = record.find(key.data(), key.data() + key.size());
  return member == nullptr ? Json::Value::nullSingleton() : *member;
}

// Whether member value x is greater than y. A text x compares case-folded
// with y as text (null reads as ""); anything else in JsonCpp's ordering.
// An array or object y has no text (JsonCpp's asString would throw): it
// counts as greater than every text, as JsonCpp's ordering by type has it,
// so that the pair compares the same from either side.
bool IsGreater(const Json::Value& x, const Json::Value& y) {
  if (!x.isString()) return x > y;
  if (y.isArray() || y.isObject()) return false;
  if (y.isString()) return strcasecmp(x.asCString(), y.asCString()) > 0;
  return strcasecmp(x.asCString(), y.asString().c_str()) > 0;
}

// Bottom-up merge sort under `before` (a "goes before" relation). Every
// index stays inside its run whatever `before` answers, so a relation that
// is no strict weak order (records of mixed types, or a derived comparator
// of any kind) still gives a permutation of the input and never reads
// outside it. For a strict weak order the result is the sorted order; equal
// elements keep their input order.
template <typename T, typename Before>
void MergeSort(std::vector<T>& items, const Before& before) {
  const size_t n = items.size();
  std::vector<T> merged(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(mid + width, n);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) merged[k++] = before(items[j], items[i]) ? items[j++] : items[i++];
      while (i < mid) merged[k++] = items[i++];
      while (j < hi) merged[k++] = items[j++];
    }
    items.swap(merged);
  }
}

}  // namespace

JsonCompare::JsonCompare() : sort_by_(), decreasing_(false) {}
JsonCompare::~JsonCompare() = default;

std::string JsonCompare::GetSortBy() const { return sort_by_; }
void JsonCompare::SetSortBy(const std::string& key) { sort_by_ = key; }
bool JsonCompare::GetSortDecreasing() const { return decreasing_; }
void JsonCompare::SetSortDecreasing(bool decreasing) { decreasing_ = decreasing; }

bool JsonCompare::CompareByKey(const Json::Value& a, const Json::Value& b,
                               const std::string& key) const {
  const Json::Value& x = Member(a, key);
  const Json::Value& y = Member(b, key);
  return decreasing_ ? IsGreater(x, y) : IsGreater(y, x);
}

bool JsonCompare::Compare(const Json::Value& a, const Json::Value& b) const {
  return CompareByKey(a, b, sort_by_);
}

JsonSorter::JsonSorter(const JsonCompare& compare) : compare_(compare) {}

bool JsonSorter::operator()(const Json::Value& a, const Json::Value& b) const {
  return compare_.Compare(a, b);
}

int JsonSorter::FilterJson(Json::Value& out, const std::vector<Json::Value>& records, int offset,
                           int limit) const {
  if (!PagingValid(offset, limit)) return -1;
  out = Json::Value(Json::arrayValue);
  const size_t n = records.size();
  const size_t first = static_cast<size_t>(offset);
  if (first >= n) return 0;
  // Compared as remaining counts, so that offset + limit never overflows.
  size_t end = n;
  if (limit != kNoLimit && static_cast<size_t>(limit) < n - first) end = first + static_cast<size_t>(limit);
  for (size_t i = first; i < end; ++i) out.append(records[i]);
  return 0;
}

int JsonSorter::SortAndFilterJsonByKey(Json::Value& result, const std::string& member,
                                       const std::vector<Json::Value>& records, int offset,
                                       int limit) const {
  if (!PagingValid(offset, limit)) return -1;
  if (limit == 0) {
    result[kTotal] = Json::Value(static_cast<Json::UInt64>(records.size()));
    return 0;
  }

  std::vector<Json::Value> sorted;
  sorted.reserve(records.size());
  if (compare_.GetSortBy().empty()) {
    sorted = records;
  } else {
    // Sort pointers, then copy each record once.
    std::vector<const Json::Value*> order;
    order.reserve(records.size());
    for (const Json::Value& record : records) order.push_back(&record);
    MergeSort(order, [this](const Json::Value* a, const Json::Value* b) { return (*this)(*a, *b); });
    for (const Json::Value* record : order) sorted.push_back(*record);
  }

  Json::Value& page = result[member];
  if (FilterJson(page, sorted, offset, limit) != 0) return -1;
  const Json::UInt64 page_size = page.size();
  result[kTotal] = Json::Value(page_size);
  result[kOffset] = Json::Value(offset);
  return 0;
}

int SortAndMaskJson(Json::Value& /*result*/, const std::string& /*member*/,
                    std::vector<Json::Value>& /*records*/, VORN::APIRequest& /*request*/,
                    JsonCompare& /*compare*/) {
  return 0;
}

}  // namespace VORN_QEL
