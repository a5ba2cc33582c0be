#include "line_file.h"

#include <cerrno>
#include <unordered_set>
#include <utility>

namespace quor_lines {

using quor::Decode;
using quor::EncodeKey;
using quor::EncodeName;
using quor::EncodeValue;

// ---------------------------------------------------------- parsed file

int LineFile::Parse(std::string_view text, LineFile* out) {
  LineFile file;
  std::unordered_set<std::string> keys;  // of the current section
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
      file.AddLine(std::move(line));
    } else if (raw.find('\0') != std::string::npos) {
      return EBADMSG;  // a header or a pair holding a NUL
    } else if (raw[0] == '[') {
      if (raw.size() < 2 || raw.back() != ']') return EBADMSG;
      Section section;
      section.name = Decode(std::string_view(raw).substr(1, raw.size() - 2));
      if (!file.index_.emplace(section.name, file.sections_.size()).second) return EBADMSG;
      section.header = std::move(line);
      file.sections_.push_back(std::move(section));
      keys.clear();
    } else {
      size_t eq = raw.find('=');
      if (eq == std::string::npos || file.sections_.empty()) return EBADMSG;
      line.is_pair = true;
      line.pair.key = Decode(std::string_view(raw).substr(0, eq));
      line.pair.value = Decode(std::string_view(raw).substr(eq + 1));
      if (!keys.insert(line.pair.key).second) return EBADMSG;
      file.AddLine(std::move(line));
    }
  }
  *out = std::move(file);
  return 0;
}

std::string LineFile::Text() const {
  std::string out;
  const Line* last = nullptr;
  auto emit = [&](const Line& line) {
    // A line that lost its place as the last one gets the newline it lacked.
    if (last != nullptr && !last->newline) out.push_back('\n');
    out += line.raw;
    if (line.newline) out.push_back('\n');
    last = &line;
  };
  for (const Line& line : preamble_) emit(line);
  for (const Section& s : sections_) {
    emit(s.header);
    for (const Line& line : s.body) emit(line);
  }
  return out;
}

long LineFile::Find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? -1 : static_cast<long>(it->second);
}

std::vector<Pair> LineFile::Pairs(size_t i) const {
  std::vector<Pair> pairs;
  for (const Line& line : sections_[i].body)
    if (line.is_pair) pairs.push_back(line.pair);
  return pairs;
}

void LineFile::Set(size_t section, std::string_view key, std::string_view value) {
  std::vector<Line>& body = sections_[section].body;
  size_t insert_at = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (!body[i].is_pair) continue;
    if (body[i].pair.key == key) {
      if (body[i].pair.value == value) return;
      std::string raw = EncodeKey(key) + "=" + EncodeValue(value);
      std::string copy(value);
      body[i].raw.swap(raw);
      body[i].pair.value.swap(copy);
      return;
    }
    insert_at = i + 1;
  }
  Line line;
  line.raw = EncodeKey(key) + "=" + EncodeValue(value);
  line.is_pair = true;
  line.pair = {std::string(key), std::string(value)};
  body.insert(body.begin() + static_cast<long>(insert_at), std::move(line));
}

void LineFile::Remove(size_t section, std::string_view key) {
  std::vector<Line>& body = sections_[section].body;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i].is_pair && body[i].pair.key == key) {
      body.erase(body.begin() + static_cast<long>(i));
      return;
    }
  }
}

size_t LineFile::Append(std::string_view name) {
  Section section;
  section.name = std::string(name);
  section.header.raw = "[" + EncodeName(name) + "]";
  auto at = index_.emplace(section.name, sections_.size()).first;
  try {
    sections_.push_back(std::move(section));
  } catch (...) {
    index_.erase(at);
    throw;
  }
  return sections_.size() - 1;
}

void LineFile::AddLine(Line line) {
  if (sections_.empty()) {
    preamble_.push_back(std::move(line));
  } else {
    sections_.back().body.push_back(std::move(line));
  }
}

}  // namespace quor_lines
