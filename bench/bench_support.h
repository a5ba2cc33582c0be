// What the benchmarks share: a private registry tree, registry fixtures,
// and waiting until the core library may trust a file's stat data.
#pragma once

#include <string>

namespace qelbench {

// A registry of `clients` clients, each with `shares` share sections (all
// named in "RunningID" and "CompleteID") and, when `client_sections`, a
// client section with "ServerName". Names are in another order than
// identifiers, so that sorting by name does work.
void WriteRegistry(const std::string& path, int clients, int shares, bool client_sections);

// The core library reuses a parsed file without reading it only once the
// file has not changed for a while (2 s); a benchmark of a registry that
// nobody is writing waits for that after writing its fixture.
void WaitUntilSettled();

}  // namespace qelbench
