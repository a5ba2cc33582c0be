// The additional-attribute writer.
#include "shaping/attr_writer.h"

#include <utility>

namespace VORN_QEL {

namespace {
constexpr char kAdditional[] = "additional";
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
  record[name] = value;
}

void AttrWriter::WriteAddition(Json::Value& record, const std::string& name,
                               const Json::Value& value) const {
  if (!HasAddition(name)) return;
  record[kAdditional][name] = value;
}

void AttrWriter::Write(Json::Value& record, const std::string& name, Json::Value&& value) const {
  record[name] = std::move(value);
}

void AttrWriter::WriteAddition(Json::Value& record, const std::string& name, Json::Value&& value) const {
  if (!HasAddition(name)) return;
  record[kAdditional][name] = std::move(value);
}

}  // namespace VORN_QEL
