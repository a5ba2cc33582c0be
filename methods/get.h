// The record reader of the method "get". Internal to the module.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "frame/errors.h"
#include "shaping/attr_writer.h"

namespace VORN_QEL {

// Scans the registry and, on success, replaces `clients` by a JSON array
// with one client record for each identifier of `ids` (in that order,
// repeats included) to which at least one shared folder belongs; a client
// without a name gets "name" "". The scan is complete even for an empty
// `ids`. Returns 0, or 403 (a buffer cannot be allocated), 705 (the sections
// cannot be enumerated) or 709 (a section cannot be read), each logged at
// LOG_ERR as "get:LINE ..."; `clients` is then left as it was. Takes no
// registry lock; each registry access runs in a privileged section.
ErrorCode GetPairedClients(Json::Value& clients, const std::vector<std::string>& ids,
                           const AttrWriter& writer);

}  // namespace VORN_QEL
