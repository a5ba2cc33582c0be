// The parsed file: one buffer of the file's bytes, its sections by offset,
// an index of their names, and the sections that edits turned into lines.
#include "section_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>

namespace vorn::quor {

namespace {

bool HasEscape(std::string_view text) { return text.find('\\') != std::string_view::npos; }

// The index of the first NUL in data[from, to), or `to`.
uint32_t FindNul(const char* data, uint32_t from, uint32_t to) {
  const void* at = std::memchr(data + from, '\0', to - from);
  return at == nullptr ? to : static_cast<uint32_t>(static_cast<const char*>(at) - data);
}

// About how many sections a file of `size` bytes holds, from the headers in
// its first bytes (a little more, so that the list seldom grows).
size_t EstimateSections(const char* data, uint32_t size) {
  const uint32_t sample = std::min<uint32_t>(size, 1u << 18);
  size_t headers = sample > 0 && data[0] == '[' ? 1 : 0;
  for (uint32_t at = 0; (at = FindByte(data, at, sample, '\n')) < sample; ++at) {
    if (at + 1 < sample && data[at + 1] == '[') ++headers;
  }
  if (sample == size) return headers;
  return static_cast<size_t>(static_cast<double>(headers) * size / sample * 1.05) + 16;
}

// Keys of one section seen so far: a scan for the few keys that sections
// hold, a hash set once a section grows large.
class KeySet {
 public:
  // False when `key` is there already.
  bool Insert(std::string_view key) {
    if (set_.empty()) {
      for (std::string_view k : few_)
        if (k == key) return false;
      few_.push_back(key);
      if (few_.size() > kFew) set_.insert(few_.begin(), few_.end());
      return true;
    }
    return set_.insert(key).second;
  }
  void Clear() {
    few_.clear();
    set_.clear();
  }

