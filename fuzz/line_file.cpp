/*
 * Holds a section file as raw lines plus the positions of its header lines, and decodes names,
 * keys and values afresh at each lookup. Parsing fills both lists and turns down text that breaks
 * the format; the lookups and edits rely on the rules it enforced. An edit that inserts or erases
 * a line also shifts the later header positions, since section bodies are found from them alone.
 * Untouched lines keep their original spelling, so writing the text out gives their bytes back.
 * Section numbers are not range-checked, so they must come from a lookup, an append or the count.
 */
#include "line_file.h"

#include <cerrno>
#include <set>
#include <utility>

namespace vorn::fuzz {

namespace {

// ------------------------------------------------------------ text form

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "\\" is a backslash, "\xHH" the byte HH (not 00); any other backslash is
// itself.
std::string Decode(std::string_view text) {
  // Scans left to right with the doubled backslash tried first, so \\x41 gives a backslash and
  // then x41, while \x41 gives 4 * 16 + 1 = 65, "A". \x00 stays as its four characters.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 2) == "\\\\") {
      out += '\\';
      i += 2;
    } else if (text.substr(i, 2) == "\\x" && i + 4 <= text.size() && Hex(text[i + 2]) >= 0 && Hex(text[i + 3]) >= 0 &&
               (Hex(text[i + 2]) != 0 || Hex(text[i + 3]) != 0)) {
      out += static_cast<char>(Hex(text[i + 2]) * 16 + Hex(text[i + 3]));
      i += 4;
    } else {
      out += text[i];
      i += 1;
    }
  }
  return out;
}

std::string Escaped(unsigned char c) {
  const char* digits = "0123456789ABCDEF";
  return std::string("\\x") + digits[c / 16] + digits[c % 16];
}

// Backslashes doubled, control bytes and DEL as \xHH, and the bytes of
// `also` as \xHH too; `first` only as the first byte.
std::string Encode(std::string_view text, std::string_view also, std::string_view first) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up do not compare below 0x20; they are written as they
    // are.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f || also.find(static_cast<char>(c)) != std::string_view::npos ||
               (i == 0 && first.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += Escaped(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string PairLine(std::string_view key, std::string_view value) {
  // KeyOf cuts at the first "=", so a key's own must be escaped while a value's may stay: key
  // "#a=b" with value "c=d" gives \x23a\x3Db=c=d. A leading "[", "#" or ";" would turn the pair
  // into a header or a comment.
  return Encode(key, "=", "[#;") + "=" + Encode(value, "", "");
}

bool IsPairLine(const std::string& raw) { return !raw.empty() && raw[0] != '#' && raw[0] != ';'; }
std::string KeyOf(const std::string& raw) { return Decode(std::string_view(raw).substr(0, raw.find('='))); }
std::string ValueOf(const std::string& raw) { return Decode(std::string_view(raw).substr(raw.find('=') + 1)); }

}  // namespace

// ---------------------------------------------------------- parsed file

int LineFile::Parse(std::string_view text, LineFile* out) {
  LineFile file;
  std::set<std::string> names, keys;  // keys: of the current section
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    Line line;
    if (nl == std::string_view::npos) {
      line.raw = std::string(text.substr(pos));
      line.newline = false;
      pos = text.size();
    } else {
      line.raw = std::string(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    const std::string& raw = line.raw;
    if (raw.empty() || raw[0] == '#' || raw[0] == ';') {
      // a blank line or a comment
    } else if (raw.find('\0') != std::string::npos) {
      return EBADMSG;  // a header or a pair holding a NUL
    } else if (raw[0] == '[') {
      if (raw.size() < 2 || raw.back() != ']') return EBADMSG;
      // Decoded names are compared, so [a] and [\x61] count as duplicates.
      if (!names.insert(Decode(std::string_view(raw).substr(1, raw.size() - 2))).second) return EBADMSG;
      // Taken before the line is pushed, so the size is the index this header is about to get.
      file.headers_.push_back(file.lines_.size());
      keys.clear();
    } else {
      if (raw.find('=') == std::string::npos || file.headers_.empty()) return EBADMSG;
      if (!keys.insert(KeyOf(raw)).second) return EBADMSG;
    }
    file.lines_.push_back(std::move(line));
  }
  *out = std::move(file);
  return 0;
}

std::string LineFile::Text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i].raw;
    // A line that lost its place as the last one gets the newline it lacked.
    if (lines_[i].newline || i + 1 < lines_.size()) out += '\n';
  }
  return out;
}

std::string LineFile::SectionName(size_t i) const {
  const std::string& raw = lines_[headers_[i]].raw;
  return Decode(std::string_view(raw).substr(1, raw.size() - 2));
}

long LineFile::Find(std::string_view name) const {
  for (size_t i = 0; i < headers_.size(); ++i)
    if (SectionName(i) == name) return static_cast<long>(i);
  return -1;
}

std::vector<Pair> LineFile::Pairs(size_t i) const {
  std::vector<Pair> pairs;
  for (size_t l = BodyBegin(i); l < BodyEnd(i); ++l)
    if (IsPairLine(lines_[l].raw)) pairs.push_back({KeyOf(lines_[l].raw), ValueOf(lines_[l].raw)});
  return pairs;
}

void LineFile::Set(size_t section, std::string_view key, std::string_view value) {
  size_t after = BodyBegin(section);  // where a new key goes: after the last pair
  for (size_t l = BodyBegin(section); l < BodyEnd(section); ++l) {
    if (!IsPairLine(lines_[l].raw)) continue;
    if (KeyOf(lines_[l].raw) == key) {
      // Values are compared decoded, so an equal value in another spelling leaves the line's bytes
      // alone.
      if (ValueOf(lines_[l].raw) != value) lines_[l].raw = PairLine(key, value);
      return;
    }
    after = l + 1;
  }
  lines_.insert(lines_.begin() + static_cast<long>(after), Line{PairLine(key, value), true});
  // With headers at 0 and 3 and a pair inserted at 3, the second header moves to 4; hence >= and
  // not >.
  for (size_t& h : headers_)
    if (h >= after) ++h;
}

void LineFile::Remove(size_t section, std::string_view key) {
  for (size_t l = BodyBegin(section); l < BodyEnd(section); ++l) {
    if (IsPairLine(lines_[l].raw) && KeyOf(lines_[l].raw) == key) {
      lines_.erase(lines_.begin() + static_cast<long>(l));
      for (size_t& h : headers_)
        if (h > l) --h;
      return;
    }
  }
}

size_t LineFile::Append(std::string_view name) {
  lines_.push_back(Line{"[" + Encode(name, "]", "") + "]", true});
  headers_.push_back(lines_.size() - 1);
  return headers_.size() - 1;
}

}  // namespace vorn::fuzz
