// The API route of vorn-webapi serve:
//   GET|POST /webapi/entry.cgi  one API request: fields "api", "version",
//                               "method" and the method's parameters, from
//                               the query string or an
//                               application/x-www-form-urlencoded body.
// Any other method is answered 405 without running anything.
#pragma once

#include <string>

#include "http_message.h"
#include "pool.h"

namespace vornserve {

constexpr char kApiPath[] = "/webapi/entry.cgi";

// Looks at one request to the API. True with the request frame in *frame
// when it is to run on a worker; otherwise false with the answer in
// *response. Either way *note gets what the access log names.
bool PrepareApiCall(const HttpRequest& request, const FrontendConfig& config, std::string* frame,
                    HttpResponse* response, AccessNote* note);

// Whether a request for `method` may run once more when its worker ended
// before answering: the reads "list" and "get" (of any API) change nothing.
Rerun RerunOf(const std::string& method);

// The answer of a request that PrepareApiCall() sent to a worker.
void FinishApiCall(Outcome outcome, const std::string& reply, HttpResponse* response, AccessNote* note);

// An answer with the error envelope of `code`.
void SetErrorAnswer(int http_status, int code, HttpResponse* response, AccessNote* note);

}  // namespace vornserve
