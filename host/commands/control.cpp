/*
 * Carries one request line and one answer line per connection over a Unix stream socket. On the
 * server's side ListenControl makes the socket, AcceptControl takes a peer and reads its line, and
 * AnswerControl replies and, owning the descriptor, closes it on return. AskControl is the
 * client's whole exchange. Both sides read with ReadLine under a deadline. The prefixes that
 * AnswerControl writes are the ones AskControl parses, so the two must change together.
 */
#include "commands/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <vorn/error_text.h>

namespace vorn::serve {
namespace {

using Clock = std::chrono::steady_clock;

bool Address(const std::string& path, sockaddr_un* address, std::string* error) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, so the zeroed struct keeps a terminating
  // NUL after the copied bytes.
  if (path.empty() || path.size() >= sizeof address->sun_path) {
    *error = "the control socket path \"" + path + "\" is empty or too long";
    return false;
  }
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// Reads up to the first '\n' (not kept) or the end of the stream, at most
// 4 KiB, until `deadline`. False when neither came in time.
bool ReadLine(int fd, Clock::time_point deadline, std::string* line) {
  line->clear();
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Recomputed each round, so neither EINTR nor a slow peer extends the deadline; poll below
    // thus gets at least 1, never a negative, endless timeout.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The end of the stream also ends the line, which may then be empty: AskControl reports that
    // as a missing answer.
    if (n == 0) return true;
    line->append(buf, static_cast<size_t>(n));
    const size_t end = line->find('\n');
    if (end != std::string::npos) {
      line->resize(end);
      return true;
    }
    // Checked after the search for '\n': 4096 bytes without one read on, 4097 fail.
    if (line->size() > 4096) return false;
  }
}

void WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    // MSG_NOSIGNAL makes a closed peer an error here instead of a SIGPIPE; a short send resumes at
    // `done`.
    const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool ListenControl(const std::string& path, vorn::UniqueFd* fd, std::string* error) {
  sockaddr_un address;
  if (!Address(path, &address, error)) return false;
  struct stat st {};
  // lstat does not follow a symbolic link, so a link is refused even when it points to a socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "the control socket path " + path + " is a file that is not a socket";
      return false;
    }
    unlink(path.c_str());
  }
  vorn::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    *error = vorn::ErrorText("socket", errno);
    return false;
  }
  // Private from the moment it exists.
  const mode_t before = umask(0177);
  const int bound = bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int err = errno;
  umask(before);
  if (bound != 0 || listen(sock.get(), 8) != 0) {
    *error = vorn::ErrorText("cannot listen on the control socket " + path, bound != 0 ? err : errno);
    return false;
  }
  *fd = std::move(sock);
  return true;
}

vorn::UniqueFd AcceptControl(int listener, uid_t own_uid, std::string* request, std::chrono::milliseconds wait) {
  vorn::UniqueFd connection(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) return connection;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      (peer.uid != 0 && peer.uid != own_uid)) {
    AnswerControl(std::move(connection), false, "only root may ask the server");
    return vorn::UniqueFd();
  }
  if (!ReadLine(connection.get(), Clock::now() + wait, request)) return vorn::UniqueFd();
  return connection;
}

void AnswerControl(vorn::UniqueFd connection, bool ok, const std::string& text) {
  if (!connection) return;
  std::string line = std::string(ok ? "ok " : "error ") + text;
  // A newline inside the text would end the answer early for the reader.
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  WriteAll(connection.get(), line + "\n");
}

bool AskControl(const std::string& path, const std::string& request, std::chrono::milliseconds wait,
                std::string* text) {
  sockaddr_un address;
  if (!Address(path, &address, text)) return false;
  vorn::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock || connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *text = vorn::ErrorText("cannot reach the server at " + path + " (is it running?)", errno);
    return false;
  }
  WriteAll(sock.get(), request + "\n");
  std::string line;
  if (!ReadLine(sock.get(), Clock::now() + wait, &line)) {
    *text = "the server did not answer within " + std::to_string(wait.count() / 1000) + " s";
    return false;
  }
  // rfind at position 0 tests the prefix only: "ok done" gives "done".
  if (line.rfind("ok ", 0) == 0) {
    *text = line.substr(3);
    return true;
  }
  *text = line.rfind("error ", 0) == 0 ? line.substr(6)
          : line.empty()               ? "the server closed the connection without an answer"
                                       : "the server answered \"" + line + "\"";
  return false;
}

}  // namespace vorn::serve
