// The atomic replace of a file's content.
#include "replace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "crash_point.h"

namespace vorn::quor {

namespace {

int OpenAt(int dirfd, const char* name, int flags, mode_t mode) { return ::openat(dirfd, name, flags, mode); }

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

}  // namespace

const ReplaceCalls kSystemCalls = {OpenAt, HookedWrite, ::fsync, ::linkat, ::renameat};

int Replace(int dirfd, const std::string& name, const std::string& temp_name, const TextPieces& text,
            const struct stat* old, const std::function<void(int fd)>& unnamed_written, const ReplaceCalls& calls) {
  TempName temp(dirfd, temp_name);
  int fd = NamedTemporaryOnly() ? -1 : calls.openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  bool anonymous = fd >= 0;
  if (!anonymous) {
    fd = calls.openat(dirfd, temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno;
    temp.set_linked(true);
  }
  Fd file(fd);
  CrashPoint(Step::kCreate);
  if (int e = WriteAll(fd, text, calls.write)) return e;
  struct stat now;
  if (fstat(fd, &now) != 0) return errno;
  if (old != nullptr && (now.st_uid != old->st_uid || now.st_gid != old->st_gid) &&
      fchown(fd, old->st_uid, old->st_gid) != 0)
    return errno;
  CrashPoint(Step::kOwner);
  // After the chown, which clears set-id bits.
  if (fchmod(fd, old != nullptr ? (old->st_mode & 07777) : 0644) != 0) return errno;
  CrashPoint(Step::kMode);
  if (calls.fsync(fd) != 0) return errno;
  CrashPoint(Step::kFlush);
  if (anonymous) {
    unnamed_written(fd);
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (calls.linkat(AT_FDCWD, proc, dirfd, temp.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
    temp.set_linked(true);
    CrashPoint(Step::kLink);
  }
  if (calls.renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) return errno;
  temp.set_linked(false);
  CrashPoint(Step::kRename);
  // The new version is in place; a failed flush of the directory is still
  // reported, since the rename may not survive a crash.
  if (calls.fsync(dirfd) != 0) return errno;
  CrashPoint(Step::kDirFlush);
  return 0;
}

}  // namespace vorn::quor
