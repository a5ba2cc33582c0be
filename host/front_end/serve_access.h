// Access control of vorn-webapi serve: the access token, the session cookie
// that the login URL sets, and the same-origin test for cookie requests.
#pragma once

#include <string>

#include "front_end/http_message.h"

namespace vorn::serve {

// Whether `given` equals `secret`, in time that depends only on the length
// of `secret` (never on where the two first differ).
bool SecretEquals(const std::string& given, const std::string& secret);

// The value of cookie `name` in a Cookie header value, or "" when absent.
std::string CookieValue(const std::string& header, const std::string& name);

// The browser-set request headers that tell where a request comes from.
struct RequestOrigin {
  std::string host;            // Host
  std::string origin;          // Origin
  std::string referer;         // Referer
  std::string sec_fetch_site;  // Sec-Fetch-Site
};

// Whether a request that carries only the session cookie comes from a page
// of this server (scheme https when `https`, else http; the same Host): Sec-Fetch-Site when the
// browser sends it ("same-origin"; for a GET also "none", a navigation the
// user typed), otherwise Origin, otherwise Referer. A request with none of
// them is refused: browsers send at least one, other clients use the token.
bool IsSameOrigin(const RequestOrigin& request, bool is_get, bool https);

// Whether a request says that it comes from another site: Sec-Fetch-Site
// other than "same-origin" or "none", or an Origin or a Referer that is not
// of this server. A request with none of these headers (a program, an old
// browser's typed address) does not.
bool IsCrossSite(const RequestOrigin& request, bool https);

// The credential a request carries. A request with an Authorization header
// is judged by it alone; a header given twice, or a session cookie given
// twice, is a wrong credential, and so is a cookie that names no open
// session (an ended or expired one too). The read-only kinds come from the
// read-only token and the sessions that logging in with it opened. A
// session found is used (SessionTable::Use), and its label goes to
// *session_label when that is given. A named token (config.named_tokens)
// is kBearer, its name in *token_name when that is given ("" for the token).
enum class Access { kNone, kWrongToken, kBearer, kCookie, kReadOnlyBearer, kReadOnlyCookie };
Access CheckAccess(const HttpRequest& request, const FrontendConfig& config, std::string* session_label = nullptr,
                   std::string* token_name = nullptr);

// The value of the session cookie of `request` when it names it exactly
// once; "" otherwise.
std::string SessionCookieOf(const HttpRequest& request);

inline bool IsCookie(Access access) { return access == Access::kCookie || access == Access::kReadOnlyCookie; }
inline bool IsReadOnly(Access access) {
  return access == Access::kReadOnlyBearer || access == Access::kReadOnlyCookie;
}
// How logs and the audit journal name a credential's kind (never its secret):
// "token", "session", "read-only token", "read-only session", "none".
const char* AccessName(Access access);

// Which of the two tokens `given` is: kBearer, kReadOnlyBearer, or
// kWrongToken for neither (an empty read-only token matches nothing). The
// named tokens are not looked at: a login does not take them.
Access MatchToken(const std::string& given, const FrontendConfig& config);

// IsSameOrigin() on the request's own headers; GET and HEAD count as GET.
bool IsSameOriginRequest(const HttpRequest& request, const FrontendConfig& config);
// IsCrossSite() on the request's own headers.
bool IsCrossSiteRequest(const HttpRequest& request, const FrontendConfig& config);

// The name of the session cookie.
extern const char kSessionCookie[];

}  // namespace vorn::serve
