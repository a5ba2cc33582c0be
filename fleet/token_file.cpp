#include "fleet/token_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <vorn/error_text.h>

// serve's token reader (vorn_serve_pool). It makes a missing file, which the
// console must never do, so a missing path is answered here first; the
// remaining window (a file removed between the two calls) can only make a
// new random token file where the console's user may write.
#include "front_end/serve_files.h"

namespace vorn::fleet {

bool ReadTokenFile(const std::string& path, std::string* token, std::string* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    *error = vorn::ErrorText("cannot open the token file " + path, errno);
    return false;
  }
  const std::vector<uid_t> owners = geteuid() == 0 ? std::vector<uid_t>{0} : std::vector<uid_t>{0, geteuid()};
  return vorn::serve::LoadOrCreateToken(path, token, error, owners);
}

}  // namespace vorn::fleet
