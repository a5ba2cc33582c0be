/*
 * Turns URL-encoded text into the JSON frame that a worker runs, and reads such a frame back.
 * AddFields() splits and decodes the pairs into one map, which several calls may fill;
 * BuildRequestFrame() makes the frame from that map, and ParseRequestFrame() checks its shape on
 * the worker's side. FrameMemo keeps finished frames by the raw query text, so that a repeated
 * query can skip the decoding and building.
 */
#include "front_end/request_fields.h"

#include <json/json.h>
#include <vorn/webapi.h>

#include <algorithm>
#include <memory>

namespace vorn::serve {
namespace {

// How deep a request frame may nest: a parameter value may be as deep as the
// framework's decoding takes (1000, the JSON reader's default), and the
// frame puts it two levels further down.
constexpr int kFrameStackLimit = 1000 + 2;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool DecodeComponent(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out->push_back(' ');
    } else if (text[i] != '%') {
      out->push_back(text[i]);
    } else {
      // Both digits must lie inside the text: for "%4" at its end, high is -1 and nothing past the
      // end is read. A bad first digit makes low -1 as well, so one test covers both.
      int high = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      int low = high >= 0 ? HexValue(text[i + 2]) : -1;
      if (low < 0) return false;
      out->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    }
  }
  return true;
}

bool AddFields(std::string_view text, size_t max_fields, Fields* fields) {
  size_t pos = 0;
  // After the last pair pos is size() + 1, which ends the loop. Empty text, or text ending in "&",
  // gives one empty pair more, which is skipped.
  while (pos <= text.size()) {
    size_t end = std::min(text.find('&', pos), text.size());
    std::string_view pair = text.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string name, value;
    // The tests run in order, with emplace() last, so nothing is added beyond max_fields. Names
    // are compared decoded: "a=1&%61=2" fails as a duplicate. Pairs added before a failure stay in
    // *fields.
    if (!DecodeComponent(pair.substr(0, eq), &name) ||
        !DecodeComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), &value) ||
        name.empty() || fields->size() >= max_fields || !fields->emplace(name, value).second) {
      return false;
    }
  }
  return true;
}

bool BuildRequestFrame(const Fields& fields, std::string* frame) {
  auto field = [&fields](const char* name) {
    auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  int version = 0;
  if (field("api").empty() || field("method").empty() || !VORN::ParseVersion(field("version"), &version)) {
    return false;
  }
  Json::Value message(Json::objectValue);
  message["api"] = field("api");
  message["version"] = version;
  message["method"] = field("method");
  Json::Value& params = message["params"] = Json::Value(Json::objectValue);
  for (const auto& [name, value] : fields) {
    // Just these three names are reserved; a field called "params" becomes a parameter of that
    // name.
    if (name != "api" && name != "version" && name != "method") params[name] = VORN::DecodeParamValue(value);
  }
  // Bytes that are not UTF-8 go as "\udcXX" escapes and come back as
  // they were: the module sees the bytes `vorn-webapi call` hands it.
  *frame = VORN::JsonText(message, false);
  return true;
}

bool ParseRequestFrame(const std::string& frame, Json::Value* message) {
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kFrameStackLimit;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(frame.data(), frame.data() + frame.size(), message, &errors);
  } catch (const std::exception&) {
    // Nesting beyond the limit: the reader throws instead of failing.
  }
  if (parsed) VORN::RestoreStrayBytes(message);
  const Json::Value& m = *message;
  // isObject() must come before the lookups, which JsonCpp does not allow on an array or a string.
  // Through the const reference a missing member reads as null and fails its type test, and
  // nothing is added to *message.
  return parsed && m.isObject() && m["api"].isString() && m["version"].isInt() && m["method"].isString() &&
         m["params"].isObject();
}

const FrameMemo::Frame* FrameMemo::Find(std::string_view query, size_t max_fields) const {
  for (const auto& [text, frame] : kept_) {
    // The count is compared at each lookup because the limit belongs to the call: a kept frame of
    // 5 fields is not given out under a limit of 4.
    if (text == query) return frame.fields <= max_fields ? &frame : nullptr;
  }
  return nullptr;
}

void FrameMemo::Keep(std::string_view query, Frame frame) {
  if (query.size() > kMaxQuery) return;
  if (kept_.size() < kCapacity) {
    kept_.emplace_back(std::string(query), std::move(frame));
    return;
  }
  // Slots are overwritten in the order they were filled, so the oldest goes first; after slot 15
  // next_ returns to 0.
  kept_[next_] = {std::string(query), std::move(frame)};
  next_ = (next_ + 1) % kCapacity;
}

}  // namespace vorn::serve
