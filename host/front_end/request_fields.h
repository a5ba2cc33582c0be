// The decoding of an API request's fields (query string and form body) into
// the request frame a worker runs (worker_socket.h).
#pragma once

#include <json/json.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::serve {

using Fields = std::map<std::string, std::string>;

// Decodes one application/x-www-form-urlencoded component: "+" is a space,
// "%XX" a byte. False on a broken escape.
[[nodiscard]] bool DecodeComponent(std::string_view text, std::string* out);

// Adds the NAME=VALUE pairs of `text` (separated by "&"; empty pairs are
// skipped, a pair without "=" has an empty value) to *fields. False when a
// name is given twice (also against fields already there), is empty or does
// not decode, or when *fields would hold more than `max_fields`.
[[nodiscard]] bool AddFields(std::string_view text, size_t max_fields, Fields* fields);

// The request frame of `fields`: "api", "version" and "method" go to the
// frame's own members, every other field to "params", each value decoded as
// `vorn-webapi call` decodes it. False when "api" or "method" is missing or
// empty, or "version" is not a whole number that fits an int.
[[nodiscard]] bool BuildRequestFrame(const Fields& fields, std::string* frame);

// The worker's reading of a request frame: true with *message an object
// whose "api" and "method" are strings, "version" an int and "params" an
// object. Takes every parameter value BuildRequestFrame() can write (nested
// as deep as the framework's decoding goes); false for anything else.
[[nodiscard]] bool ParseRequestFrame(const std::string& frame, Json::Value* message);

// The frames of the last few query strings that decoded (AddFields) and
// built (BuildRequestFrame) without fault, by their text as sent: a client
// that sends the same request again and again (one that revalidates a list
// each period) has it decoded once. A frame is a function of its query's
// text alone, so a kept one is the one that building would give. Not safe
// from several threads at once (each event thread keeps its own).
class FrameMemo {
 public:
  // How many query strings are kept (the oldest gives way), and the longest
  // one kept.
  static constexpr size_t kCapacity = 16;
  static constexpr size_t kMaxQuery = 2048;

  struct Frame {
    std::string api;     // the field "api"
    std::string method;  // the field "method"
    std::string frame;   // BuildRequestFrame() of the fields
    size_t fields = 0;   // how many fields the query has
  };

  // The frame kept for `query` when it has at most `max_fields` fields;
  // null otherwise. Valid until the next Keep().
  const Frame* Find(std::string_view query, size_t max_fields) const;
  // Keeps `frame` as what `query` builds (a query longer than kMaxQuery is
  // not kept).
  void Keep(std::string_view query, Frame frame);

 private:
  std::vector<std::pair<std::string, Frame>> kept_;  // at most kCapacity
  size_t next_ = 0;  // the slot the next Keep() takes once kept_ is full
};

}  // namespace vorn::serve
