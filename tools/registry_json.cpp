/*
 * Builds the JSON form of pairings that were already worked out, without reading the registry
 * itself. PairingsDocument makes the whole document and uses ClientRecord for each client;
 * JsonText then turns the value into a line of output.
 */
#include "registry_json.h"

#include <vector>

#include <vorn/webapi.h>

namespace vorn::tool {
namespace {

namespace reg = VORN_QEL::registry;

Json::Value Texts(const std::vector<std::string>& texts) {
  // Typed as an array from the start, so an empty list comes out as [] and not as null.
  Json::Value array(Json::arrayValue);
  for (const std::string& t : texts) array.append(t);
  return array;
}

}  // namespace

Json::Value ClientRecord(const Client& client) {
  Json::Value record(Json::objectValue);
  record["id"] = client.id;
  record["name"] = client.has_name ? client.name : std::string();
  record["additional"]["sync_shares"] = Texts(client.shares);
  return record;
}

Json::Value PairingsDocument(const std::string& path, bool exists, const Pairings& pairings) {
  Json::Value doc(Json::objectValue);
  doc["registry"] = path;
  doc["exists"] = exists;
  if (!exists) {
    // An explicit null keeps the key in the document.
    doc["layout"] = Json::Value();
  } else if (pairings.layout == reg::Layout::kOlder) {
    doc["layout"] = "single-client";
    doc["single_client"]["id"] = pairings.single_id;
    doc["single_client"]["name"] = pairings.single_name;
  } else {
    doc["layout"] = "multi-source";
  }
  doc["layout_section"] = pairings.has_layout_section;
  // Both lists are created before the loop, so each is present as [] even when no client falls
  // into it.
  doc["clients"] = Json::Value(Json::arrayValue);
  doc["unnamed_clients"] = Json::Value(Json::arrayValue);
  for (const Client& c : pairings.clients) doc[c.has_name ? "clients" : "unnamed_clients"].append(ClientRecord(c));
  doc["shares_of_no_client"] = Texts(pairings.free_shares);
  doc["clients_without_shares"] = Texts(pairings.idle_clients);
  return doc;
}

std::string JsonText(const Json::Value& value) {
  return VORN::JsonText(value, true) + "\n";
}

}  // namespace vorn::tool
