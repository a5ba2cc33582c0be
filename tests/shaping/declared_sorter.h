// The comparator and the sorter as a caller of the module's exported
// interface declares them, written from that declaration alone and not from
// the module's own header: a comparator with one virtual operation, Compare,
// and no base, its sort key and its direction as fields, and a sorter that
// holds a reference to it. A test that derives from this declaration checks
// that the module's sorter calls Compare where the caller's vtable has it.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

namespace VORN_QEL {

class JsonCompare {
 public:
  JsonCompare();
  std::string GetSortBy() const;
  void SetSortBy(const std::string& key);
  bool GetSortDecreasing() const;
  void SetSortDecreasing(bool decreasing);
  bool CompareByKey(const Json::Value& a, const Json::Value& b, const std::string& key) const;
  virtual bool Compare(const Json::Value& a, const Json::Value& b) const;

 private:
  std::string sort_by_;
  bool decreasing_;
};

class JsonSorter {
 public:
  explicit JsonSorter(const JsonCompare& compare);
  bool operator()(const Json::Value& a, const Json::Value& b) const;
  int FilterJson(Json::Value& out, const std::vector<Json::Value>& records, int offset, int limit) const;
  int SortAndFilterJsonByKey(Json::Value& result, const std::string& member,
                             const std::vector<Json::Value>& records, int offset, int limit) const;

 private:
  const JsonCompare& compare_;
};

}  // namespace VORN_QEL
