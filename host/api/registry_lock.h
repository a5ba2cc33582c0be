// The registry semaphore's set as the system shows it, for the server's
// warnings: a set that a user other than root made first (with a mode of
// its own) can keep every delete from taking the registry lock.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorn::serve {

// What /proc/sysvipc/sem shows of the set of `key`.
struct LockSet {
  bool found = false;  // no set of that key (yet): the first opener makes it
  uid_t uid = 0;       // its owner
  unsigned mode = 0;   // its permission bits
};
LockSet ReadLockSet(key_t key);

// A warning naming the set's owner and mode when the set of `key` is not
// root's with the mode 0666 that the registry's programs make it with; ""
// when it is, or when there is none.
std::string LockSetWarning(key_t key);

}  // namespace vorn::serve
