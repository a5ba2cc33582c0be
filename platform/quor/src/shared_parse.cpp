// The parse that a process shares between its reads of a section file, and
// how it knows that the file still holds those bytes (docs/platform.md).
#include "shared_parse.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "file_io.h"

namespace vorn::quor {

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
std::atomic<long> g_queue_reads{0};
std::atomic<long> g_credential_reads{0};
std::atomic<bool> g_watch_allowed{true};
std::atomic<int> g_watch_from{3};
// The size of file from which a parse that nobody uses is let go.
std::atomic<size_t> g_rest_from{kRestFrom};

long long Nanoseconds(const struct timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }

// Whether the calling thread is in a scan (Freshness): it has enumerated a
// file's sections.
thread_local bool t_in_scan = false;

// The coarse monotonic clock, which the vDSO reads without a system call;
// it moves once per timer tick.
long long CoarseNow() {
  struct timespec t;
  if (clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0) return -1;
  return Nanoseconds(t);
}

// Whether `fd` (or, when fd is -1, `path`) has no access list: then its mode
// alone says who may open it. A file system without extended attributes
// has none.
bool NoAccessList(int fd, const char* path) {
  static constexpr char kAcl[] = "system.posix_acl_access";
  const ssize_t n = fd >= 0 ? fgetxattr(fd, kAcl, nullptr, 0) : getxattr(path, kAcl, nullptr, 0);
  return n < 0 && (errno == ENODATA || errno == ENOTSUP);
}

// Whether every caller may open the open file `fd` (stat data st) to read:
// its owner, its group and everyone else have the read bit, and no access
// list says otherwise.
bool FileOpenToAll(int fd, const struct stat& st) {
  constexpr mode_t kRead = S_IRUSR | S_IRGRP | S_IROTH;
  return (st.st_mode & kRead) == kRead && NoAccessList(fd, nullptr);
}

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
// and the same credentials open the same file again. While the file and its
// directories let everyone read and search them (mode bits, no access list),
// no caller's credentials are asked for. The section reads of a scan read
// the queue at most once per tick of the coarse clock (Freshness).
//
// Comparing, for a process's first reads of a path and where watching is not
// possible (no inotify, no watch left, a path through a symbolic link or with
// a "." or ".." part, an event queue that overflowed): the file
// is opened at every call; the parse is reused when the stat data are those
// of the reading and the file's times were already older than the reading by
// a margin (a write after a moment T gets times no earlier than T, less one
// tick of the coarse file clock), and otherwise only for the same bytes.
//
// Every member but `mu` is guarded by `mu`: LoadShared, the writer's
// hand-over (WriteHandOver) and the test hooks hold it for the whole call,
// and a fork holds it from the parent's prepare handler to the child's,
// which starts the child over.
struct ParsedCache {
  std::mutex mu;
  // Between calls: kNone exactly when there is no parse; kWatching when the
  // watches below are set on the path and the parsed inode.
  CacheMode mode = CacheMode::kNone;
  std::string path;
  std::shared_ptr<const SectionFile> file;  // of `path`
  // The parse was let go (RestShared) while the mode, the watches and the
  // held descriptor stand: `file` is null, and the next call reads the file
  // again whatever it finds.
  bool rested = false;
  Stamp stamp;  // when read
  bool settled = false;
  // Reads of `path` made while comparing; watching starts at the
  // g_watch_from-th. A process that reads a file once or twice (a command
  // that adds one section) pays neither for setting watches nor for the
  // kernel's retiring them when it ends, several milliseconds each.
  int compared_reads = 0;
  bool watch_failed = false;  // the last read was to watch and could not

