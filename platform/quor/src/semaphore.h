// The registry semaphore: a System V set of one semaphore under a key
// (docs/platform.md), and the handles that this process was given.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "c_result.h"

namespace vorn::quor {

// Opens the set of `key`, creating it free (value 1) when missing, and
// waits (up to 10 s) for a creator to free it. The id, or -1 with errno.
int SemOpen(key_t key);

// The handles this process was given, and whether it may still take the
// lock.
//
// A handle is the id of the set when it was opened. When the set is removed
// (ipcrm) and opened again, the new set gets another id: the table keeps,
// for each handle, its key and the id that now stands for it, so a caller's
// handle stays good. Entries are never dropped; a process opens few keys.
//
// An unlock that fails for any reason but "the lock is free" or "the set is
// gone" may leave the lock held by this process (its undo entry still counts
// it as a holder); the next lock would then wait on the process itself.
// Such a process is retired: it takes the lock no more. A forked child holds
// nothing of its parent's (undo entries are not inherited), so retirement
// belongs to the process id that failed.
class SemTable {
 public:
  void Opened(int handle, key_t key) {
    std::lock_guard<std::mutex> guard(mu_);
    handles_[handle] = {key, handle};
  }
  // The id that stands for `handle` now (the handle itself when unknown).
  int Current(int handle) {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = handles_.find(handle);
    return it == handles_.end() ? handle : it->second.current;
  }
  // Opens the set of `handle` again after it was removed; the new id, or -1
  // with errno (EINVAL for a handle that this process was not given, or when
  // the key still names the set that was found removed).
  int Reopen(int handle, int removed) {
    key_t key;
    {
      std::lock_guard<std::mutex> guard(mu_);
      auto it = handles_.find(handle);
      if (it == handles_.end()) return Fail(EINVAL);
      key = it->second.key;
    }
    const int fresh = SemOpen(key);
    if (fresh < 0) return -1;
    if (fresh == removed) return Fail(EINVAL);
    std::lock_guard<std::mutex> guard(mu_);
    handles_[handle].current = fresh;
    handles_.insert({fresh, {key, fresh}});
    return fresh;
  }
  void Retire() { retired_pid_.store(getpid()); }
  bool Retired() const { return retired_pid_.load() == getpid(); }

 private:
  struct Entry {
    key_t key;
    int current;
  };
  std::mutex mu_;
  std::unordered_map<int, Entry> handles_;  // guarded by mu_
  std::atomic<pid_t> retired_pid_{0};
};

// The process's one table; never destroyed.
SemTable& TheSems();


// Takes the lock of `handle` (semop -1 with SEM_UNDO), also on the set that
// its key names after a removal. 0, or -1 with errno.
int SemTake(int handle);
// Releases the lock of `handle`; EPERM when it is free. 0, or -1 with errno.
int SemGive(int handle);

}  // namespace vorn::quor
