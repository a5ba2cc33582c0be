#include "logs/host_log.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <fcntl.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "logs/system_log.h"

namespace vorn::serve {
namespace {

// This process's id, asked once (a child of fork asks again).
std::atomic<long> process_id{0};

long ProcessId() {
  long pid = process_id.load(std::memory_order_relaxed);
  if (pid == 0) process_id = pid = getpid();
  return pid;
}

// Where the lines for the system log go once OpenHostLog() was called.
struct SystemLog {
  explicit SystemLog(const std::string& path) : socket(path) {}
  std::mutex mu;
  const char* ident = "";       // guarded by mu
  bool copy_to_stderr = false;  // guarded by mu
  SystemLogSocket socket;       // guarded by mu
  std::string copy;             // guarded by mu
};
// Never freed: lines may come until the process ends.
SystemLog* system_log = nullptr;
// Cleared in a child of fork, whose lines take syslog(3) (and with it the
// worker's module log) as before.
std::atomic<bool> system_log_open{false};

// One line of the server (a syslog priority, no facility) to the system
// log, and to stderr when it is copied there.
void SystemLine(int priority, const std::string& text) {
  if (!system_log_open.load(std::memory_order_acquire)) {
    syslog(priority, "%s", text.c_str());
    return;
  }
  if ((LOG_MASK(LOG_PRI(priority)) & setlogmask(0)) == 0) return;  // masked, as syslog() would
  const long pid = ProcessId();
  SystemLog& log = *system_log;
  std::lock_guard<std::mutex> lock(log.mu);
  if (log.copy_to_stderr) {
    std::string& line = log.copy;
    line.assign(log.ident).append("[").append(std::to_string(pid)).append("]: ").append(text);
    if (line.back() != '\n') line.push_back('\n');
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  log.socket.Send(LOG_USER | LOG_PRI(priority), log.ident, pid, text, time(nullptr));
}

// The descriptor number of the log file once there is one; a new file is
// put in its place with dup2, which never leaves it closed. Read without
// file_mu only to tell whether there is one.
std::atomic<int> log_fd{-1};

// Lines go into the file one at a time, so that a part of one that the file
// took alone is cut off again before the next begins.
std::mutex file_mu;
bool file_torn = false;             // see AppendWholeLine(); guarded by file_mu
uint64_t failed_since_written = 0;  // guarded by file_mu
LogFileCounts file_counts;          // guarded by file_mu

const char* PriorityName(int priority) {
  switch (priority) {
    case LOG_EMERG:
    case LOG_ALERT:
    case LOG_CRIT:
    case LOG_ERR:
      return "error";
    case LOG_WARNING:
      return "warning";
    case LOG_NOTICE:
      return "notice";
    default:
      return "info";
  }
}

// "2026-12-24T14:57:00.123+0000 vorn-webapi[PID] info: TEXT\n"
std::string FileLine(int priority, const std::string& text) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  n += static_cast<size_t>(std::snprintf(stamp + n, sizeof stamp - n, ".%03ld", now.tv_usec / 1000));
  strftime(stamp + n, sizeof stamp - n, "%z", &local);
  return std::string(stamp) + " vorn-webapi[" + std::to_string(ProcessId()) + "] " + PriorityName(priority) + ": " +
         text + "\n";
}

// Puts one line in the log file (there is one); false when the file could
// not take it. The first line that fails is followed by an error in the
// system log, the first written after failures by a notice of how many.
bool WriteLine(int priority, const std::string& text) {
  const std::string line = FileLine(priority, text);
  int err;
  bool first_failure = false;
  uint64_t missed = 0;
  {
    std::lock_guard<std::mutex> lock(file_mu);
    err = AppendWholeLine(log_fd.load(), line, &file_torn);
    if (err == 0) {
      ++file_counts.written;
      missed = std::exchange(failed_since_written, 0);
    } else {
      ++file_counts.failed;
      first_failure = failed_since_written++ == 0;
    }
  }
  if (first_failure) {
    SystemLine(LOG_ERR, std::string("serve: cannot write the log file: ") + std::strerror(err) +
                            "; its lines go to the system log until it takes them again");
  }
  if (missed > 0) {
    LogEvent(LOG_NOTICE, "serve: the log file takes lines again; " + std::to_string(missed) +
                             " went to the system log meanwhile");
  }
  return err == 0;
}

}  // namespace

int AppendWholeLine(int fd, std::string_view line, bool* torn) {
  std::string joined;
  if (*torn) {
    joined.reserve(line.size() + 1);
    joined.append("\n").append(line);
    line = joined;
  }
  size_t done = 0;
  int err = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (err == 0) {
    *torn = false;
    return 0;
  }
  if (done == 0) return err;
  // The part that went in ends the file (O_APPEND leaves the offset after
  // it, and nobody else appends): cut it off.
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < static_cast<off_t>(done) || ftruncate(fd, end - static_cast<off_t>(done)) != 0) *torn = true;
  return err;
}

void OpenHostLog(const char* ident, bool copy_to_stderr, const std::string& path) {
  openlog(ident, LOG_PID | (copy_to_stderr ? LOG_PERROR : 0), LOG_USER);
  if (system_log == nullptr) {
    pthread_atfork(nullptr, nullptr, [] {
      process_id = 0;
      system_log_open = false;
    });
    system_log = new SystemLog(path);
  }
  {
    std::lock_guard<std::mutex> lock(system_log->mu);
    system_log->ident = ident;
    system_log->copy_to_stderr = copy_to_stderr;
  }
  system_log_open.store(true, std::memory_order_release);
}

void UseLogFile(vorn::UniqueFd fd) {
  std::lock_guard<std::mutex> lock(file_mu);
  int current = log_fd.load();
  if (current < 0) {
    log_fd = fd.release();
  } else if (fd.get() != current) {
    dup3(fd.get(), current, O_CLOEXEC);
  }
  file_torn = false;
}

bool LogsToFile() { return log_fd.load() >= 0; }

LogFileCounts CountLogFileLines() {
  std::lock_guard<std::mutex> lock(file_mu);
  return file_counts;
}

void LogAccess(const std::string& text) {
  if (!LogsToFile() || !WriteLine(LOG_INFO, text)) SystemLine(LOG_INFO, text);
}

void LogEvent(int priority, const std::string& text) {
  if (LogsToFile()) WriteLine(priority, text);
  SystemLine(priority, text);
}

std::string LogSafe(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 80)) out.push_back(c > ' ' && c < 127 ? c : '?');
  if (text.size() > 80) out += "...";
  return out;
}

}  // namespace vorn::serve
