#include "logs/system_log.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace vorn::serve {

bool SystemLogSocket::Connect() {
  if (fd_) return true;
  const Clock::time_point now = Clock::now();
  if (now < next_try_) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  // A system log that does not take a line within a second is not waited
  // for longer.
  const timeval limit{1, 0};
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    vorn::UniqueFd fd(socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) break;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      fd_ = std::move(fd);
      stream_ = type == SOCK_STREAM;
      return true;
    }
    // A system log that takes a stream says so by refusing a datagram socket.
    if (errno != EPROTOTYPE) break;
  }
  next_try_ = now + kRetry;
  return false;
}

bool SystemLogSocket::Send(int priority, std::string_view ident, long pid, std::string_view text, time_t when) {
  tm local{};
  localtime_r(&when, &local);
  char head[64];
  int n = std::snprintf(head, sizeof head, "<%d>", priority);
  n += static_cast<int>(strftime(head + n, sizeof head - static_cast<size_t>(n), "%h %e %T ", &local));
  datagram_.assign(head, static_cast<size_t>(n));
  datagram_.append(ident).append("[");
  char digits[24];
  datagram_.append(digits, std::to_chars(digits, digits + sizeof digits, pid).ptr);
  datagram_.append("]: ").append(text);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!Connect()) return false;
    if (send(fd_.get(), datagram_.data(), datagram_.size() + (stream_ ? 1 : 0), MSG_NOSIGNAL) >= 0) return true;
    fd_.reset();  // the system log was restarted: connect again
  }
  return false;
}

}  // namespace vorn::serve
