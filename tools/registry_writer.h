// Pairing a client as the product's pairing service does: under the
// registry lock, through the core library's section writes.
#pragma once

#include <string>
#include <vector>

namespace vorn::tool {

struct PairingRequest {
  std::string client;               // identifier, not empty
  std::string name;                 // the client's name as users see it
  std::vector<std::string> shares;  // share names, at least one
  bool force = false;               // take over shares (and the single-client slot) of others
  bool single_client = false;       // write the older single-client layout
};

// The outcome of AddPairing. status 0: done, notes say what else an
// operator should know; 1: refused or failed, errors say why (nothing is
// written then).
struct PairingResult {
  int status = 0;
  std::vector<std::string> notes;
  std::vector<std::string> errors;
};

// Holds the registry lock (open, lock; unlock, close on destruction) while
// it reads the registry at `path` (the layout section and the share
// sections asked for) and writes it: so no other writer of the registry
// changes it between the refusal test and the write. Every section is
// written in one write of the core library, which readers see whole.
//
// Multi-source layout (the default): a missing file is created with
// "PairedClientInfo" holding the marker in "clientID" and "serverName"; then
// the client section gets "ServerName" and each share section "RunningID"
// and "CompleteID" set to the identifier, other keys kept. The older
// layout puts the identifier and name in "PairedClientInfo" (its other keys
// kept) instead of a client section. Blocks while another program holds the
// lock.
[[nodiscard]] PairingResult AddPairing(const std::string& path, const PairingRequest& request);

}  // namespace vorn::tool
