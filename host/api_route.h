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

// Looks at the head of one request to the API, before any of its body is
// read: its method and its credential (the token, or the session cookie
// from a page of this server). True when its body may be read; otherwise
// false with the answer in *response and what the access log names in *note.
bool AdmitApiCall(const HttpRequest& request, const FrontendConfig& config, HttpResponse* response,
                  AccessNote* note);

// Looks at a request that AdmitApiCall() let in, its body read. True with
// the request frame in *frame when it is to run on a worker; otherwise false
// with the answer in *response. Either way *note gets what the access log
// names. With the session cookie a "delete" runs only as a POST: a link or a
// GET from the page cannot end a pairing.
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
