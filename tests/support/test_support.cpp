#include "test_support.h"

#include "isolation.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vorn::test {
namespace {

// Reports errno, so it must come straight after the failed call. It ends the whole test program
// with status 2, not just the current test.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "test isolation: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// A forked child inherits the current value, so the pid in the name and the mkdtemp suffix are
// what keep its directories apart from the parent's.
std::atomic<unsigned> g_temp_counter{0};

}  // namespace

void Isolate() { IsolateVornRoot("The tests"); }

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  // For pid 4321 without TMPDIR the first template is /tmp/t4321-0-XXXXXX. mkdtemp replaces the
  // six X in place, so the same string is then the finished path.
  std::string tmpl = std::string(base ? base : "/tmp") + "/t" +
                     std::to_string(getpid()) + "-" + std::to_string(g_temp_counter++) + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
  return tmpl;
}

void WaitCoarseTick() {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &start);
  do {
    usleep(200);
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  } while (now.tv_sec == start.tv_sec && now.tv_nsec == start.tv_nsec);
}

// A file that cannot be opened gives an empty string, just as an empty file does; FileExists tells
// the two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from the first byte not yet written.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      close(fd);
      throw std::runtime_error("write " + path + ": " + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  // open filters the mode through the umask and leaves the mode of an existing file alone. With
  // umask 022 a capture file asked for as 0666 would end up 0644, and children that gave up root
  // could not append to it.
  fchmod(fd, mode);
  close(fd);
}

// lstat does not follow links, so a dangling symlink counts as existing.
bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------- system log

namespace {
// The capture file while a capture is on; one write(2) per line with
// O_APPEND, so lines of forked children land whole and in order.
char g_capture_path[4096];
std::atomic<bool> g_capturing{false};

// Stores priority, tab, text: priority 14 with "hi" becomes "14", a tab and "hi". A failure drops
// the line quietly, because syslog has no way to report one to its caller.
void Record(int priority, const char* format, va_list ap) {
  char* text = nullptr;
  if (vasprintf(&text, format, ap) < 0) return;
  std::string line = std::to_string(priority) + "\t" + text;
  std::free(text);
  // A newline inside the message would make Lines see two records, the second without a priority.
  for (char& c : line)
    if (c == '\n') c = ' ';
  line += '\n';
  int fd = open(g_capture_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

using VsyslogFn = void (*)(int, const char*, va_list);
void Forward(int priority, const char* format, va_list ap) {
  // RTLD_NEXT skips this program's own vsyslog. An ordinary lookup would find the definition at
  // the end of this file and recurse through Log without end.
  static VsyslogFn real = reinterpret_cast<VsyslogFn>(dlsym(RTLD_NEXT, "vsyslog"));
  if (real != nullptr) real(priority, format, ap);
}

void Log(int priority, const char* format, va_list ap) {
  int saved = errno;  // syslog keeps errno; tests read it after logging calls
  if (g_capturing.load()) {
    Record(priority, format, ap);
  } else {
    Forward(priority, format, ap);
  }
  errno = saved;
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const LogLine& line) {
  return os << "{" << line.priority << ", \"" << line.text << "\"}";
}

SyslogCapture::SyslogCapture() {
  const std::string dir = MakeTempDir();
  // Children that gave up root still log into it.
  chmod(dir.c_str(), 0755);
  path_ = dir + "/syslog";
  std::snprintf(g_capture_path, sizeof g_capture_path, "%s", path_.c_str());
  WriteFile(path_, "", 0666);
  // Set last, once the path and the empty file are in place, since from here on any log call opens
  // that path.
  g_capturing = true;
}

SyslogCapture::~SyslogCapture() { g_capturing = false; }

std::vector<LogLine> SyslogCapture::Lines() const {
  std::vector<LogLine> lines;
  std::istringstream in(ReadFile(path_));
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first tab only, the one Record puts after the number; a tab inside the message
    // stays part of the text.
    size_t tab = line.find('\t');
    lines.push_back({std::atoi(line.substr(0, tab).c_str()), line.substr(tab + 1)});
  }
  return lines;
}

std::vector<std::string> SyslogCapture::Texts() const {
  std::vector<std::string> texts;
  for (const LogLine& l : Lines()) texts.push_back(l.text);
  return texts;
}

void SyslogCapture::Clear() { WriteFile(path_, "", 0666); }

// ----------------------------------------------------------- processes

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& given_env) {
  std::map<std::string, std::string> env = given_env;
  // In a sanitizer build the leak checker cannot inspect a process whose
  // effective ids changed (it is no longer dumpable), and would fail its
  // exit status: a program run with --user runs without it.
  if (std::find(argv.begin(), argv.end(), "--user") != argv.end()) env.emplace("ASAN_OPTIONS", "detect_leaks=0");
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) Die("pipe");
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    Exec(argv);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Drain both pipes together, so that a child filling one never blocks.
  RunResult r;
  std::string* bufs[2] = {&r.out, &r.err};
  int fds[2] = {out_pipe[0], err_pipe[0]};
  int open_count = 2;
  while (open_count > 0) {
    fd_set set;
    FD_ZERO(&set);
    int maxfd = -1;
    for (int fd : fds)
      if (fd >= 0) {
        FD_SET(fd, &set);
        if (fd > maxfd) maxfd = fd;
      }
    if (select(maxfd + 1, &set, nullptr, nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      Die("select");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !FD_ISSET(fds[i], &set)) continue;
      char buf[65536];
      ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i]);
        fds[i] = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string HostPath() { return QEL_TEST_HOST; }
std::string ModulePath() { return QEL_TEST_MODULE; }
std::string ToolPath() { return QEL_TEST_TOOL; }

RunResult CallHost(const std::string& method, const std::vector<std::string>& params,
                   const std::vector<std::string>& options,
                   const std::map<std::string, std::string>& env) {
  // Yields HOST call --module MODULE, then the options, then the API name, version, method and
  // parameters. No shell is involved, so JSON such as id=["c1"] needs no quoting.
  std::vector<std::string> argv = {HostPath(), "call", "--module", ModulePath()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("VORN.QEL.Server.Pair");
  argv.push_back("1");
  argv.push_back(method);
  argv.insert(argv.end(), params.begin(), params.end());
  return Run(argv, env);
}

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    // ADD_FAILURE does not stop the test, so the caller goes on with the null value.
    ADD_FAILURE() << "not JSON (" << errors << "): " << text;
    return Json::Value();
  }
  return value;
}

