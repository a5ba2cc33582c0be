// Whole-file reads and writes of the section-file code: a read sized from
// the file's stat data (and a read and parse of a whole section file), a
// comparison that holds no second copy, and a write of a text in full.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <vorn/unique_fd.h>

#include <string>

#include "crash_point.h"
#include "section_file.h"
#include "text_form.h"

namespace vorn::quor {

using Fd = vorn::UniqueFd;

// Buffers of a whole file from this size on are asked to be backed by huge
// pages: the allocator maps them fresh from the kernel at every allocation
// (they are above its largest mmap threshold), and a buffer of 4 KiB pages
// costs a page fault for each of them when it is first written.
inline constexpr size_t kHugeBuffer = size_t{32} << 20;
// Asks for huge pages for the whole 2 MiB pages of [data, data + size) when
// size is at least kHugeBuffer (a request; nothing changes where the kernel
// does not follow it). To be called before the buffer is first written.
void AdviseHugePages(const void* data, size_t size);

// Reads fd, of `size` bytes by its stat data, to its end into *out (a file
// that grew meanwhile is read to its new end). 0 or the errno value.
[[nodiscard]] int ReadAll(int fd, off_t size, std::string* out);
// The write(2) that WriteAll calls.
using WriteCall = ssize_t (*)(int fd, const void* data, size_t size);
// Writes all of `text` to fd through `write` (by default the crash points'
// write): long pieces as they are, runs of short ones gathered into few
// writes. 0 or the errno value.
[[nodiscard]] int WriteAll(int fd, const TextPieces& text, WriteCall write = HookedWrite);
// Opens and reads the file `name` in dirfd (AT_FDCWD: a path), with `flags`
// added to the open. ENOENT when missing, EINVAL when no regular file.
[[nodiscard]] int ReadFile(int dirfd, const std::string& name, int flags, std::string* text, struct stat* st);
// Reads the whole file at `path` (one version of it: writers replace files
// by rename) and parses it. ENOENT when missing; EBADMSG when malformed.
[[nodiscard]] int Load(const std::string& path, SectionFile* out);
// Whether the open file fd (stat data st) holds exactly `known`, compared
// chunk by chunk from its start without moving the file offset. 0 and
// *same, or the errno value.
[[nodiscard]] int HoldsExactly(int fd, const struct stat& st, const TextPieces& known, bool* same);
// Whether two texts are the same bytes, however they are cut.
bool SameText(const TextPieces& a, const TextPieces& b);
// Opens `path` to read it: *fd and its stat data, or the errno value
// (EINVAL when no regular file).
[[nodiscard]] int OpenToRead(const char* path, Fd* fd, struct stat* st);
// The directory of `path` ("." for a bare name) and the name in it.
void SplitPath(const std::string& path, std::string* dir, std::string* base);

}  // namespace vorn::quor
