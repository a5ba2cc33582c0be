// The registry's reads and writes through the core library.
#include "registry/access.h"

#include "frame/common.h"
#include "frame/log.h"
#include "registry/quor_owners.h"
#include "registry/registry.h"

namespace VORN_QEL {
namespace registry {
namespace {

// The writers' lock step, inside their privileged section: true when the
// lock is held; otherwise the section is left and the failure logged, both
// at the caller's site, and nothing may be written.
bool LockInside(RegistryLock& lock, PrivilegedSection& section, Site site) {
  if (lock.Lock()) return true;
  section.Leave(site.line);
  LogError(site, "Failed to lock semaphore.");
  return false;
}

}  // namespace

int RegistryAccess::EnumRegistrySections(QUOR_LIST** list, Site site) const {
  PrivilegedSection section(site);
  const int result = QUORFileEnumSection(kPath, list);
  section.Leave(site.line);
  return result;
}

int RegistryAccess::ReadPairedClientInfo(QUOR_HASH** hash, Site site) const {
  return ReadSection(kLayoutSection, hash, Rights::kRoot, site);
}

int RegistryAccess::ReadSection(const char* name, QUOR_HASH** hash, Rights rights, Site site) const {
  if (rights == Rights::kOwn) return QUORFileGetSection(kPath, name, hash);
  PrivilegedSection section(site);
  const int result = QUORFileGetSection(kPath, name, hash);
  section.Leave(site.line);
  return result;
}

int RegistryAccess::ResetSectionValue(const char* name, const char* key, Site site) const {
  PrivilegedSection section(site);
  const int result = QUORFileSetSectionValue(kPath, name, key, "");
  section.Leave(site.line);
  return result;
}

ErrorCode RegistryAccess::AddClientSection(const QUOR_HASH* info, Site site) const {
  // Released in reverse order on every path: the lock is closed (also when
  // never opened), then the section name and the buffer are released.
  HashBuffer client;
  FormattedText name;
  RegistryLock lock;

  if (!client.Alloc(kBufferSize)) return kErrAlloc;
  const char* id = QUORSzHashGetValue(info, kKeyClientID);
  if (id == nullptr) {
    LogError(site, "Failed to get clientID from hash.");
    return kErrLayoutKey;
  }
  const char* server_name = QUORSzHashGetValue(info, kKeyLayoutServerName);
  if (server_name == nullptr) {
    LogError(site, "Failed to get serverName from hash.");
    return kErrLayoutKey;
  }
  if (QUORSzHashSetValue(client.address(), kKeyServerName, server_name) < 0) return kErrSetValue;
  name.Set(QUORStrGet(kClientSectionFormat, id));
  if (!lock.Open(kLockKey)) return kErrSemOpen;

  PrivilegedSection section(site);
  if (!LockInside(lock, section, site)) return kErrSemOpen;
  const int added = QUORFileAddSection(kPath, name.get(), client.get(), 0);
  lock.Unlock();
  section.Leave(site.line);
  if (added < 0) {
    LogError(site, "Failed to add section [%s].", name.get() != nullptr ? name.get() : "");
    return kErrWrite;
  }
  return kOk;
}

ErrorCode RegistryAccess::SavePairedClientInfo(const QUOR_HASH* info, Site site) const {
  RegistryLock lock;  // closed on return, after the section is left
  if (!lock.Open(kLockKey)) return kErrSemOpen;

  PrivilegedSection section(site);
  if (!LockInside(lock, section, site)) return kErrSemOpen;
  int written = QUORIFileModifySection(kPath, kLayoutSection, nullptr, info, 1, 0);
  if (written == 0) written = QUORFileAddSection(kPath, kLayoutSection, info, 0);
  lock.Unlock();
  section.Leave(site.line);
  return written > 0 ? kOk : kErrWrite;
}

}  // namespace registry
}  // namespace VORN_QEL
