// The record reader of the method "list". Internal to the module.
#pragma once

#include <json/json.h>

#include <vector>

#include "frame/errors.h"
#include "registry/pairing.h"
#include "shaping/attr_writer.h"

namespace VORN_QEL {

// Scans the registry, asks the service library for its status between the
// enumeration and the section pass, and on success replaces the content of
// `records` by one client record for each client known by name (a client
// section with "ServerName", or the status's client, whose name a client
// section's "ServerName" replaces) that has at least one shared folder, in
// ascending unsigned byte order of identifiers. Returns 0, or 403, 705, 700
// (the status call failed) or 709, each logged at LOG_ERR as "list:LINE ...";
// `records` is then left as it was. qel_svr_put_status is called exactly
// once, after the core-library buffers are released and outside any
// privileged section, on every path.
ErrorCode ListPairedClients(std::vector<Json::Value>& records, const AttrWriter& writer);
// The same scan, giving the clients themselves (same order, same codes).
ErrorCode ListNamedClients(std::vector<registry::PairedClient>& clients);

}  // namespace VORN_QEL
