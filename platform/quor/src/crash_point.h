// Test hooks of the write path. QUOR_CRASH kills the writer right after a
// chosen step of a section-file write or of a lock release, so that a test
// can stop a writer at every step in turn; QUOR_NAMED_TEMP makes writers use
// the named temporary file even where O_TMPFILE works. Both are read once,
// at the first hook a process reaches; without them every hook does nothing
// beyond the plain system call.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vorn::quor {

// The steps, in the order of a write. Their names in QUOR_CRASH:
// create (temporary file opened), write (one write of the text), owner
// (owner given back), mode (mode given back), flush (file flushed), link
// (temporary file linked; O_TMPFILE only), rename (new version in place),
// dirflush (directory flushed), unlock (registry semaphore released), defer
// (an edit kept in memory for the end of the registry lock's hold).
enum class Step { kCreate, kWrite, kOwner, kMode, kFlush, kLink, kRename, kDirFlush, kUnlock, kDefer, kCount };

// Kills the process with SIGKILL when QUOR_CRASH names this passage of the
// step. QUOR_CRASH is a comma-separated list of STEP@N: the N-th passage of
// STEP in this process, counted from 1. A list that does not parse is
// reported on stderr and aborts the process at its first hook.
void CrashPoint(Step step);

// write(2) for the text of a new version. While QUOR_CRASH is set it writes
// at most 4096 bytes per call, so that a text gives several writes, and each
// write that wrote something is a passage of Step::kWrite.
ssize_t HookedWrite(int fd, const void* data, size_t size);

// True when QUOR_NAMED_TEMP is set to anything but "" or "0".
bool NamedTemporaryOnly();

}  // namespace vorn::quor
