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
// at the caller's line, and nothing may be written.
bool LockInside(RegistryLock& lock, PrivilegedSection& section, const char* src, int line = __builtin_LINE()) {
  if (lock.Lock()) return true;
  section.Leave(line);
  LogError({src, line}, "Failed to lock semaphore.");
  return false;
}

}  // namespace

int RegistryAccess::EnumRegistrySections(QUOR_LIST** list) const {
  PrivilegedSection section(src_);
  const int result = QUORFileEnumSection(kPath, list);
  section.Leave();
  return result;
}

int RegistryAccess::ReadPairedClientInfo(QUOR_HASH** hash) const {
  return ReadSection(kLayoutSection, hash, Rights::kRoot);
}

int RegistryAccess::ReadSection(const char* name, QUOR_HASH** hash, Rights rights) const {
  if (rights == Rights::kOwn) return QUORFileGetSection(kPath, name, hash);
  PrivilegedSection section(src_);
  const int result = QUORFileGetSection(kPath, name, hash);
  section.Leave();
  return result;
}

int RegistryAccess::ResetSectionValue(const char* name, const char* key) const {
  PrivilegedSection section(src_);
  const int result = QUORFileSetSectionValue(kPath, name, key, "");
  section.Leave();
  return result;
}

ErrorCode RegistryAccess::AddClientSection(const QUOR_HASH* info) const {
  // Released in reverse order on every path: the lock is closed (also when
  // never opened), then the section name and the buffer are released.
  HashBuffer client;
  FormattedText name;
  RegistryLock lock;

  if (!client.Alloc(kBufferSize)) return kErrAlloc;
  const char* id = QUORSzHashGetValue(info, kKeyClientID);
  if (id == nullptr) {
    LogError(At(src_), "Failed to get clientID from hash.");
    return kErrLayoutKey;
  }
  const char* server_name = QUORSzHashGetValue(info, kKeyLayoutServerName);
  if (server_name == nullptr) {
    LogError(At(src_), "Failed to get serverName from hash.");
    return kErrLayoutKey;
  }
  if (QUORSzHashSetValue(client.address(), kKeyServerName, server_name) < 0) return kErrSetValue;
  name.Set(QUORStrGet(kClientSectionFormat, id));
  if (!lock.Open(kLockKey)) return kErrSemOpen;

  PrivilegedSection section(src_);
  if (!LockInside(lock, section, src_)) return kErrSemOpen;
  const int added = QUORFileAddSection(kPath, name.get(), client.get(), 0);
  lock.Unlock();
  section.Leave();
  if (added < 0) {
    LogError(At(src_), "Failed to add section [%s].", name.get() != nullptr ? name.get() : "");
    return kErrWrite;
  }
  return kOk;
}

ErrorCode RegistryAccess::SavePairedClientInfo(const QUOR_HASH* info) const {
  RegistryLock lock;  // closed on return, after the section is left
  if (!lock.Open(kLockKey)) return kErrSemOpen;

  PrivilegedSection section(src_);
  if (!LockInside(lock, section, src_)) return kErrSemOpen;
  int written = QUORIFileModifySection(kPath, kLayoutSection, nullptr, info, 1, 0);
  if (written == 0) written = QUORFileAddSection(kPath, kLayoutSection, info, 0);
  lock.Unlock();
  section.Leave();
  return written > 0 ? kOk : kErrWrite;
}

}  // namespace registry
}  // namespace VORN_QEL
