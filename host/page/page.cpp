// The page of vorn-webapi serve: everything about "/" lives here.
//   GET|HEAD /, /FILE  the page of paired clients and its files
//                      (web/page_assets.h), without a session; "/" names
//                      this server's host name and token file
//   GET /?token=TOKEN  login: sets the session cookie, redirects to /
//   POST /login        login from the page's form (field "token"): sets the
//                      session cookie, answers {"access": KIND}
//   POST /logout       from the page's own origin: ends the session of the
//                      cookie and clears it, answers {"ended": BOOL}
#include "page/page.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "front_end/http_server.h"
#include "page_assets.h"
#include "front_end/request_fields.h"
#include "front_end/serve_access.h"
#include "front_end/session_table.h"

namespace vorn::serve {
namespace {

constexpr std::string_view kLoginPath = "/login";
constexpr std::string_view kLogoutPath = "/logout";

// The Set-Cookie value of the session cookie `value`; an empty one clears it.
std::string SessionCookieHeader(const std::string& value, const FrontendConfig& config) {
  return std::string(kSessionCookie) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict" +
         (value.empty() ? "; Max-Age=0" : "") + (config.tls ? "; Secure" : "");
}

void SendAsset(int status, const vorn::serve::Asset& asset, HttpResponse* response) {
  response->Set(status, std::string(asset.content_type), std::string(asset.body));
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The kind of login a request carries, as the page names it: "full",
// "read-only" or "none".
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

// Notes in *note a credential judged `access`, for the login throttle.
Access Judged(Access access, AccessNote* note) {
  note->credential = access != Access::kNone;
  note->wrong_credential = access == Access::kWrongToken;
  return access;
}

// The page with its placeholders filled: {{host}} (the host name, or "this
// server" without one), {{token-file}}, both escaped for HTML,
// {{access}}, the kind of login of the request (LoginKind): for a 200 the
// credential the request carries is judged, and *note says so; and
// {{max-body}}, the largest request body the front end takes (in bytes;
// no option changes it), so that the page sizes its requests to fit; and
// {{entry}}, the module that starts the page: /fleet.js on a console
// (FrontendConfig::page_kind "console"), /app.js otherwise.
void SendPage(int status, const vorn::serve::Asset& page, const HttpRequest& request, const FrontendConfig& config,
              HttpResponse* response, AccessNote* note) {
  const Access access = status == 200 ? Judged(CheckAccess(request, config), note) : Access::kNone;
  const std::pair<std::string_view, std::string> fills[] = {
      {"{{host}}", HtmlEscape(config.host_name.empty() ? "this server" : config.host_name)},
      {"{{token-file}}", HtmlEscape(config.token_file)},
      {"{{access}}", LoginKind(access)},
      {"{{max-body}}", std::to_string(FrontendLimits().max_body)},
      {"{{entry}}", config.page_kind == "console" ? "/fleet.js" : "/app.js"},
  };
  std::string body;
  std::string_view rest = page.body;
  for (;;) {
    size_t at = rest.find("{{");
    if (at == std::string_view::npos) break;
    body.append(rest.substr(0, at));
    rest.remove_prefix(at);
    bool filled = false;
    for (const auto& [marker, value] : fills) {
      if (rest.substr(0, marker.size()) == marker) {
        body += value;
        rest.remove_prefix(marker.size());
        filled = true;
        break;
      }
    }
    if (!filled) {
      body += "{{";
      rest.remove_prefix(2);
    }
  }
  body.append(rest);
  response->Set(status, std::string(page.content_type), std::move(body));
}

// The values of every "token" field of a query; a value that does not
// decode counts as a token that matches nothing.
std::vector<std::string> TokenFields(std::string_view query) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = std::min(query.find('&', pos), query.size());
    std::string_view pair = query.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = pair.find('=');
    std::string name, value;
    if (!DecodeComponent(pair.substr(0, eq), &name) || name != "token") continue;
    if (!DecodeComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &value)) {
      value.clear();
    }
    tokens.push_back(value);
  }
  return tokens;
}

