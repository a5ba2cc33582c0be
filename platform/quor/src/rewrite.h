// The locked, atomic read-modify-write of a section file, and the writers'
// lock that it takes.
#pragma once

#include <functional>
#include <string>

#include "section_file.h"

namespace vorn::quor {

// What an edit does to the parsed file. `exists` is false when the file is
// missing (then `file` is empty). Returns 0 to write the result, or an errno
// value to write nothing and make Rewrite return that value.
using Edit = std::function<int(SectionFile* file, bool exists)>;

enum class Missing { kFail, kCreate };

// The locked read-modify-write. Takes the library's exclusive lock on
// ".NAME.lock" beside the file (blocking until no other writer holds it),
// loads the file (the shared parse when the file holds its bytes), runs `edit`, and when the text changed writes it to a
// temporary file in the same directory, flushes it, renames it over the file
// and flushes the directory. The file keeps its mode and owner; a created
// file gets mode 0644 and the writer's owner. On failure the file is as it
// was and no temporary file stays. A missing file is ENOENT with kFail
// (nothing is created, not even the lock file); with kCreate the edit sees
// an empty file.
[[nodiscard]] int Rewrite(const std::string& path, Missing missing, const Edit& edit);

// The writers' lock held across several calls of the calling thread: from
// HoldWriterLocks() to ReleaseWriterLocks(), the lock of each section file
// that the thread writes (Rewrite) or names to HoldWriterLockOf (its reads)
// is taken at the first such call and kept, so that no other writer of the
// library comes between the thread's reads and its writes. A lock that
// cannot be taken for a read (no right to open or create the lock file; a
// missing file gets none) is left to the next write. Released by
// ReleaseWriterLocks, or by the thread's end; a child after fork holds none.
void HoldWriterLocks();
// Whether the calling thread is between HoldWriterLocks and ReleaseWriterLocks.
bool HoldsWriterLocks();
void HoldWriterLockOf(const char* path);

// Writes kept for the end of the hold. While the thread holds its writer
// locks, DeferredRewrite does what Rewrite with Missing::kFail would do to
// the file's parse, under the file's writers' lock, and keeps the edit in
// memory instead of writing it: the thread's kept edits of one file are
// written by FlushDeferred as one Rewrite that replays them in order (its
// byte comparison, its temporary file, flush, rename and directory flush),
// so that a reader sees all of them or none. Outside a hold it is Rewrite.
// Its answer is that of the edit on the file as it is now (ENOENT for a
// missing file, the edit's own error), or the error of taking the lock or
// of the caller's right to replace the file (write and search in its
// directory); a failed call keeps nothing. An edit given here must fail
// before it changes anything, and must not refer to the caller's memory.
//
// The kept edits are written under the file-system user and group that
// made them (setfsuid and setfsgid of the calling thread alone, put back
// after): a host whose module leaves its privileged section before the
// unlock still writes with the rights that the edits were checked with.
// Edits made under other ids than those of the kept ones first write the
// kept ones. A Rewrite of a file with kept edits writes those first.
[[nodiscard]] int DeferredRewrite(const std::string& path, const Edit& edit);
// Writes every file with kept edits of the calling thread, each as one
// write, and forgets them. 0, or the errno value of the first write that
// failed; a failed write leaves its file as it was, and its edits are
// dropped with a line on the system log that names the file, the number of
// edits and the reason. Also run at the thread's end.
int FlushDeferred();
// FlushDeferred, then the thread's writer locks let go; its answer.
int ReleaseWriterLocks();
// What the calling thread reads of `path`, given the shared parse that
// LoadShared answered: null when the thread keeps no edits of that file,
// else that parse with the kept edits made (valid until the thread's next
// library call).
const SectionFile* DeferredView(const char* path, const std::shared_ptr<const SectionFile>& loaded);

// Test access: a function that each library write calls with its path once
// its new version is in place and before it hands its parse over (null:
// none).
void TEST_AfterReplace(void (*hook)(const std::string& path));

}  // namespace vorn::quor
