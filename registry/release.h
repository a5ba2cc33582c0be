// Ending pairings in the registry, and converting a registry still in the
// older single-client layout: what the method "delete" does to the file.
#pragma once

#include <string>

#include "frame/errors.h"
#include "registry/access.h"
#include "registry/pairing.h"

namespace VORN_QEL {
namespace registry {

// Reads "PairedClientInfo" (without the lock) and tells the layout. 0; 403
// when the buffer cannot be allocated, 709 when the read fails; nothing is
// logged and *layout is then unchanged.
[[nodiscard]] ErrorCode TestLayout(const RegistryAccess& registry, Layout* layout);

// Moves the registry from the older layout to the multi-source layout: the
// client section first, "PairedClientInfo" last, so that a conversion that
// ends early leaves the older layout for the next call to convert again.
// Every failure ends it, logged where a step logs, never answered.
void ConvertOlderLayout(const RegistryAccess& registry);

// Releases the shares of one identifier under the registry lock, held from
// before the type test to after the identifier's last registry access:
// with `is_share`, the share "SHARE_" + id; otherwise every share section
// that the pairing rules release with the client `id` (ReleasedWith), in
// file order. Releasing empties "RunningID", then "CompleteID". Each share
// section is read with the process's own rights, so a process that may not
// read the registry releases no client's shares. Blocks until the lock is
// held. A failure (lock not opened or not taken, no buffer, a failed
// enumeration, read or write) is logged and ends the work on this
// identifier; what was released before stays released. When the lock
// cannot be taken nothing is written.
void ReleaseIdentifier(const RegistryAccess& registry, const std::string& id, bool is_share);

}  // namespace registry
}  // namespace VORN_QEL
