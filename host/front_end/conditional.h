// Conditional answers of vorn-webapi serve: an entity tag for an answer
// that depends only on its request and a few files, so that a caller that
// holds the current answer gets 304 without a worker reading anything.
//
// A file's state is what stat(2) sees through its path: device, inode,
// size, and the modification and change times to the nanosecond. Every
// write changes the change time (a write through a shared mapping when its
// page is first dirtied after a flush), a rename or a mount over the path
// changes the device or inode, and a file that is gone has the error of its
// stat instead (ENOENT, ENOTDIR). A file whose stat fails otherwise (EACCES:
// the front end may not look into its directory; EIO) has no state that
// can be known: the state is not settled, so no tag is given and none
// matches, If-None-Match: * included. The file clock moves in ticks, so two writes within one tick
// may leave the same times: a state is trusted only when every file's times
// are older than the settling time, and a call whose files are not settled,
// or changed while it ran, gets no tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn::serve {

struct FileState {
  std::string identity;  // every file's stat data, in order
  bool settled = false;  // no file changed within the settling time before the stat
};

// The state of `paths` now. Does not block beyond the stat calls.
FileState ReadFileState(const std::vector<std::string>& paths, std::chrono::milliseconds settle);

// The strong entity tag ("\"" 32 hex digits "\"") of an answer to `request`
// (the request's own key: API, method, its normalised parameters and the
// caller's kind of access) over `state`, keyed with `key` (a secret of the
// server's run, so tags of another run never match).
std::string EntityTag(const std::string& key, const std::string& state, const std::string& request);

// A 64-bit hash of `text` (FNV-1a); not a secret's protection on its own.
uint64_t TextHash(const std::string& text);

// Whether the If-None-Match value `header` names `tag` (weak comparison:
// "W/" is ignored) or is "*". A tag that is empty matches nothing.
bool NoneMatchNames(const std::string& header, const std::string& tag);

}  // namespace vorn::serve
