// The method "delete": ends pairings by releasing shared folders in the
// registry, and converts a registry still in the older single-client layout.
#include <json/json.h>

#include <string>
#include <vector>

#include "frame/common.h"
#include "frame/errors.h"
#include "frame/handlers.h"
#include "frame/params.h"
#include "registry/access.h"
#include "registry/registry.h"
#include "registry/release.h"

namespace {

// The name under which this source logs and enters privileged sections.
constexpr const char kSource[] = "delete";

}  // namespace

void DeletePairV1(VORN::APIRequest* request, VORN::APIResponse* response) {
  namespace reg = VORN_QEL::registry;
  std::vector<std::string> ids;
  std::string id_type;
  if (VORN_QEL::MissingObject(request, response)) return;
  if (!IsFileExist(reg::kPath)) {
    response->SetSuccess(Json::Value());
    return;
  }

  const reg::RegistryAccess registry(kSource);
  reg::Layout layout = reg::Layout::kMultiSource;
  if (VORN_QEL::IsFail(*response, reg::TestLayout(registry, &layout))) return;
  if (layout == reg::Layout::kOlder) {
    reg::ConvertOlderLayout(registry);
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
    reg::ReleaseIdentifier(registry, id, is_share);
  }
  response->SetSuccess(Json::Value());
}