 private:
  static constexpr size_t kFew = 16;
  std::vector<std::string_view> few_;
  std::unordered_set<std::string_view> set_;
};

}  // namespace

int SectionFile::Parse(std::string_view text, SectionFile* out) { return ParseTaking(std::string(text), out); }

int SectionFile::ParseTaking(std::string&& text, SectionFile* out) {
  if (text.size() >= kNone) return EFBIG;
  SectionFile file;
  auto owned = std::make_shared<std::string>(std::move(text));
  file.text_ = owned;
  const uint32_t size = static_cast<uint32_t>(owned->size());
  file.sections_.reserve(EstimateSections(owned->data(), size));
  if (int e = file.ParseLines(0, size)) return e;
  if (!file.IndexAll()) return EBADMSG;  // a name given twice
  *out = std::move(file);
  return 0;
}

int SectionFile::ParseLines(uint32_t from, uint32_t to) {
  const char* const data = text_->data();
  KeySet keys;                    // of the current section
  std::deque<std::string> decoded_keys;  // the keys in `keys` that held an escape
  uint32_t pos = from;
  // A NUL makes a header or a pair malformed: no text of the library holds
  // one, and a name or key cut at it would read as another. A comment may
  // hold one. `nul` is the first NUL at or after the line being parsed.
  uint32_t nul = FindNul(data, from, to);
  while (pos < to) {
    const char first = data[pos];
    if (first == '\n') {
      ++pos;  // a blank line: bytes of the section that holds it
      continue;
    }
    if (first != '[' && first != '#' && first != ';') {
      // A pair: the key ends at the first '=' of the line.
      bool escaped = false;
      uint32_t eq = FindAny(data, pos, to, '=', '\n', '\\');
      for (; eq < to && data[eq] == '\\'; eq = FindAny(data, eq + 1, to, '=', '\n', '\\')) escaped = true;
      if (eq == to || data[eq] != '=' || sections_.empty()) return EBADMSG;
      std::string_view key(data + pos, eq - pos);
      if (escaped) {
        decoded_keys.push_back(Decode(key));
        key = decoded_keys.back();
      }
      if (!keys.Insert(key)) return EBADMSG;
      const uint32_t end = FindByte(data, eq + 1, to, '\n');
      if (nul < end) return EBADMSG;
      pos = end == to ? to : end + 1;
      continue;
    }
    const uint32_t end = FindByte(data, pos, to, '\n');
    const uint32_t next = end == to ? to : end + 1;
    if (first == '[') {
      if (end - pos < 2 || data[end - 1] != ']' || nul < end) return EBADMSG;
      if (!sections_.empty()) sections_.back().end = pos;
      SectionAt section{pos, end - 1, next, to, kNone, kNone};
      std::string_view name(data + pos + 1, end - pos - 2);
      if (HasEscape(name)) {
        section.name_decoded = static_cast<uint32_t>(decoded_.size());
        decoded_.push_back(Decode(name));
      }
      sections_.push_back(section);
      keys.Clear();
      decoded_keys.clear();
    }
    // A comment: bytes of the section that holds it.
    if (nul < end) nul = FindNul(data, end, to);
    pos = next;
  }
  return 0;
}

namespace {

// How many bytes a and b have in common at their starts; at their ends,
// within the last `limit` bytes.
size_t CommonPrefix(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  constexpr size_t kChunk = 4096;
  size_t at = 0;
  while (at + kChunk <= n && std::memcmp(a.data() + at, b.data() + at, kChunk) == 0) at += kChunk;
  while (at < n && a[at] == b[at]) ++at;
  return at;
}

size_t CommonSuffix(std::string_view a, std::string_view b, size_t limit) {
  constexpr size_t kChunk = 4096;
  size_t q = 0;
  while (q + kChunk <= limit &&
         std::memcmp(a.data() + a.size() - q - kChunk, b.data() + b.size() - q - kChunk, kChunk) == 0)
    q += kChunk;
  while (q < limit && a[a.size() - q - 1] == b[b.size() - q - 1]) ++q;
  return q;
}

}  // namespace

int SectionFile::ParseAgain(const SectionFile& before, std::string&& text, SectionFile* out) {
  if (text.size() >= kNone) return EFBIG;
  const std::string_view old = before.Source();
  const uint32_t first_header = before.sections_.empty() ? kNone : before.sections_.front().header;
  const size_t p = CommonPrefix(old, text);
  // Only the sections that the differing bytes touch are parsed again: from
  // the one that holds the last byte in common at the start to the first
  // that begins after the first byte in common at the end. A change before
  // the second byte of the first section, or to an edited parse, is parsed
  // whole.
  if (before.Edited() || first_header == kNone || p <= first_header) return ParseTaking(std::move(text), out);
  const size_t q = CommonSuffix(old, text, std::min(old.size(), text.size()) - p);
  const size_t old_tail = old.size() - q;  // where the bytes in common at the end begin
  // s0: the section that holds byte p - 1; k1: the first section after s0
  // whose header begins after old_tail (its line, and all that follow, are
  // the same bytes, moved by delta).
  const auto& all = before.sections_;
  // The index of the first section from `from` on whose header begins after `at`.
  const auto first_after = [&all](size_t from, size_t at) {
    return static_cast<size_t>(std::upper_bound(all.begin() + static_cast<long>(from), all.end(),
                                                static_cast<uint32_t>(at),
                                                [](uint32_t x, const SectionAt& s) { return x < s.header; }) -
                               all.begin());
  };
  const size_t s0 = first_after(0, p - 1) - 1;
  const size_t k1 = first_after(s0, old_tail);
  const int64_t delta = static_cast<int64_t>(text.size()) - static_cast<int64_t>(old.size());

  SectionFile file;
  auto owned = std::make_shared<std::string>(std::move(text));
  file.text_ = owned;
  const uint32_t size = static_cast<uint32_t>(owned->size());
  const uint32_t to = k1 < all.size() ? static_cast<uint32_t>(all[k1].header + delta) : size;
  file.decoded_ = before.decoded_;
  file.sections_.reserve(all.size() + 16);
  file.sections_.assign(all.begin(), all.begin() + static_cast<long>(s0));
  if (int e = file.ParseLines(all[s0].header, to)) return e;
  const size_t parsed = file.sections_.size() - s0;
  for (size_t k = k1; k < all.size(); ++k) {
    SectionAt s = all[k];
    s.header = static_cast<uint32_t>(s.header + delta);
    s.close = static_cast<uint32_t>(s.close + delta);
    s.body = static_cast<uint32_t>(s.body + delta);
    s.end = static_cast<uint32_t>(s.end + delta);
    file.sections_.push_back(s);
  }
  // The index stands when the sections parsed again have the names, in
  // order, of those they replace: the same names at the same indices.
  bool same_names = parsed == k1 - s0;
  for (size_t k = 0; same_names && k < parsed; ++k) same_names = file.SectionName(s0 + k) == before.SectionName(s0 + k);
  if (same_names) {
    file.slots_ = before.slots_;
  } else if (!file.IndexAll()) {
    return EBADMSG;  // a name given twice
  }
  *out = std::move(file);
  return 0;
}

std::string_view SectionFile::SectionName(size_t i) const {
  const SectionAt& s = sections_[i];
  if (s.edit != kNone) return edits_[s.edit].name;
  if (s.name_decoded != kNone) return decoded_[s.name_decoded];
  return Bytes(s.header + 1, s.close);
}

size_t SectionFile::Hash(std::string_view name) { return std::hash<std::string_view>()(name); }

namespace {

// A slot of the index: the upper half of the name's hash beside the section
// index + 1 (0: free), so that a probe looks at another section's name only
// when the hashes agree.
uint64_t Slot(size_t hash, size_t section) {
  return (static_cast<uint64_t>(hash >> 32) << 32) | static_cast<uint64_t>(section + 1);
}
uint32_t SlotSection(uint64_t slot) { return static_cast<uint32_t>(slot) - 1; }
bool SlotTagged(uint64_t slot, size_t hash) { return (slot >> 32) == static_cast<uint64_t>(hash >> 32); }

}  // namespace

bool SectionFile::Index(size_t section) {
  if (3 * (section + 1) > 2 * slots_.size()) Reindex(slots_.empty() ? 64 : 2 * slots_.size());
  return Insert(section, Hash(SectionName(section)));
}

bool SectionFile::IndexAll() {
  size_t slots = 64;
  while (2 * slots < 3 * sections_.size()) slots *= 2;
  slots_.assign(slots, 0);
  // The slots of a large file lie far apart in memory: each one is fetched
  // while the sections before it go in.
  constexpr size_t kAhead = 16;
  size_t hashes[kAhead];
  const size_t n = sections_.size();
  for (size_t i = 0; i < n + kAhead; ++i) {
    if (i >= kAhead && !Insert(i - kAhead, hashes[(i - kAhead) % kAhead])) return false;
    if (i < n) {
      hashes[i % kAhead] = Hash(SectionName(i));
      __builtin_prefetch(&slots_[hashes[i % kAhead] & (slots - 1)], 1);
    }
  }
  return true;
}

bool SectionFile::Insert(size_t section, size_t hash) {
  const std::string_view name = SectionName(section);
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    if (slots_[at] == 0) {
      slots_[at] = Slot(hash, section);
      return true;
    }
    if (SlotTagged(slots_[at], hash) && SectionName(SlotSection(slots_[at])) == name) return false;
  }
}

