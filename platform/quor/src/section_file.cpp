#include "section_file.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <time.h>
#include <sys/file.h>
#include <unistd.h>
#include <vorn/unique_fd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "crash_point.h"

namespace quor {

// ------------------------------------------------------------ text form

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendHex(std::string* out, unsigned char c) {
  out->push_back('\\');
  out->push_back('x');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 0xf]);
}

// `special(i, c)` says whether byte c at index i must be written as \xHH
// beyond what every text escapes (the backslash and control bytes).
template <typename Special>
std::string Encode(std::string_view text, Special special) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f || special(i, c)) {
      AppendHex(&out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EncodeName(std::string_view name) {
  return Encode(name, [](size_t, unsigned char c) { return c == ']'; });
}

std::string EncodeKey(std::string_view key) {
  return Encode(key, [](size_t i, unsigned char c) {
    return c == '=' || (i == 0 && (c == '[' || c == '#' || c == ';'));
  });
}

std::string EncodeValue(std::string_view value) {
  return Encode(value, [](size_t, unsigned char) { return false; });
}

std::string Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] == '\\') {
        out.push_back('\\');
        ++i;
        continue;
      }
      if (text[i + 1] == 'x' && i + 3 < text.size()) {
        int hi = HexDigit(text[i + 2]);
        int lo = HexDigit(text[i + 3]);
        // \x00 is no escape: texts of the library never hold a NUL byte.
        if (hi >= 0 && lo >= 0 && (hi | lo) != 0) {
          out.push_back(static_cast<char>(hi * 16 + lo));
          i += 3;
          continue;
        }
      }
    }
    out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------- parsed file

