// The files that vorn-webapi serve reads with root's rights: at start, and
// again on SIGHUP (through the zygote, the one process that keeps root).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <vorn/unique_fd.h>

#include "front_end/tls.h"

namespace vorn::serve {

// PEM text of a certificate chain and its key; both empty: plain HTTP.
// `priorities`: the GnuTLS priority string of the TLS profile (tls.h),
// given at start and kept by a reload.
struct TlsMaterial {
  std::string cert;
  std::string key;
  std::string priorities = kDefaultTlsPriorities;
};

// Where they are; an empty path is a file the server does not use.
struct ServeFiles {
  std::string token_file;
  // Each file NAME in it holds a full token named NAME (LoadNamedTokens).
  std::string token_dir;
  std::string tls_cert;
  std::string tls_key;
  std::string log_file;
  std::string read_only_token_file;
  std::string audit_log;
  std::string module_log;
  // Who may own a token file; empty: anyone (LoadOrCreateToken).
  std::vector<uid_t> token_owners;
};

// The token of `path`: its first line without the line end. When the file
// does not exist, makes a random token (256 bits from getrandom, URL-safe
// base64) and creates the file with it, mode 0600, exclusively (a file that
// appears meanwhile is read instead). False with *error when the file cannot
// be read or created, or its first line is empty, and when an existing file
// is not private the way ssh wants a key to be: it must be a regular file
// (not reached through a symbolic link), owned by one of `owners` (any
// owner when empty), that neither its group nor others may read or write.
// It is opened without waiting, so a FIFO at the path is refused at once.
[[nodiscard]] bool LoadOrCreateToken(const std::string& path, std::string* token, std::string* error,
                                     const std::vector<uid_t>& owners = {});

// `bytes` random bytes from getrandom as URL-safe base64 without padding.
// False when the system gives no randomness.
[[nodiscard]] bool RandomText(size_t bytes, std::string* text);

struct LoadedFiles {
  std::string token;
  std::string read_only_token;  // empty without a read-only token file
  std::map<std::string, std::string> named_tokens;  // name -> token; empty without a token directory
  TlsMaterial tls;
  vorn::UniqueFd log;    // open for appending, close-on-exec; none without a log file
  vorn::UniqueFd audit;  // the same, of the audit journal; none without one
  vorn::UniqueFd module_log;  // the same, of the module log (module_log.h)
};

// The tokens of the directory `dir`, by name: each file whose name does not
// start with "." holds one, named as the file. A name is 1 to 64 of
// A-Z a-z 0-9 . _ -; each file must be as private as a token file
// (LoadOrCreateToken; none is made). False with *error when the directory
// cannot be read, a name is not one, or a file is refused.
[[nodiscard]] bool LoadNamedTokens(const std::string& dir, std::map<std::string, std::string>* tokens,
                                   std::string* error, const std::vector<uid_t>& owners = {});

// Reads the token and the read-only token (LoadOrCreateToken: a missing
// token file gets a new token; the two must differ), the named tokens of
// the token directory (LoadNamedTokens; each differs from the others and
// from those two), the TLS files (each at
// most 1 MiB, not empty) and opens the log file, the audit journal and the
// module log for appending (created with mode 0640 when missing, whatever
// the umask, and of the group adm when root makes them and it exists). False
// with *error naming the first file that failed; *loaded is then unchanged.
// Never waits on a file: each is opened non-blocking, a token or TLS file
// that is not a regular file (a FIFO, a device) is refused, and so is a log
// that is a FIFO nobody reads.
[[nodiscard]] bool LoadServeFiles(const ServeFiles& files, LoadedFiles* loaded, std::string* error);

}  // namespace vorn::serve
