// scripts/run.sh as make run starts it, in a process group of its own.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include "test_support.h"

namespace vorn::test {

using Env = std::map<std::string, std::string>;

class MakeRun {
 public:
  // Starts `scripts/run.sh BUILD DEVROOT` of this build with `env` added to
  // the environment (the variables make run passes on: LISTEN, PORT,
  // WORKERS, RESET, VERBOSE; an empty value removes one), and reads its stdout until
  // the curl line that follows the server's start, or until it ends.
  explicit MakeRun(const Env& env);
  // Stop()s, unless it has ended.
  ~MakeRun();
  MakeRun(const MakeRun&) = delete;
  MakeRun& operator=(const MakeRun&) = delete;

  bool Serving() const { return !url_.empty(); }
  // The server's URL ("http://ADDR:PORT/") and the curl command that the
  // script printed (its two lines joined), once serving.
  const std::string& Url() const { return url_; }
  const std::string& CurlCommand() const { return curl_; }
  // Everything read from stdout so far.
  const std::string& Output() const { return out_; }
  // Waits for the script to end by itself; its exit status and stderr.
  int Wait();
  // Stops the script and the server (SIGTERM to the group), then Wait()s.
  int Stop();
  std::string Errors() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int out_fd_ = -1;
  std::string err_path_;
  std::string out_, url_, curl_;
};

// The build's development prefix (make run's DEVROOT) and its registry.
std::string DevRoot();
std::string SourceDir();

// Runs `command` with bash -c and parses its stdout as JSON.
Json::Value ShellJson(const std::string& command);

}  // namespace vorn::test
