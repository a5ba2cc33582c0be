#include "serve_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <vorn/error_text.h>

namespace vorn::serve {
namespace {

using vorn::ErrorText;

// Opens `path` for reading without waiting: a FIFO or a device at the path
// of a credential would hold the opener (a root process) until someone
// writes to it. Only a regular file is taken. False with *error naming
// `what` and the path.
bool OpenRegular(const std::string& path, int flags, const std::string& what, vorn::UniqueFd* fd,
                 std::string* error) {
  fd->reset(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags));
  struct stat st;
  if (!*fd || fstat(fd->get(), &st) != 0) {
    *error = ErrorText("cannot open the " + what + " " + path, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "the " + what + " " + path + " is not a regular file";
    return false;
  }
  return true;
}

bool ReadToken(const std::string& path, std::string* token, std::string* error) {
  vorn::UniqueFd fd;
  if (!OpenRegular(path, O_NOFOLLOW, "token file", &fd, error)) return false;
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (text.find('\n') == std::string::npos && text.size() < 65536 &&
         ((n = read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  int err = errno;
  bool failed = n < 0;
  fd.reset();
  if (failed) {
    *error = ErrorText("cannot read the token file " + path, err);
    return false;
  }
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    *error = "the token file " + path + " has an empty first line";
    return false;
  }
  *token = text;
  return true;
}

// A TLS file: a regular file of at most 1 MiB, not empty.
bool ReadSmallFile(const std::string& path, const std::string& what, std::string* text, std::string* error) {
  constexpr size_t kLimit = 1u << 20;
  vorn::UniqueFd fd;
  if (!OpenRegular(path, 0, what, &fd, error)) return false;
  std::string read;
  char buf[16384];
  ssize_t n = 0;
  while (read.size() <= kLimit && ((n = ::read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) read.append(buf, static_cast<size_t>(n));
  }
  if (n < 0 || read.empty() || read.size() > kLimit) {
    *error = n < 0 ? ErrorText("cannot read the " + what + " " + path, errno)
                   : "cannot read " + path + (read.empty() ? ": it is empty" : ": it is larger than 1 MiB");
    return false;
  }
  *text = std::move(read);
  return true;
}

}  // namespace

bool RandomText(size_t bytes, std::string* text) {
  std::vector<unsigned char> raw(bytes);
  size_t got = 0;
  while (got < bytes) {
    ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    got += static_cast<size_t>(n);
  }
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  text->clear();
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : raw) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text->push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  if (count > 0) text->push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return true;
}

bool LoadOrCreateToken(const std::string& path, std::string* token, std::string* error) {
  vorn::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd && errno == EEXIST) return ReadToken(path, token, error);
  if (!fd) {
    *error = ErrorText("cannot create the token file " + path, errno);
    return false;
  }
  std::string made;
  if (!RandomText(32, &made)) {
    *error = ErrorText("getrandom", errno);
    fd.reset();
    unlink(path.c_str());
    return false;
  }
  std::string line = made + "\n";
  bool ok = fchmod(fd.get(), 0600) == 0 &&
            write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd.get()) == 0;
  int err = errno;
  // The close of a written file is looked at: it may report a failed write.
  if (close(fd.release()) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(path.c_str());
    *error = ErrorText("cannot write the token file " + path, err);
    return false;
  }
  *token = made;
  return true;
}

bool LoadServeFiles(const ServeFiles& files, LoadedFiles* loaded, std::string* error) {
  LoadedFiles read;
  if (!LoadOrCreateToken(files.token_file, &read.token, error)) return false;
  if (!files.read_only_token_file.empty()) {
    if (!LoadOrCreateToken(files.read_only_token_file, &read.read_only_token, error)) return false;
    if (read.read_only_token == read.token) {
      *error = "the read-only token is the token itself";
      return false;
    }
  }
  if (!files.tls_cert.empty() &&
      (!ReadSmallFile(files.tls_cert, "TLS certificate", &read.tls.cert, error) ||
       !ReadSmallFile(files.tls_key, "TLS key", &read.tls.key, error))) {
    return false;
  }
  // The audit journal is read too (its last entries, at start) and is
  // never written through a symbolic link.
  const struct {
    const std::string& path;
    const char* what;
    int access;
    vorn::UniqueFd* fd;
  } appended[] = {{files.log_file, "log file", O_WRONLY, &read.log},
                  {files.audit_log, "audit log", O_RDWR | O_NOFOLLOW, &read.audit},
                  {files.module_log, "module log", O_WRONLY, &read.module_log}};
  for (const auto& file : appended) {
    if (file.path.empty()) continue;
    // Without waiting, like the credentials: a FIFO that nobody reads is
    // refused (ENXIO) instead of holding the opener. Writes then block as
    // usual.
    file.fd->reset(open(file.path.c_str(), file.access | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640));
    if (!*file.fd || fcntl(file.fd->get(), F_SETFL, fcntl(file.fd->get(), F_GETFL) & ~O_NONBLOCK) != 0) {
      *error = ErrorText(std::string("cannot open the ") + file.what + " " + file.path, errno);
      return false;
    }
  }
  *loaded = std::move(read);
  return true;
}

}  // namespace vorn::serve
