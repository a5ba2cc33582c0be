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
void ReleaseWriterLocks();
void HoldWriterLockOf(const char* path);

// Test access: a function that each library write calls with its path once
// its new version is in place and before it hands its parse over (null:
// none).
void TEST_AfterReplace(void (*hook)(const std::string& path));

}  // namespace vorn::quor
