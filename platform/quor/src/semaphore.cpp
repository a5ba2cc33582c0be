// The registry semaphore (semaphore.h).
#include "semaphore.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <cerrno>

namespace vorn::quor {

namespace {

union SemArg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

constexpr int kSemMode = 0666;           // see docs/platform.md
constexpr long kInitWaitMillis = 10000;  // for a creator to set the value

}  // namespace

int SemOpen(key_t key) {
  // A set removed while it is opened is opened again, as the key names it
  // then; each start counts as a millisecond of the wait, so that an open
  // ends within about kInitWaitMillis whatever happens to the set.
  for (long waited = 0; waited < kInitWaitMillis; ++waited) {
    int sem = semget(key, 1, IPC_CREAT | IPC_EXCL | kSemMode);
    if (sem >= 0) {
      // The creator frees the lock with a plain +1, which also sets
      // sem_otime: the sign for later openers that the value is valid.
      struct sembuf op = {0, 1, 0};
      if (semop(sem, &op, 1) != 0) {
        int err = errno;
        if (err == EIDRM || err == EINVAL) continue;  // removed meanwhile: start over
        semctl(sem, 0, IPC_RMID);
        return Fail(err);
      }
      return sem;
    }
    if (errno != EEXIST) return Fail(errno);
    sem = semget(key, 1, 0);
    if (sem < 0) {
      if (errno == ENOENT) continue;  // removed meanwhile: try to create it
      return Fail(errno);
    }
    for (; waited < kInitWaitMillis; ++waited) {
      struct semid_ds ds;
      SemArg arg;
      arg.buf = &ds;
      if (semctl(sem, 0, IPC_STAT, arg) != 0) {
        if (errno == EIDRM || errno == EINVAL) break;  // removed: start over
        return Fail(errno);
      }
      if (ds.sem_otime != 0) return sem;
      struct timespec ms = {0, 1000000};
      nanosleep(&ms, nullptr);
    }
  }
  return Fail(ETIMEDOUT);
}


SemTable& TheSems() {
  static SemTable* table = new SemTable;  // never destroyed
  return *table;
}


// Takes the lock of `handle`: semop -1 with SEM_UNDO, retried on EINTR, and
// on the set's removal (EIDRM while waiting, EINVAL before) retried on the
// set that its key names now. Any other error fails.
int SemTake(int handle) {
  int sem = TheSems().Current(handle);
  for (;;) {
    struct sembuf op = {0, -1, SEM_UNDO};
    if (semop(sem, &op, 1) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EIDRM && errno != EINVAL) return Fail(errno);
    sem = TheSems().Reopen(handle, sem);
    if (sem < 0) return -1;
  }
}

// Releases the lock of `handle`. Wait-for-zero without waiting, then +1, as
// one atomic step: an unlock of a lock that nobody holds fails (EPERM)
// instead of letting two holders in.
int SemGive(int handle) {
  const int sem = TheSems().Current(handle);
  struct sembuf ops[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
  while (semop(sem, ops, 2) != 0) {
    if (errno == EAGAIN) return Fail(EPERM);
    if (errno != EINTR) return Fail(errno);
  }
  return 0;
}

}  // namespace vorn::quor
