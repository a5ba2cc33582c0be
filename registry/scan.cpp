// Reading the registry's sections.
#include "registry/scan.h"

#include "frame/log.h"
#include "registry/registry.h"

namespace VORN_QEL {
namespace registry {

ErrorCode SectionScan::Enumerate(Site site) {
  if (!hash_.Alloc(kBufferSize)) {
    LogError(site, "Failed to malloc of hash.");
    return kErrAlloc;
  }
  if (!list_.Alloc(kBufferSize)) {
    LogError(site, "Failed to malloc of list.");
    return kErrAlloc;
  }
  if (registry_.EnumRegistrySections(list_.address(), site) < 0) {
    LogError(site, "Fail to enumerate vornQEL.info sections.");
    return kErrEnum;
  }
  return kOk;
}

ErrorCode SectionScan::Read(const char* section, Rights rights, Site site) {
  QUORHashRemoveAll(hash_.get());
  if (registry_.ReadSection(section, hash_.address(), rights, site) < 0) {
    LogError(site, "Failed to get section[%s] value.", section);
    return kErrRead;
  }
  return kOk;
}

ErrorCode SectionScan::ReadPairings(ClientTables& tables, Site site) {
  for (int i = 0; i < Count(); ++i) {
    const char* section = Name(i);
    if (IsShareSection(section)) {
      if (const ErrorCode code = Read(section, Rights::kRoot, site); code != kOk) return code;
      AddShareSectionToTables(tables, section, Value(kKeyRunningID));
    } else if (IsClientSection(section)) {
      if (const ErrorCode code = Read(section, Rights::kRoot, site); code != kOk) return code;
      AddClientSectionToTables(tables, section, Value(kKeyServerName));
    }
  }
  return kOk;
}

}  // namespace registry
}  // namespace VORN_QEL