void SectionFile::Reindex(size_t capacity) {
  std::vector<uint64_t> slots(capacity, 0);
  const size_t mask = capacity - 1;
  for (uint64_t slot : slots_) {
    if (slot == 0) continue;
    const size_t hash = Hash(SectionName(SlotSection(slot)));
    size_t at = hash & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = slot;
  }
  slots_.swap(slots);
}

long SectionFile::Find(std::string_view name, size_t hint) const {
  // Names are unique, so the section at `hint` that has the name is the one.
  if (hint < sections_.size() && SectionName(hint) == name) return static_cast<long>(hint);
  return Find(name);
}

long SectionFile::Find(std::string_view name) const {
  if (slots_.empty()) return -1;
  const size_t hash = Hash(name);
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask) {
    if (SlotTagged(slots_[at], hash) && SectionName(SlotSection(slots_[at])) == name)
      return static_cast<long>(SlotSection(slots_[at]));
  }
  return -1;
}

std::vector<Pair> SectionFile::Pairs(size_t i) const {
  std::vector<Pair> pairs;
  ForEachPair(i, [&pairs](std::string_view k, std::string_view v) { pairs.push_back({std::string(k), std::string(v)}); });
  return pairs;
}

SectionFile::EditedSection& SectionFile::EditableSection(size_t i) {
  written_ = false;  // the caller is about to change the section
  SectionAt& s = sections_[i];
  if (s.edit != kNone) return edits_[s.edit];
  EditedSection edited;
  edited.section = static_cast<uint32_t>(i);
  edited.name = std::string(SectionName(i));
  const std::string& text = *text_;
  // Split the section's bytes into lines as the parse saw them.
  uint32_t pos = s.header;
  bool header = true;
  while (pos < s.end) {
    size_t nl = text.find('\n', pos);
    uint32_t end = nl == std::string::npos || nl >= s.end ? s.end : static_cast<uint32_t>(nl);
    Line line;
    line.raw = text.substr(pos, end - pos);
    line.newline = end < text.size();
    pos = line.newline ? end + 1 : end;
    if (header) {
      edited.header = std::move(line);
      header = false;
      continue;
    }
    const std::string& raw = line.raw;
    if (!raw.empty() && raw[0] != '#' && raw[0] != ';') {
      size_t eq = raw.find('=');
      line.is_pair = true;
      line.pair = {Decode(std::string_view(raw).substr(0, eq)), Decode(std::string_view(raw).substr(eq + 1))};
    }
    edited.body.push_back(std::move(line));
  }
  edits_.push_back(std::move(edited));
  s.edit = static_cast<uint32_t>(edits_.size() - 1);
  return edits_.back();
}

