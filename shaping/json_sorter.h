// Comparing, sorting and paging arrays of JSON records.
#pragma once

#include <json/json.h>
#include <vorn/webapi.h>

#include <functional>
#include <string>
#include <vector>

#include "frame/export.h"

namespace VORN_QEL {

// Decides whether one record goes before another under a member and a
// direction. Texts compare case-folded (strcasecmp) with the other member's
// text; other values in JsonCpp's ordering. A missing member reads as null.
// What JsonCpp throws comes through: a text compared with an array or an
// object ("Type is not convertible to string"), and a member read of a
// record that is neither an object nor null.
//
// Part of the module's exported interface, and so is its layout: Compare is
// its one virtual operation, in the first slot of the vtable, and a
// comparator that a caller derived from the exported declaration is called
// there. Hence no virtual destructor (it would take the first two slots):
// never delete a derived comparator through a pointer to this class.
class QEL_EXPORT JsonCompare {
 public:
  JsonCompare();

  std::string GetSortBy() const;
  void SetSortBy(const std::string& key);
  bool GetSortDecreasing() const;
  void SetSortDecreasing(bool decreasing);

  // True when `a` goes before `b` under member `key` and this direction.
  bool CompareByKey(const Json::Value& a, const Json::Value& b, const std::string& key) const;
  // CompareByKey with this comparator's own sort key.
  virtual bool Compare(const Json::Value& a, const Json::Value& b) const;

 private:
  std::string sort_by_;
  bool decreasing_;
};

// Sorts a copy of records with a JsonCompare it does not own (which must
// outlive it) and cuts a page.
class QEL_EXPORT JsonSorter {
 public:
  explicit JsonSorter(const JsonCompare& compare);

  // compare.Compare(a, b), through the virtual slot.
  bool operator()(const Json::Value& a, const Json::Value& b) const;

  // Replaces `out` by the page records[offset, offset+limit) (limit -1: to
  // the end). 0, or -1 for offset < 0 or limit < -1 (out untouched).
  int FilterJson(Json::Value& out, const std::vector<Json::Value>& records, int offset, int limit) const;

  // Sorts a copy of records (when the sort key is not empty) and writes the
  // page under `member`, "total" (the page's size) and "offset" into
  // `result`; with limit 0 writes only "total", the number of all records.
  // 0, or -1 for offset < 0 or limit < -1 (result untouched).
  int SortAndFilterJsonByKey(Json::Value& result, const std::string& member,
                             const std::vector<Json::Value>& records, int offset, int limit) const;
  // The members below serve the module's "list" and are not exported (the
  // module's interface is the four above).
  //
  // The same, with each record of the page made by page_record(i), i being
  // its index in `records`, instead of a copy of records[i]: records may
  // then hold only what the sort compares.
  int SortAndFilterJsonByKey(Json::Value& result, const std::string& member,
                             const std::vector<Json::Value>& records, int offset, int limit,
                             const std::function<Json::Value(size_t)>& page_record) const;
  // The same for records that are given by their sort member's value alone:
  // values[i] is the member of record i (null where it has none). The order
  // and the page are those that records holding only that member give.
  int SortAndFilterJsonByMemberValues(Json::Value& result, const std::string& member,
                                      const std::vector<Json::Value>& values, int offset, int limit,
                                      const std::function<Json::Value(size_t)>& page_record) const;

 private:
  // The one sort and page of the three above: `values` says whether records
  // are member values. The plain JsonCompare's order is taken with each
  // record's member looked up once; a comparator of its own compares whole
  // records (member values wrapped in records that hold the member alone).
  int SortAndPage(Json::Value& result, const std::string& member, const std::vector<Json::Value>& records,
                  bool values, int offset, int limit, const std::function<Json::Value(size_t)>& page_record) const;

  const JsonCompare& compare_;
};

// Kept for callers of the exported interface: changes nothing, returns 0.
QEL_EXPORT int SortAndMaskJson(Json::Value& result, const std::string& member,
                               std::vector<Json::Value>& records, VORN::APIRequest& request,
                               JsonCompare& compare);

}  // namespace VORN_QEL
