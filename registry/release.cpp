// Ending pairings and converting the older layout.
#include "registry/release.h"

#include "frame/log.h"
#include "registry/quor_owners.h"
#include "registry/registry.h"
#include "registry/scan.h"

namespace VORN_QEL {
namespace registry {
namespace {

// Empties "RunningID", then "CompleteID", of one share section; logs and
// answers false when either write fails (the second is then not tried).
bool ReleaseShareSection(const RegistryAccess& registry, const char* section) {
  int result = registry.ResetSectionValue(section, kKeyRunningID);
  if (result >= 0) result = registry.ResetSectionValue(section, kKeyCompleteID);
  if (result < 0) {
    LogError(At(registry.src()), "Failed to reset share paired info.");
    return false;
  }
  return true;
}

// Releases every share section that goes with the client `id`. The caller
// holds the registry lock; the scan is the caller's, released after the lock.
void ReleaseClientShares(const RegistryAccess& registry, const std::string& id, SectionScan& scan) {
  if (scan.Enumerate() != kOk) return;
  for (int i = 0; i < scan.Count(); ++i) {
    const char* section = scan.Name(i);
    if (!IsShareSection(section)) continue;
    if (scan.Read(section, Rights::kOwn) != kOk) return;
    if (!ReleasedWith(scan.Value(kKeyRunningID), scan.Value(kKeyCompleteID), id)) continue;
    if (!ReleaseShareSection(registry, section)) return;
  }
}

}  // namespace

ErrorCode TestLayout(const RegistryAccess& registry, Layout* layout) {
  HashBuffer info;
  if (!info.Alloc(kBufferSize)) return kErrAlloc;
  if (registry.ReadPairedClientInfo(info.address()) < 0) return kErrRead;
  *layout = LayoutOf(QUORSzHashGetValue(info.get(), kKeyClientID));
  return kOk;
}

void ConvertOlderLayout(const RegistryAccess& registry) {
  HashBuffer info;
  if (!info.Alloc(kBufferSize)) {
    LogError(At(registry.src()), "Failed to malloc of hash.");
    return;
  }
  if (registry.ReadPairedClientInfo(info.address()) < 0) return;
  if (registry.AddClientSection(info.get()) != kOk) return;
  // A failed set of "clientID" ends the conversion here, on purpose, where
  // that of "serverName" below is ignored. Going on would rewrite
  // "PairedClientInfo" without the marker in "clientID": the layout would
  // stay the older one while "serverName" became the marker, and the next
  // conversion would give the client the marker as its name. Ending here
  // leaves the older layout whole, for the next call to convert again.
  // "serverName" is not looked at once "clientID" holds the marker, so its
  // result does not matter.
  if (QUORSzHashSetValue(info.address(), kKeyClientID, kMultiSourceMarker) < 0) return;
  QUORSzHashSetValue(info.address(), kKeyLayoutServerName, kMultiSourceMarker);
  (void)registry.SavePairedClientInfo(info.get());
}

void ReleaseIdentifier(const RegistryAccess& registry, const std::string& id, bool is_share) {
  // Destroyed in reverse: unlock and close the lock, then free the scan's
  // list and hash buffers.
  SectionScan scan(registry);
  RegistryLock lock;
  if (!lock.Open(kLockKey)) {
    LogError(At(registry.src()), "Failed to open semaphore.");
    return;
  }
  if (!lock.Lock()) {
    LogError(At(registry.src()), "Failed to lock semaphore.");
    return;
  }
  if (is_share) {
    ReleaseShareSection(registry, ShareSectionName(id).c_str());
  } else {
    ReleaseClientShares(registry, id, scan);
  }
}

}  // namespace registry
}  // namespace VORN_QEL
