/*
 * Runs the server script in a forked child that leads its own process group, with stdout on a pipe
 * and stderr in a temporary file. The constructor collects stdout until the curl command appears,
 * and Wait() drains the rest and reaps the child. Stop() signals the group first, then relies on
 * Wait(). A status_ of -1 means not yet reaped; once it is set, both return it without waiting
 * again.
 */
#include "make_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <regex>

namespace vorn::test {

std::string DevRoot() { return QEL_DEVROOT; }
std::string SourceDir() { return QEL_SOURCE_DIR; }

MakeRun::MakeRun(const Env& env) {
  err_path_ = MakeTempDir() + "/stderr";
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ == 0) {
    // Gives the child a group whose id is pid_, so kill(-pid_) also reaches the server that the
    // script starts.
    setpgid(0, 0);
    const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(pipe_fds[1], 1);
    dup2(err, 2);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    for (const char* name : {"LISTEN", "PORT", "WORKERS", "RESET", "VERBOSE"}) unsetenv(name);
    // Set before the loop, so that an entry in `env` can replace or remove it.
    setenv("WORKERS", "2", 1);  // unless asked otherwise: quick to start and stop
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    const std::string script = SourceDir() + "/scripts/run.sh";
    execl("/bin/bash", "bash", script.c_str(), QEL_BINARY_DIR, QEL_DEVROOT, static_cast<char*>(nullptr));
    _exit(127);
  }
  // With this write end left open, read() would not report end of file after the child's side
  // closes.
  close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
  static const std::regex listening("vorn-webapi: listening on (\\S+)\n");
  static const std::regex curl("\n  (curl [^\n]*\\\\)\n    ('[^\n]*')\n");
  std::smatch m;
  // Generous: the server starts in well under a second.
  for (int waited_ms = 0; waited_ms < 60000 && !std::regex_search(out_, m, curl);) {
    pollfd p{out_fd_, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready == 0) {
      // Only silent polls count, so the limit is 600 polls of 100 ms without output.
      waited_ms += 100;
      continue;
    }
    if (ready < 0 && errno == EINTR) continue;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    out_.append(buf, static_cast<size_t>(n));
  }
  if (std::regex_search(out_, m, curl)) {
    std::string joined = m[1].str();
    joined.pop_back();  // the line-continuation backslash
    curl_ = joined + m[2].str();
    // curl_ is built first because this search overwrites m. url_ is set last, so Serving()
    // implies that both are known.
    if (std::regex_search(out_, m, listening)) url_ = m[1].str();
  }
}

MakeRun::~MakeRun() {
  if (pid_ > 0 && status_ < 0) Stop();
  if (out_fd_ >= 0) close(out_fd_);
}

int MakeRun::Stop() {
  if (status_ < 0) kill(-pid_, SIGTERM);
  return Wait();
}

int MakeRun::Wait() {
  if (status_ >= 0) return status_;
  char buf[4096];
  ssize_t n;
  // Drained before waitpid, since a child blocked on a full pipe would not exit.
  while ((n = read(out_fd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out_.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal follows the shell's convention: SIGTERM (15) gives 143.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The rest of the group (the server and its workers) is no child of ours:
  // wait, generously, until it has gone, so that the next run starts alone.
  kill(-pid_, SIGTERM);
  // Signal 0 merely probes whether the group exists, for up to 300 × 50 ms = 15 s.
  for (int i = 0; i < 300 && kill(-pid_, 0) == 0; ++i) usleep(50 * 1000);
  return status_;
}

std::string MakeRun::Errors() const { return ReadFile(err_path_); }

Json::Value ShellJson(const std::string& command) {
  const RunResult r = Run({"/bin/bash", "-c", command});
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return ParseJson(r.out);
}

}  // namespace vorn::test