namespace {

bool HasEscape(std::string_view text) { return text.find('\\') != std::string_view::npos; }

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
      pos = end == to ? to : end + 1;
      continue;
    }
    const uint32_t end = FindByte(data, pos, to, '\n');
    const uint32_t next = end == to ? to : end + 1;
    if (first == '[') {
      if (end - pos < 2 || data[end - 1] != ']') return EBADMSG;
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
  written_ = nullptr;  // the caller is about to change the section
  SectionAt& s = sections_[i];
  if (s.edit != kNone) return edits_[s.edit];
  EditedSection edited;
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

std::string SectionFile::Text() const {
  const std::string& text = *text_;
  if (edits_.empty()) return text;
  if (written_ != nullptr) return *written_;
  // Reserved at its final size or a little more (the unedited bytes of
  // edited sections are counted, newlines that a line may gain are not
  // left out): growing a text of many megabytes would copy it and touch
  // twice its memory.
  size_t size = text.size() + 1;
  for (const EditedSection& edited : edits_) {
    size += edited.header.raw.size() + 2;
    for (const Line& line : edited.body) size += line.raw.size() + 1;
  }
  std::string out;
  out.reserve(size);
  bool lacks_newline = false;  // the last line out has no newline yet
  auto emit_bytes = [&](uint32_t begin, uint32_t end) {
    if (begin == end) return;
    if (lacks_newline) out.push_back('\n');
    out.append(text, begin, end - begin);
    lacks_newline = text[end - 1] != '\n';
  };
  auto emit_line = [&](const Line& line) {
    // A line that lost its place as the last one gets the newline it lacked.
    if (lacks_newline) out.push_back('\n');
    out += line.raw;
    if (line.newline) out.push_back('\n');
    lacks_newline = !line.newline;
  };
  // Runs of unedited sections (and the lines before the first section) go
  // out as the bytes they were.
  uint32_t run = 0;
  for (const SectionAt& s : sections_) {
    if (s.edit == kNone) continue;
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
  written_ = nullptr;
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

// ---------------------------------------------------------- file access

namespace {

using Fd = vorn::UniqueFd;

// Reads fd, of `size` bytes by its stat data, to its end into *out. The
// buffer is reserved for that size and one byte more (to see the end), so
// that a file that kept its size is read without a copy.
[[nodiscard]] int ReadAll(int fd, off_t size, std::string* out) {
  std::string text;
  text.reserve(static_cast<size_t>(size) + 1);
  size_t used = 0;
  for (;;) {
    // A file that grew since its stat data grows the buffer by half at least.
    if (used == text.size()) text.resize(text.capacity() > used ? text.capacity() : used + std::max<size_t>(65536, used / 2));
    ssize_t n = read(fd, &text[used], text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  *out = std::move(text);
  return 0;
}

[[nodiscard]] int WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = HookedWrite(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Opens and reads the file `name` in dirfd (AT_FDCWD: a path). ENOENT when
// missing. Writers pass O_NOFOLLOW: they replace the name, and so would
// replace a symbolic link by a file (ELOOP instead).
[[nodiscard]] int ReadFile(int dirfd, const std::string& name, int flags, std::string* text,
                           struct stat* st) {
  Fd fd(openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.valid()) return errno;
  if (fstat(fd.get(), st) != 0) return errno;
  if (!S_ISREG(st->st_mode)) return EINVAL;
  return ReadAll(fd.get(), st->st_size, text);
}

// The locks of the library's writers that the calling thread holds across
// calls (HoldWriterLocks to ReleaseWriterLocks), each the open lock file
// that carries the flock, with its device and inode. Each thread sees its
// own; a child after fork starts with none (its copies of the descriptors
// are closed: the parent's stay held).
struct HeldLock {
  dev_t dev;
  ino_t ino;
  Fd fd;
};
struct HeldLocks {
  bool holding = false;
  std::vector<HeldLock> held;
  std::string last_path;  // a path whose lock is among them, as a reader passed it

  bool Holds(dev_t dev, ino_t ino) const {
    for (const HeldLock& h : held)
      if (h.dev == dev && h.ino == ino) return true;
    return false;
  }
};

HeldLocks& ThreadHeldLocks() {
  thread_local HeldLocks locks;
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { ThreadHeldLocks() = HeldLocks(); }); });
  return locks;
}

// The exclusive lock of the library's writers: flock on ".NAME.lock" in the
// file's directory. The section file itself cannot carry the lock, since
// every write replaces its inode. A lock file that this writer creates takes
// the owner and the read/write bits of the section file, so whoever may
// write the file may lock it, and nobody else. A thread that holds its
// writer locks across calls keeps this one until it releases them, and does
// not wait for a lock that it holds already.
class WriterLock {
 public:
  [[nodiscard]] int Acquire(int dirfd, const std::string& lock_name, const struct stat* target) {
    bool created = true;
    int fd = openat(dirfd, lock_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
      created = false;
      fd = openat(dirfd, lock_name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return errno;
    fd_.reset(fd);
    if (created && target != nullptr) {
      // Best effort: a writer without the right keeps the lock file its own.
      if (fchown(fd, target->st_uid, target->st_gid) == 0) fchmod(fd, target->st_mode & 0660);
    }
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    HeldLocks& locks = ThreadHeldLocks();
    if (locks.Holds(st.st_dev, st.st_ino)) return 0;
    while (flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    if (locks.holding) locks.held.push_back({st.st_dev, st.st_ino, std::move(fd_)});
    return 0;
  }

 private:
  Fd fd_;  // closing it releases the flock
};

// Removes the temporary name unless told that it is gone.
class TempName {
 public:
  TempName(int dirfd, const std::string& name) : dirfd_(dirfd), name_(name) {}
  ~TempName() {
    if (linked_) unlinkat(dirfd_, name_.c_str(), 0);
  }
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  void set_linked(bool linked) { linked_ = linked; }
  const char* c_str() const { return name_.c_str(); }

 private:
  int dirfd_;
  std::string name_;
  bool linked_ = false;
};

// Writes `text` as the new version of `name` in dirfd: to a temporary file
// that has no name while it is written (O_TMPFILE where the file system
// offers it), flushed, given the old file's mode and owner, linked as
// `temp_name` and renamed over `name`; then the directory is flushed.
// `unnamed_written`, when the text went to an unnamed temporary file, is
// called with its descriptor once the text is written and flushed, before
// the file gets a name that another program could open it by.
[[nodiscard]] int Replace(int dirfd, const std::string& name, const std::string& temp_name,
                          const std::string& text, const struct stat* old,
                          const std::function<void(int fd)>& unnamed_written) {
  TempName temp(dirfd, temp_name);
  int fd = NamedTemporaryOnly() ? -1 : openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  bool anonymous = fd >= 0;
  if (!anonymous) {
    fd = openat(dirfd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    temp.set_linked(true);
  }
  Fd file(fd);
  CrashPoint(Step::kCreate);
  if (int e = WriteAll(fd, text)) return e;
  struct stat now;
  if (fstat(fd, &now) != 0) return errno;
  if (old != nullptr && (now.st_uid != old->st_uid || now.st_gid != old->st_gid) &&
      fchown(fd, old->st_uid, old->st_gid) != 0)
    return errno;
  CrashPoint(Step::kOwner);
  // After the chown, which clears set-id bits.
  if (fchmod(fd, old != nullptr ? (old->st_mode & 07777) : 0644) != 0) return errno;
  CrashPoint(Step::kMode);
  if (fsync(fd) != 0) return errno;
  CrashPoint(Step::kFlush);
  if (anonymous) {
    unnamed_written(fd);
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, dirfd, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    temp.set_linked(true);
    CrashPoint(Step::kLink);
  }
  if (renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return errno;
  temp.set_linked(false);
  CrashPoint(Step::kRename);
  // The new version is in place; a failed flush of the directory is still
  // reported, since the rename may not survive a crash.
  if (fsync(dirfd) != 0) return errno;
  CrashPoint(Step::kDirFlush);
  return 0;
}

void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

}  // namespace

int Load(const std::string& path, SectionFile* out) {
  std::string text;
  struct stat st;
  if (int e = ReadFile(AT_FDCWD, path, 0, &text, &st)) return e;
  return SectionFile::ParseTaking(std::move(text), out);
}

namespace {

// What stat tells of a file's identity and content: every write of the
// content or replacement of the file changes at least one member.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {0, 0};
  struct timespec ctime = {0, 0};

  static Stamp Of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && Same(mtime, o.mtime) && Same(ctime, o.ctime);
  }
  static bool Same(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
};

// The identity that decides what the caller may open: effective user,
// effective capabilities, and, unless the capabilities override file
// permissions (root's, usually), effective group and supplementary groups.
struct Credentials {
  static constexpr int kFewGroups = 32;
  uid_t euid = 0;
  uint32_t caps[2] = {0, 0};
  bool overrides = false;  // CAP_DAC_OVERRIDE: groups do not matter
  gid_t egid = 0;
  int group_count = 0;  // -1: more than kFewGroups, compared through `more`
  gid_t few[kFewGroups];
  std::vector<gid_t> more;

  static Credentials Current() {
    Credentials c;
    c.euid = geteuid();
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) == 0) {
      c.caps[0] = data[0].effective;
      c.caps[1] = data[1].effective;
      c.overrides = (c.caps[0] & (1u << CAP_DAC_OVERRIDE)) != 0;
    } else {
      c.caps[0] = c.caps[1] = 0xffffffffu;  // unknown: never equal to a real set
    }
    if (c.overrides) return c;
    c.egid = getegid();
    c.group_count = getgroups(kFewGroups, c.few);
    if (c.group_count < 0) {
      c.group_count = -1;
      int n = getgroups(0, nullptr);
      c.more.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n < 0 || getgroups(n, c.more.data()) < 0) c.more.assign(1, static_cast<gid_t>(-1));
    }
    return c;
  }
  bool operator==(const Credentials& o) const {
    if (euid != o.euid || caps[0] != o.caps[0] || caps[1] != o.caps[1] || overrides != o.overrides) return false;
    if (overrides) return true;
    return egid == o.egid && group_count == o.group_count &&
           std::equal(few, few + std::max(group_count, 0), o.few) && more == o.more;
  }
};

// How long after its last change a file counts as settled (when compared).
std::atomic<long long> g_settled_after_ns{2'000'000'000LL};
std::atomic<long> g_file_reads{0};
std::atomic<bool> g_watch_allowed{true};
std::atomic<int> g_watch_from{3};

long long Nanoseconds(const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// The last file that LoadShared parsed, and how the process knows that the
// path still names the same bytes. Two ways (docs/platform.md):
//
// Watching. The parsed file's descriptor stays open, so its inode cannot be
// freed and its number not reused. One inotify instance watches that inode
// (writes, attribute and link changes) and every directory on the path from
// the root (names created, removed or renamed; the directories' own changes).
// The kernel queues an event inside the system call that makes the change,
// before that call returns, so a read of the queue that finds nothing proves
// that no change has completed since the watches were set. What the caller
// may open is proved by an open under the caller's credentials; while
// nothing changed, the credentials of each successful open are remembered,
// and the same credentials open the same file again.
//
// Comparing, for a process's first reads of a path and where watching is not
// possible (no inotify, no watch left, a path through a symbolic link or with
// a "." or ".." part, an event queue that overflowed): the file
// is opened at every call; the parse is reused when the stat data are those
// of the reading and the file's times were already older than the reading by
// a margin (a write after a moment T gets times no earlier than T, less one
// tick of the coarse file clock), and otherwise only for the same bytes.
struct ParsedCache {
  std::mutex mu;
  std::string path;                         // guarded by mu
  std::shared_ptr<const SectionFile> file;  // guarded by mu; of `path`
  Stamp stamp;                              // guarded by mu; when read
  bool settled = false;                     // guarded by mu
  // Reads of `path` made while comparing; watching starts at the
  // g_watch_from-th. A process that reads a file once or twice (a command
  // that adds one section) pays neither for setting watches nor for the
  // kernel's retiring them when it ends, several milliseconds each.
  int compared_reads = 0;                   // guarded by mu
  bool watch_failed = false;                // guarded by mu; the last read was to watch and could not

  // Watching, when `watching`. The inotify instance lives as long as the
  // process: closing one that held watches waits for the kernel to retire
  // them (several milliseconds), so a new watch replaces the old ones in it.
  bool watching = false;                 // guarded by mu
  Fd held;                               // guarded by mu; the parsed inode
  Fd watch;                              // guarded by mu; the inotify instance
  int file_wd = -1;                      // guarded by mu
  std::vector<std::pair<int, std::string>> dirs;  // guarded by mu; wd, the child on the path
  std::vector<Credentials> opened_as;    // guarded by mu; since the last event
  // A library write of this process to the watched path, between its new
  // version's being written and its hand-over: that inode, watched since
  // before it had a name, and whether an event has told of a change to its
  // bytes since. -1: none.
  int new_wd = -1;                       // guarded by mu
  bool new_changed = false;              // guarded by mu
  dev_t new_dev = 0;                     // guarded by mu
  ino_t new_ino = 0;                     // guarded by mu
  // A read-only descriptor of that inode, opened while it had no name (an
  // open that only this process can have made), and the opens of it that
  // events have told of: that one, and any other program's since.
  Fd new_held;                           // guarded by mu
  int new_opens = 0;                     // guarded by mu
  // The shared parse is what a write of this process wrote, and no event
  // since before that version had a name has told of anything done to its
  // inode by anyone, an open included: a change through a shared writable
  // mapping queues no event of its own but needs an open. The next write
  // then needs no comparison of the file's bytes.
  bool untouched = false;                // guarded by mu
};

ParsedCache* g_cache = nullptr;  // never destroyed

ParsedCache& TheCache() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_cache = new ParsedCache;
    // A child must not read the parent's event queue (it is shared across
    // fork), nor trust what the parent saw: it starts over.
    pthread_atfork([] { g_cache->mu.lock(); }, [] { g_cache->mu.unlock(); },
                   [] {
                     g_cache->watch.reset();
                     g_cache->watching = false;
                     g_cache->dirs.clear();
                     g_cache->file_wd = -1;
                     g_cache->new_wd = -1;
                     g_cache->new_held.reset();
                     g_cache->untouched = false;
                     g_cache->held.reset();
                     g_cache->file = nullptr;
                     g_cache->path.clear();
                     g_cache->mu.unlock();
                   });
  });
  return *g_cache;
}

// What the queued events say.
enum class Seen { kNothing, kOpenAgain, kWatchAgain, kReadAgain };

Seen Drain(ParsedCache& c) {
  Seen seen = Seen::kNothing;
  auto worst = [&seen](Seen s) {
    if (static_cast<int>(s) > static_cast<int>(seen)) seen = s;
  };
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(c.watch.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return seen;
    // Events may have been lost: any of them may have told of a change.
    const auto lost = [&c] {
      c.new_changed = true;
      c.untouched = false;
      return Seen::kReadAgain;
    };
    if (n <= 0) return lost();
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if ((ev->mask & IN_Q_OVERFLOW) != 0) return lost();
      if (ev->wd == c.new_wd && (ev->mask & (IN_MODIFY | IN_IGNORED)) != 0) c.new_changed = true;
      if (ev->wd == c.new_wd && (ev->mask & IN_OPEN) != 0) ++c.new_opens;
      if (ev->wd == c.file_wd) {
        c.untouched = false;
        // An open changes nothing that a reader sees.
        if ((ev->mask & ~IN_OPEN) != 0) worst((ev->mask & IN_MODIFY) != 0 ? Seen::kReadAgain : Seen::kOpenAgain);
        continue;
      }
      for (size_t d = 0; d < c.dirs.size(); ++d) {
        if (ev->wd != c.dirs[d].first) continue;
        const bool last = d + 1 == c.dirs.size();
        if (ev->len == 0 || (ev->mask & (IN_IGNORED | IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT)) != 0) {
          worst(Seen::kWatchAgain);  // the directory itself changed
        } else if (std::strcmp(ev->name, c.dirs[d].second.c_str()) == 0) {
          worst(last ? Seen::kOpenAgain : Seen::kWatchAgain);
        }
      }
    }
  }
}

// The path's directories from the root and the name in each that leads on,
// or false when the path cannot be watched (relative, or with an empty, "."
// or ".." part).
bool PathSteps(std::string_view path, std::vector<std::pair<std::string, std::string>>* steps) {
  if (path.empty() || path[0] != '/') return false;
  size_t at = 1;
  std::string_view dir = "/";
  for (;;) {
    size_t slash = path.find('/', at);
    std::string_view part = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    steps->push_back({std::string(dir), std::string(part)});
    if (slash == std::string_view::npos) return true;
    dir = path.substr(0, slash);
    at = slash + 1;
  }
}

constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_MOVE_SELF |
                                IN_DELETE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_OPEN;

// Sets watches on every directory of the path, from the root down, each
// before the name in it is looked at, so that a change after a step is seen.
// False when not asked to (`watch`) or when that is not possible. Watches
// of the former path that the new one does not share go in `retired`, to be
// removed once the file's own watch is set (a watch on the same inode keeps
// its descriptor).
bool WatchDirectories(ParsedCache& c, std::string_view path, bool watch, std::vector<int>* retired) {
  for (const auto& d : c.dirs) retired->push_back(d.first);
  if (c.file_wd >= 0) retired->push_back(c.file_wd);
  c.watching = false;
  c.dirs.clear();
  c.file_wd = -1;
  c.opened_as.clear();
  std::vector<std::pair<std::string, std::string>> steps;
  if (!watch || !g_watch_allowed.load() || !PathSteps(path, &steps)) return false;
  if (!c.watch.valid()) c.watch = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!c.watch.valid()) return false;
  for (size_t i = 0; i < steps.size(); ++i) {
    int wd = inotify_add_watch(c.watch.get(), steps[i].first.c_str(), kDirEvents);
    if (wd < 0) return false;
    c.dirs.push_back({wd, steps[i].second});
    // A step that is a symbolic link would lead through directories that
    // are not watched.
    struct stat st;
    const std::string next = i + 1 < steps.size() ? steps[i + 1].first : std::string(path);
    if (lstat(next.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

// Removes the watches in `retired` that are no longer in use.
void RemoveRetired(ParsedCache& c, const std::vector<int>& retired) {
  if (!c.watch.valid()) return;
  for (int wd : retired) {
    bool used = wd == c.file_wd;
    for (const auto& d : c.dirs) used = used || d.first == wd;
    if (!used) inotify_rm_watch(c.watch.get(), wd);
  }
}

// A parse that a writer made of what it wrote: Text() of `file` is `text`.
struct Written {
  std::shared_ptr<const SectionFile> file;
  const std::string* text;
};

// Whether the open file fd (stat data st) holds exactly `known`: the sizes
// first, then chunk by chunk (pread: the file offset stays), stopping at the
// first difference, so that an unchanged file is compared without a second
// copy of it in memory. 0 and *same, or the errno value.
[[nodiscard]] int HoldsExactly(int fd, const struct stat& st, const std::string& known, bool* same) {
  *same = false;
  if (static_cast<uint64_t>(st.st_size) != known.size()) return 0;
  std::vector<char> chunk(size_t{1} << 16);
  size_t at = 0;
  for (;;) {
    const ssize_t n = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    if (got > known.size() - at || std::memcmp(chunk.data(), known.data() + at, got) != 0) return 0;
    at += got;
  }
  *same = at == known.size();
  return 0;
}

// Reads the open file fd (stat data st) and parses it, reusing the writer's
// parse, or the cached one, for the same bytes. `unchanged`: fd is known to
// hold exactly what `written` wrote, and is not read.
[[nodiscard]] int ReadAndParse(ParsedCache& c, int fd, const struct stat& st, std::string_view path,
                               const Written* written, bool unchanged) {
  if (written != nullptr && unchanged) {
    c.file = written->file;
    c.path.assign(path);
    return 0;
  }
  g_file_reads.fetch_add(1);
  bool same = false;
  if (written != nullptr) {
    if (int e = HoldsExactly(fd, st, *written->text, &same)) return e;
    if (same) {
      c.file = written->file;
      c.path.assign(path);
      return 0;
    }
  }
  if (c.file != nullptr && c.path == path) {
    // An edited parse is not the parse of its source bytes any more, but it
    // is that of the text it was written out as.
    const std::string* wrote = c.file->WrittenText();
    const std::string* known = wrote != nullptr ? wrote : c.file->Edited() ? nullptr : &c.file->Source();
    if (known != nullptr) {
      if (int e = HoldsExactly(fd, st, *known, &same)) return e;
      if (same) return 0;
    }
  }
  std::string text;
  if (int e = ReadAll(fd, st.st_size, &text)) return e;
  // A parse of an earlier version of the file lends the new one every
  // section that did not change; otherwise it is not kept beside the new
  // parse (a caller may still hold it).
  std::shared_ptr<const SectionFile> before;
  if (c.file != nullptr && c.path == path && !c.file->Edited()) before = c.file;
  c.file = nullptr;
  auto file = std::make_shared<SectionFile>();
  const int parsed = before != nullptr ? SectionFile::ParseAgain(*before, std::move(text), file.get())
                                       : SectionFile::ParseTaking(std::move(text), file.get());
  before = nullptr;
  if (int e = parsed) return e;
  c.file = std::move(file);
  c.path.assign(path);
  return 0;
}

[[nodiscard]] int OpenToRead(const char* path, Fd* fd, struct stat* st) {
  Fd opened(open(path, O_RDONLY | O_CLOEXEC));
  if (!opened.valid()) return errno;
  if (fstat(opened.get(), st) != 0) return errno;
  if (!S_ISREG(st->st_mode)) return EINVAL;
  *fd = std::move(opened);
  return 0;
}

// The watch of WatchNewVersion goes, unless it has become the file's own.
void DropNewVersionWatch(ParsedCache& c) {
  c.new_held.reset();
  if (c.new_wd < 0) return;
  if (c.new_wd != c.file_wd) inotify_rm_watch(c.watch.get(), c.new_wd);
  c.new_wd = -1;
}

// A fresh read of the file: with new watches when `watch`, comparing when
// not or when watching fails.
[[nodiscard]] int WatchAndRead(ParsedCache& c, std::string_view path, const char* open, bool watch,
                               const Written* written = nullptr) {
  std::vector<int> retired;
  c.untouched = false;
  c.watching = WatchDirectories(c, path, watch, &retired);
  struct timespec start;
  clock_gettime(CLOCK_REALTIME, &start);
  Fd fd;
  struct stat st;
  if (c.watching) {
    // Events queued so far tell of changes that the read below sees (and
    // whether the new version of a write of ours has changed).
    (void)Drain(c);
  }
  int e = -1;
  // The new version of our write is taken by the descriptor opened while it
  // had no name when the path names it: an open now would be an event that
  // cannot be told from another program's.
  if (written != nullptr && c.watching && c.new_held.valid() && stat(open, &st) == 0 && st.st_dev == c.new_dev &&
      st.st_ino == c.new_ino) {
    fd = std::move(c.new_held);
    e = fstat(fd.get(), &st) == 0 ? 0 : errno;
  }
  if (e != 0) e = OpenToRead(open, &fd, &st);
  if (e == 0 && c.watching) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
    c.file_wd = inotify_add_watch(c.watch.get(), proc, kFileEvents);
    c.watching = c.file_wd >= 0;
  }
  // The path names the new version of our write, whose inode has been
  // watched since before it had a name and has told of no change to its
  // bytes: it holds what was written, and later changes queue events.
  const bool unchanged = e == 0 && written != nullptr && c.watching && c.new_wd >= 0 && c.file_wd == c.new_wd &&
                         !c.new_changed && st.st_dev == c.new_dev && st.st_ino == c.new_ino;
  if (e == 0) e = ReadAndParse(c, fd.get(), st, path, written, unchanged);
  // One open of the new version: the one made while it had no name.
  const bool untouched = unchanged && c.new_opens == 1;
  DropNewVersionWatch(c);
  if (e != 0 || !c.watching) {
    for (const auto& d : c.dirs) retired.push_back(d.first);
    if (c.file_wd >= 0) retired.push_back(c.file_wd);
    c.dirs.clear();
    c.file_wd = -1;
    c.watching = false;
  }
  c.watch_failed = watch && !c.watching;
  RemoveRetired(c, retired);
  if (e != 0) {
    c.held.reset();
    c.file = nullptr;
    return e;
  }
  const long long settled_before = Nanoseconds(start) - g_settled_after_ns.load();
  c.stamp = Stamp::Of(st);
  c.settled = Nanoseconds(c.stamp.mtime) < settled_before && Nanoseconds(c.stamp.ctime) < settled_before;
  c.held = std::move(fd);
  c.untouched = e == 0 && untouched && c.watching;
  if (c.watching) c.opened_as.push_back(Credentials::Current());
  return 0;
}

// LoadShared under c.mu, for the file that the caller names `open` and the
// library `path` (KeyPath). A reader's call (`count`) counts towards
// watching.
[[nodiscard]] int LoadSharedLocked(ParsedCache& c, std::string_view path, const char* open, bool count,
                                   std::shared_ptr<const SectionFile>* out) {
  const bool same = c.file != nullptr && c.path == path;
  if (same && c.watching) {
    Seen seen = Drain(c);
    if (seen == Seen::kNothing) {
      const Credentials now = Credentials::Current();
      for (const Credentials& k : c.opened_as) {
        if (k == now) {
          *out = c.file;
          return 0;
        }
      }
      seen = Seen::kOpenAgain;
    }
    if (seen == Seen::kOpenAgain) {
      // The name may lead to another file now, or this caller may not be
      // allowed to open it: the open decides.
      c.opened_as.clear();
      Fd fd;
      struct stat st;
      if (int e = OpenToRead(open, &fd, &st)) return e;
      if (st.st_dev == c.stamp.dev && st.st_ino == c.stamp.ino) {
        c.opened_as.push_back(Credentials::Current());
        *out = c.file;
        return 0;
      }
    }
    if (int e = WatchAndRead(c, path, open, true)) return e;
    *out = c.file;
    return 0;
  }
  if (!same) c.compared_reads = 0;
  if (count) ++c.compared_reads;
  // Watching is tried when due, and tried again where the file must be read
  // anyway: a settled file that cannot be watched is compared by its stat.
  const bool watch = c.compared_reads >= g_watch_from.load();
  if (same && c.settled && (!watch || c.watch_failed)) {
    // Comparing: the held descriptor keeps the parsed inode's number taken,
    // so equal stat data name the same inode.
    Fd fd;
    struct stat st;
    if (int e = OpenToRead(open, &fd, &st)) return e;
    if (c.stamp == Stamp::Of(st)) {
      *out = c.file;
      return 0;
    }
  }
  if (int e = WatchAndRead(c, path, open, watch)) return e;
  *out = c.file;
  return 0;
}

// `path` as the library keys and watches it (the file is still opened by
// the caller's own path): a relative path is taken from the working
// directory as it is now (another working directory is another path), and
// "." parts and repeated slashes are dropped except at the end (where they
// say "a directory"). A path that cannot be made absolute stays as it is,
// and is compared.
std::string_view KeyPath(const char* path, std::string* storage) {
  bool plain = path[0] == '/';
  for (const char* p = path; plain && *p != '\0'; ++p) {
    plain = !(p[0] == '/' && (p[1] == '/' || (p[1] == '.' && p[2] == '/')));
  }
  if (plain) return path;
  std::string whole;
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr || cwd[0] != '/') return path;
    whole = std::string(cwd) + "/" + path;
  } else {
    whole = path;
  }
  std::string& out = *storage;
  out.clear();
  out.reserve(whole.size());
  for (size_t at = 0; at < whole.size();) {
    size_t slash = whole.find('/', at);
    if (slash == std::string::npos) {
      out.append(whole, at, std::string::npos);
      break;
    }
    const std::string_view part(whole.data() + at, slash - at);
    const bool last = slash + 1 == whole.size();
    if (!last && (part == "." || (part.empty() && at > 0))) {
      at = slash + 1;
      continue;
    }
    out.append(part);
    out += '/';
    at = slash + 1;
  }
  return out;
}

// The shared parse of the file at `path`, for a write; *untouched when it is
// what a write of this process wrote to the inode *dev, *ino, and nobody has
// opened that since (see ParsedCache::untouched).
[[nodiscard]] int LoadSharedAt(const std::string& path, std::shared_ptr<const SectionFile>* out, bool* untouched,
                               dev_t* dev, ino_t* ino) {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  std::string storage;
  *untouched = false;
  if (int e = LoadSharedLocked(c, KeyPath(path.c_str(), &storage), path.c_str(), false, out)) return e;
  *untouched = c.untouched;
  *dev = c.stamp.dev;
  *ino = c.stamp.ino;
  return 0;
}

// After a write of `text`, whose parse is `file`: the shared parse becomes
// `file`, so that readers need no parse of their own. A watching process
// takes it when the file at `path` now holds exactly `text` (read again,
// after the watches are set; any failure leaves no shared parse). A process
// that compares takes it as it is, as not settled: its next read compares
// the file's bytes with `text` anyway, and a one-shot command that writes
// and ends does not read the file back.
void AdoptWritten(const std::string& path, std::shared_ptr<const SectionFile> file, const std::string& text) {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  std::string storage;
  const std::string_view key = KeyPath(path.c_str(), &storage);
  if (c.path != key) c.compared_reads = 0;
  if (!c.watching) {
    c.file = std::move(file);
    c.path.assign(key);
    c.settled = false;
    c.watch_failed = false;
    c.held.reset();
    return;
  }
  const bool watch = c.path == key;
  c.file = nullptr;
  const Written written{std::move(file), &text};
  (void)WatchAndRead(c, key, path.c_str(), watch, &written);
}

// Before the new version of a write gets a name (fd: an unnamed temporary
// file, which no other program can have opened by a name): when the
// process watches `path`, a watch on that inode, so that the hand-over
// knows whether anything has changed its bytes since it was written.
void WatchNewVersion(const std::string& path, int fd) {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  std::string storage;
  if (!c.watching || c.new_wd >= 0 || c.path != KeyPath(path.c_str(), &storage)) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const int wd = inotify_add_watch(c.watch.get(), proc, kFileEvents);
  if (wd < 0) return;
  c.new_wd = wd;
  c.new_changed = false;
  c.new_dev = st.st_dev;
  c.new_ino = st.st_ino;
  c.new_opens = 0;
  c.new_held.reset(open(proc, O_RDONLY | O_CLOEXEC));
}

// After a write, whether or not it handed its parse over.
void ForgetNewVersion() {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  DropNewVersionWatch(c);
}

std::atomic<void (*)(const std::string&)> g_after_replace{nullptr};

}  // namespace

int LoadShared(const char* path, std::shared_ptr<const SectionFile>* out) {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  // An absolute path that is the key of the shared parse is its own key (a
  // key made absolute and normal is made again as it is); readers of every
  // section pass the same path at each call.
  if (path[0] == '/' && c.file != nullptr && std::strcmp(path, c.path.c_str()) == 0) {
    return LoadSharedLocked(c, std::string_view(path, c.path.size()), path, true, out);
  }
  std::string storage;
  const std::string_view key = KeyPath(path, &storage);
  return LoadSharedLocked(c, key, path, true, out);
}

void TEST_SetSettledAfter(long long nanoseconds) { g_settled_after_ns.store(nanoseconds); }
long TEST_FileReads() { return g_file_reads.load(); }
void TEST_WatchFrom(int reads) { g_watch_from.store(reads); }
void TEST_AfterReplace(void (*hook)(const std::string& path)) { g_after_replace.store(hook); }
void TEST_AllowWatching(bool allowed) {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  g_watch_allowed.store(allowed);
  c.file = nullptr;
}
bool TEST_Watching() {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  return c.watching;
}

void HoldWriterLocks() { ThreadHeldLocks().holding = true; }

void ReleaseWriterLocks() { ThreadHeldLocks() = HeldLocks(); }

void HoldWriterLockOf(const char* path) {
  HeldLocks& locks = ThreadHeldLocks();
  if (!locks.holding || locks.last_path == path) return;
  std::string dir, base;
  SplitPath(path, &dir, &base);
  if (base.empty()) return;
  Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  // A missing file gets no lock file.
  if (!dirfd.valid() || fstatat(dirfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  WriterLock lock;
  if (lock.Acquire(dirfd.get(), "." + base + ".lock", &st) == 0) locks.last_path = path;
}

int Rewrite(const std::string& path, Missing missing, const Edit& edit) {
  std::string dir, base;
  SplitPath(path, &dir, &base);
  if (base.empty()) return EISDIR;
  Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd.valid()) return errno;

  struct stat st;
  bool exists = fstatat(dirfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && (errno != ENOENT || missing == Missing::kFail)) return errno;

  WriterLock lock;
  if (int e = lock.Acquire(dirfd.get(), "." + base + ".lock", exists ? &st : nullptr)) return e;
  const std::string temp_name = "." + base + ".new";
  // Under the lock any temporary name is a dead writer's leftover.
  unlinkat(dirfd.get(), temp_name.c_str(), 0);

  // Read again under the lock: the file may have changed meanwhile. The
  // readers' shared parse serves when it is the parse of what the file holds
  // now, byte for byte. Nothing cheaper proves that: a change through a
  // shared writable mapping queues no event and may leave the times as they
  // were, and a file system mounted over the path hides the file the parse
  // was made of. An edit works on a copy that shares the parse's bytes.
  exists = fstatat(dirfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && (errno != ENOENT || missing == Missing::kFail)) return errno;
  if (exists && S_ISLNK(st.st_mode)) return ELOOP;
  std::shared_ptr<const SectionFile> shared;
  bool untouched = false;
  dev_t shared_dev = 0;
  ino_t shared_ino = 0;
  if (exists && LoadSharedAt(path, &shared, &untouched, &shared_dev, &shared_ino) != 0) shared = nullptr;
  // What this process wrote there, and nobody has opened since.
  const bool same_as_written = shared != nullptr && untouched && shared_dev == st.st_dev && shared_ino == st.st_ino;
  Fd fd;
  if (exists && !same_as_written) {
    fd.reset(openat(dirfd.get(), base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    exists = fd.valid();
    if (!exists && (errno != ENOENT || missing == Missing::kFail)) return errno;
  }
  if (exists && !same_as_written) {
    if (fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
  }
  // The text that the shared parse stands for: what a write of this process
  // wrote out, or the bytes it was parsed from.
  const std::string* known = nullptr;
  if (shared != nullptr) known = shared->WrittenText() != nullptr ? shared->WrittenText() : shared->Edited() ? nullptr : &shared->Source();
  bool same = same_as_written && known != nullptr;
  if (!same && known != nullptr) {
    if (int e = HoldsExactly(fd.get(), st, *known, &same)) return e;
  }
  SectionFile file;
  if (same) {
    file = *shared;
  } else if (exists) {
    std::string text;
    if (int e = ReadAll(fd.get(), st.st_size, &text)) return e;
    const int parsed = shared != nullptr && !shared->Edited() ? SectionFile::ParseAgain(*shared, std::move(text), &file)
                                                              : SectionFile::ParseTaking(std::move(text), &file);
    if (parsed != 0) return parsed;
    known = &file.Source();
  }
  fd.reset();
  const bool unchanged_before = !file.Edited();
  if (int ee = edit(&file, exists)) return ee;
  if (exists && unchanged_before && !file.Edited()) return 0;
  std::string out = file.Text();
  // The present text again: nothing to write.
  if (exists && out == *known) return 0;
  struct Forget {
    ~Forget() { ForgetNewVersion(); }
  } forget;
  if (int e = Replace(dirfd.get(), base, temp_name, out, exists ? &st : nullptr,
                      [&path](int fd) { WatchNewVersion(path, fd); }))
    return e;
  if (auto hook = g_after_replace.load()) hook(path);
  file.SetWrittenText(std::move(out));
  auto written = std::make_shared<const SectionFile>(std::move(file));
  AdoptWritten(path, written, *written->WrittenText());
  return 0;
}

}  // namespace quor
