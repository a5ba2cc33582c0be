/*
 * Turns a host and port into one listening socket. Listen() resolves the host to a list of
 * addresses and tries them in order; the first that can be created, bound and listened on wins,
 * and the rest are not tried. If none works, the error reports the reason of the last failure.
 */
#include "listen_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <vorn/error_text.h>

namespace vorn::serve {

bool Listen(const std::string& host, int port, vorn::UniqueFd* fd, int* bound_port, std::string* error) {
  // An IPv6 address is bracketed to set its colons apart from the port's: "::1" and 80 give
  // "[::1]:80".
  const std::string where = (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" +
                            std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot listen on " + where + ": " + gai_strerror(rc);
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
  int err = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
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
      // Saved before sock goes out of scope, as closing it could change errno.
      err = errno;
      continue;
    }
    // Asked back from the system because port 0 lets the kernel choose.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    getsockname(sock.get(), reinterpret_cast<sockaddr*>(&bound), &size);
    *bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    *fd = std::move(sock);
    return true;
  }
  *error = vorn::ErrorText("cannot listen on " + where, err);
  return false;
}

}  // namespace vorn::serve
