/*
 * Moves length-prefixed frames over a stream socket, which may split or join writes, so both
 * directions loop until every byte has passed. Each pass waits in poll for readiness, then makes
 * one non-blocking call, so the deadline holds even on a blocking descriptor. The deadline is an
 * absolute time shared by a frame's length and body.
 */
#include "workers/worker_socket.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace vorn::serve {
namespace {

Io WriteAll(int fd, const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    Io w = WaitFor(fd, POLLOUT, deadline);
    if (w != Io::kOk) return w;
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // EAGAIN after a ready poll just means waiting again, still under the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno == EPIPE || errno == ECONNRESET ? Io::kClosed : Io::kError;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Io::kOk;
}

Io ReadAll(int fd, char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    Io w = WaitFor(fd, POLLIN, deadline);
    if (w != Io::kOk) return w;
    ssize_t n = recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno == ECONNRESET ? Io::kClosed : Io::kError;
    // End of stream counts as closed even partway through a frame.
    if (n == 0) return Io::kClosed;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Io::kOk;
}

}  // namespace

Io WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) return Io::kTimeout;
      // The count of milliseconds was truncated, so one is added: with 0.4 ms left, poll sleeps 1
      // ms instead of spinning on 0.
      timeout_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::kError;
    if (n == 0) return Io::kTimeout;
    return Io::kOk;  // readiness, hang-up or error: the next call tells which
  }
}

Io WriteFrame(int fd, const std::string& text, Clock::time_point deadline) {
  if (text.size() > kMaxFrame) return Io::kError;
  uint32_t length = static_cast<uint32_t>(text.size());
  Io io = WriteAll(fd, reinterpret_cast<const char*>(&length), sizeof length, deadline);
  return io == Io::kOk ? WriteAll(fd, text.data(), text.size(), deadline) : io;
}

Io ReadFrame(int fd, std::string* text, Clock::time_point deadline) {
  uint32_t length = 0;
  Io io = ReadAll(fd, reinterpret_cast<char*>(&length), sizeof length, deadline);
  if (io != Io::kOk) return io;
  // Checked before the allocation, since the length comes from the peer.
  if (length > kMaxFrame) return Io::kError;
  text->assign(length, '\0');
  return ReadAll(fd, text->data(), length, deadline);
}

bool TakeMark(std::string* answer, std::string_view mark) {
  const size_t eol = answer->find('\n');
  const size_t length = mark.size();
  // For "0 lock_failed retiring\n" and " retiring", eol is 22 and the match starts at 13, leaving
  // "0 lock_failed\n"; the last mark must therefore be taken first.
  if (eol == std::string::npos || eol < length || answer->compare(eol - length, length, mark) != 0) {
    return false;
  }
  answer->erase(eol - length, length);
  return true;
}

bool PeerGone(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A failed poll also counts as gone.
  return n != 0;
}

}  // namespace vorn::serve
