// The routes of the HTTP front end: one table, given by the command that
// runs it, of each path it serves, what may be decided on the head of a
// request for it, who may use it, and the handler that answers it. The
// front end looks each request up in it once, on its head; its access line
// and its metrics name the route the table names. A path that no route has
// is answered 404.
#pragma once

#include <json/json.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "front_end/http_message.h"
#include "front_end/request_fields.h"
#include "front_end/request_life.h"
#include "front_end/serve_access.h"

namespace vorn::serve {

using Clock = std::chrono::steady_clock;

// One request as a route's handler sees it. The front end owns it; a
// handler that takes it over (Handler) uses it until it calls Finish().
class Exchange {
 public:
  HttpRequest request;
  HttpResponse response;
  AccessNote note;  // filled in by the handler for the access line
  std::shared_ptr<const FrontendConfig> config;  // as it was when the head arrived
  Clock::time_point start;  // when its request line came
  // The credential the front end checked on the head (Route::credential);
  // kNone for a route that checks none, and the session's label for a session.
  Access access = Access::kNone;
  std::string session_label;

  // For a handler that took the exchange over: `response` is its answer,
  // to be sent. Once, from any thread; the exchange may be gone as soon as it
  // is called.
  virtual void Finish() = 0;

 protected:
  ~Exchange() = default;
};

// The work that answers an exchange later (Handler); empty: it is answered.
using Later = std::function<void()>;

// A route's handler, called on an event thread of the front end. It answers
// `exchange` by filling in its response and returning an empty Later, or it
// takes the exchange over: it returns the work that answers it, which the
// front end starts once the connection is suspended (on that same thread;
// it may hand the exchange to another thread), and which calls
// exchange->Finish() exactly once. Once the front end stopped it drops such
// work unstarted and answers 503 itself. It must not block.
using Handler = std::function<Later(Exchange* exchange)>;

struct Route {
  std::string path;      // the path alone, as sent (no query)
  std::string name;      // what the access log's metrics call it: "page", "api", ...
  std::string methods;   // the methods it answers, as Allow lists them ("GET, POST"); 405 for others
  Credential credential = Credential::kNone;
  BodyUse body = BodyUse::kNone;
  // For BodyUse::kForm: whether the request, its head alone read, needs its
  // body (null: always); one that does not is answered on its head.
  std::function<bool(const HttpRequest&, const FrontendConfig&)> reads_body;
  Handler handler;
  // Whether the route also answers every path below `path` (which then
  // ends with "/"): "/fleet/v1/metrics/" for "/fleet/v1/metrics/nas1".
  bool below = false;
};

struct RouteTable {
  std::vector<Route> routes;  // one path each
  // Headers that every answer carries (the page's security headers).
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Headers answer_headers;

  // The route of `path`: the one of that path, else the longest one whose
  // paths below it hold it; null when there is none.
  const Route* Find(const std::string& path) const;
};

// A handler that always answers on the spot with `serve`.
Handler Answering(std::function<void(Exchange* exchange)> serve);

// ------------------------------------------------- what handlers answer with

// An answer with the error envelope of `code`.
void SetErrorAnswer(int http_status, int code, HttpResponse* response, AccessNote* note);

// Whether `request` carries a credential that may use the API: true with
// *access set (and the session's label in *session_label when given);
// false with the 401 or 403 answer in *response. What the front end checks
// for Credential::kAny.
bool Authorize(const HttpRequest& request, const FrontendConfig& config, Access* access, HttpResponse* response,
               AccessNote* note, std::string* session_label = nullptr);

// The fields of a request, from the query string and (of a POST) an
// application/x-www-form-urlencoded body; false (and the 400 or 415 set)
// when they are unusable.
bool ReadFields(const HttpRequest& request, const FrontendConfig& config, Fields* fields, HttpResponse* response,
                AccessNote* note);

// `time` as the server's JSON answers and journal write it: UTC,
// "2026-01-31T12:00:00.123Z".
std::string TimeText(std::chrono::system_clock::time_point time);

// `value` as one line of JSON text.
std::string OneLine(const Json::Value& value);

}  // namespace vorn::serve
