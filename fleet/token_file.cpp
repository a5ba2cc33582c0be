#include "fleet/token_file.h"

#include <unistd.h>

#include <vector>

// serve's rule of token files, without making one that is missing.
#include "front_end/serve_files.h"

namespace vorn::fleet {

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  const std::vector<uid_t> owners = geteuid() == 0 ? std::vector<uid_t>{0} : std::vector<uid_t>{0, geteuid()};
  return vorn::serve::ReadTokenFile(path, token, error, owners);
}

}  // namespace vorn::fleet
