// The method "delete": ends pairings by releasing shared folders in the
// registry, and converts a registry still in the older single-client layout.
// Also the registry operations through which it reads and changes the file.
#include "methods/delete.h"

#include <json/json.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame/common.h"
#include "frame/errors.h"
#include "frame/handlers.h"
#include "frame/params.h"
#include "registry/core.h"
#include "registry/registry.h"

namespace {

// The name under which this source logs and enters privileged sections.
constexpr const char kSource[] = "delete";

#define DELETE_LOG(format, ...) syslog(LOG_ERR, "%s:%d " format, kSource, __LINE__, ##__VA_ARGS__)

namespace reg = VORN_QEL::registry;

}  // namespace

namespace VORN_QEL {

int EnumRegistrySections(QUOR_LIST** list) {
  const QelSavedIds saved = QEL_ENTER(kSource);
  const int result = QUORFileEnumSection(reg::kPath, list);
  QEL_LEAVE(kSource, saved);
  return result;
}

int ReadPairedClientInfo(QUOR_HASH** hash) {
  const QelSavedIds saved = QEL_ENTER(kSource);
  const int result = QUORFileGetSection(reg::kPath, reg::kLayoutSection, hash);
  QEL_LEAVE(kSource, saved);
  return result;
}

int ResetSectionValue(const char* section, const char* key) {
  const QelSavedIds saved = QEL_ENTER(kSource);
  const int result = QUORFileSetSectionValue(reg::kPath, section, key, "");
  QEL_LEAVE(kSource, saved);
  return result;
}

int AddClientSection(const QUOR_HASH* info) {
  // Released in reverse order on every path: the lock is closed (also when
  // never opened), then the section name and the buffer are released.
  HashBuffer client;
  FormattedText section;
  RegistryLock lock;

  if (!client.Alloc(reg::kBufferSize)) return kErrAlloc;
  const char* id = QUORSzHashGetValue(info, reg::kKeyClientID);
  if (id == nullptr) {
    DELETE_LOG("Failed to get clientID from hash.");
    return kErrLayoutKey;
  }
  const char* name = QUORSzHashGetValue(info, reg::kKeyLayoutServerName);
  if (name == nullptr) {
    DELETE_LOG("Failed to get serverName from hash.");
    return kErrLayoutKey;
  }
  if (QUORSzHashSetValue(client.address(), reg::kKeyServerName, name) < 0) return kErrSetValue;
  section.Set(QUORStrGet(reg::kClientSectionFormat, id));
  if (!lock.Open(reg::kLockKey)) return kErrSemOpen;

  const QelSavedIds saved = QEL_ENTER(kSource);
  lock.Lock();
  const int added = QUORFileAddSection(reg::kPath, section.get(), client.get(), 0);
  lock.Unlock();
  QEL_LEAVE(kSource, saved);
  if (added < 0) {
    DELETE_LOG("Failed to add section [%s].", section.get() != nullptr ? section.get() : "");
    return kErrWrite;
  }
  return kOk;
}

int SavePairedClientInfo(const QUOR_HASH* info) {
  RegistryLock lock;  // closed on return, after the section is left
  if (!lock.Open(reg::kLockKey)) return kErrSemOpen;

  const QelSavedIds saved = QEL_ENTER(kSource);
  lock.Lock();
  int written = QUORIFileModifySection(reg::kPath, reg::kLayoutSection, nullptr, info, 1, 0);
  if (written == 0) written = QUORFileAddSection(reg::kPath, reg::kLayoutSection, info, 0);
  lock.Unlock();
  QEL_LEAVE(kSource, saved);
  return written > 0 ? kOk : kErrWrite;
}

}  // namespace VORN_QEL

