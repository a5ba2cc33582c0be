/*
 * Answers two GET routes from memory the front end holds, the audit journal's recent entries and
 * the kept outcome of one named call, and renders the journal's counts as metrics. Both handlers
 * parse the query into fields, answer 400 for a bad one, and otherwise wrap what they found in a
 * "success"/"data" object. AuditRoutes() binds them to their paths, and they reach the journal and
 * the store through pointers in the config that may be null.
 */
#include "api/audit_route.h"

#include <json/json.h>
#include <vorn/webapi.h>

#include "api/api_route.h"
#include "api/audit.h"
#include "api/outcome.h"
#include "front_end/metrics.h"
#include "front_end/request_fields.h"

namespace vorn::serve {

void ServeAuditRoute(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response,
                     AccessNote* note) {
  Fields fields;
  int limit = 50;
  if (request.has_query && !AddFields(request.query, config.max_fields, &fields)) limit = -1;
  // A text that does not parse becomes -1, which the range check below turns into the 400 answer.
  if (fields.count("limit") != 0 && !VORN::ParseVersion(fields["limit"], &limit)) limit = -1;
  // "only": "ran" (the calls that went to a worker) or "refused"; both by default.
  AuditJournal::Kind kind = AuditJournal::Kind::kAll;
  if (fields.count("only") != 0) {
    // Any text but "ran" gives kRefused here, but one that is not "refused" either also sets the
    // limit to -1, so that kind is never used.
    kind = fields["only"] == "ran" ? AuditJournal::Kind::kRan : AuditJournal::Kind::kRefused;
    if (fields["only"] != "ran" && fields["only"] != "refused") limit = -1;
  }
  // Both ends are allowed: 0 is in range, and a limit above kRecentLimit is refused, not lowered
  // to it.
  if (limit < 0 || limit > static_cast<int>(AuditJournal::kRecentLimit)) {
    SetErrorAnswer(400, VORN::kErrorBadRequest, response, note);
    return;
  }
  Json::Value answer(Json::objectValue);
  answer["success"] = true;
  // A server without a journal still answers 200, with "enabled" false and an empty array, so a
  // caller can tell it from a journal that has no entries.
  answer["data"]["enabled"] = config.audit != nullptr;
  answer["data"]["entries"] =
      config.audit != nullptr ? config.audit->Recent(static_cast<size_t>(limit), kind) : Json::Value(Json::arrayValue);
  note->code = 0;
  response->Set(200, "application/json", OneLine(answer));
}

void ServeOutcomeRoute(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response,
                       AccessNote* note) {
  Fields fields;
  // A missing "request_id" reads as an empty text, which is shorter than the 8 characters
  // IsRequestId() asks for, so it gets the same 400.
  if ((request.has_query && !AddFields(request.query, config.max_fields, &fields)) ||
      !IsRequestId(fields["request_id"])) {
    SetErrorAnswer(400, VORN::kErrorBadRequest, response, note);
    return;
  }
  Json::Value outcome;
  // No store, an unknown id and an expired one all give the same 404; a call that still runs is
  // found.
  if (config.outcomes == nullptr || !config.outcomes->Find(fields["request_id"], &outcome)) {
    SetErrorAnswer(404, VORN::kErrorNoOutcome, response, note);
    return;
  }
  Json::Value answer(Json::objectValue);
  answer["success"] = true;
  answer["data"] = std::move(outcome);
  note->code = 0;
  response->Set(200, "application/json", OneLine(answer));
}

std::vector<Route> AuditRoutes() {
  const auto route = [](const char* path, const char* name, auto serve) {
    // Adapts a handler of four arguments to the one Exchange that a route is served with.
    return Route{path, name, "GET", Credential::kAny, BodyUse::kNone, nullptr, Answering([serve](Exchange* ex) {
                   serve(ex->request, *ex->config, &ex->response, &ex->note);
                 })};
  };
  return {route(kAuditPath, "audit", ServeAuditRoute), route(kOutcomePath, "outcome", ServeOutcomeRoute)};
}

void RenderAuditMetrics(const AuditJournal& audit, MetricsText* t) {
  // Read once, so that all the samples below come from the same reading.
  const AuditJournal::Counts c = audit.counts();
  t->Family("vorn_webapi_audit_lines_total", "counter", "Audit journal lines, by what became of them.");
  t->Sample("vorn_webapi_audit_lines_total", "result=\"written\"", static_cast<double>(c.written));
  t->Sample("vorn_webapi_audit_lines_total", "result=\"failed\"", static_cast<double>(c.failed));
  t->Sample("vorn_webapi_audit_lines_total", "result=\"dropped\"", static_cast<double>(c.dropped));
  t->Sample("vorn_webapi_audit_lines_total", "result=\"suppressed\"", static_cast<double>(c.suppressed));
  t->Family("vorn_webapi_audit_lines_waiting", "gauge",
            "Audit journal lines queued in memory, not yet written (those that could not be written included).");
  t->Sample("vorn_webapi_audit_lines_waiting", "", static_cast<double>(c.waiting));
  t->Family("vorn_webapi_audit_bytes_waiting", "gauge", "The bytes of the audit journal lines queued in memory.");
  t->Sample("vorn_webapi_audit_bytes_waiting", "", static_cast<double>(c.waiting_bytes));
}

}  // namespace vorn::serve
