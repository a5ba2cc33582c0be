/*
 * Trades a token for a browser session, and lets callers list and end the open ones. SessionRoutes
 * binds the handlers to their paths. A login body goes through TokenFields to LogIn, which matches
 * the token and opens a session in config.sessions; NoteCredential records the verdict in the
 * access note before ServeLogin picks the status. The other handlers work on that same table,
 * which may be null: a right token then gets 503, the list is empty and nothing is ended.
 */
#include "front_end/session_route.h"

#include <json/json.h>
#include <syslog.h>
#include <vorn/webapi.h>

#include <algorithm>

#include "front_end/request_fields.h"
#include "front_end/session_table.h"
#include "logs/host_log.h"

namespace vorn::serve {
namespace {

constexpr char kLoginPath[] = "/login";
constexpr char kLogoutPath[] = "/logout";

// The Set-Cookie value of the session cookie `value`; an empty one clears it.
std::string SessionCookieHeader(const std::string& value, const FrontendConfig& config) {
  // Setting and clearing share one builder because a browser replaces a cookie only when name and
  // path agree. An empty value adds Max-Age=0, which makes the browser drop the cookie at once.
  return std::string(kSessionCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict" +
         (value.empty() ? "; Max-Age=0" : "") + (config.tls ? "; Secure" : "");
}

// The login form of the page posts the token in a form body. Only the
// page's own origin may: another site must not log a browser in to a
// session of its choosing.
void ServeLogin(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response, AccessNote* note) {
  // The Access declared in the second condition stays in scope for the branches after it. A wrong
  // token gives 401, while kNone means the token was right but no session could be opened, hence
  // 503.
  if (!IsSameOriginRequest(request, config)) {
    response->Set(403, "text/plain", "HTTP 403\n");
  } else if (const Access access = NoteCredential(LogIn(TokenFields(request.body), request, config, response), note);
             access == Access::kWrongToken) {
    response->Set(401, "text/plain", "HTTP 401\n");
  } else if (access == Access::kNone) {
    response->Set(503, "text/plain", "HTTP 503\n");
  } else {
    response->Set(200, "application/json", std::string("{\"access\":\"") + LoginKind(access) + "\"}\n");
  }
}

// Logging out, like logging in, is for the page's own origin: another site
// must not end a browser's session. The cookie is cleared whether or not it
// named an open session.
void ServeLogout(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response) {
  if (!IsSameOriginRequest(request, config)) {
    response->Set(403, "text/plain", "HTTP 403\n");
    return;
  }
  const std::string cookie = SessionCookieOf(request);
  // No cookie, no table or an unknown cookie all make this false, and the answer is still 200.
  const bool ended = !cookie.empty() && config.sessions != nullptr && config.sessions->EndCookie(cookie);
  response->headers.emplace_back("Set-Cookie", SessionCookieHeader("", config));
  response->Set(200, "application/json", std::string("{\"ended\":") + (ended ? "true" : "false") + "}\n");
}

// Wraps `data` as {"success":true,"data":...} and notes code 0. Callers move their value in, so
// they must be done with it.
void Succeed(Json::Value data, HttpResponse* response, AccessNote* note) {
  Json::Value answer(Json::objectValue);
  answer["success"] = true;
  answer["data"] = std::move(data);
  note->code = 0;
  response->Set(200, "application/json", OneLine(answer));
}

// The label of the session the request came in; "" for the token.
const std::string& Self(const Exchange& ex) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string kToken;
  return ex.access == Access::kBearer ? kToken : ex.session_label;
}

void ServeSessions(Exchange* ex) {
  const FrontendConfig& config = *ex->config;
  Json::Value data(Json::objectValue);
  data["idle_seconds"] = config.sessions != nullptr ? Json::Int64(config.sessions->options().idle.count()) : 0;
  data["max_age_seconds"] = config.sessions != nullptr ? Json::Int64(config.sessions->options().max_age.count()) : 0;
  // Set to an array before the loop so that no sessions print as [] and not as null. `list` refers
  // into `data`, so `data` may be moved only after the loop.
  Json::Value& list = data["sessions"] = Json::Value(Json::arrayValue);
  if (config.sessions != nullptr) {
    for (const SessionTable::Info& info : config.sessions->List()) {
      Json::Value item(Json::objectValue);
      item["label"] = info.label;
      item["kind"] = SessionKindName(info.kind);
      item["created"] = TimeText(info.created);
      item["last_used"] = TimeText(info.last_used);
      item["remote"] = info.remote;
      // Labels start with "session:", so for the token, whose Self is "", no entry is marked
      // current.
      item["current"] = info.label == Self(*ex);
      list.append(std::move(item));
    }
  }
  Succeed(std::move(data), &ex->response, &ex->note);
}

void ServeSessionsEnd(Exchange* ex) {
  const FrontendConfig& config = *ex->config;
  const std::string& self = Self(*ex);
  Fields fields;
  if (!ReadFields(ex->request, config, &fields, &ex->response, &ex->note)) return;
  const bool by_label = fields.count("label") != 0;
  const bool others = fields.count("others") != 0;
  // Exactly one of the two fields must be there: equal flags mean both or neither. So
  // "label=x&others=true" gets 400, as do "others=1" and an empty label.
  if (by_label == others || (others && fields["others"] != "true") || (by_label && fields["label"].empty())) {
    SetErrorAnswer(400, VORN::kErrorBadRequest, &ex->response, &ex->note);
    return;
  }
  size_t ended = 0;
  if (config.sessions != nullptr) {
    ended = by_label ? (config.sessions->EndLabel(fields["label"]) ? 1 : 0) : config.sessions->EndOthers(self);
  }
  const std::string by = self.empty() ? "the token" : self;
  // A label that ended nothing is left out of the line, so a label logged here is one the table
  // itself made, as in "1 session(s) ended by the token from ADDR (session:0a1b2c3d)".
  LogEvent(LOG_NOTICE, "serve: " + std::to_string(ended) + " session(s) ended by " + by + " from " +
                           ex->request.remote +
                           (!by_label ? " (every other one)" : ended != 0 ? " (" + fields["label"] + ")" : ""));
  Json::Value data(Json::objectValue);
  data["ended"] = Json::UInt64(ended);
  Succeed(std::move(data), &ex->response, &ex->note);
}

}  // namespace

std::vector<Route> SessionRoutes(const std::string& login_name) {
  // Login and logout are listed with Credential::kNone, so their handlers make the same-origin
  // test themselves. The lambdas pass on just the parts of the Exchange those two need.
  return {
      Route{kLoginPath, login_name, "POST", Credential::kNone, BodyUse::kForm, IsSameOriginRequest,
            Answering([](Exchange* ex) { ServeLogin(ex->request, *ex->config, &ex->response, &ex->note); })},
      Route{kLogoutPath, login_name, "POST", Credential::kNone, BodyUse::kNone, nullptr,
            Answering([](Exchange* ex) { ServeLogout(ex->request, *ex->config, &ex->response); })},
      Route{kSessionsPath, "sessions", "GET", Credential::kFull, BodyUse::kNone, nullptr, Answering(ServeSessions)},
      // A body only from the token or the page's own origin: a cookie from
      // another site is refused on its head (Credential::kFull).
      Route{kSessionsEndPath, "sessions", "POST", Credential::kFull, BodyUse::kForm, nullptr,
            Answering(ServeSessionsEnd)},
  };
}

std::vector<std::string> TokenFields(std::string_view query) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos <= query.size()) {
    // Capping `end` at the size keeps end + 1 from wrapping to 0 when no '&' is left, which would
    // loop forever. For "token=ab&x=1&token=cd" (21 characters) `pos` goes 0, 9, 13, 22 and the
    // result is {"ab", "cd"}. `pos` moves on before the `continue` below.
    size_t end = std::min(query.find('&', pos), query.size());
    std::string_view pair = query.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!DecodeComponent(pair.substr(0, eq), &name) || name != "token") continue;
    // A value that does not decode is kept as "" and not skipped: beside a right token it still
    // makes two, which LogIn refuses. The npos test matters because eq + 1 would wrap to 0 and
    // take the name as the value.
    if (!DecodeComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &value)) {
      value.clear();
    }
    tokens.push_back(value);
  }
  return tokens;
}

