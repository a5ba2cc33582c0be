// The atomic replace of a file's content: a new version written beside it,
// made durable, and renamed over it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "file_io.h"
#include "text_form.h"

namespace vorn::quor {

// The system calls by which a replace makes its new version durable, in a
// table so that a test can watch them (their order, what each one syncs)
// without a second implementation. Production uses kSystemCalls.
struct ReplaceCalls {
  int (*openat)(int dirfd, const char* name, int flags, mode_t mode);
  WriteCall write;
  int (*fsync)(int fd);
  int (*linkat)(int olddirfd, const char* oldname, int newdirfd, const char* newname, int flags);
  int (*renameat)(int olddirfd, const char* oldname, int newdirfd, const char* newname);
};

// openat(2), write(2) through the crash points, fsync(2), linkat(2),
// renameat(2).
extern const ReplaceCalls kSystemCalls;

// Writes `text` as the new version of `name` in dirfd: to a temporary file
// that has no name while it is written (O_TMPFILE where the file system
// offers it), flushed (fsync), given the old file's mode and owner (`old`;
// null: mode 0644 and the writer's owner), linked as `temp_name` and renamed
// over `name`; then the directory is flushed (fsync). Where O_TMPFILE is
// refused the text goes to `temp_name` created anew. When it returns 0 the
// new version survives a power loss; at every moment before, a power loss
// leaves `name` with its old or its new text, never another. On failure no
// temporary name stays; a failure of the directory's flush is reported,
// though the new version is in place. `unnamed_written`, when the text went
// to an unnamed temporary file, is called with its descriptor once the text
// is written and flushed, before the file gets a name that another program
// could open it by. The caller holds the writers' lock of the file.
[[nodiscard]] int Replace(int dirfd, const std::string& name, const std::string& temp_name,
                          const TextPieces& text, const struct stat* old,
                          const std::function<void(int fd)>& unnamed_written,
                          const ReplaceCalls& calls = kSystemCalls);

}  // namespace vorn::quor
