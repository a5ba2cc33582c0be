// QUORFileCheck: where and why a section file is malformed.
//
// The parser answers only "malformed". It reads the text line by line and
// stops at the first line that breaks the text form, so a prefix of the
// file made of whole lines is malformed exactly when it holds that line:
// the first malformed line is found by a binary search over the prefixes.
// Why the line breaks the form is found by parsing it again on its own
// (after the prefix before it, or after a section header of its own), so
// that the reasons follow the parser's rules rather than a copy of them.
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "file_io.h"
#include "quor/quor.h"
#include "section_file.h"

namespace {

using vorn::quor::SectionFile;

bool Parses(std::string_view text, SectionFile* out) { return SectionFile::Parse(text, out) == 0; }

// Why `line` (without its newline) cannot follow `before`, the parsed lines
// in front of it.
std::string Reason(const SectionFile& before, const std::string& line) {
  SectionFile alone;
  // Only a comment may hold a NUL, and a comment is never malformed.
  if (line.find('\0') != std::string::npos) return "a NUL byte in a section header or a KEY=VALUE pair";
  if (!line.empty() && line[0] == '[') {
    if (Parses(line + "\n", &alone) && alone.SectionCount() == 1) return "section " + line + " appears twice";
    return "unclosed section header (it does not end with ])";
  }
  if (!Parses("[x]\n" + line + "\n", &alone)) return "neither a section header, a KEY=VALUE pair nor a comment";
  if (before.SectionCount() == 0) return "KEY=VALUE pair before the first section header";
  return "key " + vorn::quor::EncodeKey(alone.Pairs(0).at(0).key) + " appears twice in section [" +
         vorn::quor::EncodeName(before.SectionName(before.SectionCount() - 1)) + "]";
}

// The first malformed line of `text` (which does not parse): its number from
// 1 and the reason; 0 when every prefix parses.
int FirstMalformedLine(const std::string& text, std::string* reason) {
  std::vector<size_t> ends;  // ends[i]: offset just past line i + 1
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    ends.push_back(pos);
  }
  SectionFile scratch;
  size_t lo = 1, hi = ends.size();  // the answer lies in [lo, hi]
  if (hi == 0 || Parses(text, &scratch)) return 0;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (Parses(std::string_view(text).substr(0, ends[mid - 1]), &scratch)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const size_t start = lo == 1 ? 0 : ends[lo - 2];
  SectionFile before;
  if (!Parses(std::string_view(text).substr(0, start), &before)) return 0;
  std::string line = text.substr(start, ends[lo - 1] - start);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  *reason = Reason(before, line);
  return static_cast<int>(lo);
}

void Copy(const std::string& text, char* out, size_t size) {
  if (out != nullptr && size > 0) std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

int QUORFileCheck(const char* path, int* line, char* reason, size_t reason_size) {
  if (line != nullptr) *line = 0;
  Copy("", reason, reason_size);
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  try {
    SectionFile file;
    const int err = vorn::quor::Load(path, &file);
    if (err == 0) return static_cast<int>(file.SectionCount());
    if (err == EBADMSG) {
      // Read again for the text: a writer may have replaced the file since,
      // in which case no line is named.
      std::ifstream in(path, std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string why;
      const int n = in.bad() ? 0 : FirstMalformedLine(text, &why);
      if (line != nullptr) *line = n;
      Copy(why, reason, reason_size);
    }
    errno = err;
    return -1;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
}
