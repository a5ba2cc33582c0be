#include "front_end/http_message.h"

#include <strings.h>

#include <algorithm>

namespace vorn::serve {
namespace {

bool SameName(const std::string& a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), b.size()) == 0;
}

// The elements of the comma lists `values`, each without the spaces and
// tabs around it.
std::vector<std::string> ListElements(const std::vector<std::string>& values) {
  std::vector<std::string> elements;
  for (const std::string& value : values) {
    size_t pos = 0;
    do {
      size_t end = std::min(value.find(',', pos), value.size());
      const std::string element = value.substr(pos, end - pos);
      size_t first = element.find_first_not_of(" \t");
      size_t last = element.find_last_not_of(" \t");
      elements.push_back(first == std::string::npos ? std::string() : element.substr(first, last - first + 1));
      pos = end + 1;
    } while (pos <= value.size());
  }
  return elements;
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

bool HttpRequest::HasSoundFraming() const {
  // "Content-Length : 5" is no Content-Length to libmicrohttpd, which keeps
  // the space in the name, but may be one to a proxy in front of it.
  for (const auto& header : headers) {
    if (header.first.find_first_of(" \t") != std::string::npos) return false;
  }
  const std::vector<std::string> lengths = ListElements(Headers("Content-Length"));
  if (HeaderCount("Transfer-Encoding") > 0) {
    // The value whole, as libmicrohttpd compares it: "chunked " is no
    // chunked body to it, but one read to the end of the connection.
    return lengths.empty() && version != "HTTP/1.0" && HeaderCount("Transfer-Encoding") == 1 &&
           strcasecmp(Header("Transfer-Encoding").c_str(), "chunked") == 0;
  }
  for (const std::string& length : lengths) {
    if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos || length != lengths[0]) {
      return false;
    }
  }
  return true;
}

}  // namespace vorn::serve