Access LogIn(const std::vector<std::string>& tokens, const HttpRequest& request, const FrontendConfig& config,
             HttpResponse* response) {
  const Access access = tokens.size() == 1 && !tokens[0].empty() ? MatchToken(tokens[0], config) : Access::kWrongToken;
  if (access == Access::kWrongToken) return access;
  std::string cookie, label;
  const bool full = access == Access::kBearer;
  // Whatever is not kBearer opens a read-only session, so full rights need the explicit match.
  const SessionTable::Kind kind = full ? SessionTable::Kind::kFull : SessionTable::Kind::kReadOnly;
  // The epoch lets Create notice a token change after the match above. If the token matched at
  // epoch 4 and EndKind(kFull, 5) ran since, Create returns false and the login ends as kNone,
  // with no cookie set.
  if (config.sessions == nullptr ||
      !config.sessions->Create(kind, full ? config.token_epoch : config.read_only_epoch, request.remote, &cookie,
                               &label)) {
    return Access::kNone;
  }
  response->headers.emplace_back("Set-Cookie", SessionCookieHeader(cookie, config));
  return access;
}

// kNone notes no credential, kWrongToken a wrong one, the rest a right one. The value is handed
// back so that the call can wrap LogIn.
Access NoteCredential(Access access, AccessNote* note) {
  note->credential = access != Access::kNone;
  note->wrong_credential = access == Access::kWrongToken;
  return access;
}

const char* LoginKind(Access access) {
  switch (access) {
    case Access::kBearer:
    case Access::kCookie:
      return "full";
    case Access::kReadOnlyBearer:
    case Access::kReadOnlyCookie:
      return "read-only";
    default:
      return "none";
  }
}

}  // namespace vorn::serve
