#include "vorn/webapi.h"

#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <memory>
#include <utility>

namespace VORN {

// ------------------------------------------------------------ request

APIRequest::APIRequest(std::map<std::string, Json::Value> params) : params_(std::move(params)) {}

APIRequest::~APIRequest() = default;

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& def) const {
  auto it = params_.find(name);
  return it == params_.end() ? def : it->second;
}

void APIRequest::SetParam(const std::string& name, Json::Value value) {
  params_[name] = std::move(value);
}

// ----------------------------------------------------------- response

APIResponse::~APIResponse() = default;

void APIResponse::SetSuccess(const Json::Value& data) { Record(true, 0, data); }

void APIResponse::SetError(int code, const Json::Value& data) { Record(false, code, data); }

void APIResponse::Record(bool success, int code, const Json::Value& data) {
  if (answers_++ > 0) return;
  success_ = success;
  code_ = code;
  data_ = data;
}

void APIResponse::Override(int code) {
  success_ = false;
  code_ = code;
  data_ = Json::Value();
}

Json::Value APIResponse::Envelope() const {
  Json::Value envelope(Json::objectValue);
  if (Answered() && success_) {
    envelope["success"] = true;
    envelope["data"] = data_;
  } else {
    envelope["success"] = false;
    envelope["error"]["code"] = Answered() ? code_ : static_cast<int>(kErrorHandler);
  }
  return envelope;
}

// ------------------------------------------------------------- loader

namespace {

bool IsEnd(const APIEntry& e) {
  return e.api == nullptr && e.version == 0 && e.method == nullptr && e.handler == nullptr;
}

bool IsComplete(const APIEntry& e) {
  return e.api != nullptr && e.method != nullptr && e.handler != nullptr;
}

struct HandleCloser {
  void operator()(void* handle) const { dlclose(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string DlError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown dynamic loader error";
}

}  // namespace

ModuleSet::ModuleSet() = default;

ModuleSet::~ModuleSet() {
  entries_.clear();
  for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) dlclose(*it);
}

bool ModuleSet::Load(const std::string& path, std::string* error) {
  auto fail = [&](const std::string& cause) {
    if (error != nullptr) *error = "cannot load module " + path + ": " + cause;
    return false;
  };
  dlerror();
  // A module stays mapped for the life of the process, also after the set
  // is destroyed: the libraries it brings may keep process-wide state (and
  // hand out pointers to it) that must not vanish under late users.
  Handle handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!handle) return fail(DlError());
  dlerror();
  void* symbol = dlsym(handle.get(), "GetAPITable");
  if (symbol == nullptr) return fail("no GetAPITable: " + DlError());
  auto get_table = reinterpret_cast<GetAPITableFunc>(symbol);

  const APIEntry* table = nullptr;
  try {
    table = get_table();
  } catch (...) {
    return fail("GetAPITable threw an exception");
  }
  if (table == nullptr) return fail("GetAPITable returned no table");
  std::vector<APIEntry> found;
  for (const APIEntry* e = table; !IsEnd(*e); ++e) {
    if (!IsComplete(*e)) {
      return fail("entry " + std::to_string(e - table) + " of its table has a null field");
    }
    found.push_back(*e);
  }
  handles_.push_back(handle.release());
  entries_.insert(entries_.end(), found.begin(), found.end());
  return true;
}

void ModuleSet::Dispatch(const std::string& api, int version, const std::string& method,
                         APIRequest& request, APIResponse& response) const {
  bool api_known = false;
  bool version_known = false;
  const APIEntry* match = nullptr;
  for (const APIEntry& e : entries_) {
    if (api != e.api) continue;
    api_known = true;
    if (version != e.version) continue;
    version_known = true;
    if (method == e.method) {
      match = &e;
      break;
    }
  }
  if (match == nullptr) {
    int code = !api_known ? kErrorNoAPI : !version_known ? kErrorNoVersion : kErrorNoMethod;
    response.SetError(code, Json::Value());
    return;
  }
  const int answers_before = response.AnswerCount();
  try {
    match->handler(&request, &response);
  } catch (...) {
    // Whatever the handler answered before it threw may be half done.
    if (response.AnswerCount() == answers_before) {
      response.SetError(kErrorHandler, Json::Value());
    } else {
      response.Override(kErrorHandler);
    }
    return;
  }
  if (response.AnswerCount() == answers_before) response.SetError(kErrorHandler, Json::Value());
}

// ---------------------------------------------------------- encodings

Json::Value DecodeParamValue(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // scalars such as 5, "x", true are values too
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    if (reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return value;
  } catch (const std::exception&) {
    // Nesting deeper than the reader's stack limit: not a value we take.
  }
  return Json::Value(text);
}

bool ParseVersion(const std::string& text, int* version) {
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return false;
  *version = static_cast<int>(value);
  return true;
}

std::string EnvelopeText(const APIResponse& response) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Non-ASCII text is written as \u escapes: a text that is not valid
  // UTF-8 (a registry holds bytes) then still gives valid JSON, its bad
  // bytes replaced by U+FFFD.
  builder["emitUTF8"] = false;
  // Joined by hand: a JSON object keeps its members sorted by name, and the
  // envelope leads with "success".
  const Json::Value envelope = response.Envelope();
  const bool success = envelope["success"].asBool();
  const char* member = success ? "data" : "error";
  return std::string("{\"success\":") + (success ? "true" : "false") + ",\"" + member +
         "\":" + Json::writeString(builder, envelope[member]) + "}";
}

}  // namespace VORN
