// The writers' lock of a section file.
#include "writer_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "shared_parse.h"

namespace vorn::quor {

namespace {

// The locks of the library's writers that the calling thread holds across
// calls (HoldWriterLocks to LetGoWriterLocks), each the open lock file that
// carries the flock, with its device and inode. Each thread sees its own; a
// child after fork starts with none (its copies of the descriptors are
// closed: the parent's stay held).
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

}  // namespace

int WriterLock::Acquire(int dirfd, const std::string& lock_name, const struct stat* target, dev_t* dev,
                        ino_t* ino) {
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
  if (dev != nullptr) *dev = st.st_dev;
  if (ino != nullptr) *ino = st.st_ino;
  HeldLocks& locks = ThreadHeldLocks();
  if (locks.Holds(st.st_dev, st.st_ino)) return 0;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return errno;
  }
  if (locks.holding) locks.held.push_back({st.st_dev, st.st_ino, std::move(fd_)});
  return 0;
}

void HoldWriterLocks() { ThreadHeldLocks().holding = true; }

bool HoldingWriterLocks() { return ThreadHeldLocks().holding; }

void LetGoWriterLocks() { ThreadHeldLocks() = HeldLocks(); }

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
  if (lock.Acquire(dirfd.get(), "." + base + ".lock", &st) == 0) {
    locks.last_path = path;
    ForgetQueueProof();
  }
}

}  // namespace vorn::quor
