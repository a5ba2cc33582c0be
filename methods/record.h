// The client record that "get" and "list" answer for one paired client.
// Internal to the module.
#pragma once

#include <json/json.h>

#include <string>

#include "registry/pairing.h"
#include "shaping/attr_writer.h"

namespace VORN_QEL {

// "id", "name" and, when `writer` holds "sync_shares", "additional"
// {"sync_shares": the names of the client's shares, each whole, in section
// order}.
Json::Value ClientRecord(const registry::PairedClient& client, const AttrWriter& writer);

// The member `sort_by` of the client's record when it is "id" or "name";
// null for any other member but "additional" (which the record of a sort
// by such a member would not hold either).
Json::Value SortValue(const registry::PairedClient& client, const std::string& sort_by);

}  // namespace VORN_QEL
