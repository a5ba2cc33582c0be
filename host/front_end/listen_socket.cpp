/*
 * Gets a listening TCP socket by one of two ways and reports the address it is bound to. Both ways
 * resolve host:port to a list of candidate addresses first: one binds the first candidate that
 * works, the other compares the candidates with what the passed descriptors are bound to. The
 * vector filled from the service manager is the input of that comparison, which takes the matching
 * descriptor out of it. Ownership moves through UniqueFd, so a socket given up on the way is
 * closed.
 */
#include "front_end/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <vorn/error_text.h>

namespace vorn::serve {
namespace {

using AddrList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The addresses of host:port for a listening socket; null with *error.
AddrList Resolve(const std::string& host, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as a decimal string, so AI_NUMERICSERV keeps getaddrinfo from looking up a
  // service name.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    *error = gai_strerror(rc);
    return AddrList(nullptr, freeaddrinfo);
  }
  return AddrList(found, freeaddrinfo);
}

// The port lies in a different struct for each family and in network byte order. Anything but
// AF_INET6 is read as IPv4.
int PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port
                                             : reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

// Whether `bound` is `wanted` (its port 0 standing for any port).
bool SameAddress(const sockaddr_storage& bound, const sockaddr* wanted) {
  if (bound.ss_family != wanted->sa_family) return false;
  if (bound.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&bound);
    const auto* b = reinterpret_cast<const sockaddr_in*>(wanted);
    return a->sin_addr.s_addr == b->sin_addr.s_addr && (b->sin_port == 0 || a->sin_port == b->sin_port);
  }
  if (bound.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&bound);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(wanted);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0 &&
           (b->sin6_port == 0 || a->sin6_port == b->sin6_port);
  }
  return false;
}

bool BoundAddress(int fd, sockaddr_storage* bound) {
  socklen_t size = sizeof *bound;
  return getsockname(fd, reinterpret_cast<sockaddr*>(bound), &size) == 0;
}

}  // namespace

bool Listen(const std::string& host, int port, vorn::UniqueFd* fd, int* bound_port, std::string* error) {
  // An IPv6 literal has colons of its own, so it is bracketed to set the port apart: "::1" with
  // 5000 gives "[::1]:5000".
  const std::string where = (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
                            std::to_string(port);
  AddrList list = Resolve(host, port, error);
  if (!list) {
    *error = "cannot listen on " + where + ": " + *error;
    return false;
  }
  // Holds the reason of the latest candidate that failed; it is reported only when none of them
  // could be used.
  int err = 0;
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    vorn::UniqueFd sock(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!sock) {
      err = errno;
      continue;
    }
    // SO_REUSEADDR alone: a second server on the same port is refused
    // instead of sharing its traffic.
    int yes = 1;
    setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(sock.get(), a->ai_addr, a->ai_addrlen) != 0 || listen(sock.get(), SOMAXCONN) != 0) {
      // Saved before `sock` goes out of scope, since closing the descriptor may change errno.
      err = errno;
      continue;
    }
    sockaddr_storage bound{};
    // Asked of the kernel because with port 0 the number is chosen only at bind.
    BoundAddress(sock.get(), &bound);
    *bound_port = PortOf(bound);
    *fd = std::move(sock);
    return true;
  }
  *error = vorn::ErrorText("cannot listen on " + where, err);
  return false;
}

std::vector<vorn::UniqueFd> TakePassedSockets() {
  std::vector<vorn::UniqueFd> passed;
  // The argument 1 unsets the variables, so a second call finds nothing. An error comes back
  // negative and leaves the loop unentered, thus an empty vector.
  const int count = sd_listen_fds(1);
  for (int i = 0; i < count; ++i) {
    const int fd = SD_LISTEN_FDS_START + i;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    passed.emplace_back(fd);
  }
  return passed;
}

bool TakeListenerFor(const std::string& host, int port, std::vector<vorn::UniqueFd>* passed, vorn::UniqueFd* fd,
                     int* bound_port) {
  std::string error;
  AddrList list = Resolve(host, port, &error);
  if (!list) return false;
  for (auto it = passed->begin(); it != passed->end(); ++it) {
    sockaddr_storage bound{};
    // The last argument asks for a socket that is already listening. One of another type, or one
    // that cannot be examined, is passed over and stays in the vector.
    if (sd_is_socket(it->get(), AF_UNSPEC, SOCK_STREAM, 1) <= 0 || !BoundAddress(it->get(), &bound)) continue;
    for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
      if (!SameAddress(bound, a->ai_addr)) continue;
      const int flags = fcntl(it->get(), F_GETFL);
      // A passed socket may come in blocking mode, while Listen() creates its own non-blocking.
      // This is done before anything is moved, so that a failure leaves `passed` as it was.
      if (flags < 0 || fcntl(it->get(), F_SETFL, flags | O_NONBLOCK) != 0) return false;
      *bound_port = PortOf(bound);
      *fd = std::move(*it);
      // Erasing invalidates `it`, so the search has to end here.
      passed->erase(it);
      return true;
    }
  }
  return false;
}

std::string BoundAddressText(int fd) {
  sockaddr_storage bound{};
  char text[INET6_ADDRSTRLEN] = {};
  if (!BoundAddress(fd, &bound)) return "?";
  if (bound.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&bound)->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(PortOf(bound));
  }
  if (bound.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&bound)->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(PortOf(bound));
  }
  return "?";
}

}  // namespace vorn::serve
