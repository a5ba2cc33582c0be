// Reading the registry's sections.
#include "registry/scan.h"

#include "frame/log.h"
#include "registry/registry.h"

namespace VORN_QEL {
namespace registry {

// A repeated call starts afresh: each Alloc() frees the buffer it replaces, so names taken from
// Name() earlier no longer hold.
ErrorCode SectionScan::Enumerate() {
  const char* src = registry_.src();
  if (!hash_.Alloc(kBufferSize)) {
    LogError(At(src), "Failed to malloc of hash.");
    return kErrAlloc;
  }
  if (!list_.Alloc(kBufferSize)) {
    LogError(At(src), "Failed to malloc of list.");
    return kErrAlloc;
  }
  if (registry_.EnumRegistrySections(list_.address()) < 0) {
    LogError(At(src), "Fail to enumerate vornQEL.info sections.");
    return kErrEnum;
  }
  return kOk;
}

ErrorCode SectionScan::Read(const char* section, Rights rights) {
  // Keys left from the section read before would otherwise answer for this one: a share without
  // "RunningID" could be paired with the previous share's client.
  QUORHashRemoveAll(hash_.get());
  if (registry_.ReadSection(section, hash_.address(), rights) < 0) {
    LogError(At(registry_.src()), "Failed to get section[%s] value.", section);
    return kErrRead;
  }
  return kOk;
}

ErrorCode SectionScan::ReadPairings(ClientTables& tables) {
  for (int i = 0; i < Count(); ++i) {
    const char* section = Name(i);
    if (IsShareSection(section)) {
      if (const ErrorCode code = Read(section, Rights::kRoot); code != kOk) return code;
      // "SHARE_docs" with "RunningID" "A1" adds "docs" to client "A1"; a missing or empty value
      // adds nothing.
      AddShareSection(tables, section, Value(kKeyRunningID));
    } else if (IsClientSection(section)) {
      if (const ErrorCode code = Read(section, Rights::kRoot); code != kOk) return code;
      // A client named here but without shares gets an entry too, which the pairing rules later
      // leave out.
      AddClientSection(tables, section, Value(kKeyServerName));
    }
  }
  return kOk;
}

}  // namespace registry
}  // namespace VORN_QEL
