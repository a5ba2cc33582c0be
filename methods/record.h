// The client record that "get" and "list" answer for one paired client.
// Internal to the module.
#pragma once

#include <json/json.h>

#include <string>

#include "registry/pairing.h"
#include "shaping/attr_writer.h"

namespace VORN_QEL {

// "id", "name" and, when `writer` holds "sync_shares", "additional"
// {"sync_shares": the client's shares, split at every ","}.
Json::Value ClientRecord(const registry::PairedClient& client, const AttrWriter& writer);

// What a sort by the member `sort_by` compares of the client's record: that
// member alone when it is "id" or "name", and an empty object for any other
// member but "additional" (which no such record holds either, so it compares
// as missing in every record, as in the whole ones).
Json::Value SortRecord(const registry::PairedClient& client, const std::string& sort_by);

}  // namespace VORN_QEL
