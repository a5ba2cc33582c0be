/*
 * Counts what the HTTP server answers and refuses, and renders the counts as Prometheus text at
 * each scrape. The counting methods add to plain maps and numbers under mu_. Render() holds the
 * same lock while it writes those counters, then lets it go for the log file's counts, the build
 * facts and the added gauge sources. AddGauges() takes no lock, so it has to be done before
 * scrapes can come.
 */
#include "front_end/metrics.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include <qel_version.h>
#include <vorn/webapi.h>

#include "logs/host_log.h"

namespace vorn::serve {
namespace {

// Why a request was refused, from its answer; "" when it was not.
const char* RefusalReason(int status, int code) {
  // The status alone decides, except for 403 and 503, where the answer code tells two causes
  // apart: a 503 with a negative code is body_memory, with any other code no_worker. A status not
  // listed here, such as 500, is not counted as a refusal.
  switch (status) {
    case 400:
      return "bad_request";
    case 401:
      return "unauthorized";
    case 403:
      return code == VORN::kErrorPermission ? "read_only" : "cross_origin";
    case 404:
      return "not_found";
    case 405:
      return "method_not_allowed";
    case 408:
      return "receive_timeout";
    case 413:
      return "body_too_large";
    case 415:
      return "not_a_form";
    case 431:
      return "headers_too_large";
    case 503:
      return code < 0 ? "body_memory" : "no_worker";
    default:
      return "";
  }
}

}  // namespace

std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash goes in front of the character, which is then appended as usual: a"b becomes
    // a\"b. A line end needs its own branch, since a raw one would cut the sample's line in two.
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

void MetricsText::Family(const char* name, const char* type, const char* help) {
  out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// The labels go in unchanged, so a caller passes values that may need escaping through
// LabelValue() first. 17 significant digits give a double back exactly; a count stays exact up to
// 2^53.
void MetricsText::Sample(const std::string& name, const std::string& labels, double value) {
  char number[64];
  std::snprintf(number, sizeof number, "%.17g", value);
  out_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
}

void Metrics::SetMethods(std::vector<std::string> methods) {
  std::lock_guard<std::mutex> lock(mu_);
  methods_ = std::move(methods);
}

void Metrics::AddGauges(GaugeSource source) { gauges_.push_back(std::move(source)); }

void Metrics::CountRequest(const std::string& route, const std::string& method, int status, int code,
                           std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::lock_guard<std::mutex> lock(mu_);
  std::string label = route;
  // Requests of other routes are labelled with the route's name. A method that is not in methods_
  // becomes "other", so names that clients make up cannot add series to requests_ without end.
  if (route == "api") {
    label = method.empty()                                                    ? "-"
            : std::find(methods_.begin(), methods_.end(), method) != methods_.end() ? method
                                                                                    : "other";
  }
  // Negative codes are folded into -1, so answers without a code share one series, which Render()
  // writes with an empty code label.
  ++requests_[Series(label, status, code < 0 ? -1 : code)];
  if (const char* reason = RefusalReason(status, code); *reason != '\0') ++refused_requests_[reason];
  // A duration goes to the first bucket whose bound is not below it: 3 ms passes 0.0005, 0.001 and
  // 0.0025 and lands in 0.005. One above 30 s lands in no bucket and shows only in latency_count_,
  // which Render() writes as +Inf.
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    if (seconds <= kBuckets[i]) {
      ++buckets_[i];
      break;
    }
  }
  ++latency_count_;
  latency_sum_ += seconds;
}

void Metrics::CountRefusedConnection(const char* reason) {
  std::lock_guard<std::mutex> lock(mu_);
  ++refused_connections_[reason];
}

void Metrics::CountFailedLogin(bool delayed) {
  std::lock_guard<std::mutex> lock(mu_);
  ++failed_logins_;
  delayed_logins_ += delayed ? 1 : 0;
}

std::string Metrics::Render() {
  MetricsText t;
  {
    // One lock over all these counters makes them a single snapshot, so the buckets, sum and count
    // of the histogram agree. It ends before the gauge sources run, as mu_ is not recursive: a
    // source that called a counting method under it would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    t.Family("vorn_webapi_requests_total", "counter",
             "HTTP requests answered, by API method (or route), HTTP status and answer code.");
    for (const auto& [series, count] : requests_) {
      const auto& [method, status, code] = series;
      t.Sample("vorn_webapi_requests_total",
               "method=\"" + LabelValue(method) + "\",status=\"" + std::to_string(status) + "\",code=\"" +
                   (code >= 0 ? std::to_string(code) : "") + "\"",
               static_cast<double>(count));
    }
    t.Family("vorn_webapi_request_duration_seconds", "histogram", "Time from a request's start to its answer.");
    // The format wants each bucket to include the smaller ones: 2 in the first and 3 in the second
    // are written as 2 and 5.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kBuckets.size(); ++i) {
      cumulative += buckets_[i];
      char le[32];
      std::snprintf(le, sizeof le, "%g", kBuckets[i]);
      t.Sample("vorn_webapi_request_duration_seconds_bucket", std::string("le=\"") + le + "\"",
               static_cast<double>(cumulative));
    }
    t.Sample("vorn_webapi_request_duration_seconds_bucket", "le=\"+Inf\"", static_cast<double>(latency_count_));
    t.Sample("vorn_webapi_request_duration_seconds_sum", "", latency_sum_);
    t.Sample("vorn_webapi_request_duration_seconds_count", "", static_cast<double>(latency_count_));
    t.Family("vorn_webapi_refused_requests_total", "counter", "Requests answered with a refusal, by reason.");
    for (const auto& [reason, count] : refused_requests_) {
      t.Sample("vorn_webapi_refused_requests_total", "reason=\"" + reason + "\"", static_cast<double>(count));
    }
    t.Family("vorn_webapi_refused_connections_total", "counter",
             "Connections closed before a request was read, by reason.");
    // A fixed list instead of the map's keys, so that each reason shows as 0 before it first
    // happens. A reason outside the list would be counted but not written, so a new one must be
    // added here too.
    for (const char* reason : {"connection_limit", "client_limit", "receive_timeout"}) {
      auto it = refused_connections_.find(reason);
      t.Sample("vorn_webapi_refused_connections_total", std::string("reason=\"") + reason + "\"",
               it == refused_connections_.end() ? 0.0 : static_cast<double>(it->second));
    }
    t.Family("vorn_webapi_failed_logins_total", "counter", "Requests with a wrong token or session.");
    t.Sample("vorn_webapi_failed_logins_total", "", static_cast<double>(failed_logins_));
    t.Family("vorn_webapi_delayed_logins_total", "counter",
             "Failed logins whose answer was held back (repeated wrong tokens from one address).");
    t.Sample("vorn_webapi_delayed_logins_total", "", static_cast<double>(delayed_logins_));
  }
  // Without a log file the family is left out, not shown as zeros.
  if (LogsToFile()) {
    const LogFileCounts c = CountLogFileLines();
    t.Family("vorn_webapi_log_lines_total", "counter",
             "The server's lines meant for its log file, by what became of them (failed: they went to the system "
             "log instead).");
    t.Sample("vorn_webapi_log_lines_total", "result=\"written\"", static_cast<double>(c.written));
    t.Sample("vorn_webapi_log_lines_total", "result=\"failed\"", static_cast<double>(c.failed));
  }
  t.Family("vorn_webapi_build_info", "gauge", "Always 1; the version of the server that serves, as a label.");
  t.Sample("vorn_webapi_build_info", "version=\"" QEL_VERSION "\"", 1);
  t.Family("vorn_webapi_plain_http_exposed", "gauge",
           "1 when the server serves plain HTTP (no TLS) on an address that is not loopback, else 0.");
  t.Sample("vorn_webapi_plain_http_exposed", "", plain_http_exposed_ ? 1 : 0);
  // The list is read without mu_, which holds only while nothing adds to it any more.
  for (const GaugeSource& source : gauges_) source(&t);
  return std::move(t.str());
}

// The handler keeps the bare pointer and renders anew for each scrape. Credential::kAny makes
// PlanHead() ask for the credential before the handler runs, and BodyUse::kNone lets it run on the
// head alone.
Route MetricsRoute(Metrics* metrics) {
  return Route{kMetricsPath, "metrics", "GET", Credential::kAny, BodyUse::kNone, nullptr,
               Answering([metrics](Exchange* ex) {
                 ex->response.Set(200, "text/plain; version=0.0.4; charset=utf-8", metrics->Render());
               })};
}

}  // namespace vorn::serve
