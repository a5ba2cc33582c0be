/*
 * Works out which credential a request carries and whether it comes from this server's own pages.
 * CheckAccess turns to the session cookie only when there is no Authorization header; tokens are
 * compared with SecretEquals, sessions are looked up in the table that the config points to. The
 * origin tests stand apart from this: wrappers collect the headers and the TLS setting from a
 * request and hand them to rules that work on plain strings. A caller that accepts cookies has to
 * combine both results.
 */
#include "front_end/serve_access.h"

#include <strings.h>

#include <algorithm>
#include <vector>

#include "front_end/session_table.h"

namespace vorn::serve {

const char kSessionCookie[] = "vorn_webapi_session";

// A length mismatch is recorded first, then each byte of `secret` is visited, with 0 standing in
// past the end of `given`. Differences are ORed together, so a later equal byte cannot clear an
// earlier mismatch.
bool SecretEquals(const std::string& given, const std::string& secret) {
  volatile unsigned char diff = given.size() == secret.size() ? 0 : 1;
  for (size_t i = 0; i < secret.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff = diff | (g ^ static_cast<unsigned char>(secret[i]));
  }
  return diff == 0;
}

// The first pair with the name wins. An empty value looks the same to the caller as an absent
// cookie.
std::string CookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string pair = header.substr(pos, end - pos);
    size_t first = pair.find_first_not_of(' ');
    if (first != std::string::npos) pair.erase(0, first);
    size_t eq = pair.find('=');
    if (eq != std::string::npos && pair.compare(0, eq, name) == 0 && eq == name.size()) {
      // Only the first "=" separates name from value, so "a=b=c" yields "b=c" for "a".
      std::string value = pair.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') value.pop_back();
      return value;
    }
    pos = end + 1;
  }
  return "";
}

namespace {

std::string SelfOrigin(const RequestOrigin& request, bool https) {
  return (https ? "https://" : "http://") + request.host;
}

bool IsBelow(const std::string& referer, const std::string& self) {
  return referer == self || referer.rfind(self + "/", 0) == 0;
}

}  // namespace

bool IsSameOrigin(const RequestOrigin& request, bool is_get, bool https) {
  // When present, this header settles the matter alone, and Origin and Referer are not consulted;
  // "same-site" is refused.
  if (!request.sec_fetch_site.empty()) {
    return request.sec_fetch_site == "same-origin" || (is_get && request.sec_fetch_site == "none");
  }
  if (request.host.empty()) return false;
  const std::string self = SelfOrigin(request, https);
  if (!request.origin.empty()) return request.origin == self;
  if (!request.referer.empty()) return IsBelow(request.referer, self);
  return false;
}

// Not the negation of IsSameOrigin: a request with none of the three headers is neither. Here
// Origin and Referer are also checked when Sec-Fetch-Site raises no objection, and one mismatch is
// enough.
bool IsCrossSite(const RequestOrigin& request, bool https) {
  if (!request.sec_fetch_site.empty() && request.sec_fetch_site != "same-origin" && request.sec_fetch_site != "none") {
    return true;
  }
  const std::string self = SelfOrigin(request, https);
  return (!request.origin.empty() && (request.host.empty() || request.origin != self)) ||
         (!request.referer.empty() && (request.host.empty() || !IsBelow(request.referer, self)));
}

namespace {

// The session cookie's values in `request`: how many, and the last one.
int SessionCookies(const HttpRequest& request, std::string* session) {
  int sessions = 0;
  for (const std::string& header : request.Headers("Cookie")) {
    // A header may name the cookie more than once: look at every pair.
    size_t pos = 0;
    while (pos < header.size()) {
      // npos is the largest size_t, so min() turns "no more semicolons" into the end of the
      // header, and the loop stops after this pair.
      size_t end = std::min(header.find(';', pos), header.size());
      std::string value = CookieValue(header.substr(pos, end - pos), kSessionCookie);
      if (!value.empty()) {
        *session = value;
        ++sessions;
      }
      pos = end + 1;
    }
  }
  return sessions;
}

}  // namespace

std::string SessionCookieOf(const HttpRequest& request) {
  std::string session;
  // The count decides, not the values: two cookies give "" even if they are equal.
  return SessionCookies(request, &session) == 1 ? session : "";
}

Access CheckAccess(const HttpRequest& request, const FrontendConfig& config, std::string* session_label,
                   std::string* token_name) {
  std::vector<std::string> authorization = request.Headers("Authorization");
  if (!authorization.empty()) {
    const std::string& value = authorization[0];
    // "bearer " is seven characters, so "Bearer abc" leaves "abc" below. Another scheme is a wrong
    // token and does not fall back to the cookie.
    if (authorization.size() != 1 || value.size() < 7 || strncasecmp(value.c_str(), "bearer ", 7) != 0) {
      return Access::kWrongToken;
    }
    const std::string given = value.substr(7);
    const Access access = MatchToken(given, config);
    // Named tokens are tried only when neither main token matched; for a main token *token_name is
    // left untouched.
    if (access != Access::kWrongToken) return access;
    // Each named token is compared, whichever matches.
    const std::string* named = nullptr;
    for (const auto& [name, token] : config.named_tokens) {
      if (SecretEquals(given, token)) named = &name;
    }
    if (named == nullptr) return Access::kWrongToken;
    if (token_name != nullptr) *token_name = *named;
    return Access::kBearer;
  }
  std::string session;
  const int sessions = SessionCookies(request, &session);
  if (sessions == 0) return Access::kNone;
  SessionTable::Kind kind = SessionTable::Kind::kFull;
  std::string label;
  // Use() comes last in the chain, so a repeated cookie or a missing table is refused without
  // touching a session.
  if (sessions != 1 || config.sessions == nullptr || !config.sessions->Use(session, request.remote, &kind, &label)) {
    return Access::kWrongToken;
  }
  if (session_label != nullptr) *session_label = label;
  return kind == SessionTable::Kind::kFull ? Access::kCookie : Access::kReadOnlyCookie;
}

Access MatchToken(const std::string& given, const FrontendConfig& config) {
  const bool full = SecretEquals(given, config.token);
  // The emptiness test is needed because SecretEquals finds two empty strings equal.
  const bool read_only = !config.read_only_token.empty() && SecretEquals(given, config.read_only_token);
  return full ? Access::kBearer : read_only ? Access::kReadOnlyBearer : Access::kWrongToken;
}

const char* AccessName(Access access) {
  switch (access) {
    case Access::kBearer:
      return "token";
    case Access::kCookie:
      return "session";
    case Access::kReadOnlyBearer:
      return "read-only token";
    case Access::kReadOnlyCookie:
      return "read-only session";
    case Access::kNone:
    case Access::kWrongToken:
      break;
  }
  return "none";
}

namespace {

RequestOrigin OriginOf(const HttpRequest& request) {
  return RequestOrigin{request.Header("Host"), request.Header("Origin"), request.Header("Referer"),
                       request.Header("Sec-Fetch-Site")};
}

}  // namespace

bool IsSameOriginRequest(const HttpRequest& request, const FrontendConfig& config) {
  return IsSameOrigin(OriginOf(request), request.method == "GET" || request.method == "HEAD", config.tls);
}

bool IsCrossSiteRequest(const HttpRequest& request, const FrontendConfig& config) {
  return IsCrossSite(OriginOf(request), config.tls);
}

}  // namespace vorn::serve
