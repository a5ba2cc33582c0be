// The routes of the open sessions (session_table.h), for the token or a
// session opened with it only (the read-only kinds are answered 403 code
// 107):
//   GET /webapi/sessions: {"success":true,"data":{"idle_seconds":N,
//     "max_age_seconds":N,"sessions":[{"label","kind","created",
//     "last_used","remote","current"}]}}, the one opened first first;
//     "current" marks the session the request came in.
//   POST /webapi/sessions/end with the field "label" (query or form body):
//     ends that session, {"success":true,"data":{"ended":N}}, N 0 for a
//     label of no open session (an ended one too); with "others=true" instead, every
//     session but the one the request came in (every one, for the token).
//   405 for another method, 400 code 106 for missing or conflicting fields.
// With a session cookie both come only from the page's own origin.
#pragma once

#include "front_end/http_message.h"

namespace vorn::serve {

constexpr char kSessionsPath[] = "/webapi/sessions";
constexpr char kSessionsEndPath[] = "/webapi/sessions/end";

void ServeSessionsRoute(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response,
                        AccessNote* note);

// Whether POST /webapi/sessions/end needs the body of `request`, whose head
// alone has been read: one with the token, or from the page's own origin
// (at most kPageBodyLimit bytes, as the login form's).
bool SessionsEndReadsBody(const HttpRequest& request, const FrontendConfig& config);

// The end route, its body (when SessionsEndReadsBody()) read.
void ServeSessionsEndRoute(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response,
                           AccessNote* note);

}  // namespace vorn::serve
