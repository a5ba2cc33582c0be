/*
 * Turns the pairings found in a registry into one JSON document and its text. Client records come
 * from the web API's own ClientRecord, so scripts see the same shape from both. Unnamed clients go
 * into an array of their own.
 */
#include "registry_json.h"

#include <vector>

#include <vorn/webapi.h>

#include "methods/record.h"
#include "shaping/attr_writer.h"

namespace vorn::tool {
namespace {

namespace reg = VORN_QEL::registry;

// Starts as an array value, so an empty list is written as [] and not as null.
Json::Value Texts(const std::vector<std::string>& texts) {
  Json::Value array(Json::arrayValue);
  for (const std::string& t : texts) array.append(t);
  return array;
}

}  // namespace

Json::Value PairingsDocument(const std::string& path, bool exists, const Pairings& pairings) {
  Json::Value doc(Json::objectValue);
  doc["registry"] = path;
  doc["exists"] = exists;
  if (!exists) {
    doc["layout"] = Json::Value();
  } else if (pairings.layout == reg::Layout::kOlder) {
    doc["layout"] = "single-client";
    doc["single_client"]["id"] = pairings.single_id;
    doc["single_client"]["name"] = pairings.single_name;
  } else {
    doc["layout"] = "multi-source";
  }
  doc["layout_section"] = pairings.has_layout_section;
  // Both arrays are made before the loop, so each is present even when no client falls into it.
  doc["clients"] = Json::Value(Json::arrayValue);
  doc["unnamed_clients"] = Json::Value(Json::arrayValue);
  // Names the additional field that the writer is to put into each record.
  Json::Value additional(Json::arrayValue);
  additional.append("sync_shares");
  const VORN_QEL::AttrWriter writer(additional);
  for (const reg::PairedClient& c : pairings.clients)
    doc[c.named ? "clients" : "unnamed_clients"].append(VORN_QEL::ClientRecord(c, writer));
  doc["shares_of_no_client"] = Texts(pairings.free_shares);
  doc["clients_without_shares"] = Texts(pairings.idle_clients);
  return doc;
}

std::string JsonText(const Json::Value& value) {
  return VORN::JsonText(value, true) + "\n";
}

}  // namespace vorn::tool
