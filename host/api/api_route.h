// The API route of vorn-webapi serve:
//   GET|POST /webapi/entry.cgi  one API request: fields "api", "version",
//                               "method" and the method's parameters, from
//                               the query string or an
//                               application/x-www-form-urlencoded body.
// Any other method is answered 405 without running anything.
//
// Each call follows its method's policy (api_policy.h, config.policies): a
// read-only credential may call the reads only; any other method is
// answered 403 with kErrorPermission before a worker sees it, and with the
// session cookie a method that may change state runs only as a POST. The
// tagged methods (conditional.h) answer an ETag; a GET whose If-None-Match
// names the current tag is answered 304 without a worker.
#pragma once

#include <json/json.h>

#include <string>

#include "api/api_policy.h"
#include "api/audit.h"
#include "front_end/conditional.h"
#include "front_end/http_message.h"
#include "workers/pool.h"
#include "front_end/request_fields.h"
#include "front_end/route.h"
#include "front_end/serve_access.h"

namespace vorn::serve {

constexpr char kApiPath[] = "/webapi/entry.cgi";

// One request on its way to a worker.
struct ApiCall {
  std::string frame;
  const MethodPolicy* policy = &ApiPolicies::Strict();  // its method's; lives as long as the server
  Rerun rerun = Rerun::kNo;  // whether it may run once more after its worker died (policy->rerun)
  Access access = Access::kNone;
  std::string session_label;  // of the session it came in, when `access` is one (session_table.h)
  std::string token_name;     // of the named token it came with (CheckAccess); "" otherwise
  std::string tag;    // the ETag of a successful answer while `state` holds; "" for none
  std::string state;  // FileState::identity that `tag` was made from
  bool audited = false;  // a method that may change state (not policy->reads): the audit journal records it
  std::string remote;      // the client's address
  Attribution by;          // with the full token, the console and operator it names (audit.h)
  std::string request_id;  // its X-Request-Id when that is one (outcome.h); "" otherwise
  std::string journal_call;  // the audit journal's "call", once RecordStart() gave it one
  bool started = false;      // RecordStart() was called: it went to a worker
  Json::Value before;        // what the policy's read-back took before it ran (MethodPolicy::before)
};

// Looks at a request to the API whose method and credential the front end
// let in (Route), its body read. True with
// *call filled in when it is to run on a worker; otherwise false with the
// answer in *response. Either way *note gets what the access log names.
// With the session cookie a method that may change state runs only as a
// POST: a link or a GET from the page cannot run it.
bool PrepareApiCall(const HttpRequest& request, const FrontendConfig& config, ApiCall* call, HttpResponse* response,
                    AccessNote* note);

// The answer of a request that PrepareApiCall() sent to a worker. A
// successful answer of a tagged call carries its ETag when the files are
// still as they were before it ran.
void FinishApiCall(Outcome outcome, const std::string& reply, const ApiCall& call, const FrontendConfig& config,
                   HttpResponse* response, AccessNote* note);

// The answer of a call that may change state whose deadline passed while
// its worker was at it: 504 code 100, with the error's "message" saying
// that it goes on and where its outcome will show ("outcome", and the
// header X-Outcome-Location, name GET /webapi/outcome for a call with a
// request id, /webapi/audit otherwise).
void AnswerPastDeadline(const ApiCall& call, const FrontendConfig& config, HttpResponse* response, AccessNote* note);

// What a call that may change state leaves behind. RecordStart(), as it is
// handed to a worker: the audit journal's started line, and its outcome kept
// as running under its request id; with it what its policy's read-back takes
// before the call (MethodPolicy::before), which both lines hold. RecordEnd(),
// once it ended: the ended line with `http` and `code` (-1: none), after
// `ran` what the policy's read-back finds (MethodPolicy::after), and the
// members of `extra`; the same as its kept outcome; a call that was not
// started was refused before it reached a worker, and its line is bounded
// (audit.h). Either may be called without a journal.
void RecordStart(const FrontendConfig& config, ApiCall* call);
Json::Value RecordEnd(const FrontendConfig& config, const ApiCall& call, int http, int code, bool ran,
                      const Json::Value& extra = Json::Value());


}  // namespace vorn::serve
