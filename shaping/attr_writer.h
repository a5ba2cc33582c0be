// Writes the members of a record, the optional ones under "additional" only
// when the caller asked for them.
#pragma once

#include <json/json.h>

#include <set>
#include <string>

#include "frame/export.h"

namespace VORN_QEL {

class QEL_EXPORT AttrWriter {
 public:
  AttrWriter();
  explicit AttrWriter(const Json::Value& additional);

  // Replaces the requested names by the string elements of `additional`
  // when it is an array; anything else leaves the set empty.
  void init(const Json::Value& additional);
  bool HasAddition(const std::string& name) const;
  // record[name] = value, always.
  void Write(Json::Value& record, const std::string& name, const Json::Value& value) const;
  // record["additional"][name] = value, only when `name` was requested.
  void WriteAddition(Json::Value& record, const std::string& name, const Json::Value& value) const;
  // The same, moving `value` into the record instead of copying it (a record
  // of a whole list is then built without a copy of its values). For the
  // module's own records: not exported.
  void Write(Json::Value& record, const std::string& name, Json::Value&& value) const;
  void WriteAddition(Json::Value& record, const std::string& name, Json::Value&& value) const;

 private:
  std::set<std::string> names_;
};

}  // namespace VORN_QEL
