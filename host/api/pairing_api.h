// The pairing API (the module libQELServerPair) as vorn-webapi serve knows
// it: the one place of the host that names it and its methods.
//   "list", "get"  read the registry and the service status only: reads,
//                  run once more after a dead worker, their answers tagged
//                  by those two files.
//   "delete"       may change state; its audit line reads back from the
//                  registry which of the named pairings are gone
//                  (read_back.h), and for a release of shared folders which
//                  client each folder belonged to before.
// Its gauges on GET /metrics describe the registry file: its size, its
// sections, its last change and whether it exists.
#pragma once

#include <string>

#include <vorn_paths.h>

namespace vorn::serve {

class ApiPolicies;
class Metrics;

// The files the pairing API works on.
struct PairingFiles {
  std::string registry = VORN_REGISTRY_PATH;
  std::string status = VORN_STATUS_PATH;
};

// Installs the policies of the pairing API's methods in *policies and,
// with `metrics` (may be null), the registry's gauges.
void AddPairingApi(const PairingFiles& files, ApiPolicies* policies, Metrics* metrics);

// The pairing API's name, and a call of it for the call command's help.
const char* PairingApiName();
const char* PairingCallExample();

}  // namespace vorn::serve
