// Lines to the system log over its socket, as syslog(3) sends them, at one
// send(2) a line: the socket is kept connected from line to line, and a
// system log that is not there is looked for again at most once every
// kRetry instead of at every line (the C library tries socket(), connect()
// and close() for each line it cannot send).
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include <vorn/unique_fd.h>

namespace vorn::serve {

class SystemLogSocket {
 public:
  // How long a system log that could not be reached is not looked for.
  static constexpr std::chrono::seconds kRetry{1};

  // `path`: the system log's socket (a datagram socket, or a stream socket
  // where the system log takes its lines that way).
  explicit SystemLogSocket(std::string path = "/dev/log") : path_(std::move(path)) {}
  SystemLogSocket(const SystemLogSocket&) = delete;
  SystemLogSocket& operator=(const SystemLogSocket&) = delete;

  // Sends "<PRIORITY>Mmm dd hh:mm:ss IDENT[PID]: TEXT" (`when` in local
  // time, as syslog(3) writes it). A system log that was restarted is
  // connected again at once and the line sent again; one that cannot be
  // reached is not tried again within kRetry, and its lines are lost
  // meanwhile, as syslog(3) loses them. True when the system log took the
  // line. Blocks at most about a second on a system log that takes no lines.
  // Not safe from several threads at once: the caller serializes.
  bool Send(int priority, std::string_view ident, long pid, std::string_view text, time_t when);

 private:
  using Clock = std::chrono::steady_clock;

  // Connects when not connected and allowed to try; true when connected.
  bool Connect();

  const std::string path_;
  vorn::UniqueFd fd_;
  bool stream_ = false;       // fd_ is a stream socket: each line ends in a NUL byte
  Clock::time_point next_try_{};  // no connect before it
  std::string datagram_;      // kept to spare an allocation per line
};

}  // namespace vorn::serve
