// The decoding of an API request's fields (query string and form body) into
// the request frame a worker runs (worker_socket.h).
#pragma once

#include <json/json.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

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

}  // namespace vorn::serve
