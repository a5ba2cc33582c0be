/*
 * Looks up a semaphore set in the system's table and words a warning when its owner or mode is not
 * the expected one. The table is read as text, which needs no permission on the set itself, while
 * semctl() with IPC_STAT would need read permission on it.
 */
#include "api/registry_lock.h"

#include <pwd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vorn::serve {

LockSet ReadLockSet(key_t key) {
  // "key semid perms nsems uid gid cuid cgid otime ctime", after a head line.
  std::ifstream table("/proc/sysvipc/sem");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long long found_key = 0;
    long long id = 0;
    std::string perms;
    long long sems = 0;
    long long uid = 0;
    if (!(fields >> found_key >> id >> perms >> sems >> uid) || found_key != key) continue;
    LockSet set;
    set.found = true;
    set.uid = static_cast<uid_t>(uid);
    // The table prints the mode in octal: the text "666" becomes 0666 (438 in decimal), the form
    // that LockSetWarning() compares with.
    set.mode = static_cast<unsigned>(std::stoul(perms, nullptr, 8)) & 0777;
    return set;
  }
  // Also the result when the table cannot be opened, so that case gives no warning.
  return LockSet();
}

std::string LockSetWarning(key_t key) {
  const LockSet set = ReadLockSet(key);
  // Owner and mode both have to fit: a set of root's with mode 0600 is warned of too.
  if (!set.found || (set.uid == 0 && set.mode == 0666)) return "";
  passwd entry {};
  passwd* found = nullptr;
  char buffer[1024];
  std::string owner = "uid " + std::to_string(set.uid);
  // Without a passwd entry the warning names the bare uid.
  if (getpwuid_r(set.uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    owner += " (" + std::string(found->pw_name) + ")";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", set.mode);
  return "the registry semaphore (key " + std::to_string(key) + ") belongs to " + owner + " with mode " + mode +
         ", not to root with mode 0666: a delete may fail to take the registry lock and release nothing. When no "
         "program holds it, remove it (ipcrm -S " + std::to_string(key) +
         ") and start the service again, which makes it anew as root";
}

}  // namespace vorn::serve
