#include "front_end/session_route.h"

#include <json/json.h>
#include <syslog.h>
#include <vorn/webapi.h>

#include "api/api_route.h"
#include "api/audit.h"
#include "logs/host_log.h"
#include "page/page.h"
#include "front_end/request_fields.h"
#include "front_end/serve_access.h"
#include "front_end/session_table.h"

namespace vorn::serve {
namespace {

// Whether `request` carries the token or a full session (its label in
// *label, "" for the token); false with the 401, 403 answer set.
bool AuthorizeFull(const HttpRequest& request, const FrontendConfig& config, std::string* label,
                   HttpResponse* response, AccessNote* note) {
  Access access = Access::kNone;
  if (!Authorize(request, config, &access, response, note, label)) return false;
  if (IsReadOnly(access)) {
    SetErrorAnswer(403, VORN::kErrorPermission, response, note);
    return false;
  }
  if (access == Access::kBearer) label->clear();
  return true;
}

bool AllowOnly(const HttpRequest& request, const char* method, HttpResponse* response) {
  if (request.method == method) return true;
  response->headers.emplace_back("Allow", method);
  response->Set(405, "text/plain", "HTTP 405\n");
  return false;
}

void Succeed(Json::Value data, HttpResponse* response, AccessNote* note) {
  Json::Value answer(Json::objectValue);
  answer["success"] = true;
  answer["data"] = std::move(data);
  note->code = 0;
  response->Set(200, "application/json", OneLine(answer));
}

}  // namespace

void ServeSessionsRoute(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response,
                        AccessNote* note) {
  std::string self;
  if (!AllowOnly(request, "GET", response) || !AuthorizeFull(request, config, &self, response, note)) return;
  Json::Value data(Json::objectValue);
  data["idle_seconds"] = config.sessions != nullptr ? Json::Int64(config.sessions->options().idle.count()) : 0;
  data["max_age_seconds"] = config.sessions != nullptr ? Json::Int64(config.sessions->options().max_age.count()) : 0;
  Json::Value& list = data["sessions"] = Json::Value(Json::arrayValue);
  if (config.sessions != nullptr) {
    for (const SessionTable::Info& info : config.sessions->List()) {
      Json::Value item(Json::objectValue);
      item["label"] = info.label;
      item["kind"] = SessionKindName(info.kind);
      item["created"] = TimeText(info.created);
      item["last_used"] = TimeText(info.last_used);
      item["remote"] = info.remote;
      item["current"] = info.label == self;
      list.append(std::move(item));
    }
  }
  Succeed(std::move(data), response, note);
}

bool SessionsEndReadsBody(const HttpRequest& request, const FrontendConfig& config) {
  // A session cookie from another site is refused on its head.
  return request.path == kSessionsEndPath && request.method == "POST" &&
         (request.HeaderCount("Authorization") != 0 || IsSameOriginRequest(request, config));
}

void ServeSessionsEndRoute(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response,
                           AccessNote* note) {
  std::string self;
  if (!AllowOnly(request, "POST", response) || !AuthorizeFull(request, config, &self, response, note)) return;
  Fields fields;
  if (!ReadFields(request, config, &fields, response, note)) return;
  const bool by_label = fields.count("label") != 0;
  const bool others = fields.count("others") != 0;
  if (by_label == others || (others && fields["others"] != "true") || (by_label && fields["label"].empty())) {
    SetErrorAnswer(400, VORN::kErrorBadRequest, response, note);
    return;
  }
  size_t ended = 0;
  if (config.sessions != nullptr) {
    ended = by_label ? (config.sessions->EndLabel(fields["label"]) ? 1 : 0) : config.sessions->EndOthers(self);
  }
  const std::string by = self.empty() ? "the token" : self;
  LogEvent(LOG_NOTICE, "serve: " + std::to_string(ended) + " session(s) ended by " + by + " from " + request.remote +
                           (!by_label ? " (every other one)" : ended != 0 ? " (" + fields["label"] + ")" : ""));
  Json::Value data(Json::objectValue);
  data["ended"] = Json::UInt64(ended);
  Succeed(std::move(data), response, note);
}

}  // namespace vorn::serve