  // Watching, when the mode says so. The inotify instance lives as long as the
  // process: closing one that held watches waits for the kernel to retire
  // them (several milliseconds), so a new watch replaces the old ones in it.
  Fd held;  // the parsed inode
  Fd watch;  // the inotify instance
  int file_wd = -1;
  std::vector<std::pair<int, std::string>> dirs;  // wd, the child on the path
  std::vector<Credentials> opened_as;  // since the last event
  // Whether any caller may open the file (CallState::open_to_all): its
  // directories' part, decided when the watches are set, and the file's,
  // decided at each open of the watched path.
  bool dirs_open_to_all = false;
  bool file_open_to_all = false;
  // The coarse monotonic clock when a call last read the queue and left the
  // parse proven by it, or -1: a call of Freshness::kWithinTick in the same
  // tick needs no read of the queue.
  long long proven_tick = -1;
  // A library write of this process to the watched path, between its new
  // version's being written and its hand-over: that inode, watched since
  // before it had a name, and whether an event has told of a change to its
  // bytes since. -1: none.
  int new_wd = -1;
  bool new_changed = false;
  dev_t new_dev = 0;
  ino_t new_ino = 0;
  // A read-only descriptor of that inode, opened while it had no name (an
  // open that only this process can have made), and the opens of it that
  // events have told of: that one, and any other program's since.
  Fd new_held;
  int new_opens = 0;
  // The shared parse is what a write of this process wrote, and no event
  // since before that version had a name has told of anything done to its
  // inode by anyone, an open included: a change through a shared writable
  // mapping queues no event of its own but needs an open. The next write
  // then needs no comparison of the file's bytes.
  bool untouched = false;
};

ParsedCache* g_cache = nullptr;  // never destroyed

// The watch calls that a test has made fail (TEST_FailWatchCalls), guarded
// by the cache's mu: the inotify instance cannot be made (any instance held
// is given up), the watch of the `dir`-th directory of the path (from the
// root, 1 the root itself) or of the file or of a write's new version is
// refused (ENOSPC), or the next read of the queue finds an overflow.
struct WatchFaults {
  bool init = false;
  int dir = 0;
  bool file = false;
  bool new_version = false;
  bool overflow = false;
};
WatchFaults g_watch_faults;

// inotify_add_watch, or a refusal when `fail`.
int AddWatch(int instance, const char* path, uint32_t mask, bool fail) {
  if (fail) {
    errno = ENOSPC;
    return -1;
  }
  return inotify_add_watch(instance, path, mask);
}

ParsedCache& TheCache() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_cache = new ParsedCache;
    // A child must not read the parent's event queue (it is shared across
    // fork), nor trust what the parent saw: it starts over.
    pthread_atfork([] { g_cache->mu.lock(); }, [] { g_cache->mu.unlock(); },
                   [] {
                     g_cache->watch.reset();
                     g_cache->mode = CacheMode::kNone;
                     g_cache->dirs.clear();
                     g_cache->file_wd = -1;
                     g_cache->new_wd = -1;
                     g_cache->new_held.reset();
                     g_cache->untouched = false;
                     g_cache->proven_tick = -1;
                     g_cache->held.reset();
                     g_cache->file = nullptr;
                     g_cache->rested = false;
                     g_cache->path.clear();
                     g_cache->mu.unlock();
                   });
  });
  return *g_cache;
}


