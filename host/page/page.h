// The page of vorn-webapi serve: "/" and its files (web/page_assets.h), as
// routes of the front end's table (route.h).
#pragma once

#include <vector>

#include "front_end/route.h"

namespace vorn::serve {

// A route for "/" and one for each of the page's files: GET and HEAD, no
// credential needed, answered on the head, named "page" ("openapi" for
// /webapi/openapi.json, the API's description). The page's login form and
// logout are the front end's (session_route.h). "/" names this server's host name and token file; "/?token="
// logs in: with the right token it sets the session cookie and answers 303
// to "/"; opened from another site (IsCrossSiteRequest) it is answered 403
// with the page and sets no cookie. A token or session cookie that the
// answer looks at is noted (AccessNote credential, wrong_credential) for
// the login throttle.
std::vector<Route> PageRoutes();

// The page's security headers (web/page_assets.h kPageHeaders), which every
// answer of the server carries (RouteTable::answer_headers).
RouteTable::Headers PageHeaders();

}  // namespace vorn::serve
