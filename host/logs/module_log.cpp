#include "logs/module_log.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <vorn/error_text.h>

#include "logs/host_log.h"

namespace vorn::serve {

// What a worker sends before the text of each line, in the same write.
struct LineHeader {
  int32_t priority;  // facility | level
  int32_t pid;
  int64_t seconds;   // when the module logged it
  int32_t micros;
  uint32_t length;   // of the text that follows
};

namespace {

// The worker's side: where its lines go (-1: the system log) and its pid.
int sink_fd = -1;
int32_t sink_pid = 0;

// The longest record (header and text) a worker sends: a longer text is
// cut. Far below half the socket's buffer, so that each record goes in one
// piece of the stream and records of several workers never mix.
constexpr size_t kMaxRecord = 16 * 1024;
// What the thread reads at once; after a read that brought less than
// kBusyRead it waits kGather for more, so that a worker's next lines find
// it not waiting and cost their send no wake-up.
constexpr size_t kReadSize = 1 << 20;
constexpr size_t kBusyRead = 64 * 1024;
constexpr auto kGather = std::chrono::microseconds(300);

// How often a file that refused a write is tried again.
constexpr std::chrono::seconds kRetry{1};

const char* const kLevels[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
const char* const kFacilities[] = {"kern",   "user",   "mail",   "daemon", "auth",   "syslog", "lpr",    "news",
                                   "uucp",   "cron",   "authpriv", "ftp",  "ntp",    "security", "console",
                                   "solaris-cron", "local0", "local1", "local2", "local3", "local4", "local5",
                                   "local6", "local7"};

void AppendNumber(std::string* out, long long value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out->append(digits, end);
}

}  // namespace

void SendModuleLinesTo(int fd) {
  sink_fd = fd;
  sink_pid = static_cast<int32_t>(getpid());
}

bool SendModuleLine(int priority, const char* format, va_list args) {
  if (sink_fd < 0) return false;
  const int saved_errno = errno;
  if ((LOG_MASK(LOG_PRI(priority)) & setlogmask(0)) == 0) return true;  // masked, as syslog() would
  if ((priority & LOG_FACMASK) == 0) priority |= LOG_USER;
  timeval now{};
  gettimeofday(&now, nullptr);
  LineHeader header{priority, sink_pid, now.tv_sec, static_cast<int32_t>(now.tv_usec), 0};
  char small[2048];
  std::vector<char> large;
  char* data = small;
  va_list again;
  va_copy(again, args);
  errno = saved_errno;  // for %m
  int n = std::vsnprintf(small + sizeof header, sizeof small - sizeof header, format, args);
  if (n < 0) n = 0;
  size_t size = sizeof header + static_cast<size_t>(n);
  if (size >= sizeof small) {
    size = std::min(size, kMaxRecord);
    large.resize(size + 1);
    data = large.data();
    errno = saved_errno;
    std::vsnprintf(data + sizeof header, size + 1 - sizeof header, format, again);
  }
  va_end(again);
  header.length = static_cast<uint32_t>(size - sizeof header);
  std::memcpy(data, &header, sizeof header);
  ssize_t sent;
  do {
    sent = send(sink_fd, data, size, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  const bool ok = sent == static_cast<ssize_t>(size);
  if (!ok) sink_fd = -1;  // the front end is gone: the system log from now on
  errno = saved_errno;
  return ok;
}

ModuleLogSink::ModuleLogSink(std::string path, std::string system_log)
    : path_(std::move(path)), system_log_path_(std::move(system_log)) {}

ModuleLogSink::~ModuleLogSink() { Stop(); }

bool ModuleLogSink::Open(std::string* error) {
  int sv[2];
  // A stream, not datagrams: the system bounds a datagram socket's queue
  // to a few lines (net.unix.max_dgram_qlen), a stream only to its bytes.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = vorn::ErrorText("socketpair for the module log", errno);
    return false;
  }
  reader_.reset(sv[0]);
  worker_.reset(sv[1]);
  shutdown(worker_.get(), SHUT_RD);
  shutdown(reader_.get(), SHUT_WR);
  // Room for the lines that come while the thread writes a batch out (the
  // system caps it at twice net.core.wmem_max).
  int room = 8 * 1024 * 1024;
  setsockopt(worker_.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  fcntl(reader_.get(), F_SETFL, fcntl(reader_.get(), F_GETFL) | O_NONBLOCK);
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) {
    *error = vorn::ErrorText("eventfd for the module log", errno);
    return false;
  }
  return true;
}

void ModuleLogSink::Start(vorn::UniqueFd file) {
  file_ = std::move(file);
  thread_ = std::thread(&ModuleLogSink::Run, this);
}

void ModuleLogSink::Reopen(vorn::UniqueFd file) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!file_) {
    file_ = std::move(file);
  } else if (file.get() != file_.get()) {
    dup3(file.get(), file_.get(), O_CLOEXEC);
  }
  next_try_ = Clock::time_point();  // a new file is tried at once
}

void ModuleLogSink::Stop() {
  if (!thread_.joinable()) return;
  uint64_t one = 1;
  ssize_t ignored = write(wake_.get(), &one, sizeof one);
  (void)ignored;
  thread_.join();
}

uint64_t ModuleLogSink::written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}

