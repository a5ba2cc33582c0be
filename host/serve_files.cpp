/*
 * Gathers what the server needs from disk into one LoadedFiles: tokens, TLS texts and descriptors
 * for the append-only logs. LoadServeFiles works on a local copy and moves it to the caller only
 * after the last step, so a failure leaves the caller's values as they were. Files created on the
 * way stay on disk even then. LoadOrCreateToken either makes a token from RandomText or, when the
 * path exists, hands over to ReadToken.
 */
#include "serve_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <vorn/error_text.h>

namespace vorn::serve {
namespace {

using vorn::ErrorText;

bool ReadToken(const std::string& path, std::string* token, std::string* error) {
  vorn::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    *error = ErrorText("cannot open the token file " + path, errno);
    return false;
  }
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  // Stops at the first newline, at end of file, at an error other than EINTR, or once 64 KiB are
  // held.
  while (text.find('\n') == std::string::npos && text.size() < 65536 &&
         ((n = read(fd.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  // Saved before the reset, whose close may change errno.
  int err = errno;
  bool failed = n < 0;
  fd.reset();
  if (failed) {
    *error = ErrorText("cannot read the token file " + path, err);
    return false;
  }
  // Without a newline find() gives npos and the whole text is kept; "abc\r\nxyz" yields "abc".
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) {
    *error = "the token file " + path + " has an empty first line";
    return false;
  }
  *token = text;
  return true;
}

bool ReadSmallFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  if (in) out << in.rdbuf();
  // An empty file fails here; exactly 1 MiB still passes.
  if (!in || out.str().empty() || out.str().size() > (1u << 20)) {
    *error = "cannot read " + path;
    return false;
  }
  *text = out.str();
  return true;
}

}  // namespace

// Encodes 6 bits per character without padding: 32 bytes are 256 bits, so 42 full characters plus
// one for the last 4 bits, 43 in all. False leaves *text untouched and errno set by getrandom.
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
    // Old bits may shift out at the top: at most 4 are still pending when a byte comes in.
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text->push_back(kAlphabet[(bits >> count) & 63]);
    }
  }
  // Leftover bits are filled up with zeros on the right: the single byte 0xFF gives 63, then 48,
  // so "_w".
  if (count > 0) text->push_back(kAlphabet[(bits << (6 - count)) & 63]);
  return true;
}

bool LoadOrCreateToken(const std::string& path, std::string* token, std::string* error) {
  vorn::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  // O_EXCL makes creation and the existence test one step. A symbolic link also ends up here, and
  // ReadToken's O_NOFOLLOW then refuses it.
  if (!fd && errno == EEXIST) return ReadToken(path, token, error);
  if (!fd) {
    *error = ErrorText("cannot create the token file " + path, errno);
    return false;
  }
  std::string made;
  if (!RandomText(32, &made)) {
    *error = ErrorText("getrandom", errno);
    fd.reset();
    // A file left empty would be taken for an existing token at the next start and fail there.
    unlink(path.c_str());
    return false;
  }
  std::string line = made + "\n";
  // fchmod sets the exact mode, whatever the umask took from open's.
  bool ok = fchmod(fd.get(), 0600) == 0 &&
            write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) && fsync(fd.get()) == 0;
  int err = errno;
  // The close of a written file is looked at: it may report a failed write.
  if (close(fd.release()) != 0 && ok) {
    // An earlier error keeps its own errno; the close runs in either case because it stands first
    // in the condition.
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
    // Also catches one path given for both: the second call reads back what the first one created.
    if (read.read_only_token == read.token) {
      *error = "the read-only token is the token itself";
      return false;
    }
  }
  // The key path is looked at only when a certificate is named.
  if (!files.tls_cert.empty() &&
      (!ReadSmallFile(files.tls_cert, &read.tls.cert, error) || !ReadSmallFile(files.tls_key, &read.tls.key, error))) {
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
    // Opened without waiting for a reader (a FIFO); what could hold a
    // write until someone reads (a FIFO, a socket) is refused.
    file.fd->reset(open(file.path.c_str(), file.access | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640));
    const char* const kHolds = ": a FIFO or a socket, which can hold every write until someone reads it";
    if (!*file.fd && errno == ENXIO) {  // a FIFO without a reader, opened for writing only
      *error = std::string("cannot use the ") + file.what + " " + file.path + kHolds;
      return false;
    }
    if (!*file.fd) {
      *error = ErrorText(std::string("cannot open the ") + file.what + " " + file.path, errno);
      return false;
    }
    struct stat st {};
    // Opening a FIFO for reading and writing succeeds on Linux even without a reader, so the type
    // is checked on the open descriptor too. O_NONBLOCK served only the open and is cleared for
    // later writes.
    if (fstat(file.fd->get(), &st) != 0 || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
        fcntl(file.fd->get(), F_SETFL, fcntl(file.fd->get(), F_GETFL) & ~O_NONBLOCK) != 0) {
      *error = std::string("cannot use the ") + file.what + " " + file.path + kHolds;
      file.fd->reset();
      return false;
    }
  }
  *loaded = std::move(read);
  return true;
}

}  // namespace vorn::serve
