#include "front_end/serve_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why the open token file `fd` is not private enough; "" when it is.
std::string TokenFileProblem(int fd, const std::vector<uid_t>& owners) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return ErrorText("cannot stat it", errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (!owners.empty() && std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) {
    std::string allowed;
    for (uid_t uid : owners) allowed += (allowed.empty() ? "" : ", ") + std::to_string(uid);
    return "it is owned by uid " + std::to_string(st.st_uid) + ", not by root or the service's user (uid " +
           allowed + "); chown it";
  }
  if ((st.st_mode & 077) != 0) {
    return "its mode " + Octal(st.st_mode) + " lets its group or others " +
           ((st.st_mode & 044) != 0 ? "read" : "write") + " it; chmod 0600 it";
  }
  return "";
}

bool ReadToken(const std::string& path, std::string* token, std::string* error, const std::vector<uid_t>& owners) {
  // Without waiting (a FIFO at the path would hold the opener), and not
  // through a symbolic link.
  vorn::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    *error = errno == ELOOP ? "the token file " + path + " is refused: it is a symbolic link"
                            : ErrorText("cannot open the token file " + path, errno);
    return false;
  }
  if (const std::string problem = TokenFileProblem(fd.get(), owners); !problem.empty()) {
    *error = "the token file " + path + " is refused: " + problem;
    return false;
  }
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

// A log file just made: mode 0640 whatever the umask (a service's may be
// 0077), and, made by root, of the group adm where there is one, as the
// rotation makes the next ones (create 0640 root adm), so that the
// operators who read logs may read it.
void MadeLogFile(int fd) {
  (void)fchmod(fd, 0640);
  if (geteuid() != 0) return;
  group entry{};
  group* found = nullptr;
  char buf[4096];
  if (getgrnam_r("adm", &entry, buf, sizeof buf, &found) == 0 && found != nullptr) {
    (void)fchown(fd, static_cast<uid_t>(-1), found->gr_gid);
  }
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

bool LoadOrCreateToken(const std::string& path, std::string* token, std::string* error,
                       const std::vector<uid_t>& owners) {
  vorn::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd && errno == EEXIST) return ReadToken(path, token, error, owners);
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

bool LoadNamedTokens(const std::string& dir, std::map<std::string, std::string>* tokens, std::string* error,
                     const std::vector<uid_t>& owners) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) {
    *error = ErrorText("cannot read the token directory " + dir, errno);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(listing);
  std::map<std::string, std::string> read;
  for (const std::string& name : names) {
    if (name.size() > 64 || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") !=
                                std::string::npos) {
      *error = "the token directory " + dir + " holds a file whose name is no token name (1 to 64 of A-Z a-z 0-9 . _ -)";
      return false;
    }
    if (!ReadToken(dir + "/" + name, &read[name], error, owners)) return false;
  }
  *tokens = std::move(read);
  return true;
}

bool LoadServeFiles(const ServeFiles& files, LoadedFiles* loaded, std::string* error) {
  LoadedFiles read;
  if (!LoadOrCreateToken(files.token_file, &read.token, error, files.token_owners)) return false;
  if (!files.read_only_token_file.empty()) {
    if (!LoadOrCreateToken(files.read_only_token_file, &read.read_only_token, error, files.token_owners)) {
      return false;
    }
    if (read.read_only_token == read.token) {
      *error = "the read-only token is the token itself";
      return false;
    }
  }
  if (!files.token_dir.empty()) {
    if (!LoadNamedTokens(files.token_dir, &read.named_tokens, error, files.token_owners)) return false;
    std::map<std::string, std::string> seen = {{read.token, "the token"}};
    if (!read.read_only_token.empty()) seen.emplace(read.read_only_token, "the read-only token");
    for (const auto& [name, token] : read.named_tokens) {
      if (const auto [it, fresh] = seen.emplace(token, "the token " + name); !fresh) {
        *error = "the token " + name + " of " + files.token_dir + " is " + it->second + " as well";
        return false;
      }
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
    // Opened without waiting for a reader (a FIFO); what could hold a
    // write until someone reads (a FIFO, a socket) is refused.
    const int flags = file.access | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    file.fd->reset(open(file.path.c_str(), flags | O_CREAT | O_EXCL, 0640));
    if (*file.fd) {
      MadeLogFile(file.fd->get());
    } else if (errno == EEXIST) {
      file.fd->reset(open(file.path.c_str(), flags));
    }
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
