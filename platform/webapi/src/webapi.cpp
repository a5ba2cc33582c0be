#include "vorn/webapi.h"

#include <dlfcn.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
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

void APIResponse::SetSuccess(const Json::Value& data) {
  if (Count()) Keep(true, 0, Json::Value(data));
}

void APIResponse::SetSuccess(Json::Value&& data) {
  if (Count()) Keep(true, 0, std::move(data));
}

void APIResponse::SetError(int code, const Json::Value& data) {
  if (Count()) Keep(false, code, Json::Value(data));
}

bool APIResponse::Count() { return answers_++ == 0; }

void APIResponse::Keep(bool success, int code, Json::Value data) {
  success_ = success;
  code_ = code;
  data_.swap(data);
}

// Writes the fields directly because Record would drop a second answer. answers_ stays as it is,
// so Envelope gives this code only when the response was answered before.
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

// The version is not looked at, so an entry with version 0 is complete as long as its three
// pointers are set.
bool IsComplete(const APIEntry& e) {
  return e.api != nullptr && e.method != nullptr && e.handler != nullptr;
}

// Closes the module on each early return of Load, until release() hands the handle to the set.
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
  // The entries point into the modules, so they go before the handles; those are then closed in
  // reverse load order.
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
  // Clears any older error, so that the message after a failed dlsym tells of that lookup.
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
  // Entries gather here first: a bad entry late in the table then leaves entries_ without any of
  // that module's methods.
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
  // The two flags record how far the best match got. With only ("A", 1, "get") loaded, API "B"
  // gives 102, "A" in version 2 gives 104, and "A" version 1 with method "set" gives 103.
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
  // Comparing counts shows whether this very handler called a setter, whichever one it was.
  const int answers_before = response.AnswerCount();
  try {
    match->handler(&request, &response);
  } catch (...) {
    // Whatever the handler answered before it threw may be half done.
    if (response.AnswerCount() == answers_before) {
      // With no answer from the handler, SetError records the error and counts it, which makes
      // Answered() true; after an answer only Override can still replace it.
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
  // strtol would skip leading blanks and accept a plus sign, so the first character is checked
  // here. A lone "-" passes, but strtol then consumes nothing and *end is still '-', which the
  // check below refuses.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // errno catches what overflows a long; the INT limits catch what fits a long but not an int.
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
  // The size is tested first, so that at(1) is never read past a cut-off sequence.
  if (s.size() < n || at(1) < lo || at(1) > hi) return 0;
  // The mask keeps the payload bits of the first byte: 0x1F, 0x0F or 0x07 for n of 2, 3 or 4. E2
  // 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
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

// Appends `text` with every byte that is not part of valid UTF-8 written as
// its escape "\udcXX" and, with `ascii`, every valid non-ASCII character as
// its \u escape (a pair of them past U+FFFF). With `quoted` it is the inside
// of a JSON string: '"', '\\' and the control characters take the escapes
// the JSON writer gives them.
void AppendEscaped(std::string_view text, bool ascii, bool quoted, std::string* out) {
  for (size_t i = 0; i < text.size();) {
    // A run of ASCII that stays as it is goes out in one piece.
    size_t plain = i;
    while (plain < text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[plain]);
      if (c < 0x20 || c >= 0x80 || (quoted && (c == '"' || c == '\\'))) break;
      ++plain;
    }
    if (plain > i) {
      out->append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned code = 0;
    const size_t n = Utf8Sequence(text.substr(i), &code);
    if (n == 1) {
      const char c = text[i];
      if (!quoted || (code >= 0x20 && c != '"' && c != '\\')) {
        out->push_back(c);
      } else {
        switch (c) {
          case '"': out->append("\\\""); break;
          case '\\': out->append("\\\\"); break;
          case '\b': out->append("\\b"); break;
          case '\f': out->append("\\f"); break;
          case '\n': out->append("\\n"); break;
          case '\r': out->append("\\r"); break;
          case '\t': out->append("\\t"); break;
          default: AppendEscape(code, out); break;
        }
      }
    } else if (n > 1 && !ascii) {
      out->append(text.substr(i, n));
    } else if (n == 0) {
      AppendEscape(0xDC00 + static_cast<unsigned char>(text[i]), out);
    } else if (code < 0x10000) {
      AppendEscape(code, out);
    } else {
      AppendEscape(0xD800 + ((code - 0x10000) >> 10), out);
      AppendEscape(0xDC00 + ((code - 0x10000) & 0x3FF), out);
    }
    i += n == 0 ? 1 : n;
  }
}

// Compact JSON text, written piece by piece into `text`; with a file, the
// text is handed on whenever it grows past kSpill, so that an answer of any
// size needs no buffer of its size.
class JsonOut {
 public:
  explicit JsonOut(bool ascii, std::FILE* file = nullptr) : ascii_(ascii), file_(file) {}

  std::string& text() { return text_; }
  void Raw(std::string_view piece) { text_.append(piece); }
  void Quoted(std::string_view bytes) {
    text_.push_back('"');
    AppendEscaped(bytes, ascii_, true, &text_);
    text_.push_back('"');
  }
  // The value in the form of JsonCpp's compact writer: members in the
  // object's order, numbers as its valueToString gives them.
  void Value(const Json::Value& value);
  // Hands the text so far to the file (when there is one). False once a
  // write failed.
  bool Spill();

 private:
  static constexpr size_t kSpill = 1 << 16;

  const bool ascii_;
  std::FILE* const file_;
  std::string text_;
  bool failed_ = false;
};

void JsonOut::Value(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      Raw("null");
      break;
    case Json::intValue:
      Raw(Json::valueToString(value.asLargestInt()));
      break;
    case Json::uintValue:
      Raw(Json::valueToString(value.asLargestUInt()));
      break;
    case Json::realValue:
      Raw(Json::valueToString(value.asDouble()));
      break;
    case Json::booleanValue:
      Raw(value.asBool() ? "true" : "false");
      break;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      Quoted(std::string_view(begin, static_cast<size_t>(end - begin)));
      break;
    }
    case Json::arrayValue:
    case Json::objectValue: {
      const bool object = value.type() == Json::objectValue;
      text_.push_back(object ? '{' : '[');
      const auto begin = value.begin(), end = value.end();
      for (auto it = begin; it != end; ++it) {
        if (it != begin) text_.push_back(',');
        if (object) {
          const char* end = nullptr;
          const char* name = it.memberName(&end);
          Quoted(std::string_view(name, static_cast<size_t>(end - name)));
          text_.push_back(':');
        }
        Value(*it);
        if (file_ != nullptr && text_.size() >= kSpill) Spill();
      }
      text_.push_back(object ? '}' : ']');
      break;
    }
  }
}

