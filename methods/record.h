// The client record that "get" and "list" answer for one paired client.
// Internal to the module.
#pragma once

#include <json/json.h>

#include "registry/pairing.h"
#include "shaping/attr_writer.h"

namespace VORN_QEL {

// "id", "name" and, when `writer` holds "sync_shares", "additional"
// {"sync_shares": the client's shares, split at every ","}.
Json::Value ClientRecord(const registry::PairedClient& client, const AttrWriter& writer);

}  // namespace VORN_QEL
