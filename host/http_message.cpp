/*
 * Finds request headers by name, ignoring case, with a scan in stored order. Header gives the
 * first match, or "" for an absent or an empty one; HeaderCount tells those apart and reveals
 * repeats.
 */
#include "http_message.h"

#include <strings.h>

namespace vornserve {
namespace {

bool SameName(const std::string& a, std::string_view b) {
  // The sizes must agree first, since a string_view need not end in a zero.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), b.size()) == 0;
}

}  // namespace

size_t HttpRequest::HeaderCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& header : headers) count += SameName(header.first, name) ? 1 : 0;
  return count;
}

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& header : headers) {
    if (SameName(header.first, name)) return header.second;
  }
  return "";
}

std::vector<std::string> HttpRequest::Headers(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& header : headers) {
    if (SameName(header.first, name)) values.push_back(header.second);
  }
  return values;
}

}  // namespace vornserve
