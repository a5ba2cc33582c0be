// The route of the audit journal's recent lines (audit.h):
//   GET /webapi/audit?limit=N (default 50, at most
//   AuditJournal::kRecentLimit) with either credential:
//   {"success":true,"data":{"enabled":BOOL,"entries":[...]}}, newest first.
//   405 for another method, 400 code 106 for a bad limit.
// The route of the kept outcomes (outcome.h), with the same credentials:
//   GET /webapi/outcome?request_id=ID: {"success":true,"data":OUTCOME},
//   OUTCOME {"request_id":ID,"finished":false} while the call runs, its
//   ended audit entry (audit.h) with "request_id" and "finished":true once
//   it ended; 404 code kErrorNoOutcome for an ID that is not kept, 400 code
//   106 for a missing or malformed one, 405 for another method.
#pragma once

#include <vector>

#include "front_end/http_message.h"
#include "front_end/route.h"
#include "front_end/serve_access.h"

namespace vorn::serve {

constexpr char kAuditPath[] = "/webapi/audit";
constexpr char kOutcomePath[] = "/webapi/outcome";

void ServeAuditRoute(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response,
                     AccessNote* note);
void ServeOutcomeRoute(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response,
                       AccessNote* note);

// The two routes above for the front end's table: GET only, for either
// credential (Credential::kAny), answered on the head; named "audit" and
// "outcome".
std::vector<Route> AuditRoutes();

class AuditJournal;
class MetricsText;
// The journal's counts in the metrics (Metrics::AddGauges): lines written,
// failed, dropped, suppressed, and what waits in its queue.
void RenderAuditMetrics(const AuditJournal& audit, MetricsText* text);

}  // namespace vorn::serve
