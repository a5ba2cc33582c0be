/*
 * Supplies whole-process benchmarks with a synthetic registry, the minimum work to compare
 * against, and a runner that measures one child program. RegistryText builds the input, while
 * ReadAndSplit and DurableWrite do the bare read and the bare write. PutRegistryOnDisk hides the
 * registry's directory under a new one, so the registry has to be written after that call. The
 * path it leaves in g_disk_dir is what RemoveDiskDir cleans up at exit. Most failed system calls
 * end the program through Die, whose std::exit still runs that cleanup.
 */
#include "whole_process.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vorn_paths.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

namespace vorn::bench {

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

// The directory of PutRegistryOnDisk, removed at exit.
std::string g_disk_dir;

// The bind goes first, so the registry's own directory shows again; MNT_DETACH works even while
// files there are open. The error_code overload keeps a failed removal from throwing during exit.
void RemoveDiskDir() {
  if (g_disk_dir.empty()) return;
  const std::string etc = std::filesystem::path(VORN_REGISTRY_PATH).parent_path();
  umount2(etc.c_str(), MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove_all(g_disk_dir, ignored);
  g_disk_dir.clear();
}

}  // namespace

std::string RegistryText(long shares) {
  const long clients = std::max(1L, shares / 5);
  std::string out = "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n";
  out.reserve(static_cast<size_t>(shares) * 110 + static_cast<size_t>(clients) * 60);
  char line[256];
  // With 20 clients, client1 gets 7919 % 20 = 19, so Host-19, and client2 gets Host-18.
  for (long c = 0; c < clients; ++c) {
    // Names in another order than identifiers, so that sorting does work.
    std::snprintf(line, sizeof line, "[CLIENTID_client%ld]\nServerName=Host-%ld\nOS=linux\n", c, (c * 7919) % clients);
    out += line;
    // The second test matters only below 5 shares: 3 shares give one client and stop after
    // folder0_2.
    for (long s = 0; s < 5 && c * 5 + s < shares; ++s) {
      std::snprintf(line, sizeof line,
                    "[SHARE_folder%ld_%ld]\nRunningID=client%ld\nCompleteID=client%ld\nPath=/volume1/folder%ld_%ld\n"
                    "Mode=sync\n",
                    c, s, c, c, c, s);
      out += line;
    }
  }
  return out;
}

// The leading 1 is [PairedClientInfo]; 10 shares give 1 + 2 + 10 = 13.
long RegistrySections(long shares) { return 1 + std::max(1L, shares / 5) + shares; }

size_t ReadAndSplit(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) Die("open " + path);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return less than asked, so it repeats until the buffer is full, the file ends or a
  // read fails; resize then drops the unread tail.
  for (ssize_t n; got < text.size() && (n = read(fd, &text[got], text.size() - got)) > 0;) got += static_cast<size_t>(n);
  close(fd);
  text.resize(got);
  // The views point into text, so they must not outlive it; only their count leaves the function.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t eq = line.find('=');
    // A line without '=', such as a section header, counts too, with an empty value. "a=b=c"
    // splits at the first '='.
    if (eq == std::string_view::npos) pairs.push_back({line, {}});
    else pairs.push_back({line.substr(0, eq), line.substr(eq + 1)});
  }
  return pairs.size();
}

void DurableWrite(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target because rename cannot cross file systems.
  const std::string temp = path + ".bench";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + temp);
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) Die("write " + temp);
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the final name on incomplete data. The
  // directory's fsync below makes the rename itself last.
  if (fsync(fd) != 0) Die("fsync");
  close(fd);
  if (rename(temp.c_str(), path.c_str()) != 0) Die("rename");
  const std::string dir = path.substr(0, path.rfind('/'));
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) Die("fsync " + dir);
  close(dfd);
}

std::string FileSystemOf(const std::string& dir) {
  struct statfs fs;
  if (statfs(dir.c_str(), &fs) != 0) return "unknown";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case TMPFS_MAGIC: return "tmpfs, in memory";
    case EXT4_SUPER_MAGIC: return "ext4";
    case XFS_SUPER_MAGIC: return "xfs";
    case BTRFS_SUPER_MAGIC: return "btrfs";
    case OVERLAYFS_SUPER_MAGIC: return "overlay";
    default: {
      char hex[32];
      std::snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(fs.f_type));
      return hex;
    }
  }
}

void PutRegistryOnDisk(const std::string& parent) {
  std::string pattern = parent + "/registry_bench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp " + pattern);
  g_disk_dir = pattern;
  // Registered before the bind, so a failed mount still removes the directory.
  std::atexit(RemoveDiskDir);
  // mkdtemp creates it with mode 0700, which would shut out processes of other users.
  chmod(g_disk_dir.c_str(), 0755);
  const std::string etc = std::filesystem::path(VORN_REGISTRY_PATH).parent_path();
  if (mount(g_disk_dir.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0) Die("bind " + g_disk_dir);
}

Process RunProcess(const std::vector<std::string>& argv, bool may_fail) {
  int pipefd[2];
  if (pipe(pipefd) != 0) Die("pipe");
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; _exit skips the exit handlers inherited from the parent,
    // among them RemoveDiskDir.
    _exit(127);
  }
  // While the parent held this end open, the read loop would never see end of file.
  close(pipefd[1]);
  Process p;
  char buf[65536];
  // Drained before waiting: a child that fills the pipe would block forever if the parent were
  // already in wait4.
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) p.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  struct rusage usage;
  // wait4 reports this child's own usage, where RUSAGE_CHILDREN would mix in earlier runs.
  if (wait4(pid, &status, 0, &usage) != pid) Die("wait4");
  p.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  p.peak_kb = usage.ru_maxrss;
  if (!may_fail && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    std::fprintf(stderr, "bench: %s exited with %d\n", argv[0].c_str(), status);
    std::exit(1);
  }
  return p;
}

}  // namespace vorn::bench
