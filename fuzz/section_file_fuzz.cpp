// Fuzz target for the section-file text form. Any input that parses must
// come back byte for byte, and reparse to the same sections and pairs; any
// names, keys and values written through the editor must read back as given
// and leave the other sections alone. The library's parse and edits must
// also agree with the line-by-line parser it replaced (line_file.h): the
// same texts accepted and rejected, the same sections and pairs read, the
// same bytes after the same edits. A parse that reuses that of an earlier
// version must agree with one of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "line_file.h"
#include "section_file.h"

namespace {

using Model = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

template <typename File>
Model ModelOf(const File& file) {
  Model model;
  for (size_t i = 0; i < file.SectionCount(); ++i) {
    model.push_back({std::string(file.SectionName(i)), {}});
    for (const vorn::quor::Pair& p : file.Pairs(i)) model.back().second.push_back({p.key, p.value});
  }
  return model;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

vorn::quor::SectionFile Reparse(const vorn::quor::SectionFile& file) {
  vorn::quor::SectionFile again;
  Check(vorn::quor::SectionFile::Parse(file.Text(), &again) == 0);
  return again;
}

// The input split at NUL bytes: the texts that C callers can pass.
std::vector<std::string> Texts(std::string_view input) {
  std::vector<std::string> texts;
  size_t pos = 0;
  while (pos <= input.size() && texts.size() < 64) {
    size_t nul = input.find('\0', pos);
    if (nul == std::string_view::npos) nul = input.size();
    texts.emplace_back(input.substr(pos, nul - pos));
    pos = nul + 1;
  }
  return texts;
}

// Writes texts as "name, key, value, key, value, ..." sections (a name
// starts a section when a text begins with 0x01, after which it is dropped)
// into `file`, and checks that every section reads back as written.
void EditRoundTrip(vorn::quor::SectionFile file, const std::vector<std::string>& texts) {
  Model before = ModelOf(file);
  std::map<std::string, std::map<std::string, std::string>> expected;
  std::string section = texts.empty() ? "" : texts[0];
  for (size_t i = 1; i + 1 < texts.size(); i += 2) {
    const std::string& t = texts[i];
    if (!t.empty() && t[0] == '\x01') {
      section = t.substr(1);
      --i;  // the next text is a key
      continue;
    }
    long at = file.Find(section);
    if (at < 0) at = static_cast<long>(file.Append(section));
    file.Set(static_cast<size_t>(at), t, texts[i + 1]);
    expected[section][t] = texts[i + 1];
  }
  for (const std::string& t : texts) {
    Check(vorn::quor::Decode(vorn::quor::EncodeName(t)) == t);
    Check(vorn::quor::Decode(vorn::quor::EncodeKey(t)) == t);
    Check(vorn::quor::Decode(vorn::quor::EncodeValue(t)) == t);
  }
  vorn::quor::SectionFile again = Reparse(file);
  Check(ModelOf(again) == ModelOf(file));
  for (const auto& [name, pairs] : expected) {
    long at = again.Find(name);
    Check(at >= 0);
    std::map<std::string, std::string> got;
    for (const vorn::quor::Pair& p : again.Pairs(static_cast<size_t>(at))) got[p.key] = p.value;
    for (const auto& [k, v] : pairs) Check(got.count(k) == 1 && got[k] == v);
  }
  // Sections that no edit named are exactly as they were.
  for (const auto& [name, pairs] : before) {
    if (expected.count(name) != 0) continue;
    long at = again.Find(name);
    Check(at >= 0);
    Check(ModelOf(again)[static_cast<size_t>(at)].second == pairs);
  }
}


// Runs the same edits on the library's parse and on the former one: texts
// taken in threes as (section, key, value); an empty value removes the key,
// a section that is not there is appended first.
void EditBoth(vorn::quor::SectionFile file, vorn::fuzz::LineFile lines, const std::vector<std::string>& texts) {
  for (size_t i = 0; i + 2 < texts.size(); i += 3) {
    const std::string& section = texts[i];
    long at = file.Find(section);
    Check(at == lines.Find(section));
    if (at < 0) {
      at = static_cast<long>(file.Append(section));
      Check(static_cast<size_t>(at) == lines.Append(section));
    }
    if (texts[i + 2].empty()) {
      file.Remove(static_cast<size_t>(at), texts[i + 1]);
      lines.Remove(static_cast<size_t>(at), texts[i + 1]);
    } else {
      file.Set(static_cast<size_t>(at), texts[i + 1], texts[i + 2]);
      lines.Set(static_cast<size_t>(at), texts[i + 1], texts[i + 2]);
    }
    Check(file.Text() == lines.Text());
  }
  Check(ModelOf(file) == ModelOf(lines));
}

void AgreeWithLineParser(std::string_view input) {
  vorn::quor::SectionFile file;
  vorn::fuzz::LineFile lines;
  const int rc = vorn::quor::SectionFile::Parse(input, &file);
  Check(rc == vorn::fuzz::LineFile::Parse(input, &lines));
  if (rc != 0) return;
  Check(file.Text() == lines.Text());
  Check(ModelOf(file) == ModelOf(lines));
  for (size_t i = 0; i < lines.SectionCount(); ++i) Check(file.Find(lines.SectionName(i)) == lines.Find(lines.SectionName(i)));
  std::vector<std::string> texts = Texts(input.substr(0, 512));
  // Edits that name the file's own sections and keys, then arbitrary ones.
  std::vector<std::string> own;
  for (size_t i = 0; i < lines.SectionCount() && own.size() < 60; ++i) {
    for (const vorn::quor::Pair& p : lines.Pairs(i)) {
      own.insert(own.end(), {lines.SectionName(i), p.key, own.size() % 2 == 0 ? p.value + "x" : ""});
    }
    own.insert(own.end(), {lines.SectionName(i), "added", "1"});
  }
  EditBoth(file, lines, own);
  EditBoth(file, lines, texts);
}

// A parse of `later` that reuses the parse of `earlier` agrees with a parse
// of its own: the same acceptance, sections, pairs, bytes and lookups.
void ParseAgainAgrees(std::string_view earlier, std::string_view later) {
  vorn::quor::SectionFile before;
  if (vorn::quor::SectionFile::Parse(earlier, &before) != 0) return;
  vorn::quor::SectionFile whole, again;
  const int rc = vorn::quor::SectionFile::Parse(later, &whole);
  Check(vorn::quor::SectionFile::ParseAgain(before, std::string(later), &again) == rc);
  if (rc != 0) return;
  Check(again.Text() == later);
  Check(ModelOf(again) == ModelOf(whole));
  for (size_t i = 0; i < whole.SectionCount(); ++i) {
    Check(again.Find(whole.SectionName(i)) == static_cast<long>(i));
    Check(again.Find(whole.SectionName(i), i) == static_cast<long>(i));
  }
  Check(again.Find("\x01 no such section") == whole.Find("\x01 no such section"));
  // And the reused parse edits as the whole one does.
  if (whole.SectionCount() > 0) {
    whole.Set(0, "k", "v");
    again.Set(0, "k", "v");
    Check(again.Text() == whole.Text());
  }
}

// Later versions of the input: the bytes after a 0x02 byte, when the input
// holds one, against those before it; and the input with a stretch replaced
// by bytes of its own, at places that its first bytes choose.
void ParseAgainOfLaterVersions(std::string_view input) {
  const size_t split = input.find('\x02');
  if (split != std::string_view::npos) {
    ParseAgainAgrees(input.substr(0, split), input.substr(split + 1));
    return;
  }
  if (input.size() < 4) return;
  const auto at = [&](size_t i) { return static_cast<unsigned char>(input[i]); };
  const size_t n = input.size();
  for (size_t round = 0; round < 3; ++round) {
    const size_t from = (at(round) * 131 + at(n - 1 - round)) % (n + 1);
    const size_t length = at(round + 1) % 8 == 0 ? 0 : at(round + 1) % 24;
    const size_t to = std::min(n, from + length);
    const size_t take = at((round + 2) % n) % 12;
    const size_t source = (from * 7 + 3) % n;
    std::string later(input.substr(0, from));
    later += input.substr(source, take);
    later += input.substr(to);
    ParseAgainAgrees(input, later);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  AgreeWithLineParser(input);
  ParseAgainOfLaterVersions(input);
  vorn::quor::SectionFile file;
  if (vorn::quor::SectionFile::Parse(input, &file) == 0) {
    Check(file.Text() == input);
    Check(ModelOf(Reparse(file)) == ModelOf(file));
    // Edit the parsed file with texts taken from its own bytes.
    EditRoundTrip(file, Texts(input.substr(0, 256)));
  }
  EditRoundTrip(vorn::quor::SectionFile(), Texts(input));
  return 0;
}
