// The routes of logging in and of the open sessions (session_table.h),
// the same for every command that serves with this front end:
//   POST /login        login from a page's form (field "token"): from the
//                      page's own origin only, 200 with the session cookie
//                      and {"access": "full"} (or "read-only") for a right
//                      token, 401 otherwise, 403 from another origin.
//   POST /logout       from the page's own origin: ends the session of the
//                      cookie and clears it, answers {"ended": BOOL}.
//   GET /webapi/sessions (the token or a session opened with it only; the
//     read-only kinds are answered 403 code 107): {"success":true,"data":
//     {"idle_seconds":N,"max_age_seconds":N,"sessions":[{"label","kind",
//     "created","last_used","remote","current"}]}}, the one opened first
//     first; "current" marks the session the request came in.
//   POST /webapi/sessions/end with the field "label" (query or form body),
//     for the same credentials: ends that session, {"success":true,"data":
//     {"ended":N}}, N 0 for a label of no open session (an ended one too);
//     with "others=true" instead, every session but the one the request came
//     in (every one, for the token). 400 code 106 for missing or
//     conflicting fields.
// 405 for another method. With a session cookie they come only from the
// page's own origin.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "front_end/http_message.h"
#include "front_end/route.h"
#include "front_end/serve_access.h"

namespace vorn::serve {

constexpr char kSessionsPath[] = "/webapi/sessions";
constexpr char kSessionsEndPath[] = "/webapi/sessions/end";

// The four routes above for the front end's table: "/login" and "/logout"
// named `login_name` (the page they belong to), the sessions' "sessions".
std::vector<Route> SessionRoutes(const std::string& login_name);

// The values of every "token" field of a query or form body; a value that
// does not decode counts as a token that matches nothing.
std::vector<std::string> TokenFields(std::string_view query);

// Opens a session, and sets its cookie in *response, for the token that
// `tokens` (every token field of `request`) holds, when that is exactly one
// right token (the token or the read-only token): its kind (kBearer or
// kReadOnlyBearer), or kWrongToken. A token given more than once is refused,
// even when each copy is right. kNone when no session could be opened (no
// randomness, or the token changed while the login was on its way).
Access LogIn(const std::vector<std::string>& tokens, const HttpRequest& request, const FrontendConfig& config,
             HttpResponse* response);

// Notes in *note a credential judged `access`, for the login throttle.
Access NoteCredential(Access access, AccessNote* note);

// The kind of login a request carries, as the page names it: "full",
// "read-only" or "none".
const char* LoginKind(Access access);

}  // namespace vorn::serve