uint64_t ModuleLogSink::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void ModuleLogSink::Run() {
  std::vector<char> space(kReadSize + kMaxRecord);
  size_t have = 0;  // bytes of a record not yet whole, at the front of space
  bool stopping = false;
  for (;;) {
    ssize_t n = read(reader_.get(), space.data() + have, space.size() - have);
    if (n > 0) {
      have += static_cast<size_t>(n);
      size_t at = 0;
      LineHeader header;
      while (have - at >= sizeof header) {
        std::memcpy(&header, space.data() + at, sizeof header);
        const size_t record = sizeof header + header.length;
        if (record > kMaxRecord) {  // no worker sends that: the stream is lost
          have = at = 0;
          break;
        }
        if (have - at < record) break;
        Take(header, space.data() + at + sizeof header);
        at += record;
      }
      std::memmove(space.data(), space.data() + at, have - at);
      have -= at;
      if (buffer_.size() >= kFlushBytes) Flush();
      if (static_cast<size_t>(n) < kBusyRead && !stopping) std::this_thread::sleep_for(kGather);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Nothing is waiting (or every sender is gone): out with what has come.
    const bool flushed = buffer_.empty() || Flush();
    if (stopping || n == 0) break;
    pollfd p[2] = {{reader_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (poll(p, 2, flushed ? -1 : 1000) > 0 && p[1].revents != 0) stopping = true;  // drain, then end
  }
  if (!buffer_.empty() || dropped_untold_ > 0) {
    LogEvent(LOG_ERR, "serve: the module log " + path_ + " could not be written at the end: " +
                          std::to_string(std::count(buffer_.begin(), buffer_.end(), '\n') + dropped_untold_) +
                          " lines lost");
  }
}

void ModuleLogSink::Take(const LineHeader& header, const char* text) {
  size_t length = header.length;
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\0')) --length;
  if (LOG_PRI(header.priority) <= LOG_NOTICE) Forward(header.priority, header.pid, text, length, header.seconds);
  if (failing_since_ != 0 && buffer_.size() >= kHeldBytes) {
    std::lock_guard<std::mutex> lock(mu_);
    ++dropped_;
    ++dropped_untold_;
    return;
  }
  AppendStamp(header.seconds, header.micros / 1000);
  buffer_ += " vorn-webapi[";
  AppendNumber(&buffer_, header.pid);
  buffer_ += "] ";
  const int facility = LOG_FAC(header.priority);
  if (facility >= 0 && facility < static_cast<int>(std::size(kFacilities))) {
    buffer_ += kFacilities[facility];
  } else {
    AppendNumber(&buffer_, facility);
  }
  buffer_ += '.';
  buffer_ += kLevels[LOG_PRI(header.priority)];
  buffer_ += ": ";
  const size_t at = buffer_.size();
  buffer_.append(text, length);
  // One line in the file whatever the text holds.
  std::replace_if(buffer_.begin() + static_cast<std::ptrdiff_t>(at), buffer_.end(),
                  [](char c) { return c == '\n' || c == '\r'; }, ' ');
  buffer_ += '\n';
}

void ModuleLogSink::AppendStamp(time_t seconds, int millis) {
  if (seconds != stamp_second_) {
    tm local{};
    localtime_r(&seconds, &local);
    strftime(stamp_, sizeof stamp_, "%Y-%m-%dT%H:%M:%S", &local);
    strftime(zone_, sizeof zone_, "%z", &local);
    stamp_second_ = seconds;
  }
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", std::clamp(millis, 0, 999));
  buffer_ += stamp_;
  buffer_ += fraction;
  buffer_ += zone_;
}

bool ModuleLogSink::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Clock::now();
  if (failing_since_ != 0 && now < next_try_) return false;
  const off_t end = lseek(file_.get(), 0, SEEK_END);
  size_t done = 0;
  int err = 0;
  while (done < buffer_.size()) {
    ssize_t w = write(file_.get(), buffer_.data() + done, buffer_.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      err = w < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // Whole lines only: a line the file took in part is taken back.
  size_t kept = done;
  if (done < buffer_.size()) {
    size_t last = done == 0 ? std::string::npos : buffer_.rfind('\n', done - 1);
    kept = last == std::string::npos ? 0 : last + 1;
    if (kept < done && end >= 0 && ftruncate(file_.get(), end + static_cast<off_t>(kept)) != 0) kept = done;
  }
  written_ += static_cast<uint64_t>(std::count(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(kept), '\n'));
  buffer_.erase(0, kept);
  if (err != 0) {
    next_try_ = now + kRetry;
    if (failing_since_ == 0) {
      failing_since_ = time(nullptr);
      failure_errno_ = err;
      LogEvent(LOG_ERR, vorn::ErrorText("serve: cannot write the module log " + path_, err) +
                            "; its lines are held in memory (up to " + std::to_string(kHeldBytes >> 20) +
                            " MiB) until it can be written, further ones dropped and counted");
    }
    return false;
  }
  if (failing_since_ != 0) {
    const std::string note =
        vorn::ErrorText("serve: the module log " + path_ + " could not be written for " +
                            std::to_string(time(nullptr) - failing_since_) + " s",
                        failure_errno_) +
        (dropped_untold_ > 0 ? ": " + std::to_string(dropped_untold_) + " lines dropped" : ": no line lost");
    LogEvent(dropped_untold_ > 0 ? LOG_WARNING : LOG_NOTICE, note);
    timeval stamp{};
    gettimeofday(&stamp, nullptr);
    AppendStamp(stamp.tv_sec, static_cast<int>(stamp.tv_usec / 1000));
    // The server's own line, in the form of the others (its facility is
    // LOG_USER, as in the system log).
    buffer_ += " vorn-webapi[" + std::to_string(getpid()) + "] user.warning: " + note + "\n";
    ssize_t ignored = write(file_.get(), buffer_.data(), buffer_.size());
    (void)ignored;
    buffer_.clear();
    failing_since_ = 0;
    dropped_untold_ = 0;
  }
  return true;
}

void ModuleLogSink::Forward(int priority, long pid, const char* text, size_t size, time_t when) {
  // "<PRI>Mmm dd hh:mm:ss vorn-webapi[PID]: TEXT", as syslog() would have
  // sent it from the worker.
  tm local{};
  localtime_r(&when, &local);
  char head[64];
  int n = std::snprintf(head, sizeof head, "<%d>", priority);
  n += static_cast<int>(strftime(head + n, sizeof head - static_cast<size_t>(n), "%h %e %T ", &local));
  std::string datagram(head, static_cast<size_t>(n));
  datagram += "vorn-webapi[" + std::to_string(pid) + "]: ";
  datagram.append(text, size);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!system_log_) {
      vorn::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, system_log_path_.c_str(), sizeof address.sun_path - 1);
      // A system log that does not take a line within a second is not
      // waited for longer: the line is in the file.
      timeval limit{1, 0};
      if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
          connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return;
      }
      system_log_ = std::move(fd);
    }
    if (send(system_log_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return;
    system_log_.reset();  // the system log was restarted: connect again
  }
}

}  // namespace vorn::serve
