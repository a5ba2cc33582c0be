// The parse that a process shares between its reads of a section file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "section_file.h"

namespace vorn::quor {

// Like Load, but shares the parsed file with an earlier call of this process
// (the library's readers call once per section). What a call sees is the
// file's current version, whoever wrote it and however, and only what the
// caller's own credentials may open: from its third read of a path on, the
// process watches the file it parsed and every directory on its path
// (inotify), so that a call after any change reads the file again; before,
// and where watching is not possible, it opens the file at every call and
// compares (see shared_parse.cpp and docs/platform.md). Safe to call from
// several threads; a child process after fork starts with no shared parse.
//
// `freshness`: kNow sees every change that completed before the call.
// kScanStart (an enumeration of the file's sections) does too, and starts a
// scan of the calling thread; kInScan, for the reads of one section each
// that follow, may answer from a watched parse without reading the event
// queue when a call read it within the present tick of the coarse monotonic
// clock (its resolution: 4 ms where the kernel ticks 250 times a second). It
// then sees every change that completed before that read, and may miss one
// that completed less than a tick before the call. No system call is made
// then for the freshness, nor for the rights while any caller may open the
// file (CallState::open_to_all). In a thread that has not enumerated a file
// yet, kInScan is kNow.
enum class Freshness { kNow, kScanStart, kInScan };
[[nodiscard]] int LoadShared(const char* path, std::shared_ptr<const SectionFile>* out,
                             Freshness freshness = Freshness::kNow);
[[nodiscard]] inline int LoadShared(const std::string& path, std::shared_ptr<const SectionFile>* out,
                                    Freshness freshness = Freshness::kNow) {
  return LoadShared(path.c_str(), out, freshness);
}

// Lets go of the shared parse when nothing but the cache holds it and it is
// of a file of kRestFrom bytes or more: the process then holds no copy of a
// large file between its readers (the library calls it when the process's
// last hash or list buffer is freed after an enumeration of a file's
// sections, outside the registry lock). What the
// process knows of the file stays (the watches, the held descriptor, the
// mode), and the next call reads the file again and parses it whole.
constexpr size_t kRestFrom = size_t{4} << 20;
void RestShared();

// The next call reads the event queue whatever its freshness: a thread
// that has just taken the registry lock, or a file's writers' lock, reads
// every change that the writers before it made.
void ForgetQueueProof();

// Test access: the margin after which a file's times count as settled when
// comparing; how many times LoadShared has read a file in this process;
// at which read of a path watching starts (3 unless set); whether it may
// watch (false: always compare; also drops the shared parse); whether the
// shared parse is now watched; how many times it has read the event queue
// and asked for the caller's credentials.
void TEST_SetSettledAfter(long long nanoseconds);
long TEST_FileReads();
long TEST_QueueReads();
long TEST_CredentialReads();
void TEST_WatchFrom(int reads);
// The size from which RestShared lets go (kRestFrom unless set); whether
// the shared parse is let go now.
void TEST_SetRestFrom(size_t bytes);
bool TEST_Rested();
void TEST_AllowWatching(bool allowed);
bool TEST_Watching();
// Makes watch calls fail, for the tests of their failure paths: a
// comma-separated list of "init" (no inotify instance can be made),
// "dir@N" (the watch of the N-th directory of the path, 1 the root),
// "file" (the file's own watch), "new" (the watch of a write's new version)
// and "overflow" (the next read of the queue finds it overflowed, once).
// "" clears them. 0, or EINVAL for a list that does not parse.
int TEST_FailWatchCalls(const char* list);


// How a process knows that its shared parse is still the file's: it has
// none yet, it compares the file at each call, or it watches the file and
// its path.
enum class CacheMode { kNone, kComparing, kWatching };

// What the watches' queued events say since the last call: nothing; the
// file's attributes, links or name changed (open the path again and compare
// the inode); a directory of the path changed (set the watches again); the
// file's bytes changed or events were lost, the queue overflowed included
// (read it again).
enum class Seen { kNothing, kOpenAgain, kWatchAgain, kReadAgain };

// What a call of LoadShared finds, before it decides.
struct CallState {
  CacheMode mode = CacheMode::kNone;  // a child after fork starts with kNone
  bool same_path = false;     // the shared parse is of the path asked for
  Seen seen = Seen::kNothing;  // watching that path: what the queue told
  bool known_caller = false;  // watching, nothing seen: the caller's effective ids and
                              // capabilities opened the file since the last event
  bool settled = false;       // the file's times were older than the margin when it was read
  bool watch_due = false;     // the reads of the path have reached the one where watching starts
  bool watch_failed = false;  // the last read was to watch and could not
  // Watching: when the queue was last read, or since the last open of the
  // path, the file had the read bit and every directory of the path the
  // search bit for its owner, its group and everyone else, and none of them
  // had an access list: any caller's open of it would succeed, so the
  // caller's ids are not asked for. (Mode and access lists are changed by
  // chmod and setxattr, which queue attribute events.)
  bool open_to_all = false;
  // The parse of that path was let go (RestShared): whatever the watches or
  // the stat data say, the file is read again.
  bool rested = false;
};

// What the call does first: answer with the shared parse; open the path and
// answer with it when the path still names the parsed inode (else read); open
// it and answer with it when the stat data are those of the reading (else
// read); read the file. `watch`: whether that read sets watches.
enum class CacheStep { kReuse, kOpenAndCheckInode, kOpenAndCheckStat, kRead };
struct CacheDecision {
  CacheStep step;
  bool watch;
  bool operator==(const CacheDecision& o) const { return step == o.step && watch == o.watch; }
};

// The decision of LoadShared: a function of what the call finds alone.
CacheDecision Decide(const CallState& now);

// What a write starts from: the shared parse of the file at its path, made
// or proven by the file's bytes in this very call (`read_now`: under the
// writers' lock, so that no library writer changed them since), or what a
// write of this process wrote to the inode `dev`, `ino` that nobody has
// opened since (`untouched`), so that it needs no comparison with the
// file's bytes. The inode is the one the parse is of.
struct WriteStart {
  std::shared_ptr<const SectionFile> file;
  bool read_now = false;
  bool untouched = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

// A write's dealings with the shared parse, from its start under the
// writers' lock to its end: the parse it may start from, the watch of its new
// version before that has a name, and the hand-over of its own parse after
// the rename. Whatever the write does, the end forgets the new version.
class WriteHandOver {
 public:
  explicit WriteHandOver(const std::string& path) : path_(path) {}
  ~WriteHandOver();
  WriteHandOver(const WriteHandOver&) = delete;
  WriteHandOver& operator=(const WriteHandOver&) = delete;

  // The shared parse of the file at the path (see WriteStart).
  [[nodiscard]] int Start(WriteStart* out);
  // The new version is written and flushed to the unnamed temporary file
  // fd: when the process watches the path, a watch on that inode and a
  // read-only descriptor of it.
  void Unnamed(int fd);
  // After the rename: the shared parse becomes `file`, whose Text() was
  // written out.
  void Adopt(std::shared_ptr<const SectionFile> file);

 private:
  const std::string& path_;
};

}  // namespace vorn::quor
