// What the benchmarks share: a private registry tree and registry fixtures.
#pragma once

#include <string>

namespace vorn::bench {

// A registry of `clients` clients, each with `shares` share sections (all
// named in "RunningID" and "CompleteID") and, when `client_sections`, a
// client section with "ServerName". Names are in another order than
// identifiers, so that sorting by name does work.
void WriteRegistry(const std::string& path, int clients, int shares, bool client_sections);

}  // namespace vorn::bench