// Opens a session, and sets its cookie, for the token that `tokens` (every
// token field of `request`) holds, when that is exactly one right token (the
// token or the read-only token): its kind (kBearer or kReadOnlyBearer), or
// kWrongToken. A token given more than once is refused, even when each copy
// is right. kNone when no session could be opened (no randomness, or the
// token changed while the login was on its way).
Access StartSession(const std::vector<std::string>& tokens, const HttpRequest& request, const FrontendConfig& config,
                    HttpResponse* response) {
  const Access access = tokens.size() == 1 && !tokens[0].empty() ? MatchToken(tokens[0], config) : Access::kWrongToken;
  if (access == Access::kWrongToken) return access;
  std::string cookie, label;
  const bool full = access == Access::kBearer;
  const SessionTable::Kind kind = full ? SessionTable::Kind::kFull : SessionTable::Kind::kReadOnly;
  if (config.sessions == nullptr ||
      !config.sessions->Create(kind, full ? config.token_epoch : config.read_only_epoch, request.remote, &cookie,
                               &label)) {
    return Access::kNone;
  }
  response->headers.emplace_back("Set-Cookie", SessionCookieHeader(cookie, config));
  return access;
}

// The login URL, like the form, may not be opened from another site: it
// would switch the browser to a session of that site's choosing. Its token
// is then not looked at (nor counted as a guess); the page asks for one.
void ServeRoot(const HttpRequest& request, const FrontendConfig& config, const vorn::serve::Asset& page,
               HttpResponse* response, AccessNote* note) {
  std::vector<std::string> tokens = request.has_query ? TokenFields(request.query) : std::vector<std::string>();
  if (tokens.empty()) {
    SendPage(200, page, request, config, response, note);
  } else if (IsCrossSiteRequest(request, config)) {
    SendPage(403, page, request, config, response, note);
  } else if (const Access access = Judged(StartSession(tokens, request, config, response), note);
             access == Access::kWrongToken) {
    SendPage(401, page, request, config, response, note);
  } else if (access == Access::kNone) {
    response->Set(503, "text/plain", "HTTP 503\n");
  } else {
    response->headers.emplace_back("Location", "/");
    response->Set(303, "text/plain", "See /\n");
  }
}

// The login form of the page posts the token in a form body. Only the
// page's own origin may: another site must not log a browser in to a
// session of its choosing.
void ServeLogin(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response, AccessNote* note) {
  if (request.method != "POST") {
    response->headers.emplace_back("Allow", "POST");
    response->Set(405, "text/plain", "HTTP 405\n");
  } else if (!IsSameOriginRequest(request, config)) {
    response->Set(403, "text/plain", "HTTP 403\n");
  } else if (const Access access = Judged(StartSession(TokenFields(request.body), request, config, response), note);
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
  if (request.method != "POST") {
    response->headers.emplace_back("Allow", "POST");
    response->Set(405, "text/plain", "HTTP 405\n");
    return;
  }
  if (!IsSameOriginRequest(request, config)) {
    response->Set(403, "text/plain", "HTTP 403\n");
    return;
  }
  const std::string cookie = SessionCookieOf(request);
  const bool ended = !cookie.empty() && config.sessions != nullptr && config.sessions->EndCookie(cookie);
  response->headers.emplace_back("Set-Cookie", SessionCookieHeader("", config));
  response->Set(200, "application/json", std::string("{\"ended\":") + (ended ? "true" : "false") + "}\n");
}

}  // namespace

bool PageReadsBody(const HttpRequest& request, const FrontendConfig& config) {
  return request.path == kLoginPath && request.method == "POST" && IsSameOriginRequest(request, config);
}

bool ServePage(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response, AccessNote* note) {
  if (request.path == kLoginPath) {
    ServeLogin(request, config, response, note);
    return true;
  }
  if (request.path == kLogoutPath) {
    ServeLogout(request, config, response);
    return true;
  }
  const vorn::serve::Asset* asset = vorn::serve::FindAsset(request.path);
  if (asset == nullptr) return false;
  if (request.method != "GET" && request.method != "HEAD") {
    response->headers.emplace_back("Allow", "GET, HEAD");
    response->Set(405, "text/plain", "HTTP 405\n");
  } else if (request.path == "/") {
    ServeRoot(request, config, *asset, response, note);
  } else {
    SendAsset(200, *asset, response);
  }
  return true;
}

}  // namespace vorn::serve
