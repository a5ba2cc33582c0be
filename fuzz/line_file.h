// The line-by-line parser that the library used before its offset-indexed
// parse, with an editor of its own that works on the file as a list of
// lines, as naively as it can: every line its own string, every name, key
// and value decoded and encoded here again. Kept only to check the library's
// parse and edits against (fuzz/section_file_fuzz.cpp and its corpus
// replay): both must accept and reject the same texts, read the same
// sections and pairs, and give the same bytes after the same edits. It
// shares no code with the library but the Pair type.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "section_file.h"

namespace vorn::fuzz {

using vorn::quor::Pair;

class LineFile {
 public:
  // Parses `text`. 0, or EBADMSG when it is malformed (*out then unchanged).
  [[nodiscard]] static int Parse(std::string_view text, LineFile* out);

  // The file's bytes.
  std::string Text() const;

  size_t SectionCount() const { return headers_.size(); }
  std::string SectionName(size_t i) const;
  // The index of the named section, or -1.
  long Find(std::string_view name) const;
  // The pairs of section i, in file order.
  std::vector<Pair> Pairs(size_t i) const;

  // Edits. Set keeps the line of an existing key when the value is the same
  // and rewrites only that line otherwise; a new key goes after the section's
  // last pair. Remove drops the key's line. Append adds an empty section at
  // the end of the file and returns its index (the name must be new).
  void Set(size_t section, std::string_view key, std::string_view value);
  void Remove(size_t section, std::string_view key);
  size_t Append(std::string_view name);

 private:
  struct Line {
    std::string raw;      // the bytes without the newline
    bool newline = true;  // false only for a last line that had none
  };
  // The lines of section i's body: [first, end).
  size_t BodyBegin(size_t i) const { return headers_[i] + 1; }
  size_t BodyEnd(size_t i) const { return i + 1 < headers_.size() ? headers_[i + 1] : lines_.size(); }

  std::vector<Line> lines_;     // every line of the file, in order
  std::vector<size_t> headers_;  // the index in lines_ of each section's header
};

}  // namespace vorn::fuzz
