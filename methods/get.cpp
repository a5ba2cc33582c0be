// The method "get", its record reader, and the registry scan and record
// building that the reader of "list" shares.
#include "methods/get.h"

#include <syslog.h>

#include "frame/common.h"
#include "frame/errors.h"
#include "frame/handlers.h"
#include "frame/params.h"
#include "methods/scan.h"
#include "registry/registry.h"

namespace VORN_QEL {

namespace {
constexpr char kSource[] = "get";
}  // namespace

int RegistryScan::Enumerate() {
  if (!hash_.Alloc(registry::kBufferSize)) {
    syslog(LOG_ERR, "%s:%d Failed to malloc of hash.", src_, __LINE__);
    return kErrAlloc;
  }
  if (!list_.Alloc(registry::kBufferSize)) {
    syslog(LOG_ERR, "%s:%d Failed to malloc of list.", src_, __LINE__);
    return kErrAlloc;
  }
  const QelSavedIds saved = QEL_ENTER(src_);
  const int rc = QUORFileEnumSection(registry::kPath, list_.address());
  QEL_LEAVE(src_, saved);
  if (rc < 0) {
    syslog(LOG_ERR, "%s:%d Fail to enumerate vornQEL.info sections.", src_, __LINE__);
    return kErrEnum;
  }
  return kOk;
}

int RegistryScan::ReadSection(const char* section) {
  QUORHashRemoveAll(hash_.get());
  const QelSavedIds saved = QEL_ENTER(src_);
  const int rc = QUORFileGetSection(registry::kPath, section, hash_.address());
  QEL_LEAVE(src_, saved);
  if (rc < 0) {
    syslog(LOG_ERR, "%s:%d Failed to get section[%s] value.", src_, __LINE__, section);
    return kErrRead;
  }
  return kOk;
}

int RegistryScan::ReadSections(ClientTables& tables) {
  const int count = list_.Count();
  for (int i = 0; i < count; ++i) {
    const char* section = list_.Item(i);
    if (registry::IsShareSection(section)) {
      if (const int code = ReadSection(section); code != kOk) return code;
      const char* running = QUORSzHashGetValue(hash_.get(), registry::kKeyRunningID);
      if (running != nullptr && *running != '\0') {
        const char* share = section + registry::kSharePrefixLen;
        std::string& joined = tables.shares[running];
        if (!joined.empty()) joined += ',';
        joined += share;
      }
    }
    if (registry::IsClientSection(section)) {
      if (const int code = ReadSection(section); code != kOk) return code;
      const char* name = QUORSzHashGetValue(hash_.get(), registry::kKeyServerName);
      if (name != nullptr) tables.names[section + registry::kClientPrefixLen] = name;
    }
  }
  return kOk;
}

const std::string* SharesOf(const ClientTables& tables, const std::string& id) {
  const auto it = tables.shares.find(id);
  return it == tables.shares.end() || it->second.empty() ? nullptr : &it->second;
}

Json::Value ClientRecord(const std::string& id, const std::string& name, const std::string& shares,
                         const AttrWriter& writer) {
  Json::Value record(Json::objectValue);
  writer.Write(record, "id", Json::Value(id));
  writer.Write(record, "name", Json::Value(name));
  writer.WriteAddition(record, "sync_shares", SplitString(shares, ','));
  return record;
}

int GetPairedClients(Json::Value& clients, const std::vector<std::string>& ids,
                     const AttrWriter& writer) {
  RegistryScan scan(kSource);
  ClientTables tables;
  if (const int code = scan.Enumerate(); code != kOk) return code;
  if (const int code = scan.ReadSections(tables); code != kOk) return code;

  Json::Value found(Json::arrayValue);
  for (const std::string& id : ids) {
    const std::string* shares = SharesOf(tables, id);
    if (shares == nullptr) continue;
    const auto name = tables.names.find(id);
    found.append(ClientRecord(id, name == tables.names.end() ? std::string() : name->second, *shares,
                              writer));
  }
  scan.Release();
  clients.swap(found);
  return kOk;
}

}  // namespace VORN_QEL

void GetPairV1(VORN::APIRequest* request, VORN::APIResponse* response) {
  VORN_QEL::AttrWriter writer;
  std::vector<std::string> ids;
  Json::Value result;
  if (VORN_QEL::MissingObject(request, response)) return;

  if (!IsFileExist(VORN_QEL::registry::kPath)) {
    result["clients"] = Json::Value(Json::arrayValue);
    response->SetSuccess(result);
    return;
  }
  writer.init(request->GetParam("additional", Json::Value()));
  // A missing or mistyped "id" leaves the list empty: the answer is then an
  // empty "clients" after a complete scan.
  (void)VORN_QEL::GetParam(ids, request->GetParam("id", Json::Value()));

  if (const int code = VORN_QEL::GetPairedClients(result["clients"], ids, writer); code != 0) {
    response->SetError(code, Json::Value());
    return;
  }
  response->SetSuccess(result);
}
