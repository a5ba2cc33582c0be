// What every test program shares: a private registry tree and IPC namespace
// per test process, a capture of the system log, and running the host.
#pragma once

#include <json/json.h>
#include <sys/types.h>
#include <unistd.h>
#include <vorn_paths.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace vorn::test {

// ------------------------------------------------------------ isolation
// The test main calls Isolate() before any test: IsolateVornRoot (see
// isolation.h), so a test process may write the registry, the status file
// and the registry semaphore freely: nothing of it is seen by another test
// or the machine.
void Isolate();

// A fresh empty directory below the private tree.
std::string MakeTempDir();

// --------------------------------------------------------------- files
std::string ReadFile(const std::string& path);
// Writes `text` to `path` (created or truncated), mode 0644 unless given.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644);
bool FileExists(const std::string& path);
// Returns once the coarse monotonic clock has moved on by a tick: a
// section read of the core library after it sees every change made before
// (it reads the file's event queue at most once per tick).
void WaitCoarseTick();
inline std::string RegistryPath() { return VORN_REGISTRY_PATH; }

// One paired client as the registry holds it.
struct PairedClient {
  std::string id;
  std::string name;
  std::vector<std::string> shares;  // in the order written
};
// The registry text (multi-source layout) that pairs `clients`, as
// qel-registry writes it.
std::string RegistryText(const std::vector<PairedClient>& clients);
inline std::string StatusPath() { return VORN_STATUS_PATH; }

// ------------------------------------------------------------ processes
// Runs `body` in a forked child that exits with what it returns.
template <typename Body>
pid_t Spawn(Body body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}
// The child's exit status once it has ended (128 + the signal when killed).
int Wait(pid_t pid);
// In a child of fork: runs the program argv[0] with `argv`; when it cannot,
// says why on stderr and ends the child with 127.
[[noreturn]] void Exec(const std::vector<std::string>& argv);
// Starts the program argv[0] with `argv` in a child whose stdout and stderr
// both go to the file `output` (created or truncated); its pid.
pid_t StartWithOutput(const std::vector<std::string>& argv, const std::string& output);

// ---------------------------------------------------------- system log
// Test programs interpose syslog(): while a capture is on, every line that
// the process (or a child forked from it) logs is recorded with its
// priority; otherwise lines go on to the real syslog. One capture at a time.
struct LogLine {
  int priority;  // facility | level, as passed to syslog
  std::string text;
  bool operator==(const LogLine& o) const { return priority == o.priority && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const LogLine& line);

class SyslogCapture {
 public:
  SyslogCapture();   // starts capturing, with no lines
  ~SyslogCapture();  // stops
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  std::vector<std::string> Texts() const;
  void Clear();

 private:
  std::string path_;
};

// ----------------------------------------------------------- processes
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] a path) with the environment of this process plus
// `env` (NAME -> VALUE; an empty VALUE removes NAME), stdin from /dev/null.
// A program run with --user gets no leak checker in a sanitizer build.
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// The host program, the module and the registry tool of this build.
std::string HostPath();
std::string ModulePath();
std::string ToolPath();

// vorn-webapi call --module MODULE [extra...] API VERSION METHOD [params...]
RunResult CallHost(const std::string& method, const std::vector<std::string>& params = {},
                   const std::vector<std::string>& options = {},
                   const std::map<std::string, std::string>& env = {});

// Parses JSON text; a text that does not parse gives a null value and a
// failure of the current test.
Json::Value ParseJson(const std::string& text);

}  // namespace vorn::test
