// What the registry shows, right after a "delete" of the pairing API, of the
// pairings that the call named: one read of the registry file through the
// core library's section-file code, in the front end's own process and with
// its own rights (no module, no privileged section, no log line per section).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vorn::quor {
class SectionFile;
}

namespace vorn::serve {

// The named ids, each in one list, in the order named (an id named twice is
// in its list twice). Ids that name nothing (the empty text, a text with a
// NUL: the method skips them) are in none.
struct ReadBack {
  bool failed = false;  // the registry could not be read: the lists are empty
  std::vector<std::string> gone;
  std::vector<std::string> still_paired;
  std::vector<std::string> never_paired;
  // The "ServerName" of each client asked for by name that has one: the
  // client section stays after its pairing ends.
  std::map<std::string, std::string> names;
};

// Classifies `ids` by `registry`. Clients (`shares` false): still paired
// while the "RunningID" of some share section is the id; never paired when
// there is no section "CLIENTID_" + id and no share section names it (as its
// "RunningID" or "CompleteID"); gone otherwise. Shares: never paired when
// there is no section "SHARE_" + name; still paired while its "RunningID" is
// not empty; gone otherwise. `names` holds the names of the clients
// `named_clients`.
ReadBack Classify(const vorn::quor::SectionFile& registry, const std::vector<std::string>& ids, bool shares,
                  const std::vector<std::string>& named_clients = {});

// Classify() of the registry file at `path`, read once (a missing file is
// an empty registry); `failed` when it cannot be read or is malformed.
ReadBack ReadRegistryBack(const std::string& path, const std::vector<std::string>& ids, bool shares,
                          const std::vector<std::string>& named_clients = {});

// The client that each of `shares` belongs to now, from one read of the
// registry file at `path`: its "RunningID", or when that is empty its
// "CompleteID" (a release that ended between its two writes). A release
// empties both, so this is read before it. Shares of no client, and names
// that are no share, are left out; empty when the file cannot be read.
std::map<std::string, std::string> ShareOwners(const std::string& path, const std::vector<std::string>& shares);

}  // namespace vorn::serve
