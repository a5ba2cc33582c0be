// The writers' lock of a section file: an exclusive flock on ".NAME.lock"
// beside it, taken by every write of the library (Rewrite), and held across
// calls by a thread that asks for it (the registry semaphore's holder), its
// reads included.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "file_io.h"

namespace vorn::quor {

// One writer's hold of the lock of one file, released when it goes out of
// scope, unless the calling thread holds its writer locks across calls
// (HoldWriterLocks): then the thread keeps it until LetGoWriterLocks.
class WriterLock {
 public:
  WriterLock() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  // Takes the lock file `lock_name` in dirfd, created when missing (with the
  // owner and the read/write bits of `target`, the section file, when given,
  // as far as the writer may give them: whoever may write the file may lock
  // it, and nobody else), blocking until no other writer holds it; returns
  // at once when the calling thread holds it already. `dev`, `ino`, when
  // given, are set to the lock file's. 0 or the errno value.
  [[nodiscard]] int Acquire(int dirfd, const std::string& lock_name, const struct stat* target,
                            dev_t* dev = nullptr, ino_t* ino = nullptr);

 private:
  Fd fd_;  // closing it releases the flock
};

// The writers' lock held across several calls of the calling thread: from
// HoldWriterLocks() to LetGoWriterLocks(), the lock of each section file
// that the thread writes (Rewrite) or names to HoldWriterLockOf (its reads)
// is taken at the first such call and kept, so that no other writer of the
// library comes between the thread's reads and its writes. A lock that
// cannot be taken for a read (no right to open or create the lock file; a
// missing file gets none) is left to the next write. Released by
// LetGoWriterLocks, or by the thread's end (after the thread's kept edits
// are written); a child after fork holds none.
void HoldWriterLocks();
void HoldWriterLockOf(const char* path);
// Whether the calling thread is between HoldWriterLocks and LetGoWriterLocks.
bool HoldingWriterLocks();
// Ends the calling thread's hold: every lock it kept is let go. The library
// ends a hold through ReleaseWriterLocks (rewrite.h), which first writes the
// edits kept under these locks.
void LetGoWriterLocks();

}  // namespace vorn::quor
