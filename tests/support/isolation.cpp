#include "isolation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vorn_paths.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "isolation: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

void MakeDirs(const std::string& path, mode_t mode) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && mkdir(part.c_str(), mode) != 0 && errno != EEXIST) Die("mkdir " + part);
    if (slash == std::string::npos) return;
  }
}

// One entry of a directory being shadowed, held open (O_PATH) so that it
// stays reachable after a tmpfs hides the directory.
struct Entry {
  std::string name;
  int fd;
  unsigned char type;
};

}  // namespace

void ShadowDirectory(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) Die("opendir " + dir);
  std::vector<Entry> entries;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const int fd = openat(dirfd(d), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Die("open " + dir + "/" + e->d_name);
    struct stat st;
    if (fstat(fd, &st) != 0) Die("stat " + dir + "/" + e->d_name);
    const unsigned char type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    entries.push_back({e->d_name, fd, type});
  }
  closedir(d);
  if (mount("qelshadow", dir.c_str(), "tmpfs", 0, "mode=0755,size=1m") != 0) Die("mount tmpfs on " + dir);
  for (const Entry& e : entries) {
    const std::string at = dir + "/" + e.name;
    if (e.type == DT_LNK) {
      char target[PATH_MAX];
      const ssize_t n = readlinkat(e.fd, "", target, sizeof target - 1);
      if (n < 0) Die("readlink " + at);
      target[n] = '\0';
      if (symlink(target, at.c_str()) != 0) Die("symlink " + at);
    } else {
      const int made = e.type == DT_DIR ? mkdir(at.c_str(), 0755) : mknod(at.c_str(), S_IFREG | 0644, 0);
      if (made != 0) Die("create " + at);
      const std::string source = "/proc/self/fd/" + std::to_string(e.fd);
      if (mount(source.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) Die("bind " + at);
    }
    close(e.fd);
  }
}

namespace {

// Makes every directory from / down to `path` (the existing part of it)
// searchable by any user in this mount namespace. Tests run programs as
// other users, and a checkout below a private directory (a home directory,
// mktemp -d) would otherwise keep them from their own executables.
void OpenPathToOthers(const char* path) {
  char real[PATH_MAX];
  if (realpath(path, real) == nullptr) return;  // not there (yet): nothing to reach
  const std::string full = real;
  for (size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
    const std::string part = full.substr(0, slash);
    struct stat st;
    if (stat(part.c_str(), &st) != 0) Die("stat " + part);
    if (S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) == 0) ShadowDirectory(part);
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
  for (const char* tree : {QEL_SOURCE_DIR, QEL_BINARY_DIR, VORN_ROOT}) OpenPathToOthers(tree);
  // The working directory may lie below a directory shadowed just now: enter
  // it again through the new view, so that children inherit a reachable one.
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr && chdir(cwd) != 0) Die("chdir " + std::string(cwd));
  MakeDirs(VORN_ROOT, 0755);
  if (mount("qelprivate", VORN_ROOT, "tmpfs", 0, "mode=0755,size=1g") != 0) Die("mount tmpfs");
  MakeDirs(std::string(VORN_ROOT) + "/etc", 0755);
  const std::string tmp = std::string(VORN_ROOT) + "/tmp";
  MakeDirs(tmp, 01777);
  chmod(tmp.c_str(), 01777);
  setenv("TMPDIR", tmp.c_str(), 1);
}
