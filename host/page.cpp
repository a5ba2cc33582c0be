// The page of vorn-webapi serve: everything about "/" lives here.
//   GET|HEAD /, /FILE  the page of paired clients and its files
//                      (web/page_assets.h), without a session
//   GET /?token=TOKEN  login: sets the session cookie, redirects to /
#include "page.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "page_assets.h"
#include "request_fields.h"
#include "serve_access.h"

namespace vornserve {
namespace {

void SendAsset(int status, const vorn::page::Asset& asset, HttpResponse* response) {
  response->Set(status, std::string(asset.content_type), std::string(asset.body));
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

void ServeRoot(const HttpRequest& request, const FrontendConfig& config, const vorn::page::Asset& page,
               HttpResponse* response) {
  std::vector<std::string> tokens = request.has_query ? TokenFields(request.query) : std::vector<std::string>();
  if (tokens.empty()) {
    SendAsset(200, page, response);
    return;
  }
  // A token given more than once is refused, even when each copy is right.
  const Access access = tokens.size() == 1 && !tokens[0].empty() ? MatchToken(tokens[0], config) : Access::kWrongToken;
  if (access == Access::kWrongToken) {
    SendAsset(401, page, response);
    return;
  }
  const std::string& session = access == Access::kBearer ? config.session : config.read_only_session;
  response->headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + session +
                                                   "; Path=/; HttpOnly; SameSite=Strict" +
                                                   (config.tls ? "; Secure" : ""));
  response->headers.emplace_back("Location", "/");
  response->Set(303, "text/plain", "See /\n");
}

}  // namespace

bool ServePage(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response) {
  const vorn::page::Asset* asset = vorn::page::FindAsset(request.path);
  if (asset == nullptr) return false;
  if (request.method != "GET" && request.method != "HEAD") {
    response->headers.emplace_back("Allow", "GET, HEAD");
    response->Set(405, "text/plain", "HTTP 405\n");
  } else if (request.path == "/") {
    ServeRoot(request, config, *asset, response);
  } else {
    SendAsset(200, *asset, response);
  }
  return true;
}

}  // namespace vornserve
