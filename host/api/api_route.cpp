/*
 * Takes an API request from its fields to a worker's frame, and turns the worker's reply or
 * failure into the HTTP answer. PrepareApiCall fills an ApiCall with the credential, policy, frame
 * and tag, or answers the request itself; FinishApiCall and AnswerPastDeadline later write the
 * answer from that same ApiCall. RecordStart must come before RecordEnd for a call that goes to a
 * worker: it leaves the journal's id and the state before the call in the ApiCall, and RecordEnd
 * takes a call without it for a refused one.
 */
#include "api/api_route.h"

#include <syslog.h>
#include <vorn/webapi.h>
#include <vorn_paths.h>

#include <algorithm>
#include <cstdlib>

#include "api/audit.h"
#include "api/audit_route.h"
#include "logs/host_log.h"
#include "api/outcome.h"
#include "api/registry_lock.h"
#include "front_end/request_fields.h"
#include "front_end/serve_access.h"

namespace vorn::serve {
namespace {

constexpr char kJson[] = "application/json";

std::string CallLabel(const FrontendConfig& config, const ApiCall& call) {
  return CredentialLabel(call.access, config, call.session_label, call.token_name);
}

// The members of the object `members` that are not empty, added to *entry.
void AddMembers(const Json::Value& members, Json::Value* entry) {
  // getMemberNames() accepts only an object or null, so any other value is turned away first.
  if (!members.isObject()) return;
  for (const std::string& name : members.getMemberNames()) {
    // JsonCpp's empty() holds for null, an empty array and an empty object, so 0, false and "" are
    // still copied. A name already in the entry is overwritten.
    if (!members[name].empty()) (*entry)[name] = members[name];
  }
}

std::string ErrorEnvelope(int code) {
  VORN::APIResponse response;
  response.SetError(code, Json::Value());
  return VORN::EnvelopeText(response);
}

}  // namespace

namespace {

// The tag of a tagged call (conditional.h), or "" when the call is not
// tagged or its files are not settled. The request's key is the frame: its
// parameters decoded and in name order, so spellings of the same request
// share a tag.
void TagCall(const FrontendConfig& config, ApiCall* call) {
  if (call->policy->tag_files.empty()) return;
  // Read before the worker runs and kept in the call, so that FinishApiCall can tell whether the
  // files changed meanwhile.
  FileState state = ReadFileState(call->policy->tag_files, config.settle);
  if (!state.settled) return;
  call->state = state.identity;
  // The access name goes in ahead of the frame, which ties the tag to the kind of credential as
  // well as to the request.
  call->tag = EntityTag(config.tag_key, state.identity, std::string(AccessName(call->access)) + "\n" + call->frame);
}

}  // namespace

bool PrepareApiCall(const HttpRequest& request, const FrontendConfig& config, ApiCall* call, HttpResponse* response,
                    AccessNote* note) {
  const Access access = call->access = CheckAccess(request, config, &call->session_label, &call->token_name);
  // A GET's fields are its query's alone: one sent before as it is now is
  // not decoded again.
  thread_local FrameMemo memo;
  const bool by_query = request.method == "GET";
  // A hit points into this thread's own memo and is used until its frame is copied below. Keep()
  // runs only after a miss, so it cannot disturb that entry.
  const FrameMemo::Frame* known = by_query ? memo.Find(request.query, config.max_fields) : nullptr;
  Fields fields;
  if (known == nullptr && !ReadFields(request, config, &fields, response, note)) return false;
  // Filled in before the checks below, so that a refused call is still named in the note.
  note->api = known != nullptr ? known->api : fields["api"];
  note->method = known != nullptr ? known->method : fields["method"];
  const MethodPolicy& policy = config.policies != nullptr ? config.policies->Of(note->api, note->method)
                                                          : ApiPolicies::Strict();
  call->policy = &policy;
  call->rerun = policy.rerun ? Rerun::kOnce : Rerun::kNo;
  // This refusal returns before `audited` is set and does not call RecordEnd, unlike the read-only
  // one further down.
  if (!policy.reads && request.method != "POST" && IsCookie(access)) {
    SetErrorAnswer(403, VORN::kErrorUnauthorized, response, note);
    return false;
  }
  if (known != nullptr) {
    call->frame = known->frame;
  } else if (BuildRequestFrame(fields, &call->frame)) {
    // Only a GET is kept, because the fields of a body are not part of the query that keys the
    // memo.
    if (by_query) memo.Keep(request.query, {note->api, note->method, call->frame, fields.size()});
  } else {
    SetErrorAnswer(400, VORN::kErrorBadRequest, response, note);
    return false;
  }
  call->audited = !policy.reads;
  call->remote = request.remote;
  // Attribution headers sent with any other kind of access are ignored, and `by` stays at its
  // default.
  if (access == Access::kBearer) {
    call->by = {AttributionOf(request, kConsoleHeader), AttributionOf(request, kOperatorHeader)};
  }
  // A malformed id is dropped, not refused: request_id stays empty and no outcome is kept for the
  // call.
  if (const std::string id = request.Header(kRequestIdHeader); IsRequestId(id)) call->request_id = id;
  if (IsReadOnly(access) && call->audited) {
    SetErrorAnswer(403, VORN::kErrorPermission, response, note);
    // RecordStart does not run for this call, so Begin() is called here ahead of the Finish()
    // inside RecordEnd. `started` stays false, which marks the entry as refused.
    if (config.outcomes != nullptr && !call->request_id.empty()) config.outcomes->Begin(call->request_id);
    RecordEnd(config, *call, 403, VORN::kErrorPermission, false);
    return false;
  }
  TagCall(config, call);
  // A POST may carry a tag too, so the method is tested here: only a GET can end in a 304.
  if (!call->tag.empty() && request.method == "GET" && NoneMatchNames(request.Header("If-None-Match"), call->tag)) {
    response->headers.emplace_back("ETag", call->tag);
    response->Set(304, "", "");
    return false;
  }
  return true;
}

void FinishApiCall(Outcome outcome, const std::string& reply, const ApiCall& call, const FrontendConfig& config,
                   HttpResponse* response, AccessNote* note) {
  switch (outcome) {
    case Outcome::kAnswered: {
      // The reply is a code on its first line and the body after it: "0\n{}" gives code 0 and
      // sends "{}". Without a newline there is no body, and an error envelope goes out in its
      // place. A non-zero code is still sent as HTTP 200.
      size_t eol = reply.find('\n');
      note->code = std::atoi(reply.substr(0, eol).c_str());
      response->Set(200, kJson, eol == std::string::npos ? ErrorEnvelope(VORN::kErrorHandler) : reply.substr(eol + 1));
      // A file that changed while the call ran may have been read either
      // way: such an answer gets no tag.
      if (eol != std::string::npos && note->code == 0 && !call.tag.empty()) {
        FileState after = ReadFileState(call.policy->tag_files, config.settle);
        if (after.settled && after.identity == call.state) response->headers.emplace_back("ETag", call.tag);
      }
      return;
    }
    // The failures from here on share one API code and differ in their HTTP status.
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

void AnswerPastDeadline(const ApiCall& call, const FrontendConfig& config, HttpResponse* response, AccessNote* note) {
  const bool kept = !call.request_id.empty() && config.outcomes != nullptr;
  // The call's own outcome is preferred to the journal as a whole. With neither, `where` stays
  // empty: the message points to the server's log, and no header or "outcome" member is added.
  const std::string where = kept ? std::string(kOutcomePath) + "?request_id=" + call.request_id
                            : config.audit != nullptr ? std::string("/webapi/audit")
                                                      : std::string();
  Json::Value envelope(Json::objectValue);
  envelope["success"] = false;
  Json::Value& error = envelope["error"];
  error["code"] = VORN::kErrorHandler;
  error["message"] = "The call ran past the server's time limit. It is not stopped: it goes on to its end, and " +
                     (where.empty() ? std::string("the server's log will say when it ended.")
                                    : "its outcome will be at " + where + ".");
  if (!where.empty()) {
    error["outcome"] = where;
    response->headers.emplace_back("X-Outcome-Location", where);
  }
  response->Set(504, kJson, OneLine(envelope));
  note->code = VORN::kErrorHandler;
}

void RecordStart(const FrontendConfig& config, ApiCall* call) {
  // Set ahead of the early return, so that it holds even when nothing is recorded.
  call->started = true;
  const bool kept = config.outcomes != nullptr && !call->request_id.empty();
  if (kept) config.outcomes->Begin(call->request_id);
  if (config.audit == nullptr && !kept) return;
  if (config.audit != nullptr) call->journal_call = config.audit->NewCall();
  // There is no answer yet, hence status 0 and code -1. The entry is built even when only an
  // outcome is kept, since the policy's `before` takes it and RecordEnd needs what that returns.
  Json::Value entry = AuditEntry({call->remote, call->access, CallLabel(config, *call), call->frame, 0, -1,
                                  call->journal_call, false, call->by, call->token_name});
  if (call->policy->before) {
    call->before = call->policy->before(entry);
    AddMembers(call->before, &entry);
  }
  if (config.audit != nullptr) config.audit->Record(entry);
}

Json::Value RecordEnd(const FrontendConfig& config, const ApiCall& call, int http, int code, bool ran,
                      const Json::Value& extra) {
  const bool kept = config.outcomes != nullptr && !call.request_id.empty();
  // With nowhere to record, the policy's read-back is skipped and the caller gets null.
  if (config.audit == nullptr && !kept) return Json::Value();
  // A call that never started was refused before it reached a worker.
  const bool refused = !call.started;
  std::string journal_call = call.journal_call;
  // A started call keeps the id from RecordStart, which ties its two lines together; a refused one
  // takes a new id here.
  if (journal_call.empty() && config.audit != nullptr) journal_call = config.audit->NewCall();
  Json::Value entry = AuditEntry(
      {call.remote, call.access, CallLabel(config, call), call.frame, http, code, journal_call, refused, call.by,
       call.token_name});
  if (ran) {
    AddMembers(call.before, &entry);
    if (call.policy->after) call.policy->after(call.before, &entry);
  }
  // Written last, so these win over members of the same name from the read-back. The default null
  // has no names.
  for (const std::string& name : extra.getMemberNames()) entry[name] = extra[name];
  // Tested after the merges above, since the read-back or `extra` may have set it.
  if (entry.get("lock_failed", false).asBool()) {
    const std::string why = LockSetWarning(VORN_REGISTRY_LOCK_KEY);
    // The method's name comes from the request, so at most 64 bytes of it are logged.
    LogEvent(LOG_WARNING, "serve: a call of " + entry["method"].asString().substr(0, 64) +
                              " could not take the registry lock; what it named is not released by it" +
                              (why.empty() ? std::string(" (the module's log says why)") : ": " + why));
  }
  if (config.audit != nullptr) config.audit->Record(entry);
  if (kept) config.outcomes->Finish(call.request_id, entry);
  return entry;
}

}  // namespace vorn::serve
