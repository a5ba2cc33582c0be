/*
 * Turns HTTP requests into worker calls and worker replies into HTTP answers. An API request
 * passes the credential check, the same-origin check for cookies, field decoding and then the
 * worker pool; the first step that fails sends its own error and ends the request. The root page
 * doubles as the login, which trades the token for the session cookie that the API accepts.
 * Handlers leave notes in a thread-local record, which the pre-routing handler resets before the
 * request and the logger prints and clears after it.
 */
#include "serve_http.h"

#include <json/json.h>
#include <syslog.h>
#include <vorn/webapi.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <map>

#include "page_assets.h"
#include "serve_access.h"

namespace vornserve {

const char kSessionCookie[] = "vorn_webapi_session";

namespace {

using Clock = std::chrono::steady_clock;

// What the access log line of the request on this thread names. httplib
// serves one request at a time per thread and calls the logger on the
// thread that served it.
struct AccessRecord {
  bool started = false;
  Clock::time_point start;
  std::string api;
  std::string method;
  int code = -1;  // the answer code, -1 when the request reached no worker
};
thread_local AccessRecord t_access;

// Text from the request fit for one log line: printable ASCII, bounded.
std::string LogSafe(const std::string& text) {
  std::string out;
  // Spaces become '?' too, so a value such as "x code=0" is logged as "x?code=0" and cannot pass
  // for a field of its own.
  for (char c : text.substr(0, 80)) out.push_back(c > ' ' && c < 127 ? c : '?');
  if (text.size() > 80) out += "...";
  return out;
}

// Logs the path without the query string, which keeps the token of a login URL out of the log.
// Fields that were not recorded are left out, such as api and method for a page request.
void WriteAccessLog(const httplib::Request& req, const httplib::Response& res) {
  std::string line = "access: " + req.remote_addr + " " + LogSafe(req.method) + " " + LogSafe(req.path) +
                     " http=" + std::to_string(res.status);
  if (!t_access.api.empty() || !t_access.method.empty()) {
    line += " api=" + LogSafe(t_access.api) + " method=" + LogSafe(t_access.method);
  }
  if (t_access.code >= 0) line += " code=" + std::to_string(t_access.code);
  if (t_access.started) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t_access.start).count();
    line += " ms=" + std::to_string(ms);
  }
  syslog(LOG_INFO, "%s", line.c_str());
  t_access = AccessRecord();
}

std::string ErrorEnvelope(int code) {
  VORN::APIResponse response;
  response.SetError(code, Json::Value());
  return VORN::EnvelopeText(response);
}

void SendError(httplib::Response& res, int http_status, int code) {
  res.status = http_status;
  res.set_content(ErrorEnvelope(code), "application/json");
  t_access.code = code;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

enum class Access { kNone, kWrongToken, kBearer, kCookie };

// The credential the request carries. A request that names a Bearer token
// is judged by it alone.
Access CheckAccess(const httplib::Request& req, const FrontendConfig& config) {
  if (req.has_header("Authorization")) {
    std::string value = req.get_header_value("Authorization");
    // The prefix is seven characters with its space and matches in any case; the token after it is
    // compared as given. A match also proves that the value is long enough for substr(7), which
    // would throw on a shorter one.
    if (req.get_header_value_count("Authorization") != 1 || Lower(value.substr(0, 7)) != "bearer ") {
      return Access::kWrongToken;
    }
    return SecretEquals(value.substr(7), config.token) ? Access::kBearer : Access::kWrongToken;
  }
  // The first non-empty session value decides; later Cookie headers are not looked at.
  for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
    std::string session = CookieValue(req.get_header_value("Cookie", i), kSessionCookie);
    if (!session.empty()) return SecretEquals(session, config.session) ? Access::kCookie : Access::kWrongToken;
  }
  return Access::kNone;
}

