#include "serve_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace vorn::test {

RawConnection::RawConnection(int port, const std::string& source) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // A server that stops reading must not hang the test.
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

namespace {

// Reads into *text until `done` says so, the peer closes, or `wait` passes.
template <typename Done>
void ReadWhile(int fd, std::string* text, std::chrono::milliseconds wait, Done done) {
  auto give_up = Clock::now() + wait;
  char buf[65536];
  while (fd >= 0 && !done(*text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    text->append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string RawConnection::ReadUntilClosed(std::chrono::milliseconds wait) {
  std::string text;
  ReadWhile(fd_, &text, wait, [](const std::string&) { return false; });
  return text;
}

std::string RawConnection::ReadAnswer(std::chrono::milliseconds wait) {
  std::string text;
  ReadWhile(fd_, &text, wait, [](const std::string& got) {
    size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    size_t length = got.find("Content-Length: ");
    size_t body = length == std::string::npos || length > head ? 0 : std::strtoul(got.c_str() + length + 16, nullptr, 10);
    return got.size() >= head + 4 + body;
  });
  return text;
}

std::string Exchange(int port, const std::string& bytes, std::chrono::milliseconds wait, const std::string& source) {
  RawConnection connection(port, source);
  EXPECT_TRUE(connection.connected());
  connection.Send(bytes);
  return connection.ReadUntilClosed(wait);
}

vorn::UniqueFd HeldListener(int* port) {
  vorn::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  socklen_t size = sizeof address;
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd.get(), SOMAXCONN) != 0 || getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return vorn::UniqueFd();
  }
  *port = ntohs(address.sin_port);
  return fd;
}

bool HoldsSocketOf(pid_t pid, int fd) {
  struct stat own {};
  if (fstat(fd, &own) != 0) return false;
  const std::string wanted = "socket:[" + std::to_string(own.st_ino) + "]";
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(fds)) {
    char target[64] = {};
    if (readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1) > 0 && wanted == target) found = true;
  }
  closedir(fds);
  return found;
}

std::vector<int> UserIds(pid_t pid) {
  std::istringstream status(vorn::test::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream ids(line.substr(4));
    std::vector<int> out(3, -1);
    ids >> out[0] >> out[1] >> out[2];
    return out;
  }
  return {};
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return children;
  while (dirent* entry = readdir(dir)) {
    pid_t candidate = std::atoi(entry->d_name);
    if (candidate <= 0) continue;
    std::string stat = vorn::test::ReadFile("/proc/" + std::to_string(candidate) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream rest(stat.substr(paren + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid) children.push_back(candidate);
  }
  closedir(dir);
  return children;
}

// What `command` prints on stdout.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

TlsFiles MakeSelfSignedCertificate(const std::string& dir, const std::string& name) {
  TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  const vorn::test::RunResult made =
      vorn::test::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=" + name, "-keyout", files.key, "-out", files.cert});
  EXPECT_EQ(made.status, 0) << made.err;
  return files;
}

}  // namespace vorn::test
