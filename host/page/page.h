// The page of vorn-webapi serve: the login through /?token=, the session
// cookie and the page's own answers.
#pragma once

#include "front_end/http_message.h"

namespace vorn::serve {

// Answers `request` when it is for the page ("/" or one of its files, as
// web/page_assets.h lists them): true with *response set. False, with
// *response untouched, for any other path. Every answer of the server also
// carries vorn::serve::kPageHeaders (http_server.cpp adds them). A token or
// session cookie that the answer looks at (the page's own view of the
// login, the login URL, the login form) is noted in *note (credential,
// wrong_credential) for the login throttle. The login URL opened from
// another site (IsCrossSiteRequest) is answered 403 with the page and sets
// no cookie.
bool ServePage(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response, AccessNote* note);

// Whether ServePage() needs the body of `request`, whose head alone has been
// read: a login from the page's own origin (POST /login). Every other
// request for the page is answered on its head. Such a body is at most
// kPageBodyLimit bytes.
bool PageReadsBody(const HttpRequest& request, const FrontendConfig& config);
inline constexpr size_t kPageBodyLimit = 4096;

}  // namespace vorn::serve
