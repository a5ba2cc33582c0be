/*
 * Finds the route for a request path and supplies the steps that handlers share: checking the
 * credential, collecting fields, building error answers and formatting times and JSON. Authorize
 * and ReadFields refuse in the same way: SetErrorAnswer fills the response and notes the code,
 * then they return false, so the caller has only to stop. Nothing is kept between calls; results
 * go out through the pointers passed in.
 */
#include "front_end/route.h"

#include <strings.h>
#include <time.h>

#include <cstdio>
#include <ctime>

#include <vorn/webapi.h>

namespace vorn::serve {

// The pointer refers into `routes`, so a change to that vector can leave it dangling.
const Route* RouteTable::Find(const std::string& path) const {
  const Route* below = nullptr;
  for (const Route& route : routes) {
    if (route.path == path) return &route;
    // The path must be longer than the prefix: "/a/x" can match a `below` route "/a/" here, while
    // "/a/" itself matches only by equality. With "/a/" and "/a/b/" both marked, "/a/b/c" goes to
    // the longer, whatever their order in the table.
    if (route.below && path.size() > route.path.size() && path.compare(0, route.path.size(), route.path) == 0 &&
        (below == nullptr || route.path.size() > below->path.size())) {
      below = &route;
    }
  }
  return below;
}

Handler Answering(std::function<void(Exchange* exchange)> serve) {
  return [serve = std::move(serve)](Exchange* exchange) {
    serve(exchange);
    return Later();
  };
}

void SetErrorAnswer(int http_status, int code, HttpResponse* response, AccessNote* note) {
  VORN::APIResponse envelope;
  envelope.SetError(code, Json::Value());
  response->Set(http_status, "application/json", VORN::EnvelopeText(envelope));
  note->code = code;
}

bool Authorize(const HttpRequest& request, const FrontendConfig& config, Access* access, HttpResponse* response,
               AccessNote* note, std::string* session_label) {
  *access = CheckAccess(request, config, session_label);
  // A wrong token still counts as a credential that was presented, so it sets both flags.
  note->credential = *access != Access::kNone;
  note->wrong_credential = *access == Access::kWrongToken;
  if (*access == Access::kNone || *access == Access::kWrongToken) {
    response->headers.emplace_back("WWW-Authenticate", "Bearer");
    SetErrorAnswer(401, VORN::kErrorUnauthorized, response, note);
    return false;
  }
  // Browsers attach cookies even to requests that another site triggers, so a cookie must also
  // pass the origin test; a bearer token skips it.
  if (IsCookie(*access) && !IsSameOriginRequest(request, config)) {
    SetErrorAnswer(403, VORN::kErrorUnauthorized, response, note);
    return false;
  }
  return true;
}

bool ReadFields(const HttpRequest& request, const FrontendConfig& config, Fields* fields, HttpResponse* response,
                AccessNote* note) {
  bool form = false;
  if (request.method == "POST") {
    const std::string type = request.Header("Content-Type");
    constexpr char kForm[] = "application/x-www-form-urlencoded";
    // Only the start is compared, ignoring case, so a type followed by "; charset=UTF-8" passes
    // too.
    form = strncasecmp(type.c_str(), kForm, sizeof kForm - 1) == 0;
    if (!request.body.empty() && !form) {
      SetErrorAnswer(415, VORN::kErrorBadRequest, response, note);
      return false;
    }
  }
  if ((request.has_query && !AddFields(request.query, config.max_fields, fields)) ||
      (form && !AddFields(request.body, config.max_fields, fields))) {
    SetErrorAnswer(400, VORN::kErrorBadRequest, response, note);
    return false;
  }
  return true;
}

std::string TimeText(std::chrono::system_clock::time_point now) {
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char seconds_text[32];
  std::strftime(seconds_text, sizeof seconds_text, "%Y-%m-%dT%H:%M:%S", &utc);
  char ms_text[8];
  std::snprintf(ms_text, sizeof ms_text, ".%03ldZ", ms);
  return std::string(seconds_text) + ms_text;
}

std::string OneLine(const Json::Value& value) { return VORN::JsonText(value, false); }

}  // namespace vorn::serve
