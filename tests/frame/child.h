// Running a piece of a test in a forked child: for id changes that must not
// touch the test process itself. The child hands back one trivially copyable
// value through a pipe; the parent asserts on it.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <type_traits>

namespace vorn::test {

// nobody and nogroup; the kernel needs no account for an id.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// An id that no process of the test holds.
constexpr unsigned kStranger = 12345;

struct Ids {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  bool operator==(const Ids& o) const {
    return ruid == o.ruid && euid == o.euid && suid == o.suid && rgid == o.rgid && egid == o.egid &&
           sgid == o.sgid;
  }
};
inline std::ostream& operator<<(std::ostream& os, const Ids& ids) {
  return os << "uid(" << ids.ruid << ", " << ids.euid << ", " << ids.suid << ") gid(" << ids.rgid
            << ", " << ids.egid << ", " << ids.sgid << ")";
}

inline Ids CurrentIds() {
  Ids ids{};
  getresuid(&ids.ruid, &ids.euid, &ids.suid);
  getresgid(&ids.rgid, &ids.egid, &ids.sgid);
  return ids;
}

// Removes one capability from the permitted and effective sets for good, so
// that even effective root cannot use it.
inline bool DropCapability(int cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const unsigned bit = 1u << (cap % 32);
  data[cap / 32].permitted &= ~bit;
  data[cap / 32].effective &= ~bit;
  data[cap / 32].inheritable &= ~bit;
  return syscall(SYS_capset, &header, data) == 0;
}

// Makes a root process take `ids` (no supplementary groups) and then give
// up `drop_cap` (CAP_SETGID or CAP_SETUID; -1: none) for good. Each change
// happens while the right it needs is still there. True on success.
inline bool TakeIds(const Ids& ids, int drop_cap = -1) {
  if (setgroups(0, nullptr) != 0 || setresgid(ids.rgid, ids.egid, ids.sgid) != 0) return false;
  if (drop_cap == CAP_SETGID && !DropCapability(drop_cap)) return false;
  if (setresuid(ids.ruid, ids.euid, ids.suid) != 0) return false;
  return drop_cap != CAP_SETUID || DropCapability(drop_cap);
}

// Runs `body` in a forked child and returns what it returned. A child that
// dies or hands back nothing fails the current test.
template <typename T, typename Body>
T InChild(Body body) {
  static_assert(std::is_trivially_copyable_v<T>);
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return T{};
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const T value = body();
    const ssize_t n = write(fds[1], &value, sizeof value);
    _exit(n == static_cast<ssize_t>(sizeof value) ? 0 : 1);
  }
  close(fds[1]);
  T value{};
  size_t got = 0;
  while (got < sizeof value) {
    const ssize_t n = read(fds[0], reinterpret_cast<char*>(&value) + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(got, sizeof value) << "the child handed back nothing";
  return value;
}

}  // namespace vorn::test
