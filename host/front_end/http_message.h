// The requests and answers of the HTTP front end of vorn-webapi serve, as
// its routes see them: independent of the HTTP library underneath.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::serve {

class ApiPolicies;
class AuditJournal;
class Metrics;
class OutcomeStore;
class SessionTable;

// What the front end knows of the server it runs in.
struct FrontendConfig {
  std::string token;    // the access token (never logged)
  // Further full tokens by name (--token-dir): each is the token's equal on
  // a request (Authorization: Bearer) but opens no session.
  std::map<std::string, std::string> named_tokens;
  // The read-only token ("" when there is none): it, and the sessions that
  // logging in with it opens, may call the methods that only read (`policies`).
  std::string read_only_token;
  // The sessions that logging in opens (session_table.h); null: none open.
  // The epochs of the two tokens: each change of a token gives it a higher
  // one (SessionTable::EndKind).
  SessionTable* sessions = nullptr;
  uint64_t token_epoch = 0;
  uint64_t read_only_epoch = 0;
  bool tls = false;     // served over HTTPS: cookies are Secure, origins https://
  size_t max_fields = 64;
  // What the page shows before anyone logs in: the machine's host name and
  // the absolute path of the token file this server reads.
  std::string host_name;
  std::string token_file;
  // What the server knows of each API's methods (api_policy.h); null: every
  // method has the strict policy. Outlives the front end.
  const ApiPolicies* policies = nullptr;
  // Which page "/" is: "server" (the pairings of this server, app.js) or
  // "console" (those of a console's servers, read at /fleet/v1/: fleet.js).
  std::string page_kind = "server";
  // Conditional answers (conditional.h): how long after its last change a
  // tagged method's file counts as settled.
  std::chrono::milliseconds settle{2000};
  std::string tag_key;  // a secret of this run
  std::string label_key;  // a secret of this run: keys the audit labels of tokens (CredentialLabel)
  AuditJournal* audit = nullptr;  // --audit-log; null without
  Metrics* metrics = nullptr;     // GET /metrics; null: no metrics
  OutcomeStore* outcomes = nullptr;  // GET /webapi/outcome (outcome.h); null: none kept
};

// One request: its head, and its body once that has been received whole.
struct HttpRequest {
  std::string method;
  std::string version;  // "HTTP/1.1", "HTTP/1.0"
  std::string path;     // the target up to "?", as sent (not decoded)
  std::string query;    // the raw text after the first "?"
  bool has_query = false;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string remote;  // the client's address

  // The number of headers named `name` (case-insensitive), and the value of
  // the first of them ("" when there is none).
  size_t HeaderCount(std::string_view name) const;
  std::string Header(std::string_view name) const;
  // Every value of the headers named `name`, in order.
  std::vector<std::string> Headers(std::string_view name) const;

  // Whether the head says in one way only where the body ends, so that no
  // part of it can be taken for another request: no Transfer-Encoding beside
  // a Content-Length or in an HTTP/1.0 request, none but "chunked" once, and
  // every Content-Length value (of every such header, comma lists included)
  // the same digits; and no header name with a space or tab in it (before
  // its colon), which one reader may trim and another not.
  bool HasSoundFraming() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;  // empty: no body
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  void Set(int new_status, std::string type, std::string text) {
    status = new_status;
    content_type = std::move(type);
    body = std::move(text);
  }
};

// What the access log line of a request names besides its method, path and
// status: filled in by the route that answers it.
struct AccessNote {
  std::string api;
  std::string method;
  int code = -1;  // the answer code, -1 when there is none
  // A token or session was presented and judged, and whether it was
  // wrong: what the login throttle (login_throttle.h) looks at.
  bool credential = false;
  bool wrong_credential = false;  // refused for a wrong token or session (not for none)
};

}  // namespace vorn::serve
