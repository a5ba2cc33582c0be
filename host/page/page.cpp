// The page of vorn-webapi serve: everything about "/" lives here.
//   GET|HEAD /, /FILE  the page of paired clients and its files
//                      (web/page_assets.h), without a session; "/" names
//                      this server's host name and token file
//   GET /?token=TOKEN  login: sets the session cookie, redirects to /
// (Its login form and logout are the front end's: session_route.h.)
#include "page/page.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "front_end/http_server.h"
#include "front_end/serve_access.h"
#include "front_end/session_route.h"
#include "page_assets.h"

namespace vorn::serve {
namespace {

// The API's description, among the page's files.
constexpr std::string_view kOpenApiPath = "/webapi/openapi.json";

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
  const Access access = status == 200 ? NoteCredential(CheckAccess(request, config), note) : Access::kNone;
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
  } else if (const Access access = NoteCredential(LogIn(tokens, request, config, response), note);
             access == Access::kWrongToken) {
    SendPage(401, page, request, config, response, note);
  } else if (access == Access::kNone) {
    response->Set(503, "text/plain", "HTTP 503\n");
  } else {
    response->headers.emplace_back("Location", "/");
    response->Set(303, "text/plain", "See /\n");
  }
}

}  // namespace

std::vector<Route> PageRoutes() {
  std::vector<Route> routes;
  for (std::string_view path : AssetPaths()) {
    const Asset* asset = FindAsset(path);
    Handler handler = path == "/" ? Answering([asset](Exchange* ex) {
      ServeRoot(ex->request, *ex->config, *asset, &ex->response, &ex->note);
    })
                                  : Answering([asset](Exchange* ex) { SendAsset(200, *asset, &ex->response); });
    routes.push_back(Route{std::string(path), path == kOpenApiPath ? "openapi" : "page", "GET, HEAD",
                           Credential::kNone, BodyUse::kNone, nullptr, std::move(handler)});
  }
  return routes;
}

RouteTable::Headers PageHeaders() {
  RouteTable::Headers headers;
  for (const Header& h : kPageHeaders) headers.emplace_back(std::string(h.name), std::string(h.value));
  return headers;
}

}  // namespace vorn::serve
