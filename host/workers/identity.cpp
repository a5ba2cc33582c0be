/*
 * Switches the process between root and an account's ids, looking the account up first in the user
 * database. One path is reversible: AssumeUser changes the effective ids and leaves root in the
 * real and saved ones. DropRoot overwrites all three, and can follow AssumeUser because it first
 * takes the effective root id back. In both, groups change before user ids, since changing them
 * needs root.
 */
#include "workers/identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>
#include <vorn/error_text.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "logs/host_log.h"

namespace vorn::serve {
namespace {

using vorn::ErrorText;

// The account `name`, or false with *error set.
bool LookUpUser(const std::string& name, passwd* pw, std::vector<char>* buf, std::string* error) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // The strings in pw point into buf, so the caller's buffer must live as long as pw is used.
  buf->resize(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd* found = nullptr;
    int rc = getpwnam_r(name.c_str(), pw, buf->data(), buf->size(), &found);
    // ERANGE means the buffer is too small: 1024 bytes may double ten times to 1 MiB, where a
    // further ERANGE becomes an error.
    if (rc == ERANGE && buf->size() < (1u << 20)) {
      buf->resize(buf->size() * 2);
      continue;
    }
    if (rc != 0) {
      *error = ErrorText("cannot look up user " + name, rc);
      return false;
    }
    if (found == nullptr) {
      *error = "no such user: " + name;
      return false;
    }
    return true;
  }
}

}  // namespace

bool UserId(const std::string& name, uid_t* uid) {
  passwd pw;
  std::vector<char> buf;
  std::string error;
  if (!LookUpUser(name, &pw, &buf, &error)) return false;
  *uid = pw.pw_uid;
  return true;
}

bool AssumeUser(const std::string& name, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  if (geteuid() != 0) {
    *error = "running as user " + name + " needs root (effective user id is " +
             std::to_string(geteuid()) + ")";
    return false;
  }
  passwd pw;
  std::vector<char> buf;
  if (!LookUpUser(name, &pw, &buf, error)) return false;

  // What to put back when a later step is refused.
  std::vector<gid_t> old_groups(static_cast<size_t>(getgroups(0, nullptr)));
  if (getgroups(static_cast<int>(old_groups.size()), old_groups.data()) < 0) old_groups.clear();
  gid_t old_rgid, old_egid, old_sgid;
  getresgid(&old_rgid, &old_egid, &old_sgid);
  // User ids need no restoring here: setresuid comes last and changes nothing when it is refused.
  auto undo = [&](const std::string& what, int err) {
    setresgid(old_rgid, old_egid, old_sgid);
    setgroups(old_groups.size(), old_groups.data());
    *error = ErrorText(what, err);
    return false;
  };

  // Groups first, while the effective user is still root and may set them.
  if (initgroups(name.c_str(), pw.pw_gid) != 0) return undo("initgroups " + name, errno);
  // Real and saved ids of 0 are what permit a later return to root.
  if (setresgid(0, pw.pw_gid, 0) != 0) return undo("setresgid " + std::to_string(pw.pw_gid), errno);
  if (setresuid(0, pw.pw_uid, 0) != 0) return undo("setresuid " + std::to_string(pw.pw_uid), errno);
  return true;
}

bool DropRoot(const std::string& name, std::string* error) {
  // After AssumeUser the effective id is the user's but the real id is still 0, so the drop goes
  // ahead.
  if (geteuid() != 0 && getuid() != 0) return true;
  const std::string account = name.empty() ? "nobody" : name;
  uid_t uid = 65534;
  gid_t gid = 65534;
  passwd pw;
  std::vector<char> buf;
  std::string lookup_error;
  bool known = LookUpUser(account, &pw, &buf, &lookup_error);
  if (known) {
    uid = pw.pw_uid;
    gid = pw.pw_gid;
  } else if (!name.empty()) {
    *error = lookup_error;
    return false;
  }
  // Tests the id, not the name, so any account with uid 0 is refused.
  if (uid == 0) {
    *error = "user " + account + " is root: cannot give up root as that user";
    return false;
  }
  // Back to full root first, so that the groups may be set.
  if (seteuid(0) != 0) {
    *error = ErrorText("seteuid 0", errno);
    return false;
  }
  // Without an account entry there are no memberships to look up, so the list becomes just gid
  // 65534.
  bool groups_set = known ? initgroups(account.c_str(), gid) == 0 : setgroups(1, &gid) == 0;
  if (!groups_set) {
    *error = ErrorText("setting the groups of " + account, errno);
    return false;
  }
  if (setresgid(gid, gid, gid) != 0) {
    *error = ErrorText("setresgid " + std::to_string(gid), errno);
    return false;
  }
  if (setresuid(uid, uid, uid) != 0) {
    *error = ErrorText("setresuid " + std::to_string(uid), errno);
    return false;
  }
  // With all three ids changed this call has to fail; success means root was still reachable.
  if (setuid(0) == 0) {
    *error = "root could be taken back after giving it up";
    return false;
  }
  return true;
}

void OpenSystemLog(const char* ident, bool copy_to_stderr, const std::string& system_log) {
  OpenHostLog(ident, copy_to_stderr, system_log);
}

}  // namespace vorn::serve