Seen Drain(ParsedCache& c) {
  Seen seen = Seen::kNothing;
  auto worst = [&seen](Seen s) {
    if (static_cast<int>(s) > static_cast<int>(seen)) seen = s;
  };
  // Events may have been lost: any of them may have told of a change.
  const auto lost = [&c] {
    c.new_changed = true;
    c.untouched = false;
    return Seen::kReadAgain;
  };
  g_queue_reads.fetch_add(1, std::memory_order_relaxed);
  alignas(struct inotify_event) char buf[16384];
  for (;;) {
    ssize_t n = read(c.watch.get(), buf, sizeof buf);
    if (g_watch_faults.overflow) {
      g_watch_faults.overflow = false;
      return lost();
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return seen;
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
  c.dirs.clear();
  c.file_wd = -1;
  c.opened_as.clear();
  c.dirs_open_to_all = false;
  std::vector<std::pair<std::string, std::string>> steps;
  if (!watch || !g_watch_allowed.load() || !PathSteps(path, &steps)) return false;
  if (g_watch_faults.init) c.watch.reset();
  if (!c.watch.valid() && !g_watch_faults.init) c.watch = Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!c.watch.valid()) return false;
  bool open_to_all = true;
  for (size_t i = 0; i < steps.size(); ++i) {
    const char* dir = steps[i].first.c_str();
    int wd = AddWatch(c.watch.get(), dir, kDirEvents, g_watch_faults.dir == static_cast<int>(i) + 1);
    if (wd < 0) return false;
    c.dirs.push_back({wd, steps[i].second});
    struct stat st;
    // Watched first, so that a later change of its mode or access list is
    // queued: may every caller search it?
    constexpr mode_t kSearch = S_IXUSR | S_IXGRP | S_IXOTH;
    open_to_all = open_to_all && stat(dir, &st) == 0 && (st.st_mode & kSearch) == kSearch && NoAccessList(-1, dir);
    // A step that is a symbolic link would lead through directories that
    // are not watched.
    const std::string next = i + 1 < steps.size() ? steps[i + 1].first : std::string(path);
    if (lstat(next.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  }
  c.dirs_open_to_all = open_to_all;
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

// A parse that a writer made of what it wrote: Text() of `file` is what it
// wrote out.
struct Written {
  std::shared_ptr<const SectionFile> file;
};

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
    if (int e = HoldsExactly(fd, st, written->file->Pieces(), &same)) return e;
    if (same) {
      c.file = written->file;
      c.path.assign(path);
      return 0;
    }
  }
  if (c.file != nullptr && c.path == path) {
    // An edited parse is not the parse of its source bytes any more, but it
    // is that of the text it was written out as.
    if (c.file->TextKnown()) {
      if (int e = HoldsExactly(fd, st, c.file->Pieces(), &same)) return e;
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

// The watch of WriteHandOver::Unnamed goes, unless it has become the file's own.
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
  c.file_open_to_all = false;
  c.proven_tick = -1;
  bool watching = WatchDirectories(c, path, watch, &retired);
  const long long tick = CoarseNow();
  struct timespec start;
  clock_gettime(CLOCK_REALTIME, &start);
  Fd fd;
  struct stat st;
  if (watching) {
    // Events queued so far tell of changes that the read below sees (and
    // whether the new version of a write of ours has changed).
    (void)Drain(c);
  }
  int e = -1;
  // The new version of our write is taken by the descriptor opened while it
  // had no name when the path names it: an open now would be an event that
  // cannot be told from another program's.
  if (written != nullptr && watching && c.new_held.valid() && stat(open, &st) == 0 && st.st_dev == c.new_dev &&
      st.st_ino == c.new_ino) {
    fd = std::move(c.new_held);
    e = fstat(fd.get(), &st) == 0 ? 0 : errno;
  }
  if (e != 0) e = OpenToRead(open, &fd, &st);
  if (e == 0 && watching) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd.get());
    c.file_wd = AddWatch(c.watch.get(), proc, kFileEvents, g_watch_faults.file);
    watching = c.file_wd >= 0;
    // Its mode as it is once watched: a later chmod is queued.
    struct stat now;
    c.file_open_to_all = watching && fstat(fd.get(), &now) == 0 && FileOpenToAll(fd.get(), now);
  }
  // The path names the new version of our write, whose inode has been
  // watched since before it had a name and has told of no change to its
  // bytes: it holds what was written, and later changes queue events.
  const bool unchanged = e == 0 && written != nullptr && watching && c.new_wd >= 0 && c.file_wd == c.new_wd &&
                         !c.new_changed && st.st_dev == c.new_dev && st.st_ino == c.new_ino;
  if (e == 0) e = ReadAndParse(c, fd.get(), st, path, written, unchanged);
  // One open of the new version: the one made while it had no name.
  const bool untouched = unchanged && c.new_opens == 1;
  DropNewVersionWatch(c);
  if (e != 0 || !watching) {
    for (const auto& d : c.dirs) retired.push_back(d.first);
    if (c.file_wd >= 0) retired.push_back(c.file_wd);
    c.dirs.clear();
    c.file_wd = -1;
    watching = false;
  }
  c.watch_failed = watch && !watching;
  RemoveRetired(c, retired);
  c.rested = false;
  if (e != 0) {
    c.held.reset();
    c.file = nullptr;
    c.mode = CacheMode::kNone;
    return e;
  }
  const long long settled_before = Nanoseconds(start) - g_settled_after_ns.load();
  c.stamp = Stamp::Of(st);
  c.settled = Nanoseconds(c.stamp.mtime) < settled_before && Nanoseconds(c.stamp.ctime) < settled_before;
  c.held = std::move(fd);
  c.mode = watching ? CacheMode::kWatching : CacheMode::kComparing;
  c.untouched = e == 0 && untouched && watching;
  if (watching) {
    c.opened_as.push_back(Credentials::Current());
    c.proven_tick = tick;
  } else {
    c.file_open_to_all = false;
    c.dirs_open_to_all = false;
  }
  return 0;
}

// LoadShared under c.mu, for the file that the caller names `open` and the
// library `path` (KeyPath). A reader's call (`count`) counts towards
// watching.
[[nodiscard]] int LoadSharedLocked(ParsedCache& c, std::string_view path, const char* open, bool count,
                                   Freshness freshness, std::shared_ptr<const SectionFile>* out,
                                   bool* read = nullptr) {
  if (freshness == Freshness::kScanStart) t_in_scan = true;
  CallState now;
  now.mode = c.mode;
  now.same_path = now.mode != CacheMode::kNone && c.path == path;
  long long tick = -1;
  if (now.mode == CacheMode::kWatching && now.same_path) {
    // Read before the queue: a later call that finds the clock at the same
    // value comes less than a tick after this read.
    tick = CoarseNow();
    const bool proven = freshness == Freshness::kInScan && t_in_scan && tick >= 0 && c.proven_tick == tick;
    now.seen = proven ? Seen::kNothing : Drain(c);
    now.open_to_all = c.dirs_open_to_all && c.file_open_to_all;
    if (now.seen == Seen::kNothing && !now.open_to_all) {
      g_credential_reads.fetch_add(1, std::memory_order_relaxed);
      const Credentials caller = Credentials::Current();
      for (const Credentials& k : c.opened_as) now.known_caller = now.known_caller || k == caller;
    }
  } else {
    if (!now.same_path) c.compared_reads = 0;
    if (count) ++c.compared_reads;
  }
  now.rested = c.rested;
  now.settled = c.settled;
  now.watch_due = c.compared_reads >= g_watch_from.load();
  now.watch_failed = c.watch_failed;
  const CacheDecision d = Decide(now);
  if (d.step == CacheStep::kReuse) {
    c.proven_tick = tick;
    *out = c.file;
    return 0;
  }
  c.proven_tick = -1;
  if (d.step == CacheStep::kOpenAndCheckInode) {
    // The name may lead to another file now, or this caller may not be
    // allowed to open it: the open decides, and so does the file's mode as
    // it is now.
    c.opened_as.clear();
    c.file_open_to_all = false;
    Fd fd;
    struct stat st;
    if (int e = OpenToRead(open, &fd, &st)) return e;
    if (st.st_dev == c.stamp.dev && st.st_ino == c.stamp.ino) {
      c.opened_as.push_back(Credentials::Current());
      c.file_open_to_all = FileOpenToAll(fd.get(), st);
      c.proven_tick = tick;
      *out = c.file;
      return 0;
    }
  } else if (d.step == CacheStep::kOpenAndCheckStat) {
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
  if (int e = WatchAndRead(c, path, open, d.watch)) return e;
  if (read != nullptr) *read = true;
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

}  // namespace

CacheDecision Decide(const CallState& now) {
  // A parse let go is read again, with the watches it had.
  if (now.rested && now.same_path) return {CacheStep::kRead, now.mode == CacheMode::kWatching || now.watch_due};
  if (now.mode == CacheMode::kWatching && now.same_path) {
    // Only the events of the present watches tell; an empty queue proves
    // nothing about a caller whose rights no open has shown yet.
    // Nor about one whose ids differ from those proven, unless any caller
    // may open the file.
    if (now.seen == Seen::kNothing)
      return {now.known_caller || now.open_to_all ? CacheStep::kReuse : CacheStep::kOpenAndCheckInode, true};
    if (now.seen == Seen::kOpenAgain) return {CacheStep::kOpenAndCheckInode, true};
    return {CacheStep::kRead, true};
  }
  // Comparing (or no parse of this path yet). Watching is tried when due,
  // and tried again where the file must be read anyway: a settled file that
  // cannot be watched is compared by its stat data.
  if (now.mode == CacheMode::kComparing && now.same_path && now.settled && (!now.watch_due || now.watch_failed))
    return {CacheStep::kOpenAndCheckStat, now.watch_due};
  return {CacheStep::kRead, now.watch_due};
}

int WriteHandOver::Start(WriteStart* out) {
  const std::string& path = path_;
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  std::string storage;
  *out = WriteStart();
  if (int e = LoadSharedLocked(c, KeyPath(path.c_str(), &storage), path.c_str(), false, Freshness::kNow, &out->file,
                               &out->read_now))
    return e;
  out->untouched = c.untouched;
  out->dev = c.stamp.dev;
  out->ino = c.stamp.ino;
  return 0;
}

// After a write of Text() of `file`: the shared parse becomes `file`, so
// that readers need no parse of their own. A watching process takes it when
// the file at `path` now holds exactly that text (read again, after the
// watches are set; any failure leaves no shared parse). A process that
// compares takes it as it is, as not settled: its next read compares the
// file's bytes with that text anyway, and a one-shot command that writes and
// ends does not read the file back.
void WriteHandOver::Adopt(std::shared_ptr<const SectionFile> file) {
  const std::string& path = path_;
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  std::string storage;
  const std::string_view key = KeyPath(path.c_str(), &storage);
  if (c.path != key) c.compared_reads = 0;
  if (c.mode != CacheMode::kWatching) {
    c.file = std::move(file);
    c.rested = false;
    c.mode = CacheMode::kComparing;
    c.path.assign(key);
    c.settled = false;
    c.watch_failed = false;
    c.held.reset();
    return;
  }
  const bool watch = c.path == key;
  c.file = nullptr;
  const Written written{std::move(file)};
  (void)WatchAndRead(c, key, path.c_str(), watch, &written);
}

// Before the new version of a write gets a name (fd: an unnamed temporary
// file, which no other program can have opened by a name): when the
// process watches `path`, a watch on that inode, so that the hand-over
// knows whether anything has changed its bytes since it was written.
void WriteHandOver::Unnamed(int fd) {
  const std::string& path = path_;
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  std::string storage;
  if (c.mode != CacheMode::kWatching || c.new_wd >= 0 || c.path != KeyPath(path.c_str(), &storage)) return;
  struct stat st;
  if (fstat(fd, &st) != 0) return;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  const int wd = AddWatch(c.watch.get(), proc, kFileEvents, g_watch_faults.new_version);
  if (wd < 0) return;
  c.new_wd = wd;
  c.new_changed = false;
  c.new_dev = st.st_dev;
  c.new_ino = st.st_ino;
  c.new_opens = 0;
  c.new_held.reset(open(proc, O_RDONLY | O_CLOEXEC));
}

// After a write, whether or not it handed its parse over.
WriteHandOver::~WriteHandOver() {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  DropNewVersionWatch(c);
}

int LoadShared(const char* path, std::shared_ptr<const SectionFile>* out, Freshness freshness) {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  // An absolute path that is the key of the shared parse is its own key (a
  // key made absolute and normal is made again as it is); readers of every
  // section pass the same path at each call.
  if (path[0] == '/' && c.file != nullptr && std::strcmp(path, c.path.c_str()) == 0) {
    return LoadSharedLocked(c, std::string_view(path, c.path.size()), path, true, freshness, out);
  }
  std::string storage;
  const std::string_view key = KeyPath(path, &storage);
  return LoadSharedLocked(c, key, path, true, freshness, out);
}

void RestShared() {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  // Holders copy the pointer under mu, so a count of one is not raised meanwhile.
  if (c.file == nullptr || c.file.use_count() != 1 || c.file->Source().size() < g_rest_from.load()) return;
  c.file = nullptr;
  c.rested = true;
  c.proven_tick = -1;
}

void ForgetQueueProof() {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  c.proven_tick = -1;
}

void TEST_SetSettledAfter(long long nanoseconds) { g_settled_after_ns.store(nanoseconds); }
long TEST_FileReads() { return g_file_reads.load(); }
long TEST_QueueReads() { return g_queue_reads.load(); }
long TEST_CredentialReads() { return g_credential_reads.load(); }
void TEST_WatchFrom(int reads) { g_watch_from.store(reads); }
void TEST_SetRestFrom(size_t bytes) { g_rest_from.store(bytes); }
bool TEST_Rested() {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  return c.rested;
}
void TEST_AllowWatching(bool allowed) {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  g_watch_allowed.store(allowed);
  c.file = nullptr;
  c.rested = false;
  c.mode = CacheMode::kNone;
}
int TEST_FailWatchCalls(const char* list) {
  WatchFaults faults;
  std::string text = list == nullptr ? "" : list;
  for (size_t at = 0; at < text.size();) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    at = comma + 1;
    if (item == "init") {
      faults.init = true;
    } else if (item == "file") {
      faults.file = true;
    } else if (item == "new") {
      faults.new_version = true;
    } else if (item == "overflow") {
      faults.overflow = true;
    } else if (item.rfind("dir@", 0) == 0 && item.size() > 4 && item.find_first_not_of("0123456789", 4) == std::string::npos) {
      faults.dir = std::atoi(item.c_str() + 4);
    } else {
      return EINVAL;
    }
  }
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  g_watch_faults = faults;
  return 0;
}

bool TEST_Watching() {
  ParsedCache& c = TheCache();
  std::lock_guard<std::mutex> guard(c.mu);
  return c.mode == CacheMode::kWatching;
}

}  // namespace vorn::quor
