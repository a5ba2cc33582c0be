// What the API route writes in the audit journal (front_end/audit_journal.h):
// the entry of a call, its attribution and its credential's label.
#pragma once

#include <json/json.h>

#include <string>

#include "front_end/audit_journal.h"
#include "front_end/http_message.h"
#include "front_end/route.h"
#include "front_end/serve_access.h"

namespace vorn::serve {

// Who made a call with the full token, as its caller names them: the
// console that sent it (the header X-Vorn-Console) and the operator at that
// console (X-Vorn-Operator). Each as AttributionOf() takes it; "" when not given.
struct Attribution {
  std::string console;
  std::string operator_name;
};
constexpr char kConsoleHeader[] = "X-Vorn-Console";
constexpr char kOperatorHeader[] = "X-Vorn-Operator";
constexpr size_t kAttributionBytes = 64;

// The header `name` of `request` as the journal records it: "" unless it is
// given exactly once; each byte that is neither printable ASCII nor part of
// a valid UTF-8 sequence of a character that is no control becomes "?";
// cut to at most kAttributionBytes bytes, not inside a character.
std::string AttributionOf(const HttpRequest& request, const char* name);

// What the journal says of one call.
struct AuditFacts {
  std::string remote;  // the client's address
  Access access = Access::kNone;
  std::string label;   // CredentialLabel()
  std::string frame;   // the request frame (request_fields.h)
  int http = 0;        // the HTTP status answered; 0 for a started line
  int code = -1;       // the answer's code; -1 for none
  std::string call;    // AuditJournal::NewCall(); "" without a journal
  bool refused = false;  // refused before it reached a worker: a bounded line
  Attribution by;        // of a call with the full token
  std::string token_name;  // of a call with a named token (CheckAccess)
};

// The journal line of a call: {"time", "call", "phase", "remote",
// "credential", "label", "api", "version", "method", "ids", "id_type"},
// "token_name" for a named token, "console" and "operator" when the call
// names them (Attribution),
// and for an ended call (`http` not 0) "http" and "code". "ids" is always an
// array: an id given as one text is an array of that text, none an empty one.
// A refused call's entry is bounded as AuditJournal says, with "refused": true.
Json::Value AuditEntry(const AuditFacts& facts);


// A label of the credential that is not its secret. For a session, its own
// label `session_label` (session_table.h: "session:" and 8 random hex
// digits, one per login). For the token or the read-only token, its kind and
// 16 hex digits of an HMAC-SHA256 of that token keyed with config.label_key,
// a random secret of the server's run. So a changed token shows as a changed
// label, and one who sees labels (the read-only token may read the journal)
// cannot test guesses of a token against them; a restart changes every label.
// A named token's label is made from its own secret (`token_name`, "" for
// the token and the read-only token).
std::string CredentialLabel(Access access, const FrontendConfig& config, const std::string& session_label,
                            const std::string& token_name = "");

}  // namespace vorn::serve
