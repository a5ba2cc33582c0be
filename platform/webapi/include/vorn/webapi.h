// Web API framework: the request and response objects that a module's
// handlers get, the method-table entry a module exports, and the loader that
// dlopens modules and dispatches (API, version, method) to their handlers.
//
// A module exports, under its plain unmangled name,
//   extern "C" const VORN::APIEntry* GetAPITable(void);
// returning the first entry of a table that ends with an all-zero entry.
//
// Threading: a request and a response belong to one handler call on one
// thread. A ModuleSet may be used from one thread at a time.
#ifndef VORN_WEBAPI_H_
#define VORN_WEBAPI_H_

#include <json/json.h>

#include <cstdio>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(VORN_WEBAPI_BUILDING)
#define VORN_WEBAPI_EXPORT __attribute__((visibility("default")))
#else
#define VORN_WEBAPI_EXPORT
#endif

namespace VORN {

// Framework error codes, answered by the framework itself. Each code has one
// owner: the modules own 101 and the codes of their own tables.
enum FrameworkError : int {
  kErrorHandler = 100,        // a handler threw, or returned without answering
  kErrorNoAPI = 102,          // no loaded module serves the API
  kErrorNoMethod = 103,       // the API and version exist, the method does not
  kErrorNoVersion = 104,      // the API exists, not in that version
  kErrorUnauthorized = 105,   // the caller did not prove access (web host)
  kErrorBadRequest = 106,     // the fields api, version or method are missing, malformed or
                              // repeated, or the request cannot be decoded (web host)
  kErrorPermission = 107,     // the caller's credential does not allow the method: a
                              // read-only credential and a method that may change state (web host)
  kErrorNoOutcome = 108,      // no outcome is kept for the request id asked for: unknown, or
                              // forgotten since (web host)
};

// The parameters of one request, each a typed JSON value.
class VORN_WEBAPI_EXPORT APIRequest {
 public:
  APIRequest() = default;
  explicit APIRequest(std::map<std::string, Json::Value> params);
  virtual ~APIRequest();

  // The parameter `name`, or a copy of `def` when the request has none.
  Json::Value GetParam(const std::string& name, const Json::Value& def) const;

  // Sets (or replaces) one parameter. For the framework and tests.
  void SetParam(const std::string& name, Json::Value value);
  const std::map<std::string, Json::Value>& Params() const { return params_; }

 private:
  std::map<std::string, Json::Value> params_;
};

// The answer of one request: success with data, or an error code with data.
// The framework sends the first answer a handler gives; every setter call is
// counted so that a host can tell a handler that answered twice or never.
class VORN_WEBAPI_EXPORT APIResponse {
 public:
  APIResponse() = default;
  virtual ~APIResponse();

  // The answer succeeds with a copy of `data`.
  void SetSuccess(const Json::Value& data);
  // The answer succeeds with `data` itself, moved in (left null): for a
  // caller that has no further use of its value. When the response was
  // answered before, `data` is left as it is.
  void SetSuccess(Json::Value&& data);
  // The answer fails with `code` and a copy of `data`.
  void SetError(int code, const Json::Value& data);

  bool Answered() const { return answers_ > 0; }
  int AnswerCount() const { return answers_; }
  bool IsSuccess() const { return success_; }
  int ErrorCode() const { return code_; }
  const Json::Value& Data() const { return data_; }

  // The envelope the host prints or sends:
  // {"success":true,"data":DATA} or {"success":false,"error":{"code":N}}.
  // The error data is not sent. A response that was never answered gives
  // the envelope of kErrorHandler.
  Json::Value Envelope() const;

 private:
  friend class ModuleSet;
  // Counts an answer; true for the first, the one that is kept.
  bool Count();
  void Keep(bool success, int code, Json::Value data);
  // The framework's own error, replacing whatever the handler answered
  // (a handler that threw). Not counted as an answer.
  void Override(int code);

  int answers_ = 0;
  bool success_ = false;
  int code_ = 0;
  Json::Value data_;
};

using APIHandler = void (*)(APIRequest* request, APIResponse* response);

// One entry of a module's method table. The table ends with an entry whose
// fields are all zero.
struct APIEntry {
  const char* api;
  int version;
  const char* method;
  APIHandler handler;
};

using GetAPITableFunc = const APIEntry* (*)();

// The modules a host loaded and the methods their tables name.
// Not copyable: it owns the dlopen handles, closed when it is destroyed.
class VORN_WEBAPI_EXPORT ModuleSet {
 public:
  ModuleSet();
  ~ModuleSet();
  ModuleSet(const ModuleSet&) = delete;
  ModuleSet& operator=(const ModuleSet&) = delete;