bool JsonOut::Spill() {
  if (file_ == nullptr) return true;
  if (!failed_ && !text_.empty() && std::fwrite(text_.data(), 1, text_.size(), file_) != text_.size()) {
    failed_ = true;
  }
  text_.clear();
  return !failed_;
}

// The envelope of `response` into `out`: "success" first (a JSON object
// would sort its members by name), the error data left out.
void EnvelopeInto(const APIResponse& response, JsonOut* out) {
  if (response.Answered() && response.IsSuccess()) {
    out->Raw("{\"success\":true,\"data\":");
    out->Value(response.Data());
  } else {
    const int code = response.Answered() ? response.ErrorCode() : static_cast<int>(kErrorHandler);
    out->Raw("{\"success\":false,\"error\":{\"code\":");
    out->Raw(std::to_string(code));
    out->Raw("}");
  }
  out->Raw("}");
}

}  // namespace

std::string EscapeStrayBytes(std::string_view json, bool ascii) {
  std::string out;
  out.reserve(json.size());
  AppendEscaped(json, ascii, false, &out);
  return out;
}

std::string RestoreStrayBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto at = [&text](size_t k) { return static_cast<unsigned char>(text[k]); };
    if (at(i) == 0xED && i + 2 < text.size() && (at(i + 1) == 0xB2 || at(i + 1) == 0xB3) &&
        Continuation(at(i + 2))) {
      // The lowest bit of the second byte is bit 6 of the result: ED B2 80 gives 0x80 and ED B3 BF
      // gives 0xFF.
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
    // A string without the byte ED holds nothing to restore and is left alone. The new value is
    // built before the assignment frees the text that the view points to.
    if (text.find('\xED') != std::string_view::npos) *value = Json::Value(RestoreStrayBytes(text));
  } else if (value->isArray()) {
    for (Json::Value& item : *value) RestoreStrayBytes(&item);
  } else if (value->isObject()) {
    // Member names cannot be changed in place, so the object is built anew. If two names restore
    // to the same bytes, the later one in name order keeps its value.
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
  JsonOut out(ascii);
  out.Value(value);
  return std::move(out.text());
}

std::string EnvelopeText(const APIResponse& response) {
  JsonOut out(true);
  EnvelopeInto(response, &out);
  return std::move(out.text());
}

void AppendEnvelopeText(const APIResponse& response, std::string* text) {
  JsonOut out(true);
  out.text().swap(*text);
  EnvelopeInto(response, &out);
  out.text().swap(*text);
}

bool WriteEnvelope(const APIResponse& response, std::FILE* file) {
  JsonOut out(true, file);
  EnvelopeInto(response, &out);
  out.Raw("\n");
  return out.Spill();
}

}  // namespace VORN
