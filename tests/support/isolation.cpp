#include "isolation.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorn_paths.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "isolation: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), mode) != 0 && errno != EEXIST) Die(("mkdir " + part).c_str());
    if (slash == std::string::npos) return;
  }
}

}  // namespace

void IsolateVornRoot(const char* who) {
  if (geteuid() != 0) {
    std::fprintf(stderr,
                 "%s need root: the process takes private mount and IPC namespaces\n"
                 "(and tests switch user ids). Run as root (make test and make bench do).\n",
                 who);
    std::exit(2);
  }
  if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) Die("unshare");
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die("make / private");
  MakeDirs(VORN_ROOT, 0755);
  if (mount("qelprivate", VORN_ROOT, "tmpfs", 0, "mode=0755,size=1g") != 0) Die("mount tmpfs");
  MakeDirs(std::string(VORN_ROOT) + "/etc", 0755);
  const std::string tmp = std::string(VORN_ROOT) + "/tmp";
  MakeDirs(tmp, 01777);
  chmod(tmp.c_str(), 01777);
  setenv("TMPDIR", tmp.c_str(), 1);
}
