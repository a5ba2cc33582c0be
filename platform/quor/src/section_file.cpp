#include "section_file.h"

#include <fcntl.h>
#include <time.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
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

int SectionFile::Parse(std::string_view text, SectionFile* out) {
  SectionFile file;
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

std::string SectionFile::Text() const {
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

long SectionFile::Find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? -1 : static_cast<long>(it->second);
}

std::vector<Pair> SectionFile::Pairs(size_t i) const {
  std::vector<Pair> pairs;
  for (const Line& line : sections_[i].body)
    if (line.is_pair) pairs.push_back(line.pair);
  return pairs;
}

void SectionFile::Set(size_t section, std::string_view key, std::string_view value) {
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

void SectionFile::Remove(size_t section, std::string_view key) {
  std::vector<Line>& body = sections_[section].body;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i].is_pair && body[i].pair.key == key) {
      body.erase(body.begin() + static_cast<long>(i));
      return;
    }
  }
}

size_t SectionFile::Append(std::string_view name) {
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

void SectionFile::AddLine(Line line) {
  if (sections_.empty()) {
    preamble_.push_back(std::move(line));
  } else {
    sections_.back().body.push_back(std::move(line));
  }
}

// ---------------------------------------------------------- file access

namespace {

// An owned descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads fd to its end.
[[nodiscard]] int ReadAll(int fd, std::string* out) {
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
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
  if (!fd.ok()) return errno;
  if (fstat(fd.get(), st) != 0) return errno;
  if (!S_ISREG(st->st_mode)) return EINVAL;
  return ReadAll(fd.get(), text);
}

// The exclusive lock of the library's writers: flock on ".NAME.lock" in the
// file's directory. The section file itself cannot carry the lock, since
// every write replaces its inode. A lock file that this writer creates takes
// the owner and the read/write bits of the section file, so whoever may
// write the file may lock it, and nobody else.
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
    fd_ = fd;
    if (created && target != nullptr) {
      // Best effort: a writer without the right keeps the lock file its own.
      if (fchown(fd_, target->st_uid, target->st_gid) == 0) fchmod(fd_, target->st_mode & 0660);
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  ~WriterLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the flock
  }
  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  int fd_ = -1;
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
[[nodiscard]] int Replace(int dirfd, const std::string& name, const std::string& temp_name,
                          const std::string& text, const struct stat* old) {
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
  return SectionFile::Parse(text, out);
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

// How long after its last change a file counts as settled.
std::atomic<long long> g_settled_after_ns{2'000'000'000LL};
std::atomic<long> g_file_reads{0};

long long Nanoseconds(const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// The last file that LoadShared parsed, with the bytes it was parsed from
// and the stamp the file had when they were read.
//
// A stamp alone cannot prove that a file is unchanged: the kernel takes
// file times from a coarse clock, so a second write within the same tick
// may leave size and times as they were. But a write made after a moment T
// gets times no earlier than T (less one tick). So when the stamp's times
// were already older than the reading's start by a safe margin ("settled"),
// any later write, in place or by rename, shows in the stamp, and the
// stamp alone tells that the bytes are the same. Otherwise the bytes are
// read and compared. (A clock set back by more than the margin could defeat
// this; registry files live on local file systems.)
struct ParsedCache {
  std::mutex mu;
  std::string text;                          // guarded by mu
  Stamp stamp;                               // guarded by mu
  bool settled = false;                      // guarded by mu
  std::shared_ptr<const SectionFile> file;   // guarded by mu
};

ParsedCache& TheCache() {
  static ParsedCache* cache = new ParsedCache;  // never destroyed
  return *cache;
}

}  // namespace

int LoadShared(const std::string& path, std::shared_ptr<const SectionFile>* out) {
  ParsedCache& cache = TheCache();
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    std::lock_guard<std::mutex> guard(cache.mu);
    if (cache.file != nullptr && cache.settled && cache.stamp == Stamp::Of(st)) {
      *out = cache.file;
      return 0;
    }
  }

  struct timespec start;
  clock_gettime(CLOCK_REALTIME, &start);
  std::string text;
  if (int e = ReadFile(AT_FDCWD, path, 0, &text, &st)) return e;
  g_file_reads.fetch_add(1);
  const Stamp stamp = Stamp::Of(st);
  const long long settled_before = Nanoseconds(start) - g_settled_after_ns.load();
  const bool settled = Nanoseconds(stamp.mtime) < settled_before && Nanoseconds(stamp.ctime) < settled_before;
  {
    std::lock_guard<std::mutex> guard(cache.mu);
    if (cache.file != nullptr && cache.text == text) {
      cache.stamp = stamp;
      cache.settled = settled;
      *out = cache.file;
      return 0;
    }
  }
  auto file = std::make_shared<SectionFile>();
  if (int e = SectionFile::Parse(text, file.get())) return e;
  {
    std::lock_guard<std::mutex> guard(cache.mu);
    cache.text.swap(text);
    cache.stamp = stamp;
    cache.settled = settled;
    cache.file = file;
  }
  *out = std::move(file);
  return 0;
}

void TEST_SetSettledAfter(long long nanoseconds) { g_settled_after_ns.store(nanoseconds); }
long TEST_FileReads() { return g_file_reads.load(); }

int Rewrite(const std::string& path, Missing missing, const Edit& edit) {
  std::string dir, base;
  SplitPath(path, &dir, &base);
  if (base.empty()) return EISDIR;
  Fd dirfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirfd.ok()) return errno;

  struct stat st;
  bool exists = fstatat(dirfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && (errno != ENOENT || missing == Missing::kFail)) return errno;

  WriterLock lock;
  if (int e = lock.Acquire(dirfd.get(), "." + base + ".lock", exists ? &st : nullptr)) return e;
  const std::string temp_name = "." + base + ".new";
  // Under the lock any temporary name is a dead writer's leftover.
  unlinkat(dirfd.get(), temp_name.c_str(), 0);

  // Read again under the lock: the file may have changed meanwhile.
  std::string text;
  int e = ReadFile(dirfd.get(), base, O_NOFOLLOW, &text, &st);
  exists = e == 0;
  if (e != 0 && (e != ENOENT || missing == Missing::kFail)) return e;
  SectionFile file;
  if (exists) {
    if (int pe = SectionFile::Parse(text, &file)) return pe;
  }
  if (int ee = edit(&file, exists)) return ee;
  std::string out = file.Text();
  if (exists && out == text) return 0;
  return Replace(dirfd.get(), base, temp_name, out, exists ? &st : nullptr);
}

}  // namespace quor
