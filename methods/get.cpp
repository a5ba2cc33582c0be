// The method "get" and its record reader.
#include "methods/get.h"

#include <optional>
#include <utility>

#include "frame/common.h"
#include "frame/errors.h"
#include "frame/handlers.h"
#include "frame/log.h"
#include "frame/params.h"
#include "methods/record.h"
#include "registry/registry.h"
#include "registry/scan.h"

namespace VORN_QEL {

namespace {
constexpr char kSource[] = "get";
}  // namespace

ErrorCode GetPairedClients(Json::Value& clients, const std::vector<std::string>& ids,
                           const AttrWriter& writer) {
  const registry::RegistryAccess access;
  registry::SectionScan scan(access);
  registry::ClientTables tables;
  if (const ErrorCode code = scan.Enumerate(At(kSource)); code != kOk) return code;
  if (const ErrorCode code = scan.ReadPairings(tables, At(kSource)); code != kOk) return code;

  Json::Value found(Json::arrayValue);
  for (const std::string& id : ids) {
    if (const std::optional<registry::PairedClient> client = registry::FindClient(tables, id)) {
      found.append(ClientRecord(*client, writer));
    }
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
    response->SetSuccess(std::move(result));
    return;
  }
  writer.init(request->GetParam("additional", Json::Value()));
  // A missing or mistyped "id" leaves the list empty: the answer is then an
  // empty "clients" after a complete scan.
  (void)VORN_QEL::GetParam(ids, request->GetParam("id", Json::Value()));

  if (VORN_QEL::IsFail(*response, VORN_QEL::GetPairedClients(result["clients"], ids, writer))) return;
  response->SetSuccess(std::move(result));
}
