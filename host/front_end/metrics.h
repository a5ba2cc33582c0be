// The metrics of vorn-webapi serve, served at GET /metrics in the
// Prometheus text format (version 0.0.4) to the token or the read-only
// token: requests by method and answer, their latency, the workers, what
// was refused and why, failed logins, the writes of the log file, and the
// gauges that the other parts of the server add (AddGauges: the workers, the
// audit journal, the served APIs).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "front_end/http_message.h"
#include "front_end/route.h"

namespace vorn::serve {

constexpr char kMetricsPath[] = "/metrics";

// The text of GET /metrics as it is made: families of samples.
class MetricsText {
 public:
  // "# HELP" and "# TYPE" of the family `name` ("counter", "gauge", ...).
  void Family(const char* name, const char* type, const char* help);
  // One sample; `labels` as written between the braces ("" for none).
  void Sample(const std::string& name, const std::string& labels, double value);
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// `text` as a label's value between its quotes (backslash, quote and line
// end escaped).
std::string LabelValue(const std::string& text);

// Adds families to each scrape's text. Called on the thread that serves
// the scrape, on several at once.
using GaugeSource = std::function<void(MetricsText* text)>;

// Thread-safe; AddGauges() and SetMethods() before the server starts.
class Metrics {
 public:
  // One answered request: `method` the API method ("" when the request
  // named none), `route` the name of the route it went to (Route::name:
  // "api", "page", "sessions", "audit", "outcome", "metrics", "openapi";
  // "other" for a path of no route), the HTTP status, the answer code (-1
  // none) and how long it took. A series' method is one of the methods
  // that the server knows (SetMethods), "-" for none, "other" for any other
  // text, or the route: never the caller's own text.
  void CountRequest(const std::string& route, const std::string& method, int status, int code,
                    std::chrono::nanoseconds took);
  // The method names that label their own series (ApiPolicies::Names()).
  void SetMethods(std::vector<std::string> methods);
  // Each scrape's text ends with what `source` adds (the workers, the audit
  // journal, the served APIs), in the order added.
  void AddGauges(GaugeSource source);
  // A connection closed before any request: "connection_limit",
  // "client_limit" (503) or "receive_timeout" (408).
  void CountRefusedConnection(const char* reason);
  // A wrong token or session; `delayed` when its answer was held back.
  void CountFailedLogin(bool delayed);

  // Whether the server serves plain HTTP on an address that is not
  // loopback (vorn_webapi_plain_http_exposed); set once it listens.
  void SetPlainHttpExposed(bool exposed) { plain_http_exposed_ = exposed; }

  // The text of GET /metrics.
  std::string Render();

 private:
  static constexpr std::array<double, 15> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,   0.5,   1,      2.5,   5,     10,   30};

  std::mutex mu_;
  using Series = std::tuple<std::string, int, int>;  // method label, HTTP status, code (-1 none)
  std::map<Series, uint64_t> requests_;  // guarded by mu_
  std::map<std::string, uint64_t> refused_requests_;     // guarded by mu_
  std::map<std::string, uint64_t> refused_connections_;  // guarded by mu_
  std::array<uint64_t, kBuckets.size()> buckets_{};      // guarded by mu_ (not cumulative)
  uint64_t latency_count_ = 0;                           // guarded by mu_
  double latency_sum_ = 0;                               // guarded by mu_
  uint64_t failed_logins_ = 0;                           // guarded by mu_
  uint64_t delayed_logins_ = 0;                          // guarded by mu_
  std::atomic<bool> plain_http_exposed_{false};
  std::vector<std::string> methods_;  // guarded by mu_
  std::vector<GaugeSource> gauges_;   // set before the server starts
};

// The route of GET /metrics, named "metrics": the text of `metrics` for
// either credential (Credential::kAny); 405 for another method, 401/403 as
// the API answers them. `metrics` must outlive the route.
Route MetricsRoute(Metrics* metrics);

}  // namespace vorn::serve
