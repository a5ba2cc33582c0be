/*
 * Takes an API request from its head to its answer in three steps, run in this order:
 * AdmitApiCall() judges method and credential before the body is read, PrepareApiCall() turns
 * query and form body into a worker's frame, and FinishApiCall() turns the worker's outcome into
 * the HTTP response. The first two return false with the answer already set, and the request then
 * goes no further. Each step adds what it learns to the AccessNote.
 */
#include "api_route.h"

#include <strings.h>
#include <vorn/webapi.h>

#include <cstdlib>

#include "request_fields.h"
#include "serve_access.h"

namespace vornserve {
namespace {

constexpr char kJson[] = "application/json";

std::string ErrorEnvelope(int code) {
  VORN::APIResponse response;
  response.SetError(code, Json::Value());
  return VORN::EnvelopeText(response);
}

// The fields of an API request, from the query string and a form body;
// false (and the 400 or 415 set) when they are unusable.
bool ReadFields(const HttpRequest& request, const FrontendConfig& config, Fields* fields, HttpResponse* response,
                AccessNote* note) {
  bool form = false;
  if (request.method == "POST") {
    const std::string type = request.Header("Content-Type");
    constexpr char kForm[] = "application/x-www-form-urlencoded";
    // Compares only the start of the type, without the NUL that sizeof counts, so
    // "application/x-www-form-urlencoded; charset=UTF-8" is a form too.
    form = strncasecmp(type.c_str(), kForm, sizeof kForm - 1) == 0;
    // An empty body may come with any type, as the fields can all be in the query string.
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

}  // namespace

// Sets the body and the logged code from the same value, so that the access log and the client see
// one code.
void SetErrorAnswer(int http_status, int code, HttpResponse* response, AccessNote* note) {
  response->Set(http_status, kJson, ErrorEnvelope(code));
  note->code = code;
}

bool AdmitApiCall(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response,
                  AccessNote* note) {
  if (request.method != "GET" && request.method != "POST") {
    response->headers.emplace_back("Allow", "GET, POST");
    response->Set(405, "text/plain", "HTTP 405\n");
    return false;
  }
  Access access = CheckAccess(request, config);
  if (access == Access::kNone || access == Access::kWrongToken) {
    response->headers.emplace_back("WWW-Authenticate", "Bearer");
    SetErrorAnswer(401, VORN::kErrorUnauthorized, response, note);
    return false;
  }
  // A browser can attach the cookie to a request that another site's page started, so the cookie
  // alone does not tell where the request came from.
  if (access == Access::kCookie && !IsSameOriginRequest(request, config)) {
    SetErrorAnswer(403, VORN::kErrorUnauthorized, response, note);
    return false;
  }
  return true;
}

bool PrepareApiCall(const HttpRequest& request, const FrontendConfig& config, std::string* frame,
                    HttpResponse* response, AccessNote* note) {
  Fields fields;
  if (!ReadFields(request, config, &fields, response, note)) return false;
  // Noted before the checks below, so that the access log names the API and method of a call they
  // refuse.
  note->api = fields["api"];
  note->method = fields["method"];
  if (note->method == "delete" && request.method != "POST" && CheckAccess(request, config) == Access::kCookie) {
    SetErrorAnswer(403, VORN::kErrorUnauthorized, response, note);
    return false;
  }
  if (!BuildRequestFrame(fields, frame)) {
    SetErrorAnswer(400, VORN::kErrorBadRequest, response, note);
    return false;
  }
  return true;
}

Rerun RerunOf(const std::string& method) {
  // Any other method may have changed something before its worker ended, and a second run could
  // apply the change twice.
  return method == "list" || method == "get" ? Rerun::kOnce : Rerun::kNo;
}

void FinishApiCall(Outcome outcome, const std::string& reply, HttpResponse* response, AccessNote* note) {
  switch (outcome) {
    case Outcome::kAnswered: {
      // The reply is the code, a newline and the envelope: "0\n{...}" logs code 0 and sends {...}.
      // The HTTP status is 200 whatever the code is, since the envelope carries an API error.
      size_t eol = reply.find('\n');
      note->code = std::atoi(reply.substr(0, eol).c_str());
      response->Set(200, kJson, eol == std::string::npos ? ErrorEnvelope(VORN::kErrorHandler) : reply.substr(eol + 1));
      return;
    }
    case Outcome::kCrashed:
      SetErrorAnswer(500, VORN::kErrorHandler, response, note);
      return;
    case Outcome::kTimedOut:
      SetErrorAnswer(504, VORN::kErrorHandler, response, note);
      return;
    case Outcome::kUnavailable:
      SetErrorAnswer(503, VORN::kErrorHandler, response, note);
      return;
  }
}

}  // namespace vornserve
