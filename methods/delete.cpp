// The method "delete": ends pairings by releasing shared folders in the
// registry, and converts a registry still in the older single-client layout.
// Its steps are lines of this source: each registry operation gets the Site
// of the line that calls it, so that every "delete:N" of the log is line N
// here, a line that performs the step that logged.
#include <json/json.h>
#include <quor/quor.h>

#include <string>
#include <vector>

#include "frame/common.h"
#include "frame/errors.h"
#include "frame/handlers.h"
#include "frame/log.h"
#include "frame/params.h"
#include "registry/access.h"
#include "registry/pairing.h"
#include "registry/quor_owners.h"
#include "registry/registry.h"
#include "registry/scan.h"

namespace VORN_QEL {
namespace {

// The name under which this source logs and enters privileged sections.
constexpr const char kSource[] = "delete";

// Reads "PairedClientInfo" (without the lock) and tells the layout. 0; 403
// when the buffer cannot be allocated, 709 when the read fails; nothing is
// logged and *layout is then unchanged.
ErrorCode ReadLayout(const registry::RegistryAccess& registry, registry::Layout* layout) {
  HashBuffer info;
  if (!info.Alloc(registry::kBufferSize)) return kErrAlloc;
  if (registry.ReadPairedClientInfo(info.address(), At(kSource)) < 0) return kErrRead;
  *layout = registry::LayoutOf(QUORSzHashGetValue(info.get(), registry::kKeyClientID));
  return kOk;
}

// Moves the registry from the older layout to the multi-source layout: the
// client section first, "PairedClientInfo" last, so that a conversion that
// ends early leaves the older layout for the next call to convert again.
// Every failure ends it, logged where a step logs, never answered.
void ConvertOlderLayout(const registry::RegistryAccess& registry) {
  HashBuffer info;
  if (!info.Alloc(registry::kBufferSize)) {
    LogError(At(kSource), "Failed to malloc of hash.");
    return;
  }
  if (registry.ReadPairedClientInfo(info.address(), At(kSource)) < 0) return;
  if (registry.AddClientSection(info.get(), At(kSource)) != kOk) return;
  // A failed set of "clientID" ends the conversion here, on purpose, where
  // that of "serverName" below is ignored. Going on would rewrite
  // "PairedClientInfo" without the marker in "clientID": the layout would
  // stay the older one while "serverName" became the marker, and the next
  // conversion would give the client the marker as its name. Ending here
  // leaves the older layout whole, for the next call to convert again.
  // "serverName" is not looked at once "clientID" holds the marker, so its
  // result does not matter.
  if (QUORSzHashSetValue(info.address(), registry::kKeyClientID, registry::kMultiSourceMarker) < 0) return;
  QUORSzHashSetValue(info.address(), registry::kKeyLayoutServerName, registry::kMultiSourceMarker);
  (void)registry.SavePairedClientInfo(info.get(), At(kSource));
}

// Empties "RunningID", then "CompleteID", of one share section; logs and
// answers false when either write fails (the second is then not tried).
bool ReleaseShareSection(const registry::RegistryAccess& registry, const char* section) {
  int result = registry.ResetSectionValue(section, registry::kKeyRunningID, At(kSource));
  if (result >= 0) result = registry.ResetSectionValue(section, registry::kKeyCompleteID, At(kSource));
  if (result < 0) {
    LogError(At(kSource), "Failed to reset share paired info.");
    return false;
  }
  return true;
}

// Releases every share section that goes with the client `id`, in file
// order. The caller holds the registry lock; the scan is the caller's,
// released after the lock. Each share section is read with the process's
// own rights, so a process that may not read the registry releases no
// client's shares.
void ReleaseClientShares(const registry::RegistryAccess& registry, const std::string& id,
                         registry::SectionScan& scan) {
  if (scan.Enumerate(At(kSource)) != kOk) return;
  for (int i = 0; i < scan.Count(); ++i) {
    const char* section = scan.Name(i);
    if (!registry::IsShareSection(section)) continue;
    if (scan.Read(section, registry::Rights::kOwn, At(kSource)) != kOk) return;
    const char* running_id = scan.Value(registry::kKeyRunningID);
    if (!registry::ReleasedWith(running_id, scan.Value(registry::kKeyCompleteID), id)) continue;
    if (!ReleaseShareSection(registry, section)) return;
  }
}

// Releases the shares of one identifier under the registry lock, held from
// before the type test to after the identifier's last registry access:
// with `is_share`, the share "SHARE_" + id; otherwise every share section
// that the pairing rules release with the client `id` (ReleasedWith).
// Releasing empties "RunningID", then "CompleteID". Blocks until the lock is
// held. A failure (lock not opened or not taken, no buffer, a failed
// enumeration, read or write) is logged and ends the work on this
// identifier; what was released before stays released. When the lock
// cannot be taken nothing is written.
void ReleaseIdentifier(const registry::RegistryAccess& registry, const std::string& id, bool is_share) {
  // Destroyed in reverse: unlock and close the lock, then free the scan's
  // list and hash buffers.
  registry::SectionScan scan(registry);
  RegistryLock lock;
  if (!lock.Open(registry::kLockKey)) {
    LogError(At(kSource), "Failed to open semaphore.");
    return;
  }
  if (!lock.Lock()) {
    LogError(At(kSource), "Failed to lock semaphore.");
    return;
  }
  if (is_share) {
    ReleaseShareSection(registry, registry::ShareSectionName(id).c_str());
  } else {
    ReleaseClientShares(registry, id, scan);
  }
}

}  // namespace
}  // namespace VORN_QEL

void DeletePairV1(VORN::APIRequest* request, VORN::APIResponse* response) {
  namespace reg = VORN_QEL::registry;
  std::vector<std::string> ids;
  std::string id_type;
  if (VORN_QEL::MissingObject(request, response)) return;
  if (!IsFileExist(reg::kPath)) {
    response->SetSuccess(Json::Value());
    return;
  }

  const reg::RegistryAccess registry;
  reg::Layout layout = reg::Layout::kMultiSource;
  if (VORN_QEL::IsFail(*response, VORN_QEL::ReadLayout(registry, &layout))) return;
  if (layout == reg::Layout::kOlder) {
    VORN_QEL::ConvertOlderLayout(registry);
    response->SetSuccess(Json::Value());
    return;
  }

  if (VORN_QEL::IsFail(*response, VORN_QEL::GetParam(ids, request->GetParam("id", Json::Value())))) return;
  if (VORN_QEL::IsFail(*response, VORN_QEL::GetParam(id_type, request->GetParam("id_type", Json::Value())))) {
    return;
  }
  const bool is_share = id_type == "sync_share";
  for (const std::string& id : ids) {
    if (reg::NamesNothing(id)) continue;
    VORN_QEL::ReleaseIdentifier(registry, id, is_share);
  }
  response->SetSuccess(Json::Value());
}