TextPieces SectionFile::Pieces() const {
  const std::string& text = *text_;
  TextPieces out;
  if (edits_.empty()) {
    if (!text.empty()) out.push_back(text);
    return out;
  }
  static constexpr std::string_view kNewline = "\n";
  bool lacks_newline = false;  // the last line out has no newline yet
  auto emit_bytes = [&](uint32_t begin, uint32_t end) {
    if (begin == end) return;
    if (lacks_newline) out.push_back(kNewline);
    out.push_back(Bytes(begin, end));
    lacks_newline = text[end - 1] != '\n';
  };
  auto emit_line = [&](const Line& line) {
    // A line that lost its place as the last one gets the newline it lacked.
    if (lacks_newline) out.push_back(kNewline);
    if (!line.raw.empty()) out.push_back(line.raw);
    if (line.newline) out.push_back(kNewline);
    lacks_newline = !line.newline;
  };
  // Runs of unedited sections (and the lines before the first section) go
  // out as the bytes they were; the edited ones in file order, the appended
  // ones last. Found from the edits, not by a pass over every section.
  std::vector<uint32_t> order;
  order.reserve(edits_.size());
  for (const EditedSection& edited : edits_) order.push_back(edited.section);
  std::sort(order.begin(), order.end());
  uint32_t run = 0;
  for (const uint32_t i : order) {
    const SectionAt& s = sections_[i];
    const EditedSection& edited = edits_[s.edit];
    const bool appended = s.header == kNone;
    emit_bytes(run, appended ? static_cast<uint32_t>(text.size()) : s.header);
    run = appended ? static_cast<uint32_t>(text.size()) : s.end;
    emit_line(edited.header);
    for (const Line& line : edited.body) emit_line(line);
  }
  emit_bytes(run, static_cast<uint32_t>(text.size()));
  return out;
}

std::string SectionFile::Text() const {
  if (edits_.empty()) return *text_;
  const TextPieces pieces = Pieces();
  std::string out;
  out.reserve(SizeOf(pieces));
  for (std::string_view p : pieces) out.append(p);
  return out;
}

void SectionFile::Set(size_t section, std::string_view key, std::string_view value) {
  if (sections_[section].edit == kNone) {
    // Unchanged values leave the section as it was parsed.
    bool same = false;
    ForEachPair(section, [&](std::string_view k, std::string_view v) { same = same || (k == key && v == value); });
    if (same) return;
  }
  std::vector<Line>& body = EditableSection(section).body;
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

void SectionFile::Remove(size_t section, std::string_view key) {
  bool found = false;
  ForEachPair(section, [&](std::string_view k, std::string_view) { found = found || k == key; });
  if (!found) return;
  std::vector<Line>& body = EditableSection(section).body;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i].is_pair && body[i].pair.key == key) {
      body.erase(body.begin() + static_cast<long>(i));
      return;
    }
  }
}

size_t SectionFile::Append(std::string_view name) {
  if (sections_.size() + 1 >= kNone || edits_.size() + 1 >= kNone) throw std::bad_alloc();
  written_ = false;
  EditedSection edited;
  edited.name = std::string(name);
  edited.header.raw = "[" + EncodeName(name) + "]";
  // Room for this section first, so that nothing below can fail half-way;
  // by half again, so that a run of appends does not copy the list of
  // sections at each.
  const auto room = [](auto& v) {
    if (v.size() == v.capacity()) v.reserve(v.size() + v.size() / 2 + 1);
  };
  room(edits_);
  room(sections_);
  const uint32_t at = static_cast<uint32_t>(sections_.size());
  edited.section = at;
  edits_.push_back(std::move(edited));
  sections_.push_back({kNone, kNone, kNone, kNone, kNone, static_cast<uint32_t>(edits_.size() - 1)});
  try {
    Index(at);  // a name that is there already stays found at its first section
  } catch (...) {
    sections_.pop_back();
    edits_.pop_back();
    throw;
  }
  return at;
}

}  // namespace vorn::quor
