// The line-by-line parser and editor that the library used before its
// offset-indexed parse: every line its own string, every pair decoded at
// parse time. Kept only to check the library's parse and edits against
// (fuzz/section_file_fuzz.cpp and its corpus replay): both must accept and
// reject the same texts, read the same sections and pairs, and give the same
// bytes after the same edits.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "section_file.h"

namespace quor_lines {

using quor::Pair;

// One parsed section file. Lines that are no pair (comments, blank lines)
// and the lines of pairs that no edit touched keep their bytes exactly, so
// Text() of an unedited file is the text that was parsed.
class LineFile {
 public:
  // Parses `text`. 0, or EBADMSG when it is malformed (*out then unchanged).
  [[nodiscard]] static int Parse(std::string_view text, LineFile* out);

  // The file's bytes.
  std::string Text() const;

  size_t SectionCount() const { return sections_.size(); }
  const std::string& SectionName(size_t i) const { return sections_[i].name; }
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
    std::string raw;        // the bytes without the newline
    bool newline = true;    // false only for a last line that had none
    bool is_pair = false;
    Pair pair;              // decoded, when is_pair
  };
  struct Section {
    std::string name;       // decoded
    Line header;
    std::vector<Line> body; // pairs, comments and blank lines, in file order
  };
  void AddLine(Line line);  // appends after the current last line of the file

  std::vector<Line> preamble_;  // lines before the first section
  std::vector<Section> sections_;
  std::unordered_map<std::string, size_t> index_;  // section name -> position
};

}  // namespace quor_lines