std::string RegistryText(const std::vector<PairedClient>& clients) {
  std::string text = "[PairedClientInfo]\nclientID=QELMULTI-SRC-SUPPORT\nserverName=QELMULTI-SRC-SUPPORT\n";
  for (const PairedClient& c : clients) {
    text += "[CLIENTID_" + c.id + "]\nServerName=" + c.name + "\n";
    for (const std::string& s : c.shares) text += "[SHARE_" + s + "]\nRunningID=" + c.id + "\nCompleteID=" + c.id + "\n";
  }
  return text;
}

void Exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
  _exit(127);
}

pid_t StartWithOutput(const std::vector<std::string>& argv, const std::string& output) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(out, 1);
    dup2(out, 2);
    Exec(argv);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace vorn::test

// ------------------------------------------------ syslog interposition
// The test program's own definitions come first in the dynamic symbol
// lookup, so the module and the libraries it loads log through them.
extern "C" {
__attribute__((visibility("default"))) void syslog(int priority, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vorn::test::Log(priority, format, ap);
  va_end(ap);
}
__attribute__((visibility("default"))) void vsyslog(int priority, const char* format, va_list ap) {
  vorn::test::Log(priority, format, ap);
}
// Code built with _FORTIFY_SOURCE calls the _chk forms instead of the plain ones, so without these
// two its lines would bypass the capture. The extra int is the fortify flag and is dropped.
__attribute__((visibility("default"))) void __syslog_chk(int priority, int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vorn::test::Log(priority, format, ap);
  va_end(ap);
}
__attribute__((visibility("default"))) void __vsyslog_chk(int priority, int, const char* format,
                                                          va_list ap) {
  vorn::test::Log(priority, format, ap);
}
}
