// The pairing registry as qel-registry reads it: every section with its
// pairs, through the core library, and the pairings that the module's "get"
// and "list" find in them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "registry/pairing.h"

namespace vorn::tool {

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> pairs;  // file order
  // The value of `key`, or null when the section lacks it.
  const std::string* Find(const std::string& key) const;
};

// Reads every section of the file at `path` with the core library (one
// enumeration, then one read per section, as the module's readers do; no
// lock is taken). 0, or the errno value of the first failing call (ENOENT
// for a missing file).
[[nodiscard]] int LoadSections(const std::string& path, std::vector<Section>* sections);

// Reads only the sections of `names` that hold pairs, one read each (a
// missing section and an empty one read alike, and neither is given). 0, or
// the errno value of the first failing call.
[[nodiscard]] int LoadNamedSections(const std::string& path, const std::vector<std::string>& names,
                                    std::vector<Section>* sections);

// The section of that name (the first, should the file hold it twice), or null.
const Section* FindSection(const std::vector<Section>& sections, const std::string& name);

// What the module's "get" finds in the sections, decided by the registry's
// pairing rules (registry/pairing.h).
struct Pairings {
  VORN_QEL::registry::Layout layout = VORN_QEL::registry::Layout::kMultiSource;
  bool has_layout_section = false;
  std::string single_id;    // kOlder: "clientID" and "serverName"
  std::string single_name;
  // The clients that "get" answers a record for, by identifier (bytes
  // compared unsigned), each with the name its client section gives and its
  // shares as that record lists them: the module's own pairing records.
  std::vector<VORN_QEL::registry::PairedClient> clients;
  // Shares whose "RunningID" is missing or empty.
  std::vector<std::string> free_shares;
  // Identifiers of client sections that no share names.
  std::vector<std::string> idle_clients;
};

Pairings FindPairings(const std::vector<Section>& sections);

}  // namespace vorn::tool
