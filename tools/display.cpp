/*
 * Turns arbitrary bytes into text that is fit for a terminal and lays it out in columns. Printable
 * does the escaping, Cell adds quotes on top of it, and CellList joins cells into one string.
 * Table measures and pads what it is given without escaping anything, so its callers pass finished
 * cells. No state is kept between calls.
 */
#include "display.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vorn::tool {
namespace {

void AppendHex(std::string* out, unsigned char byte) {
  // Four characters, as in "\x1b", and the terminating NUL.
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", byte);
  out->append(buf);
}

// Length of the well-formed UTF-8 sequence at the start of `s` that encodes
// a character a terminal shows (not a C1 control), or 0.
size_t PrintableSequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; Printable calls this with at least
  // the byte it is looking at.
  const unsigned char lead = b(0);
  size_t len;
  unsigned min;
  unsigned cp;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2, min = 0x80, cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3, min = 0x800, cp = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Each length has a smallest code point, which catches overlong forms: e0 80 af decodes to 0x2f,
  // below 0x800, and is refused. Surrogates and values past 0x10ffff are not characters either.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  if (cp >= 0x80 && cp <= 0x9f) return 0;  // C1 controls
  return len;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Doubled so that a literal \x1b typed in a name stays distinct from an escaped control byte.
    if (c == '\\') {
      out.append("\\\\");
      ++i;
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (size_t len = c >= 0x80 ? PrintableSequence(text.substr(i)) : 0; len > 0) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // Escapes one byte and resumes at the next, so a broken sequence does not swallow what
      // follows: c3 28 comes out as \xc3 and then "(".
      AppendHex(&out, c);
      ++i;
    }
  }
  return out;
}

std::string Cell(std::string_view text) {
  const std::string shown = Printable(text);
  if (!shown.empty() && shown != "-" && shown.find_first_of(" ,\"") == std::string::npos) return shown;
  std::string out = "\"";
  for (char c : shown) {
    // Backslashes were already doubled by Printable, so the quote alone needs escaping here.
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string CellList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out.append(", ");
    out.append(Cell(item));
  }
  return out;
}

namespace {

// Characters, not bytes: cells are Printable, so UTF-8 is well-formed.
size_t Width(const std::string& cell) {
  // Continuation bytes (10xxxxxx) are skipped, so a two-byte letter counts as one.
  return std::count_if(cell.begin(), cell.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; });
}

}  // namespace

std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line.append(row[i]);
      // In a column 6 wide, the cell "ab" gets 6 - 2 + 2 = 6 spaces. The last cell of a row needs
      // none.
      if (i + 1 < row.size()) line.append(widths[i] - Width(row[i]) + 2, ' ');
    }
    // Cells never end in a space (it would be quoted), so padding goes.
    line.erase(line.find_last_not_of(' ') + 1);
    out.append(line).push_back('\n');
  }
  return out;
}


}  // namespace vorn::tool
