// Stand-ins for the method handlers whose sources are not in the build yet,
// so that the module links and its frame can be exercised. A method's own
// source defines QEL_HAVE_<METHOD>_HANDLER for the module target, which
// removes its stand-in here.
//
// Each stand-in is the handler frame alone: 101 for a missing object, the
// method's answer for a missing registry file, and error 100 otherwise.
#include <json/json.h>

#include "frame/common.h"
#include "frame/errors.h"
#include "frame/handlers.h"
#include "registry/registry.h"

namespace {

[[maybe_unused]] void PendingHandler(VORN::APIRequest* request, VORN::APIResponse* response,
                                     const Json::Value& without_registry) {
  if (response == nullptr) return;
  if (request == nullptr) {
    response->SetError(VORN_QEL::kErrNoObject, Json::Value());
    return;
  }
  if (!IsFileExist(VORN_QEL::registry::kPath)) {
    response->SetSuccess(without_registry);
    return;
  }
  response->SetError(100, Json::Value());
}

[[maybe_unused]] Json::Value EmptyClients() {
  Json::Value result(Json::objectValue);
  result["clients"] = Json::Value(Json::arrayValue);
  return result;
}

}  // namespace

#ifndef QEL_HAVE_LIST_HANDLER
void ListPairV1(VORN::APIRequest* request, VORN::APIResponse* response) {
  Json::Value result = EmptyClients();
  result["total"] = 0;
  result["offset"] = 0;
  PendingHandler(request, response, result);
}
#endif

#ifndef QEL_HAVE_GET_HANDLER
void GetPairV1(VORN::APIRequest* request, VORN::APIResponse* response) {
  PendingHandler(request, response, EmptyClients());
}
#endif

#ifndef QEL_HAVE_DELETE_HANDLER
void DeletePairV1(VORN::APIRequest* request, VORN::APIResponse* response) {
  PendingHandler(request, response, Json::Value());
}
#endif
