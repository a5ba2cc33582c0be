// The route of the audit journal's recent lines (audit.h):
//   GET /webapi/audit?limit=N (default 50, at most
//   AuditJournal::kRecentLimit) with either credential:
//   {"success":true,"data":{"enabled":BOOL,"entries":[...]}}, newest first.
//   405 for another method, 400 code 106 for a bad limit.
#pragma once

#include "http_message.h"
#include "serve_access.h"

namespace vorn::serve {

constexpr char kAuditPath[] = "/webapi/audit";

void ServeAuditRoute(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response,
                     AccessNote* note);

}  // namespace vorn::serve
