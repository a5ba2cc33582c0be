// The least that any program pairing a client can do to the registry: read
// the whole file, append the client's section and one share section, and
// write the result durably as the library does (a temporary file, written,
// flushed, renamed over the file, the directory flushed). No parse, no lock,
// no check. A C++ program with the same runtime as qel-registry, so that
// registry_bench can set `qel-registry add` beside what starting a C++
// program, reading the file and one durable write cost together.
//
// Usage: add_floor FILE CLIENT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

int Fail(const char* what) {
  std::perror(what);
  return 1;
}

bool WriteAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: add_floor FILE CLIENT\n");
    return 2;
  }
  const std::string path = argv[1];
  const std::string client = argv[2];
  const int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) return Fail("open");
  const std::string pairing = "[CLIENTID_" + client + "]\nServerName=New " + client + "\n[SHARE_share_" + client +
                              "]\nRunningID=" + client + "\nCompleteID=" + client + "\n";
  // One buffer of the final size: the file read into it, the pairing after.
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size) + pairing.size());
  text.resize(static_cast<size_t>(st.st_size));
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = read(in, &text[done], text.size() - done);
    if (n <= 0) return Fail("read");
    done += static_cast<size_t>(n);
  }
  close(in);
  text += pairing;
  const std::string temp = path + ".floor";
  const int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || !WriteAll(out, text) || fsync(out) != 0 || close(out) != 0) return Fail("write");
  if (rename(temp.c_str(), path.c_str()) != 0) return Fail("rename");
  const std::string dir = path.substr(0, path.rfind('/'));
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || fsync(dfd) != 0) return Fail("fsync");
  close(dfd);
  return 0;
}
