// The additional-attribute writer.
#include "shaping/attr_writer.h"

#include <utility>

namespace VORN_QEL {

namespace {

constexpr char kAdditional[] = "additional";

// record[name]. The members that the module's records have are keyed by
// texts that live as long as the module (which the framework never unloads
// while it holds an answer), so that JsonCpp keeps no copy of the key in
// each record: a whole list has one record per client.
Json::Value& Member(Json::Value& record, const std::string& name) {
  static constexpr const char* kFixed[] = {"id", "name", kAdditional, "sync_shares"};
  for (const char* fixed : kFixed) {
    if (name == fixed) return record[Json::StaticString(fixed)];
  }
  return record[name];
}

}  // namespace

AttrWriter::AttrWriter() = default;

AttrWriter::AttrWriter(const Json::Value& additional) { init(additional); }

void AttrWriter::init(const Json::Value& additional) {
  names_.clear();
  // A single string is not a one-name list: only an array names attributes.
  if (!additional.isArray()) return;
  for (const Json::Value& name : additional) {
    if (name.isString()) names_.insert(name.asString());
  }
}

bool AttrWriter::HasAddition(const std::string& name) const { return names_.count(name) != 0; }

void AttrWriter::Write(Json::Value& record, const std::string& name, const Json::Value& value) const {
  Member(record, name) = value;
}

void AttrWriter::WriteAddition(Json::Value& record, const std::string& name,
                               const Json::Value& value) const {
  if (!HasAddition(name)) return;
  Member(Member(record, kAdditional), name) = value;
}

void AttrWriter::Write(Json::Value& record, const std::string& name, Json::Value&& value) const {
  Member(record, name) = std::move(value);
}

void AttrWriter::WriteAddition(Json::Value& record, const std::string& name, Json::Value&& value) const {
  if (!HasAddition(name)) return;
  Member(Member(record, kAdditional), name) = std::move(value);
}

}  // namespace VORN_QEL
