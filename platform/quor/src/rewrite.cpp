// The locked, atomic read-modify-write of a section file.
#include "rewrite.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "crash_point.h"
#include "file_io.h"
#include "shared_parse.h"

namespace vorn::quor {

namespace {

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

// The edits of one section file that the thread keeps for the end of its
// hold, known by the file's lock file (dev, ino): the path as its first
// edit named it (`given`, and made absolute), the file-system ids that made
// them, and what the thread reads meanwhile: `view`, the parse `base` with
// the edits made.
struct Kept {
  dev_t dev;
  ino_t ino;
  std::string given;
  std::string path;
  uid_t fsuid;
  gid_t fsgid;
  std::vector<Edit> edits;
  std::shared_ptr<const SectionFile> base;
  std::unique_ptr<SectionFile> view;
};

int FlushKept(Kept kept);

struct HeldLocks {
  bool holding = false;
  std::vector<HeldLock> held;
  std::vector<Kept> kept;
  std::string last_path;  // a path whose lock is among them, as a reader passed it

  HeldLocks() = default;
  HeldLocks(HeldLocks&&) = default;
  HeldLocks& operator=(HeldLocks&&) = default;
  // The thread's end (also exit() for the main thread) ends its hold: the
  // kept edits are written while the locks are still held.
  ~HeldLocks() {
    while (!kept.empty()) {
      Kept k = std::move(kept.back());
      kept.pop_back();
      (void)FlushKept(std::move(k));
    }
  }

  bool Holds(dev_t dev, ino_t ino) const {
    for (const HeldLock& h : held)
      if (h.dev == dev && h.ino == ino) return true;
    return false;
  }
  Kept* KeptOf(dev_t dev, ino_t ino) {
    for (Kept& k : kept)
      if (k.dev == dev && k.ino == ino) return &k;
    return nullptr;
  }
  // Takes the kept edits of (dev, ino) out of the list; false when none.
  bool TakeKept(dev_t dev, ino_t ino, Kept* out) {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].dev != dev || kept[i].ino != ino) continue;
      *out = std::move(kept[i]);
      kept.erase(kept.begin() + static_cast<long>(i));
      return true;
    }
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
  // `dev`, `ino`, when given, are set to the lock file's.
  [[nodiscard]] int Acquire(int dirfd, const std::string& lock_name, const struct stat* target, dev_t* dev = nullptr,
                            ino_t* ino = nullptr) {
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
                          const TextPieces& text, const struct stat* old,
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

std::atomic<void (*)(const std::string&)> g_after_replace{nullptr};

}  // namespace

void TEST_AfterReplace(void (*hook)(const std::string& path)) { g_after_replace.store(hook); }

void HoldWriterLocks() { ThreadHeldLocks().holding = true; }
bool HoldsWriterLocks() { return ThreadHeldLocks().holding; }

namespace {

// The calling thread's file-system ids set to `uid`, `gid` for the scope
// (setfsuid and setfsgid change the calling thread alone), and put back at
// its end. Where the kernel refuses a change the ids stay as they are, and
// the write that follows fails or succeeds by those.
class FsIds {
 public:
  FsIds(uid_t uid, gid_t gid)
      : uid_(static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)))),
        gid_(static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1)))) {
    if (gid != gid_) setfsgid(gid);
    if (uid != uid_) setfsuid(uid);
  }
  ~FsIds() {
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != uid_) setfsuid(uid_);
    if (static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) != gid_) setfsgid(gid_);
  }
  FsIds(const FsIds&) = delete;
  FsIds& operator=(const FsIds&) = delete;
  static uid_t Uid() { return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))); }
  static gid_t Gid() { return static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))); }

 private:
  const uid_t uid_;
  const gid_t gid_;
};