bool IsSameOrigin(const httplib::Request& req) {
  RequestOrigin origin{req.get_header_value("Host"), req.get_header_value("Origin"),
                       req.get_header_value("Referer"), req.get_header_value("Sec-Fetch-Site")};
  return vornserve::IsSameOrigin(origin, req.method == "GET" || req.method == "HEAD");
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one application/x-www-form-urlencoded component: "+" is a space,
// "%XX" a byte. False on a broken escape.
bool DecodeComponent(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out->push_back(' ');
    } else if (text[i] != '%') {
      out->push_back(text[i]);
    } else {
      // In "%41" index 2 is below the size 3, giving 4 * 16 + 1 = 65, 'A'. In "%4" it is not, and
      // the -1 carries over to `low`, so testing `low` alone covers both digits.
      int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      int low = high >= 0 ? HexValue(text[i + 2]) : -1;
      if (low < 0) return false;
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return true;
}

// Adds the NAME=VALUE pairs of `text` to *fields. httplib's own parse drops
// repeated identical pairs, so the raw text is read here: a name given
// twice, empty or undecodable, or more than `max_fields` fields, is false.
bool AddFields(const std::string& text, size_t max_fields, std::map<std::string, std::string>* fields) {
  size_t pos = 0;
  while (pos <= text.size()) {
    // Without a further '&', `end` is the text's size and pos goes one past it, which ends the
    // loop. For "a=1&b=2" (size 7) pos goes 0, 4, 8.
    size_t end = std::min(text.find('&', pos), text.size());
    std::string pair = text.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    // Splitting comes before decoding, so "%26" and "%3D" can stand inside a name or value. A pair
    // without '=' is a name with an empty value. The size is tested before the insert: a limit of
    // 64 takes the 64th field and refuses the 65th.
    if (!DecodeComponent(pair.substr(0, eq), &name) ||
        !DecodeComponent(eq == std::string::npos ? "" : pair.substr(eq + 1), &value) || name.empty() ||
        fields->size() >= max_fields || !fields->emplace(name, value).second) {
      return false;
    }
  }
  return true;
}

// The fields of an API request, from the query string and a form body;
// false (and the 400 or 415 sent) when they are unusable.
bool ReadFields(const httplib::Request& req, httplib::Response& res, const FrontendConfig& config,
                std::map<std::string, std::string>* fields) {
  bool form = false;
  if (req.method == "POST") {
    std::string type = Lower(req.get_header_value("Content-Type"));
    form = type.rfind("application/x-www-form-urlencoded", 0) == 0;
    // A POST with an empty body passes without the form type, and its fields then come from the
    // query alone. The prefix test above lets "; charset=utf-8" follow the type.
    if (req.is_multipart_form_data() || (!req.body.empty() && !form)) {
      SendError(res, 415, kErrorBadRequest);
      return false;
    }
  }
  size_t query = req.target.find('?');
  // Both calls fill the same map, so a name given in the query and again in the body counts as
  // repeated, and max_fields bounds the two together.
  if ((query != std::string::npos && !AddFields(req.target.substr(query + 1), config.max_fields, fields)) ||
      (form && !AddFields(req.body, config.max_fields, fields))) {
    SendError(res, 400, kErrorBadRequest);
    return false;
  }
  return true;
}

void HandleApi(const httplib::Request& req, httplib::Response& res, WorkerPool* pool,
               const FrontendConfig& config) {
  Access access = CheckAccess(req, config);
  if (access == Access::kNone || access == Access::kWrongToken) {
    res.set_header("WWW-Authenticate", "Bearer");
    SendError(res, 401, VORN::kErrorUnauthorized);
    return;
  }
  // A browser may attach the cookie to requests that other pages start; a Bearer token has to be
  // set on purpose, so it needs no origin test.
  if (access == Access::kCookie && !IsSameOrigin(req)) {
    SendError(res, 403, VORN::kErrorUnauthorized);
    return;
  }
  std::map<std::string, std::string> fields;
  if (!ReadFields(req, res, config, &fields)) return;
  // operator[] adds an empty entry for a missing name, so missing and empty fields are refused
  // alike. Recording the names before that test puts them in the log line of a refused request
  // too.
  t_access.api = fields["api"];
  t_access.method = fields["method"];
  int version = 0;
  if (fields["api"].empty() || fields["method"].empty() || !VORN::ParseVersion(fields["version"], &version)) {
    SendError(res, 400, kErrorBadRequest);
    return;
  }

  Json::Value message(Json::objectValue);
  message["api"] = fields["api"];
  message["version"] = version;
  message["method"] = fields["method"];
  Json::Value& params = message["params"] = Json::Value(Json::objectValue);
  for (const auto& [name, value] : fields) {
    if (name != "api" && name != "version" && name != "method") params[name] = VORN::DecodeParamValue(value);
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";

  std::string reply;
  switch (pool->Run(Json::writeString(writer, message), &reply)) {
    case Outcome::kAnswered: {
      // The worker's frame is the API code, a newline and the envelope: "0\n{...}" logs code=0 and
      // sends what follows the newline. The HTTP status is 200 even for a nonzero code, as the
      // envelope carries the error.
      size_t eol = reply.find('\n');
      t_access.code = std::atoi(reply.substr(0, eol).c_str());
      res.status = 200;
      res.set_content(eol == std::string::npos ? ErrorEnvelope(VORN::kErrorHandler) : reply.substr(eol + 1),
                      "application/json");
      return;
    }
    case Outcome::kCrashed:
      SendError(res, 500, VORN::kErrorHandler);
      return;
    case Outcome::kTimedOut:
      SendError(res, 504, VORN::kErrorHandler);
      return;
    case Outcome::kUnavailable:
      SendError(res, 503, VORN::kErrorHandler);
      return;
  }
}

// The page's files (web/); see page_assets.h for what they need from here.
void SendAsset(httplib::Response& res, int status, const vorn::page::Asset& asset) {
  res.status = status;
  res.set_content(std::string(asset.body), std::string(asset.content_type));
}

void HandleRoot(const httplib::Request& req, httplib::Response& res, const FrontendConfig& config) {
  const vorn::page::Asset& page = *vorn::page::FindAsset("/");
  if (req.has_param("token")) {
    if (req.get_param_value_count("token") != 1 || !SecretEquals(req.get_param_value("token"), config.token)) {
      SendAsset(res, 401, page);
      return;
    }
    // The cookie holds the session value, not the token. HttpOnly keeps it from page scripts,
    // SameSite=Strict keeps it off requests that other sites start, and the redirect leads to a
    // URL without the token.
    res.set_header("Set-Cookie",
                   std::string(kSessionCookie) + "=" + config.session + "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect("/", 303);
    return;
  }
  SendAsset(res, 200, page);
}

}  // namespace

void InstallRoutes(httplib::Server* server, WorkerPool* pool, const FrontendConfig* config) {
  httplib::Headers headers;
  for (const vorn::page::Header& h : vorn::page::kPageHeaders) headers.emplace(h.name, h.value);
  server->set_default_headers(headers);
  server->set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    t_access = AccessRecord();
    t_access.started = true;
    t_access.start = Clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto api = [pool, config](const httplib::Request& req, httplib::Response& res) {
    HandleApi(req, res, pool, *config);
  };
  server->Get("/webapi/entry.cgi", api);
  server->Post("/webapi/entry.cgi", api);
  server->Get("/", [config](const httplib::Request& req, httplib::Response& res) { HandleRoot(req, res, *config); });
  // Matches a single path segment, so the two-segment API path does not land here.
  server->Get(R"(/[^/]+)", [](const httplib::Request& req, httplib::Response& res) {
    const vorn::page::Asset* asset = vorn::page::FindAsset(req.path);
    if (asset != nullptr) SendAsset(res, 200, *asset);
    else res.status = 404;
  });
  // Statuses that httplib answers on its own (404, 413, a malformed request)
  // get a short text instead of an empty body.
  server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Answers that already have a body, such as the envelopes of SendError, stay as they are.
    if (res.body.empty()) res.set_content("HTTP " + std::to_string(res.status) + "\n", "text/plain");
  });
  server->set_logger(WriteAccessLog);
}

}  // namespace vornserve
