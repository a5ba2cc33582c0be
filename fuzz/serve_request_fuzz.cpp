// vorn-webapi serve's decoding of an API request: a query string and a form
// body (the input, split at its first NUL byte) into fields, the fields into
// the request frame, and the frame back as the worker reads it. Whatever the
// input, the frame the worker reads must carry exactly the fields that were
// decoded, each parameter value as the framework decodes its text.
#include <json/json.h>
#include <vorn/webapi.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "front_end/request_fields.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every byte as %XX: decodes back to `text`.
std::string Escape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string query = input.substr(0, split);
  const std::string body = split == std::string::npos ? "" : input.substr(split + 1);
  constexpr size_t kMaxFields = 64;

  std::string decoded;
  if (vorn::serve::DecodeComponent(query, &decoded)) {
    std::string again;
    Check(vorn::serve::DecodeComponent(Escape(decoded), &again) && again == decoded);
  }

  vorn::serve::Fields fields;
  if (!vorn::serve::AddFields(query, kMaxFields, &fields) || !vorn::serve::AddFields(body, kMaxFields, &fields)) {
    return 0;
  }
  Check(fields.size() <= kMaxFields);
  for (const auto& field : fields) Check(!field.first.empty());

  std::string frame;
  if (!vorn::serve::BuildRequestFrame(fields, &frame)) {
    int version = 0;
    Check(fields["api"].empty() || fields["method"].empty() || !VORN::ParseVersion(fields["version"], &version));
    return 0;
  }
  Json::Value message;
  Check(vorn::serve::ParseRequestFrame(frame, &message));
  Check(message["api"].asString() == fields.at("api"));
  Check(message["method"].asString() == fields.at("method"));
  int version = 0;
  Check(VORN::ParseVersion(fields.at("version"), &version) && message["version"].asInt() == version);
  const Json::Value& params = message["params"];
  Check(params.size() == fields.size() - 3);
  for (const auto& [name, value] : fields) {
    if (name == "api" || name == "version" || name == "method") continue;
    Check(params.isMember(name) && params[name] == VORN::DecodeParamValue(value));
  }
  return 0;
}