// Writes the kept edits of one file as one Rewrite that makes them in
// order; a failure is logged, and the edits are dropped either way.
// No exception leaves it (it runs at the thread's end too).
int FlushKept(Kept kept) {
  int e;
  try {
    FsIds ids(kept.fsuid, kept.fsgid);
    e = Rewrite(kept.path, Missing::kFail, [&kept](SectionFile* file, bool exists) {
      if (!exists) return ENOENT;
      for (const Edit& edit : kept.edits)
        if (int r = edit(file, true)) return r;
      return 0;
    });
  } catch (const std::bad_alloc&) {
    e = ENOMEM;
  } catch (...) {
    e = EIO;
  }
  if (e != 0) {
    syslog(LOG_ERR, "quor: %s not written (%s): %zu edits made under the registry lock are dropped",
           kept.path.c_str(), std::strerror(e), kept.edits.size());
  }
  return e;
}

// The view of `kept` made again from `loaded` when that is a newer parse
// than its base (another program changed the file without this library's
// lock): the edits made again on it, those that fail now left out (each
// fails before it changes anything; the write that makes them will fail as
// a whole).
SectionFile* FreshView(Kept& kept, const std::shared_ptr<const SectionFile>& loaded) {
  if (kept.view != nullptr && kept.base == loaded) return kept.view.get();
  auto view = std::make_unique<SectionFile>(*loaded);
  for (const Edit& edit : kept.edits) (void)edit(view.get(), true);
  kept.base = loaded;
  kept.view = std::move(view);
  return kept.view.get();
}

