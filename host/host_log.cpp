/*
 * Formats the server's log lines and sends them to a file, to the system log or to both. The
 * writers share one atomic descriptor number and take no lock; while it is -1, lines go to the
 * system log alone. UseLogFile sets the number once and later changes only the file behind it, so
 * a number a writer has already loaded stays usable.
 */
#include "host_log.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace vorn::serve {
namespace {

// The descriptor number of the log file once there is one; a new file is
// put in its place with dup2, which never leaves it closed.
std::atomic<int> log_fd{-1};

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

// "2026-12-24T14:57:00.123+0000 vorn-webapi[PID] info: TEXT\n", in one
// write: lines of several threads never mix.
void WriteLine(int fd, int priority, const std::string& text) {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[64];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  // Microseconds are cut, not rounded: 123987 gives ".123". The zone is then written over the
  // terminating null at n.
  n += static_cast<size_t>(std::snprintf(stamp + n, sizeof stamp - n, ".%03ld", now.tv_usec / 1000));
  strftime(stamp + n, sizeof stamp - n, "%z", &local);
  std::string line = std::string(stamp) + " vorn-webapi[" + std::to_string(getpid()) + "] " +
                     PriorityName(priority) + ": " + text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t w = write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      syslog(LOG_ERR, "serve: cannot write the log file: %s", w < 0 ? std::strerror(errno) : "short write");
      syslog(priority, "%s", text.c_str());
      return;
    }
    // After a partial write the loop goes on with the rest of the line.
    done += static_cast<size_t>(w);
  }
}

}  // namespace

void UseLogFile(vorn::UniqueFd fd) {
  int current = log_fd.load();
  if (current < 0) {
    log_fd = fd.release();
  } else if (fd.get() != current) {
    // The number stays the same while its file changes; the passed descriptor closes on return.
    // The flag is given again because dup3 does not copy close-on-exec.
    dup3(fd.get(), current, O_CLOEXEC);
  }
}

bool LogsToFile() { return log_fd.load() >= 0; }

void LogAccess(const std::string& text) {
  int fd = log_fd.load();
  if (fd >= 0) {
    WriteLine(fd, LOG_INFO, text);
  } else {
    syslog(LOG_INFO, "%s", text.c_str());
  }
}

void LogEvent(int priority, const std::string& text) {
  int fd = log_fd.load();
  if (fd >= 0) WriteLine(fd, priority, text);
  syslog(priority, "%s", text.c_str());
}

}  // namespace vorn::serve
