// The files that vorn-webapi serve reads with root's rights: at start, and
// again on SIGHUP (through the zygote, the one process that keeps root).
#pragma once

#include <string>

#include <vorn/unique_fd.h>

namespace vornserve {

// PEM text of a certificate chain and its key; both empty: plain HTTP.
struct TlsMaterial {
  std::string cert;
  std::string key;
};

// Where they are; an empty path is a file the server does not use.
struct ServeFiles {
  std::string token_file;
  std::string tls_cert;
  std::string tls_key;
  std::string log_file;
};

struct LoadedFiles {
  std::string token;
  TlsMaterial tls;
  vorn::UniqueFd log;  // open for appending, close-on-exec; none without a log file
};

// Reads the token (LoadOrCreateToken: a missing token file gets a new
// token), the TLS files (each at most 1 MiB, not empty) and opens the log
// file for appending (created with mode 0640 when missing). False with
// *error naming the first file that failed; *loaded is then unchanged.
[[nodiscard]] bool LoadServeFiles(const ServeFiles& files, LoadedFiles* loaded, std::string* error);

}  // namespace vornserve
