// qel-registry show --json: the pairings as one JSON document for scripts,
// each client in the record that the web API answers (methods/record.h).
#pragma once

#include <json/json.h>

#include <string>

#include "registry_view.h"

namespace vorn::tool {

// The whole document of show --json for the registry at `path`; `exists`
// false: there is no file, so nothing is paired (`pairings` is then empty).
//   registry                   the path
//   exists                     whether the file exists
//   layout                     "multi-source", "single-client", or null without a file
//   layout_section             whether the file has its PairedClientInfo section
//   single_client              single-client layout only: {"id", "name"} of PairedClientInfo
//   clients                    the records "list" answers with additional=["sync_shares"]
//                              ({"id", "name", "additional": {"sync_shares": [...]}}): the
//                              paired clients that have a name
//   unnamed_clients            paired clients that no name names: "get" answers them, "list" does not
//   shares_of_no_client        shares whose RunningID is missing or empty
//   clients_without_shares     client sections that no share names
Json::Value PairingsDocument(const std::string& path, bool exists, const Pairings& pairings);

// JSON text as the web API writes it (text that is not valid UTF-8 with its
// bad bytes as U+FFFD, so the text is always valid JSON), on one line with a
// final newline.
std::string JsonText(const Json::Value& value);

}  // namespace vorn::tool
