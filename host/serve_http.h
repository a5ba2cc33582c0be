// The HTTP front end of vorn-webapi serve: the routes, access checks, the
// decoding of API requests and the access log.
//
// Routes:
//   GET|POST /webapi/entry.cgi  one API request: fields "api", "version",
//                               "method" and the method's parameters, from
//                               the query string or an
//                               application/x-www-form-urlencoded body.
//   GET /?token=TOKEN           login: sets the session cookie, redirects to /
//   GET /, GET /FILE            the page of paired clients and its files
//                               (web/page_assets.h), without a session
#pragma once

#include <httplib.h>
#include <vorn/webapi.h>

#include <cstddef>
#include <string>

#include "serve_pool.h"

namespace vornserve {

struct FrontendConfig {
  std::string token;    // the access token (never logged)
  std::string session;  // the value of the session cookie (never logged)
  size_t max_fields = 64;
};

// The HTTP status and envelope codes the front end answers on its own.
constexpr int kErrorBadRequest = VORN::kErrorBadRequest;  // fields api/version/method missing, malformed or repeated

// Installs the routes, the error handler and the access log on `server`.
// `pool` and `config` must outlive the server's run.
void InstallRoutes(httplib::Server* server, WorkerPool* pool, const FrontendConfig* config);

// The name of the session cookie.
extern const char kSessionCookie[];

}  // namespace vornserve
