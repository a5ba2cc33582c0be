// The listening socket that vorn-webapi serve answers on: one that its
// service manager holds and passed to it (socket activation), or one it
// binds itself, before it gives up root, and hands to its HTTP front end.
#pragma once

#include <string>
#include <vector>

#include <vorn/unique_fd.h>

namespace vorn::serve {

// A listening TCP socket on host:port (port 0: a free one), SO_REUSEADDR,
// close-on-exec, with the system's backlog. False with *error naming the
// address and the system's reason (address in use, permission denied).
[[nodiscard]] bool Listen(const std::string& host, int port, vorn::UniqueFd* fd, int* bound_port,
                          std::string* error);

// The descriptors that a service manager passed to this process (LISTEN_PID
// names this process, LISTEN_FDS counts them from descriptor 3), made
// close-on-exec. The variables are unset, so that no child process takes
// the descriptors for its own. Empty when none were passed. Call it while
// the process has a single thread.
std::vector<vorn::UniqueFd> TakePassedSockets();

// Moves out of `passed` the listening TCP socket bound to host:port (a host
// name: any of its addresses; port 0: any port), non-blocking, with the port
// it is bound to. False, `passed` unchanged, when none of them is.
[[nodiscard]] bool TakeListenerFor(const std::string& host, int port, std::vector<vorn::UniqueFd>* passed,
                                   vorn::UniqueFd* fd, int* bound_port);

// The address that socket `fd` is bound to: "127.0.0.1:5000", "[::1]:5000";
// "?" when it has none that can be told.
std::string BoundAddressText(int fd);

}  // namespace vorn::serve
