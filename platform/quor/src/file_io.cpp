// Whole-file reads and writes of the section-file code.
#include "file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "crash_point.h"
#include "section_file.h"

namespace vorn::quor {

void AdviseHugePages(const void* data, size_t size) {
  if (size < kHugeBuffer) return;
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Reads fd, of `size` bytes by its stat data, to its end into *out. The
// buffer is reserved for that size and one byte more (to see the end), so
// that a file that kept its size is read without a copy.
int ReadAll(int fd, off_t size, std::string* out) {
  std::string text;
  text.reserve(static_cast<size_t>(size) + 1);
  AdviseHugePages(text.data(), text.capacity());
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

namespace {

int WriteBytes(int fd, std::string_view bytes, WriteCall write) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The size of the comparison's chunks, and of the runs of short pieces that
// a write gathers.
constexpr size_t kChunk = size_t{1} << 16;

// Walks a text's bytes in order, a span at a time.
class PieceCursor {
 public:
  explicit PieceCursor(const TextPieces& text) : text_(text) {}
  // Whether the next bytes of the text are those of `bytes` (and moves past
  // them); false when the text is shorter or differs.
  bool Matches(std::string_view bytes) {
    while (!bytes.empty()) {
      if (piece_ == text_.size()) return false;
      const std::string_view p = text_[piece_].substr(at_);
      const size_t n = std::min(p.size(), bytes.size());
      if (std::memcmp(p.data(), bytes.data(), n) != 0) return false;
      bytes.remove_prefix(n);
      at_ += n;
      if (at_ == text_[piece_].size()) {
        ++piece_;
        at_ = 0;
      }
    }
    return true;
  }

 private:
  const TextPieces& text_;
  size_t piece_ = 0;
  size_t at_ = 0;
};

}  // namespace

int WriteAll(int fd, const TextPieces& text, WriteCall write) {
  std::string gathered;
  for (std::string_view p : text) {
    if (p.size() >= kChunk) {
      if (int e = WriteBytes(fd, gathered, write)) return e;
      gathered.clear();
      if (int e = WriteBytes(fd, p, write)) return e;
      continue;
    }
    if (gathered.empty()) gathered.reserve(kChunk);
    gathered.append(p);
    if (gathered.size() >= kChunk) {
      if (int e = WriteBytes(fd, gathered, write)) return e;
      gathered.clear();
    }
  }
  return WriteBytes(fd, gathered, write);
}

bool SameText(const TextPieces& a, const TextPieces& b) {
  if (SizeOf(a) != SizeOf(b)) return false;
  PieceCursor cursor(b);
  for (std::string_view p : a)
    if (!cursor.Matches(p)) return false;
  return true;
}

// Opens and reads the file `name` in dirfd (AT_FDCWD: a path). ENOENT when
// missing. Writers pass O_NOFOLLOW: they replace the name, and so would
// replace a symbolic link by a file (ELOOP instead).
int ReadFile(int dirfd, const std::string& name, int flags, std::string* text,
                           struct stat* st) {
  Fd fd(openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.valid()) return errno;
  if (fstat(fd.get(), st) != 0) return errno;
  if (!S_ISREG(st->st_mode)) return EINVAL;
  return ReadAll(fd.get(), st->st_size, text);
}

// Whether the open file fd (stat data st) holds exactly `known`: the sizes
// first, then chunk by chunk (pread: the file offset stays), stopping at the
// first difference, so that an unchanged file is compared without a second
// copy of it in memory. 0 and *same, or the errno value.
int HoldsExactly(int fd, const struct stat& st, const TextPieces& known, bool* same) {
  *same = false;
  const size_t size = SizeOf(known);
  if (static_cast<uint64_t>(st.st_size) != size) return 0;
  std::vector<char> chunk(kChunk);
  PieceCursor cursor(known);
  size_t at = 0;
  for (;;) {
    const ssize_t n = pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    if (!cursor.Matches(std::string_view(chunk.data(), got))) return 0;
    at += got;
  }
  *same = at == size;
  return 0;
}

int OpenToRead(const char* path, Fd* fd, struct stat* st) {
  Fd opened(open(path, O_RDONLY | O_CLOEXEC));
  if (!opened.valid()) return errno;
  if (fstat(opened.get(), st) != 0) return errno;
  if (!S_ISREG(st->st_mode)) return EINVAL;
  *fd = std::move(opened);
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

int Load(const std::string& path, SectionFile* out) {
  std::string text;
  struct stat st;
  if (int e = ReadFile(AT_FDCWD, path, 0, &text, &st)) return e;
  return SectionFile::ParseTaking(std::move(text), out);
}

}  // namespace vorn::quor