  // dlopens the module at `path` (RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE: a
  // loaded module stays mapped until the process ends), calls its
  // GetAPITable and records the entries up to the all-zero one. A null
  // table, or an entry with some but not all fields zero, is a failure. On
  // failure returns false, loads nothing and sets *error (when not null) to
  // a message that names the path and the cause.
  bool Load(const std::string& path, std::string* error);

  // Runs the handler of (api, version, method) with the request and
  // response. Answers kErrorNoAPI, kErrorNoVersion or kErrorNoMethod when no
  // entry matches; kErrorHandler when the handler throws (any exception,
  // also after it answered) or returns without answering. Returns with the
  // response answered; never throws. `response` should be fresh: the first
  // answer a response gets is the one it keeps. When several entries match,
  // the first loaded one serves.
  void Dispatch(const std::string& api, int version, const std::string& method,
                APIRequest& request, APIResponse& response) const;

  // The entries of every loaded module, in load and table order.
  const std::vector<APIEntry>& Entries() const { return entries_; }

 private:
  std::vector<void*> handles_;
  std::vector<APIEntry> entries_;
};

// Decodes a parameter value as the hosts take it from a command line or an
// HTTP field: JSON when the whole text is one valid JSON value (any type,
// scalars included; whitespace around it is allowed; no comments, no extra
// text, no duplicate keys; "\udcXX" escapes taken back to their bytes as
// RestoreStrayBytes() does), otherwise the JSON string of the text itself.
// Bytes of the text that are not UTF-8 stay themselves, inside a JSON
// string too: raw bytes ED B2 xx are not read as the escape "\udcXX".
// Never throws for any text.
VORN_WEBAPI_EXPORT Json::Value DecodeParamValue(const std::string& text);

// Text the hosts write and read carries bytes, not all of them UTF-8. When
// JSON is written, each byte that is not part of a valid UTF-8 sequence
// (overlong forms, surrogates, code points past U+10FFFF and cut-off
// sequences are not valid) becomes the escape "\udcXX" (U+DC00 + the
// byte); valid UTF-8 stays as it is. No valid UTF-8 text holds U+DC80..
// U+DCFF, so the mapping is reversible for every byte string.
//
// Compact JSON of `value` (no trailing newline), bytes escaped as above;
// `ascii` also writes every valid non-ASCII character as a \u escape.
VORN_WEBAPI_EXPORT std::string JsonText(const Json::Value& value, bool ascii);
// The same escaping of the JSON text a writer gave with its bytes as they
// are (emitUTF8): only strings can hold bytes past ASCII.
VORN_WEBAPI_EXPORT std::string EscapeStrayBytes(std::string_view json, bool ascii);
// The reverse after a JSON reader decoded "\udcXX" into its 3-byte form
// (ED B2..B3 xx): each such sequence becomes its byte again.
VORN_WEBAPI_EXPORT std::string RestoreStrayBytes(std::string_view text);
// RestoreStrayBytes() on every string of `value`, member names included.
VORN_WEBAPI_EXPORT void RestoreStrayBytes(Json::Value* value);

// Reads an API version as the hosts take it from a command line or an HTTP
// field: a whole decimal integer (optionally negative) that fits an int,
// nothing around it. False, with *version untouched, for any other text.
VORN_WEBAPI_EXPORT bool ParseVersion(const std::string& text, int* version);

// The envelope as one line of compact JSON (no trailing newline), members
// in the order above: "success" first.
VORN_WEBAPI_EXPORT std::string EnvelopeText(const APIResponse& response);
// The same text appended to *text.
VORN_WEBAPI_EXPORT void AppendEnvelopeText(const APIResponse& response, std::string* text);
// The same text and a newline written to `file` as it is made, in pieces of
// a bounded size (no copy of the whole answer). False when a write failed;
// the file is not flushed.
VORN_WEBAPI_EXPORT bool WriteEnvelope(const APIResponse& response, std::FILE* file);

}  // namespace VORN

#endif  // VORN_WEBAPI_H_
