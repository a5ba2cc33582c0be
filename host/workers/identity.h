// How the host process presents itself to the system: the user that its
// modules run as, and the name under which it writes to the system log.
// Both act on the whole process (every thread); call them early, before
// modules run, from one thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorn::serve {

// Makes the effective user, effective group and supplementary groups those
// of the user `name`, while the real and saved user and group ids are (or
// become) root, the way the storage server's web host runs its modules: a
// module can then raise its effective ids to root and put them back.
// Needs an effective user id of root. On success returns true. On failure
// (not root, unknown user, a refused id change) returns false, sets *error
// to a message naming the cause and puts back the ids and groups it had
// changed, as far as the system lets it.
[[nodiscard]] bool AssumeUser(const std::string& name, std::string* error);

// Gives up root for good: real, effective and saved user and group ids and
// the supplementary groups become those of the user `name`, or of "nobody"
// when `name` is empty (uid and gid 65534 where no such account exists).
// Does nothing when the process is not root. Unlike AssumeUser() there is no
// way back. Acts on every thread. False with *error when a step is refused
// (the process may then be left part-way: the caller must exit).
[[nodiscard]] bool DropRoot(const std::string& name, std::string* error);

// The user id of the account `name`; false when there is none.
[[nodiscard]] bool UserId(const std::string& name, uid_t* uid);

// Opens the system log under `ident` (kept: the text must outlive the
// process's logging), with the process id in every line, facility LOG_USER.
// With `copy_to_stderr` every line the process logs goes to stderr as well.
void OpenSystemLog(const char* ident, bool copy_to_stderr, const std::string& system_log = "/dev/log");

}  // namespace vorn::serve
