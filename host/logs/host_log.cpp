#include "logs/host_log.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

namespace vorn::serve {
namespace {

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
  return std::string(stamp) + " vorn-webapi[" + std::to_string(getpid()) + "] " + PriorityName(priority) + ": " +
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
    syslog(LOG_ERR, "serve: cannot write the log file: %s; its lines go to the system log until it takes them again",
           std::strerror(err));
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
  if (!LogsToFile() || !WriteLine(LOG_INFO, text)) syslog(LOG_INFO, "%s", text.c_str());
}

void LogEvent(int priority, const std::string& text) {
  if (LogsToFile()) WriteLine(priority, text);
  syslog(priority, "%s", text.c_str());
}

std::string LogSafe(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 80)) out.push_back(c > ' ' && c < 127 ? c : '?');
  if (text.size() > 80) out += "...";
  return out;
}

}  // namespace vorn::serve
