// Holds the registry lock for a browser test, as another program of the
// product would: takes it, prints "held" and keeps it until its standard
// input closes (or the process is killed, which releases it too).
#include <quor/quor.h>
#include <unistd.h>

#include <cstdio>

#include "registry/registry.h"

int main() {
  int sem = QUORSemOpen(VORN_QEL::registry::kLockKey);
  if (sem < 0 || QUORSemLock(sem) != 0) {
    std::perror("hold_lock");
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  QUORSemUnlock(sem);
  QUORSemClose(sem);
  return 0;
}
