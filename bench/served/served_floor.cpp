// served_floor: the least that a served request must cost, for the served
// path's benchmark (served_bench.sh). Under USER's effective identity with
// real and saved ids root (as a worker of vorn-webapi serve runs), it makes
// the id changes of LINES / 3 privileged sections and writes their LINES
// syslog lines at LOG_AUTH|LOG_INFO in the module's form
// ("list:74 WARNING: setresgid(-1, 0, -1)"), under the ident vorn-webapi;
// with FILE and WRITES it also reads FILE once and splits it into lines and
// pairs (the read of the request), and writes FILE's bytes WRITES times as
// durable whole-file writes (write, fsync, rename, fsync of the directory)
// beside it, as root. With --ids-only it makes the id changes and writes no line
// (what the sections cost before their lines go anywhere). Prints the
// milliseconds all that took.
//   served_floor [--ids-only] USER LINES [FILE WRITES]
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "whole_process.h"

namespace {

constexpr int kPriority = LOG_AUTH | LOG_INFO;

[[noreturn]] void Die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

void Set(bool group, int id) {
  if ((group ? setresgid(-1, id, -1) : setresuid(-1, id, -1)) != 0) Die(group ? "setresgid" : "setresuid");
}

bool lines_too = true;

void Line(const char* site, const char* call) {
  if (lines_too) syslog(kPriority, "%s WARNING: %s(%d, %d, %d)", site, call, -1, 0, -1);
}

// One privileged section's changes and lines, as the module makes them.
void Section(uid_t uid, gid_t gid) {
  Set(true, 0);
  Line("list:74", "setresgid");
  Set(false, 0);
  Line("list:74", "setresuid");
  Set(false, 0);
  Line("list:74", "setresuid");
  Set(true, static_cast<int>(gid));
  Set(false, static_cast<int>(uid));
}

void DurableWrite(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".floor-tmp";
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("open " + temporary);
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(fd) != 0) Die("write");
  close(fd);
  if (rename(temporary.c_str(), (path + ".floor").c_str()) != 0) Die("rename");
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) Die("fsync " + dir);
  close(dfd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--ids-only") {
    lines_too = false;
    --argc;
    ++argv;
  }
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: served_floor [--ids-only] USER LINES [FILE WRITES]\n");
    return 2;
  }
  const passwd* user = getpwnam(argv[1]);
  if (user == nullptr) Die(std::string("no user ") + argv[1]);
  const uid_t uid = user->pw_uid;
  const gid_t gid = user->pw_gid;
  const long lines = std::atol(argv[2]);
  std::string text;
  long writes = 0;
  if (argc == 5) {
    std::ifstream in(argv[3], std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    writes = std::atol(argv[4]);
  }
  if (initgroups(user->pw_name, gid) != 0 || setresgid(0, gid, 0) != 0 || setresuid(0, uid, 0) != 0) {
    Die("taking the identity of the user");
  }
  openlog("vorn-webapi", LOG_PID, LOG_USER);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < lines / 3; ++i) Section(uid, gid);
  for (long i = 0; i < lines % 3; ++i) Line("list:74", "setresgid");
  if (argc == 5) {
    Set(true, 0);
    Set(false, 0);
    (void)vorn::bench::ReadAndSplit(argv[3]);
    for (long i = 0; i < writes; ++i) DurableWrite(argv[3], text);
    Set(true, static_cast<int>(gid));
    Set(false, static_cast<int>(uid));
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", ms);
  return 0;
}
