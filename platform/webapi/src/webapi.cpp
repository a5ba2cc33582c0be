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

namespace {
size_t Utf8Sequence(std::string_view s, unsigned* code);
}  // namespace

Json::Value DecodeParamValue(const std::string& text) {
  // The JSON reader takes bytes that are not UTF-8 as they are, and the
  // raw bytes ED B2..B3 xx would then read as the escape "\udcXX". Each such
  // byte is written as its escape first, so that only an escape in the text
  // is restored to its byte, and a raw byte stays itself. A byte right after
  // a backslash (an escape the reader refuses) leaves the text as it is.
  std::string escaped;
  escaped.reserve(text.size());
  size_t backslashes = 0;
  for (size_t i = 0; i < text.size();) {
    unsigned code = 0;
    const size_t n = Utf8Sequence(std::string_view(text).substr(i), &code);
    if (n == 0) {
      if (backslashes % 2 == 1) return Json::Value(text);
      escaped.append(EscapeStrayBytes(std::string_view(text).substr(i, 1), false));
      backslashes = 0;
      ++i;
      continue;
    }
    backslashes = text[i] == '\\' ? backslashes + 1 : 0;
    escaped.append(text, i, n);
    i += n;
  }
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // scalars such as 5, "x", true are values too
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  try {
    if (reader->parse(escaped.data(), escaped.data() + escaped.size(), &value, &errors)) {
      RestoreStrayBytes(&value);
      return value;
    }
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

namespace {

bool Continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence at the start of `s` (1 to 4), 0
// when its first byte starts none. *code is its code point.
size_t Utf8Sequence(std::string_view s, unsigned* code) {
  const auto at = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b = at(0);
  if (b < 0x80) {
    *code = b;
    return 1;
  }
  size_t n = 0;
  unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong below
    if (b == 0xED) hi = 0x9F;  // surrogates above
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;  // overlong below
    if (b == 0xF4) hi = 0x8F;  // past U+10FFFF above
  } else {
    return 0;
  }
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  unsigned c = b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    if (!Continuation(at(i))) return 0;
    c = (c << 6) | (at(i) & 0x3F);
  }
  *code = c;
  return n;
}

void AppendEscape(unsigned unit, std::string* out) {
  static const char kHex[] = "0123456789abcdef";
  out->append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out->push_back(kHex[(unit >> shift) & 0xF]);
}

}  // namespace

std::string EscapeStrayBytes(std::string_view json, bool ascii) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    unsigned code = 0;
    const size_t n = Utf8Sequence(json.substr(i), &code);
    if (n == 1 || (n > 1 && !ascii)) {
      out.append(json.substr(i, n));
    } else if (n == 0) {
      AppendEscape(0xDC00 + static_cast<unsigned char>(json[i]), &out);
    } else if (code < 0x10000) {
      AppendEscape(code, &out);
    } else {
      AppendEscape(0xD800 + ((code - 0x10000) >> 10), &out);
      AppendEscape(0xDC00 + ((code - 0x10000) & 0x3FF), &out);
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string RestoreStrayBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto at = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    if (at(i) == 0xED && i + 2 < text.size() && (at(i + 1) == 0xB2 || at(i + 1) == 0xB3) &&
        Continuation(at(i + 2))) {
      out.push_back(static_cast<char>(0x80 | ((at(i + 1) & 1) << 6) | (at(i + 2) & 0x3F)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void RestoreStrayBytes(Json::Value* value) {
  if (value->isString()) {
    const char* begin = nullptr;
    const char* end = nullptr;
    value->getString(&begin, &end);
    const std::string_view text(begin, static_cast<size_t>(end - begin));
    if (text.find('\xED') != std::string_view::npos) *value = Json::Value(RestoreStrayBytes(text));
  } else if (value->isArray()) {
    for (Json::Value& item : *value) RestoreStrayBytes(&item);
  } else if (value->isObject()) {
    Json::Value restored(Json::objectValue);
    for (const std::string& name : value->getMemberNames()) {
      Json::Value& item = (*value)[name];
      RestoreStrayBytes(&item);
      restored[RestoreStrayBytes(name)] = std::move(item);
    }
    *value = std::move(restored);
  }
}

std::string JsonText(const Json::Value& value, bool ascii) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;  // the bytes as they are, escaped here
  return EscapeStrayBytes(Json::writeString(builder, value), ascii);
}

std::string EnvelopeText(const APIResponse& response) {
  // Joined by hand: a JSON object keeps its members sorted by name, and the
  // envelope leads with "success".
  const Json::Value envelope = response.Envelope();
  const bool success = envelope["success"].asBool();
  const char* member = success ? "data" : "error";
  return std::string("{\"success\":") + (success ? "true" : "false") + ",\"" + member +
         "\":" + JsonText(envelope[member], true) + "}";
}

}  // namespace VORN
