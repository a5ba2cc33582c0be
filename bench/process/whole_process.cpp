#include "whole_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace vorn::bench {

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

}  // namespace

std::string RegistryText(long shares) {
  const long clients = std::max(1L, shares / 5);
  std::string out = "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n";
  out.reserve(static_cast<size_t>(shares) * 110 + static_cast<size_t>(clients) * 60);
  char line[256];
  for (long c = 0; c < clients; ++c) {
    // Names in another order than identifiers, so that sorting does work.
    std::snprintf(line, sizeof line, "[CLIENTID_client%ld]\nServerName=Host-%ld\nOS=linux\n", c, (c * 7919) % clients);
    out += line;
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

long RegistrySections(long shares) { return 1 + std::max(1L, shares / 5) + shares; }

size_t ReadAndSplit(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) Die("open " + path);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (ssize_t n; got < text.size() && (n = read(fd, &text[got], text.size() - got)) > 0;) got += static_cast<size_t>(n);
  close(fd);
  text.resize(got);
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) pairs.push_back({line, {}});
    else pairs.push_back({line.substr(0, eq), line.substr(eq + 1)});
  }
  return pairs.size();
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
    _exit(127);
  }
  close(pipefd[1]);
  Process p;
  char buf[65536];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) p.out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  struct rusage usage;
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
