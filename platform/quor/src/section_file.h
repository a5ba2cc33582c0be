// Section files inside the core library: the text form (docs/registry-format.md),
// a parsed file that keeps every line it does not change, and the locked,
// atomic read-modify-write. Shared by libquor and the service library; no
// exported symbol of libquor is used here.
//
// Errors are errno values: 0 is success, anything else the reason (EBADMSG for
// a malformed file). Nothing here throws except std::bad_alloc, which the C
// layers turn into ENOMEM.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

namespace quor {

// ------------------------------------------------------------ text form

// Each gives the text as it is written in a file; Decode undoes any of them.
std::string EncodeName(std::string_view name);
std::string EncodeKey(std::string_view key);
std::string EncodeValue(std::string_view value);
// Reads `\\` and `\xHH` (HH not 00); any other backslash stands for itself.
std::string Decode(std::string_view text);

struct Pair {
  std::string key;
  std::string value;
};

// One parsed section file. Lines that are no pair (comments, blank lines)
// and the lines of pairs that no edit touched keep their bytes exactly, so
// Text() of an unedited file is the text that was parsed.
class SectionFile {
 public:
  // Parses `text`. 0, or EBADMSG when it is malformed (*out then unchanged).
  [[nodiscard]] static int Parse(std::string_view text, SectionFile* out);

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

// -------------------------------------------------------- file access

// Reads the whole file at `path` (one version of it: writers replace files
// by rename) and parses it. ENOENT when missing; EBADMSG when malformed.
[[nodiscard]] int Load(const std::string& path, SectionFile* out);

// Like Load, but shares the parsed file with an earlier call of this process
// that read the same bytes (the library's readers call once per section).
// What a call sees is the file's current version, whoever wrote it and
// however: the file is read and compared with the bytes of the shared parse,
// unless its stat data (device, inode, size, modification and change times)
// are those of that reading and its times were then already older than the
// reading by a margin (2 s), so that no later write can have kept them.
// Safe to call from several threads.
[[nodiscard]] int LoadShared(const std::string& path, std::shared_ptr<const SectionFile>* out);

// Test access: the margin after which a file's times count as settled, and
// how many times LoadShared has read a file in this process.
void TEST_SetSettledAfter(long long nanoseconds);
long TEST_FileReads();

// What an edit does to the parsed file. `exists` is false when the file is
// missing (then `file` is empty). Returns 0 to write the result, or an errno
// value to write nothing and make Rewrite return that value.
using Edit = std::function<int(SectionFile* file, bool exists)>;

enum class Missing { kFail, kCreate };

// The locked read-modify-write. Takes the library's exclusive lock on
// ".NAME.lock" beside the file (blocking until no other writer holds it),
// loads the file, runs `edit`, and when the text changed writes it to a
// temporary file in the same directory, flushes it, renames it over the file
// and flushes the directory. The file keeps its mode and owner; a created
// file gets mode 0644 and the writer's owner. On failure the file is as it
// was and no temporary file stays. A missing file is ENOENT with kFail
// (nothing is created, not even the lock file); with kCreate the edit sees
// an empty file.
[[nodiscard]] int Rewrite(const std::string& path, Missing missing, const Edit& edit);

}  // namespace quor
