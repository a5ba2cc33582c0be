// The text form of names, keys and values (docs/registry-format.md).
#include "text_form.h"

namespace vorn::quor {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHex(std::string* out, unsigned char c) {
  out->push_back('\\');
  out->push_back('x');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0xf]);
}

// `special(i, c)` says whether byte c at index i must be written as \xHH
// beyond what every text escapes (the backslash and control bytes).
template <typename Special>
std::string Encode(std::string_view text, Special special) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f || special(i, c)) {
      AppendHex(&out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodeName(std::string_view name) {
  return Encode(name, [](size_t, unsigned char c) { return c == ']'; });
}

std::string EncodeKey(std::string_view key) {
  return Encode(key, [](size_t i, unsigned char c) {
    return c == '=' || (i == 0 && (c == '[' || c == '#' || c == ';'));
  });
}

std::string EncodeValue(std::string_view value) {
  return Encode(value, [](size_t, unsigned char) { return false; });
}

std::string Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == '\\') {
        out.push_back('\\');
        ++i;
        continue;
      }
      if (text[i + 1] == 'x' && i + 3 < text.size()) {
        int hi = HexDigit(text[i + 2]);
        int lo = HexDigit(text[i + 3]);
        // \x00 is no escape: texts of the library never hold a NUL byte.
        if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
          out.push_back(static_cast<char>(hi * 16 + lo));
          i += 3;
          continue;
        }
      }
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace vorn::quor
