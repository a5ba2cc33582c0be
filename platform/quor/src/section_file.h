// Section files inside the core library: the parsed file, which keeps every
// line it does not change. Its text form is in text_form.h, the read and
// parse of a whole file (Load) in file_io.h, the shared parse of a process
// in shared_parse.h and the locked, atomic read-modify-write in rewrite.h. Shared by libquor and the service library; no exported symbol
// of libquor is used here.
//
// Errors are errno values: 0 is success, anything else the reason (EBADMSG for
// a malformed file). Nothing here throws except std::bad_alloc, which the C
// layers turn into ENOMEM.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "text_form.h"

namespace vorn::quor {

struct Pair {
  std::string key;
  std::string value;
};

// One parsed section file. Lines that are no pair (comments, blank lines)
// and the lines of pairs that no edit touched keep their bytes exactly, so
// Text() of an unedited file is the text that was parsed.
//
// The parse keeps the file's bytes in one buffer and indexes its sections by
// offset into it; a section's pairs are found in its bytes when they are
// read, and a name, key or value is decoded only when it holds a backslash. The first edit of a section turns that section
// alone into an editable list of lines. Files of 4 GiB or more are refused
// (EFBIG). Copies are independent; the parsed buffer is shared between them.
class SectionFile {
 public:
  // Parses `text`. 0, or EBADMSG when it is malformed, EFBIG when too large
  // (*out then unchanged).
  [[nodiscard]] static int Parse(std::string_view text, SectionFile* out);
  // The same, keeping `text` as the buffer instead of a copy.
  [[nodiscard]] static int ParseTaking(std::string&& text, SectionFile* out);
  // ParseTaking of `text`, a later version of the file that `before` was
  // parsed from: only the sections that the differing bytes touch are
  // parsed again, the others are taken from `before` (moved by the change
  // in size). Accepts and rejects exactly what ParseTaking does.
  [[nodiscard]] static int ParseAgain(const SectionFile& before, std::string&& text, SectionFile* out);

  // The file's bytes.
  std::string Text() const;
  // The same bytes as the consecutive pieces that make them, without a copy:
  // runs of the parsed buffer and the lines of edited sections. Valid until
  // the next edit, the file's end or its move.
  TextPieces Pieces() const;
  // The bytes that were parsed (edits leave them as they were).
  const std::string& Source() const { return *text_; }
  // Whether some edit may have changed Text() since the parse.
  bool Edited() const { return !edits_.empty(); }
  // Whether a writer said that it wrote Text() of this file out as the
  // file's new version, and no edit came after.
  bool Written() const { return written_; }
  void SetWritten() { written_ = true; }
  // Whether Text() is known to be bytes that the file held: it was parsed
  // from them and not edited, or it was written out.
  bool TextKnown() const { return written_ || edits_.empty(); }

  size_t SectionCount() const { return sections_.size(); }
  // Valid until the next edit.
  std::string_view SectionName(size_t i) const;
  // The index of the named section, or -1.
  long Find(std::string_view name) const;
  // The same, looking at section `hint` first: readers that go through the
  // sections in file order find each at the index after the last one.
  long Find(std::string_view name, size_t hint) const;
  // The pairs of section i, in file order.
  std::vector<Pair> Pairs(size_t i) const;
  // Calls f(key, value) for each pair of section i in file order; the views
  // are valid until the next edit.
  template <typename F>
  void ForEachPair(size_t i, F f) const;

  // Edits. Set keeps the line of an existing key when the value is the same
  // and rewrites only that line otherwise; a new key goes after the section's
  // last pair. Remove drops the key's line. Append adds an empty section at
  // the end of the file and returns its index (the name must be new).
  void Set(size_t section, std::string_view key, std::string_view value);
  void Remove(size_t section, std::string_view key);
  size_t Append(std::string_view name);

 private:
  static constexpr uint32_t kNone = 0xffffffffu;
  struct Span {  // bytes [begin, end) of the buffer
    uint32_t begin = 0;
    uint32_t end = 0;
  };
  struct SectionAt {
    uint32_t header;        // the '['
    uint32_t close;         // the header line's last byte, ']'
    uint32_t body;          // the first byte after the header line
    uint32_t end;           // where the next section (or the buffer) begins
    uint32_t name_decoded;  // kNone, or the index of the decoded name in decoded_
    uint32_t edit;          // kNone, or the index in edits_
  };
  // An edited or appended section, line by line as the file will hold it.
  struct Line {
    std::string raw;      // the bytes without the newline
    bool newline = true;  // false only for a last line that had none
    bool is_pair = false;
    Pair pair;            // decoded, when is_pair
  };
  struct EditedSection {
    uint32_t section = 0;  // its index in sections_
    std::string name;  // decoded
    Line header;
    std::vector<Line> body;  // pairs, comments and blank lines, in file order
  };

  std::string_view Bytes(uint32_t begin, uint32_t end) const {
    return std::string_view(*text_).substr(begin, end - begin);
  }
  EditedSection& EditableSection(size_t i);
  // Parses the lines of the buffer from `from` (the start of a line) to `to`
  // (the start of a line or the end), appending their sections (the last
  // one ends at `to`). 0, or EBADMSG.
  [[nodiscard]] int ParseLines(uint32_t from, uint32_t to);
  // The index: open addressing over section indices, by decoded name.
  static size_t Hash(std::string_view name);
  bool Index(size_t section);  // false when the name is there already
  bool IndexAll();             // a new index of all sections; false for a name given twice
  bool Insert(size_t section, size_t hash);
  void Reindex(size_t capacity);

  std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
  std::vector<SectionAt> sections_;
  std::deque<std::string> decoded_;  // names that held an escape
  std::vector<uint64_t> slots_;      // hash tag and section index + 1, or 0 for a free slot
  std::vector<EditedSection> edits_;
  bool written_ = false;  // see Written()
};

template <typename F>
void SectionFile::ForEachPair(size_t i, F f) const {
  const SectionAt& s = sections_[i];
  if (s.edit != kNone) {
    for (const Line& line : edits_[s.edit].body)
      if (line.is_pair) f(std::string_view(line.pair.key), std::string_view(line.pair.value));
    return;
  }
  // The parse accepted these lines: each is a comment, a blank line or a pair.
  const char* const data = text_->data();
  std::string key, value;  // decoded, for texts that hold an escape
  for (uint32_t pos = s.body; pos < s.end;) {
    if (data[pos] == '#' || data[pos] == ';') {
      pos = FindByte(data, pos, s.end, '\n') + 1;
      continue;
    }
    // The first '=' or the end of the line: a blank line has no '='.
    const uint32_t eq = FindAny(data, pos, s.end, '=', '\n', '\n');
    const uint32_t end = eq < s.end && data[eq] == '=' ? FindByte(data, eq + 1, s.end, '\n') : eq;
    if (end > pos) {
      std::string_view k(data + pos, eq - pos);
      std::string_view v(data + eq + 1, end - eq - 1);
      if (k.find('\\') != std::string_view::npos) k = key = Decode(k);
      if (v.find('\\') != std::string_view::npos) v = value = Decode(v);
      f(k, v);
    }
    pos = end + 1;
  }
}

}  // namespace vorn::quor
