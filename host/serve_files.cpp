#include "serve_files.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "serve_access.h"

namespace vornserve {
namespace {

bool ReadSmallFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  if (!in || out.str().empty() || out.str().size() > (1u << 20)) {
    *error = "cannot read " + path;
    return false;
  }
  *text = out.str();
  return true;
}

}  // namespace

bool LoadServeFiles(const ServeFiles& files, LoadedFiles* loaded, std::string* error) {
  LoadedFiles read;
  if (!LoadOrCreateToken(files.token_file, &read.token, error)) return false;
  if (!files.tls_cert.empty() &&
      (!ReadSmallFile(files.tls_cert, &read.tls.cert, error) || !ReadSmallFile(files.tls_key, &read.tls.key, error))) {
    return false;
  }
  if (!files.log_file.empty()) {
    read.log.reset(open(files.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640));
    if (!read.log) {
      *error = "cannot open the log file " + files.log_file + ": " + std::strerror(errno);
      return false;
    }
  }
  *loaded = std::move(read);
  return true;
}

}  // namespace vornserve