// The directory of the file that a write names, open, and the file's name
// in it. 0 or the errno value (EISDIR for a path without a name).
int OpenDirectoryOf(const std::string& path, Fd* dirfd, std::string* base) {
  std::string dir;
  SplitPath(path, &dir, base);
  if (base->empty()) return EISDIR;
  dirfd->reset(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dirfd->valid() ? 0 : errno;
}

// `path` made absolute from the working directory, so that the write at
// the hold's end names the same file whatever the thread's directory then.
std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

int FlushDeferred() {
  HeldLocks& locks = ThreadHeldLocks();
  int first = 0;
  while (!locks.kept.empty()) {
    Kept kept = std::move(locks.kept.front());
    locks.kept.erase(locks.kept.begin());
    const int e = FlushKept(std::move(kept));
    if (first == 0) first = e;
  }
  return first;
}

int ReleaseWriterLocks() {
  const int e = FlushDeferred();
  ThreadHeldLocks() = HeldLocks();
  return e;
}

int DeferredRewrite(const std::string& path, const Edit& edit) {
  HeldLocks& locks = ThreadHeldLocks();
  if (!locks.holding) return Rewrite(path, Missing::kFail, edit);
  std::string base;
  Fd dirfd;
  if (int e = OpenDirectoryOf(path, &dirfd, &base)) return e;
  struct stat st;
  // A missing file fails before a lock file is made, as a write does.
  if (fstatat(dirfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  WriterLock lock;
  dev_t dev;
  ino_t ino;
  if (int e = lock.Acquire(dirfd.get(), "." + base + ".lock", &st, &dev, &ino)) return e;
  if (fstatat(dirfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ELOOP;
  // The rename at the end needs these rights; a caller without them is told
  // now, as a write of its own would tell it.
  if (faccessat(dirfd.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return errno;
  const uid_t fsuid = FsIds::Uid();
  const gid_t fsgid = FsIds::Gid();
  Kept* kept = locks.KeptOf(dev, ino);
  if (kept != nullptr && (kept->fsuid != fsuid || kept->fsgid != fsgid)) {
    Kept other;
    (void)locks.TakeKept(dev, ino, &other);
    (void)FlushKept(std::move(other));
    kept = nullptr;
  }
  // What the file holds now, read with the caller's rights.
  std::shared_ptr<const SectionFile> loaded;
  if (int e = LoadShared(path, &loaded)) return e;
  const bool fresh = kept == nullptr;
  if (fresh) {
    locks.kept.push_back(Kept{dev, ino, path, AbsolutePath(path), fsuid, fsgid, {}, nullptr, nullptr});
    kept = &locks.kept.back();
  }
  SectionFile* view = FreshView(*kept, loaded);
  if (int e = edit(view, true)) {
    Kept unused;
    if (fresh) (void)locks.TakeKept(dev, ino, &unused);
    return e;
  }
  kept->edits.push_back(edit);
  CrashPoint(Step::kDefer);
  return 0;
}

const SectionFile* DeferredView(const char* path, const std::shared_ptr<const SectionFile>& loaded) {
  HeldLocks& locks = ThreadHeldLocks();
  if (locks.kept.empty()) return nullptr;
  Kept* kept = nullptr;
  for (Kept& k : locks.kept)
    if (k.given == path) kept = &k;
  if (kept == nullptr) {
    // Another name of a file with kept edits: its lock file tells.
    std::string dir, base;
    SplitPath(path, &dir, &base);
    struct stat st;
    if (base.empty() || stat((dir + "/." + base + ".lock").c_str(), &st) != 0) return nullptr;
    kept = locks.KeptOf(st.st_dev, st.st_ino);
    if (kept == nullptr) return nullptr;
  }
  return FreshView(*kept, loaded);
}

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

int Rewrite(const std::string& path, Missing missing, const Edit& edit) {
  std::string base;
  Fd dirfd;
  if (int e = OpenDirectoryOf(path, &dirfd, &base)) return e;

  struct stat st;
  bool exists = fstatat(dirfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && (errno != ENOENT || missing == Missing::kFail)) return errno;

  WriterLock lock;
  dev_t lock_dev;
  ino_t lock_ino;
  if (int e = lock.Acquire(dirfd.get(), "." + base + ".lock", exists ? &st : nullptr, &lock_dev, &lock_ino))
    return e;
  // This thread's kept edits of the file go out first, in their order.
  if (Kept kept; ThreadHeldLocks().TakeKept(lock_dev, lock_ino, &kept)) (void)FlushKept(std::move(kept));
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
  WriteHandOver hand_over(path);
  WriteStart start;
  if (exists && hand_over.Start(&start) != 0) start = WriteStart();
  const std::shared_ptr<const SectionFile>& shared = start.file;
  // Whether the shared parse stands for bytes: what a write of this process
  // wrote out, or the bytes it was parsed from.
  const bool shared_known = shared != nullptr && shared->TextKnown();
  // What this process wrote there and nobody has opened since, or what the
  // start has just read there under the lock, is the file's bytes, unless
  // the path has come to name another inode meanwhile.
  const bool proven_same = shared_known && (start.untouched || start.read_now) && start.dev == st.st_dev &&
                               start.ino == st.st_ino;
  Fd fd;
  if (exists && !proven_same) {
    fd.reset(openat(dirfd.get(), base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    exists = fd.valid();
    if (!exists && (errno != ENOENT || missing == Missing::kFail)) return errno;
  }
  if (exists && !proven_same) {
    if (fstat(fd.get(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
  }
  bool same = proven_same;
  if (!same && shared_known) {
    if (int e = HoldsExactly(fd.get(), st, shared->Pieces(), &same)) return e;
  }
  SectionFile file;
  TextPieces known;  // the file's bytes as the write found them
  if (same) {
    file = *shared;
    known = shared->Pieces();
  } else if (exists) {
    std::string text;
    if (int e = ReadAll(fd.get(), st.st_size, &text)) return e;
    const int parsed = shared != nullptr && !shared->Edited() ? SectionFile::ParseAgain(*shared, std::move(text), &file)
                                                              : SectionFile::ParseTaking(std::move(text), &file);
    if (parsed != 0) return parsed;
    known = {file.Source()};
  }
  fd.reset();
  const bool unchanged_before = !file.Edited();
  if (int ee = edit(&file, exists)) return ee;
  if (exists && unchanged_before && !file.Edited()) return 0;
  {
    // Written from the parse's own bytes and the edited lines, without a
    // copy of the whole text.
    const TextPieces out = file.Pieces();
    // The present text again: nothing to write.
    if (exists && SameText(out, known)) return 0;
    if (int e = Replace(dirfd.get(), base, temp_name, out, exists ? &st : nullptr,
                        [&hand_over](int fd) { hand_over.Unnamed(fd); }))
      return e;
  }
  if (auto hook = g_after_replace.load()) hook(path);
  file.SetWritten();
  hand_over.Adopt(std::make_shared<const SectionFile>(std::move(file)));
  return 0;
}

}  // namespace vorn::quor
