// Comparing, sorting and paging arrays of JSON records.
#include "shaping/json_sorter.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <typeinfo>
#include <utility>

namespace VORN_QEL {

namespace {

constexpr int kNoLimit = -1;
constexpr char kTotal[] = "total";
constexpr char kOffset[] = "offset";

bool PagingValid(int offset, int limit) { return offset >= 0 && limit >= kNoLimit; }

// The page [*first, *end) of n records under a valid offset and limit.
void PageOf(size_t n, int offset, int limit, size_t* first, size_t* end) {
  *first = static_cast<size_t>(offset);
  *end = *first;
  if (*first >= n) return;
  // Compared as remaining counts, so that offset + limit never overflows.
  *end = n;
  if (limit != kNoLimit && static_cast<size_t>(limit) < n - *first) *end = *first + static_cast<size_t>(limit);
}

// The member `key` of `record` as JsonCpp's read-only member access gives
// it, without adding one: null when it is missing or the record is null;
// for a record of any other type JsonCpp throws (Json::LogicError).
const Json::Value& Member(const Json::Value& record, const std::string& key) {
  const Json::Value* member = record.find(key.data(), key.data() + key.size());
  return member == nullptr ? Json::Value::nullSingleton() : *member;
}

// Whether member value x is greater than y. A text x compares case-folded
// with y's text (JsonCpp's asString: null reads as "", and an array or
// object throws "Type is not convertible to string"); anything else in
// JsonCpp's ordering.
bool IsGreater(const Json::Value& x, const Json::Value& y) {
  if (!x.isString()) return x > y;
  if (y.isString()) return strcasecmp(x.asCString(), y.asCString()) > 0;
  return strcasecmp(x.asCString(), y.asString().c_str()) > 0;
}

// A record under the plain comparator: its member, and the index of its
// folded text in a table of them (kNotText for a member that is no text).
constexpr size_t kNotText = ~size_t{0};
struct Keyed {
  const Json::Value* member;
  const Json::Value* record;
  size_t folded;
};

// `text` up to its NUL with each byte folded as strcasecmp folds it (the
// locale's tolower), so that two folded texts compare byte by byte (as
// unsigned bytes, a shorter one first) as strcasecmp compares the texts.
std::string Folded(const char* text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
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

// Puts the first `end` items in the order that MergeSort gives them: when the
// page ends well before the records do, a partial sort (heap selection, O(n
// log end)) under `before` with ties broken by the input position
// (`position`), which for a strict weak order is the stable sort's order
// itself, so that consecutive pages neither repeat nor skip a record among
// equal ones. The items after `end` are left in no order. The heap
// operations, like the merge, compare only items inside the range whatever
// `before` answers.
template <typename T, typename Before, typename Position>
void SortFirst(std::vector<T>& items, size_t end, const Before& before, const Position& position) {
  if (end >= items.size() / 2) {
    MergeSort(items, before);
    return;
  }
  std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(end), items.end(),
                    [&](const T& a, const T& b) {
                      if (before(a, b)) return true;
                      if (before(b, a)) return false;
                      return position(a) < position(b);
                    });
}

}  // namespace

JsonCompare::JsonCompare() : sort_by_(), decreasing_(false) {}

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
  size_t first, end;
  PageOf(records.size(), offset, limit, &first, &end);
  for (size_t i = first; i < end; ++i) out.append(records[i]);
  return 0;
}

int JsonSorter::SortAndFilterJsonByKey(Json::Value& result, const std::string& member,
                                       const std::vector<Json::Value>& records, int offset,
                                       int limit) const {
  return SortAndFilterJsonByKey(result, member, records, offset, limit,
                                [&records](size_t i) { return records[i]; });
}

int JsonSorter::SortAndFilterJsonByKey(Json::Value& result, const std::string& member,
                                       const std::vector<Json::Value>& records, int offset, int limit,
                                       const std::function<Json::Value(size_t)>& page_record) const {
  return SortAndPage(result, member, records, false, offset, limit, page_record);
}

int JsonSorter::SortAndFilterJsonByMemberValues(Json::Value& result, const std::string& member,
                                                const std::vector<Json::Value>& values, int offset, int limit,
                                                const std::function<Json::Value(size_t)>& page_record) const {
  return SortAndPage(result, member, values, true, offset, limit, page_record);
}

int JsonSorter::SortAndPage(Json::Value& result, const std::string& member, const std::vector<Json::Value>& records,
                            bool values, int offset, int limit,
                            const std::function<Json::Value(size_t)>& page_record) const {
  if (!PagingValid(offset, limit)) return -1;
  if (limit == 0) {
    result[kTotal] = Json::Value(static_cast<Json::UInt64>(records.size()));
    return 0;
  }
  const bool plain = typeid(compare_) == typeid(JsonCompare);
  // A comparator of its own compares records: member values become records
  // that hold the member alone.
  std::vector<Json::Value> wrapped;
  if (values && !plain) {
    const std::string key = compare_.GetSortBy();
    wrapped.reserve(records.size());
    for (const Json::Value& value : records) {
      Json::Value record(Json::objectValue);
      if (!value.isNull()) record[key] = value;
      wrapped.push_back(std::move(record));
    }
    values = false;
  }
  const std::vector<Json::Value>& sorted = wrapped.empty() ? records : wrapped;
  // Records are sorted as pointers; only the page's records are copied.
  std::vector<const Json::Value*> order;
  order.reserve(sorted.size());
  for (const Json::Value& record : sorted) order.push_back(&record);
  size_t first, end;
  PageOf(order.size(), offset, limit, &first, &end);
  // One record needs no comparison (and reads no member).
  if (!compare_.GetSortBy().empty() && first < end && order.size() > 1) {
    if (plain) {
      // The plain comparator's order, with each record's member looked up
      // once instead of at every comparison, and each text member folded
      // once (two texts then compare as their folded bytes, which is what
      // strcasecmp answers).
      const std::string key = compare_.GetSortBy();
      const bool decreasing = compare_.GetSortDecreasing();
      std::vector<std::string> folded;
      std::vector<Keyed> keyed;
      folded.reserve(order.size());
      keyed.reserve(order.size());
      for (const Json::Value* record : order) {
        const Json::Value* member = values ? record : &Member(*record, key);
        keyed.push_back({member, record, member->isString() ? folded.size() : kNotText});
        if (member->isString()) folded.push_back(Folded(member->asCString()));
      }
      const auto greater = [&folded](const Keyed& x, const Keyed& y) {
        if (x.folded != kNotText && y.folded != kNotText) return folded[x.folded].compare(folded[y.folded]) > 0;
        return IsGreater(*x.member, *y.member);
      };
      SortFirst(
          keyed, end,
          [decreasing, &greater](const Keyed& a, const Keyed& b) { return decreasing ? greater(a, b) : greater(b, a); },
          [](const Keyed& a) { return a.record; });
      for (size_t i = 0; i < end; ++i) order[i] = keyed[i].record;
    } else {
      SortFirst(
          order, end, [this](const Json::Value* a, const Json::Value* b) { return (*this)(*a, *b); },
          [](const Json::Value* a) { return a; });
    }
  }
  Json::Value page(Json::arrayValue);
  for (size_t i = first; i < end; ++i) page.append(page_record(static_cast<size_t>(order[i] - sorted.data())));
  const Json::UInt64 page_size = page.size();
  result[member].swap(page);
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
