// The parse that a process shares between its reads of a section file.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "section_file.h"

namespace quor {

// Like Load, but shares the parsed file with an earlier call of this process
// (the library's readers call once per section). What a call sees is the
// file's current version, whoever wrote it and however, and only what the
// caller's own credentials may open: from its third read of a path on, the
// process watches the file it parsed and every directory on its path
// (inotify), so that a call after any change reads the file again; before,
// and where watching is not possible, it opens the file at every call and
// compares (see shared_parse.cpp and docs/platform.md). Safe to call from
// several threads; a child process after fork starts with no shared parse.
[[nodiscard]] int LoadShared(const char* path, std::shared_ptr<const SectionFile>* out);
[[nodiscard]] inline int LoadShared(const std::string& path, std::shared_ptr<const SectionFile>* out) {
  return LoadShared(path.c_str(), out);
}

// Test access: the margin after which a file's times count as settled when
// comparing; how many times LoadShared has read a file in this process;
// at which read of a path watching starts (3 unless set); whether it may
// watch (false: always compare; also drops the shared parse); whether the
// shared parse is now watched;.
void TEST_SetSettledAfter(long long nanoseconds);
long TEST_FileReads();
void TEST_WatchFrom(int reads);
void TEST_AllowWatching(bool allowed);
bool TEST_Watching();


// The writer's side (rewrite.cpp). The shared parse of the file at `path`,
// for a write; *untouched when it is what a write of this process wrote to
// the inode *dev, *ino and nobody has opened that since, so that it needs no
// comparison with the file's bytes.
[[nodiscard]] int LoadSharedAt(const std::string& path, std::shared_ptr<const SectionFile>* out, bool* untouched,
                               dev_t* dev, ino_t* ino);
// Before the new version of a write gets a name (fd: an unnamed temporary
// file): when the process watches `path`, a watch on that inode and a
// read-only descriptor of it.
void WatchNewVersion(const std::string& path, int fd);
// After a write of `text`, whose parse is `file`: the shared parse becomes
// `file` (see shared_parse.cpp).
void AdoptWritten(const std::string& path, std::shared_ptr<const SectionFile> file, const std::string& text);
// After a write, whether or not it handed its parse over.
void ForgetNewVersion();

}  // namespace quor
