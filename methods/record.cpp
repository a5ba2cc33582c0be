// The client record.
#include "methods/record.h"

#include <string_view>
#include <utility>

namespace VORN_QEL {

Json::Value ClientRecord(const registry::PairedClient& client, const AttrWriter& writer) {
  Json::Value record(Json::objectValue);
  writer.Write(record, "id", Json::Value(client.id));
  writer.Write(record, "name", Json::Value(client.name));
  if (writer.HasAddition("sync_shares")) {
    Json::Value shares(Json::arrayValue);
    client.shares.ForEach([&shares](std::string_view name) {
      shares.append(Json::Value(name.data(), name.data() + name.size()));
    });
    writer.WriteAddition(record, "sync_shares", std::move(shares));
  }
  return record;
}

Json::Value SortValue(const registry::PairedClient& client, const std::string& sort_by) {
  if (sort_by == "id") return Json::Value(client.id);
  if (sort_by == "name") return Json::Value(client.name);
  // "additional" ends here as null too, so a sort by it needs whole records, which ListPairV1
  // makes instead of calling this.
  return Json::Value();
}

}  // namespace VORN_QEL
