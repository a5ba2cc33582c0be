// The listening socket that vorn-webapi serve binds before it gives up root
// and hands to its HTTP front end.
#pragma once

#include <string>

#include <vorn/unique_fd.h>

namespace vorn::serve {

// A listening TCP socket on host:port (port 0: a free one), SO_REUSEADDR,
// close-on-exec, with the system's backlog. False with *error naming the
// address and the system's reason (address in use, permission denied).
[[nodiscard]] bool Listen(const std::string& host, int port, vorn::UniqueFd* fd, int* bound_port,
                          std::string* error);

}  // namespace vorn::serve
