// Whole-file reads and writes of the section-file code.
#include "file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "crash_point.h"
#include "section_file.h"

namespace vorn::quor {

// Reads fd, of `size` bytes by its stat data, to its end into *out. The
// buffer is reserved for that size and one byte more (to see the end), so
// that a file that kept its size is read without a copy.
int ReadAll(int fd, off_t size, std::string* out) {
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

int WriteAll(int fd, const std::string& text) {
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
int HoldsExactly(int fd, const struct stat& st, const std::string& known, bool* same) {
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