namespace {

using VORN_QEL::HashBuffer;
using VORN_QEL::ListBuffer;
using VORN_QEL::RegistryLock;

// Empties "RunningID", then "CompleteID", of one share section; logs and
// answers false when either write fails (the second is then not tried).
bool ReleaseShareSection(const char* section) {
  int result = VORN_QEL::ResetSectionValue(section, reg::kKeyRunningID);
  if (result >= 0) result = VORN_QEL::ResetSectionValue(section, reg::kKeyCompleteID);
  if (result < 0) {
    DELETE_LOG("Failed to reset share paired info.");
    return false;
  }
  return true;
}

// Releases every share section whose "RunningID" is `id`. The caller holds
// the registry lock; the buffers are the caller's, released after the lock.
void ReleaseClientShares(const std::string& id, HashBuffer& hash, ListBuffer& list) {
  if (!hash.Alloc(reg::kBufferSize)) {
    DELETE_LOG("Failed to malloc of hash.");
    return;
  }
  if (!list.Alloc(reg::kBufferSize)) {
    DELETE_LOG("Failed to malloc of list.");
    return;
  }
  if (VORN_QEL::EnumRegistrySections(list.address()) < 0) {
    DELETE_LOG("Fail to enumerate vornQEL.info sections.");
    return;
  }
  for (int i = 0; i < list.Count(); ++i) {
    const char* section = list.Item(i);
    if (!reg::IsShareSection(section)) continue;
    QUORHashRemoveAll(hash.get());
    // This read runs with the process's own rights, outside any privileged
    // section: a host identity that may not read the registry releases
    // nothing here (logged; the answer stays success).
    if (QUORFileGetSection(reg::kPath, section, hash.address()) < 0) {
      DELETE_LOG("Failed to get section[%s] value.", section);
      return;
    }
    const char* running = QUORSzHashGetValue(hash.get(), reg::kKeyRunningID);
    if (running == nullptr || std::strcmp(running, id.c_str()) != 0) continue;
    if (!ReleaseShareSection(section)) return;
  }
}

// One identifier under the registry lock, held from before the type test to
// after its last registry access. Failures are logged, never answered.
void ReleaseIdentifier(const std::string& id, bool is_share) {
  // Destroyed in reverse: unlock and close the lock, then free the list and
  // the hash buffer.
  HashBuffer hash;
  ListBuffer list;
  RegistryLock lock;
  if (!lock.Open(reg::kLockKey)) {
    DELETE_LOG("Failed to open semaphore.");
    return;
  }
  lock.Lock();
  if (is_share) {
    ReleaseShareSection(reg::ShareSectionName(id).c_str());
  } else {
    ReleaseClientShares(id, hash, list);
  }
}

// Moves the registry from the older single-client layout to the multi-source
// layout: the client section first, "PairedClientInfo" last, so that a
// conversion that ends early leaves the older layout for the next call to
// convert again. Every failure ends it without an answer of its own.
void ConvertOlderLayout() {
  HashBuffer info;
  if (!info.Alloc(reg::kBufferSize)) {
    DELETE_LOG("Failed to malloc of hash.");
    return;
  }
  if (VORN_QEL::ReadPairedClientInfo(info.address()) < 0) return;
  if (VORN_QEL::AddClientSection(info.get()) != VORN_QEL::kOk) return;
  // Without the marker in "clientID" the layout would stay the older one
  // while "serverName" became the marker, and the next conversion would give
  // the client the marker as its name: end here instead. "serverName" is not
  // looked at once "clientID" holds the marker, so its result is ignored.
  if (QUORSzHashSetValue(info.address(), reg::kKeyClientID, reg::kMultiSourceMarker) < 0) return;
  QUORSzHashSetValue(info.address(), reg::kKeyLayoutServerName, reg::kMultiSourceMarker);
  (void)VORN_QEL::SavePairedClientInfo(info.get());
}

enum class Layout { kOlder, kMultiSource };

// Reads "PairedClientInfo" (without the lock) and tells the layout; 403 or
// 709 when it cannot.
int TestLayout(Layout* layout) {
  HashBuffer info;
  if (!info.Alloc(reg::kBufferSize)) return VORN_QEL::kErrAlloc;
  if (VORN_QEL::ReadPairedClientInfo(info.address()) < 0) return VORN_QEL::kErrRead;
  const char* id = QUORSzHashGetValue(info.get(), reg::kKeyClientID);
  const bool older = id != nullptr && std::strcmp(id, reg::kMultiSourceMarker) != 0;
  *layout = older ? Layout::kOlder : Layout::kMultiSource;
  return VORN_QEL::kOk;
}

}  // namespace

void DeletePairV1(VORN::APIRequest* request, VORN::APIResponse* response) {
  std::vector<std::string> ids;
  std::string id_type;
  if (VORN_QEL::MissingObject(request, response)) return;
  if (!IsFileExist(reg::kPath)) {
    response->SetSuccess(Json::Value());
    return;
  }

  Layout layout = Layout::kMultiSource;
  if (VORN_QEL::IsFail(*response, TestLayout(&layout))) return;
  if (layout == Layout::kOlder) {
    ConvertOlderLayout();
    response->SetSuccess(Json::Value());
    return;
  }

  if (VORN_QEL::IsFail(*response, VORN_QEL::GetParam(ids, request->GetParam("id", Json::Value())))) return;
  if (VORN_QEL::IsFail(*response, VORN_QEL::GetParam(id_type, request->GetParam("id_type", Json::Value())))) {
    return;
  }
  const bool is_share = id_type == "sync_share";
  for (const std::string& id : ids) {
    if (id.empty()) continue;
    ReleaseIdentifier(id, is_share);
  }
  response->SetSuccess(Json::Value());
}
