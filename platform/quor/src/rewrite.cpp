// The locked, atomic read-modify-write of a section file.
#include "rewrite.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "crash_point.h"
#include "file_io.h"
#include "replace.h"
#include "shared_parse.h"
#include "writer_lock.h"

namespace vorn::quor {

namespace {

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

// The kept edits of the calling thread.
struct KeptEdits {
  std::vector<Kept> kept;

  KeptEdits() = default;
  KeptEdits(KeptEdits&&) = default;
  KeptEdits& operator=(KeptEdits&&) = default;
  // The thread's end (also exit() for the main thread) ends its hold: the
  // kept edits are written while the locks are still held.
  ~KeptEdits() {
    while (!kept.empty()) {
      Kept k = std::move(kept.back());
      kept.pop_back();
      (void)FlushKept(std::move(k));
    }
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

KeptEdits& ThreadKeptEdits() {
  // The thread's writer locks come first, so that they end after its kept
  // edits, which are written under them (thread-local objects end in the
  // reverse order of their making).
  (void)HoldingWriterLocks();
  thread_local KeptEdits edits;
  static std::once_flag once;
  // A child after fork writes none of its parent's edits.
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, [] { ThreadKeptEdits().kept.clear(); }); });
  return edits;
}

std::atomic<void (*)(const std::string&)> g_after_replace{nullptr};

}  // namespace

void TEST_AfterReplace(void (*hook)(const std::string& path)) { g_after_replace.store(hook); }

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
  KeptEdits& thread_edits = ThreadKeptEdits();
  int first = 0;
  while (!thread_edits.kept.empty()) {
    Kept kept = std::move(thread_edits.kept.front());
    thread_edits.kept.erase(thread_edits.kept.begin());
    const int e = FlushKept(std::move(kept));
    if (first == 0) first = e;
  }
  return first;
}

int ReleaseWriterLocks() {
  const int e = FlushDeferred();
  LetGoWriterLocks();
  return e;
}

int DeferredRewrite(const std::string& path, const Edit& edit) {
  if (!HoldingWriterLocks()) return Rewrite(path, Missing::kFail, edit);
  KeptEdits& thread_edits = ThreadKeptEdits();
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
  Kept* kept = thread_edits.KeptOf(dev, ino);
  if (kept != nullptr && (kept->fsuid != fsuid || kept->fsgid != fsgid)) {
    Kept other;
    (void)thread_edits.TakeKept(dev, ino, &other);
    (void)FlushKept(std::move(other));
    kept = nullptr;
  }
  // What the file holds now, read with the caller's rights.
  std::shared_ptr<const SectionFile> loaded;
  if (int e = LoadShared(path, &loaded)) return e;
  const bool fresh = kept == nullptr;
  if (fresh) {
    thread_edits.kept.push_back(Kept{dev, ino, path, AbsolutePath(path), fsuid, fsgid, {}, nullptr, nullptr});
    kept = &thread_edits.kept.back();
  }
  SectionFile* view = FreshView(*kept, loaded);
  if (int e = edit(view, true)) {
    Kept unused;
    if (fresh) (void)thread_edits.TakeKept(dev, ino, &unused);
    return e;
  }
  kept->edits.push_back(edit);
  CrashPoint(Step::kDefer);
  return 0;
}

const SectionFile* DeferredView(const char* path, const std::shared_ptr<const SectionFile>& loaded) {
  KeptEdits& thread_edits = ThreadKeptEdits();
  if (thread_edits.kept.empty()) return nullptr;
  Kept* kept = nullptr;
  for (Kept& k : thread_edits.kept)
    if (k.given == path) kept = &k;
  if (kept == nullptr) {
    // Another name of a file with kept edits: its lock file tells.
    std::string dir, base;
    SplitPath(path, &dir, &base);
    struct stat st;
    if (base.empty() || stat((dir + "/." + base + ".lock").c_str(), &st) != 0) return nullptr;
    kept = thread_edits.KeptOf(st.st_dev, st.st_ino);
    if (kept == nullptr) return nullptr;
  }
  return FreshView(*kept, loaded);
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
  if (Kept kept; ThreadKeptEdits().TakeKept(lock_dev, lock_ino, &kept)) (void)FlushKept(std::move(kept));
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
