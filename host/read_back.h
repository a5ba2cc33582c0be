// What the registry shows, right after a "delete" of the pairing API, of the
// pairings that the call named: one read of the registry file through the
// core library's section-file code, in the front end's own process and with
// its own rights (no module, no privileged section, no log line per section).
#pragma once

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
};

// Classifies `ids` by `registry`. Clients (`shares` false): still paired
// while the "RunningID" of some share section is the id; never paired when
// there is no section "CLIENTID_" + id and no share section names it (as its
// "RunningID" or "CompleteID"); gone otherwise. Shares: never paired when
// there is no section "SHARE_" + name; still paired while its "RunningID" is
// not empty; gone otherwise.
ReadBack Classify(const vorn::quor::SectionFile& registry, const std::vector<std::string>& ids, bool shares);

// Classify() of the registry file at `path`, read once (a missing file is
// an empty registry); `failed` when it cannot be read or is malformed.
ReadBack ReadRegistryBack(const std::string& path, const std::vector<std::string>& ids, bool shares);

}  // namespace vorn::serve
