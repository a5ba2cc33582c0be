// Reading a token file named by the inventory, by the rule serve applies to
// its own token files.
#pragma once

#include <string>

namespace vorn::fleet {

// The first line of `path` (without its line end). False with *error when
// the file does not exist (the console never makes one), cannot be read,
// has an empty first line, or is not private: a regular file, not a
// symbolic link, owned by root or this process's effective user, that
// neither its group nor others may read or write. Does not wait on a FIFO.
[[nodiscard]] bool ReadTokenFile(const std::string& path, std::string* token, std::string* error);

}  // namespace vorn::fleet
