#include "zygote.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#include "frame.h"

namespace vornserve {
namespace {

// How long the zygote waits for its workers to exit before it kills them.
constexpr std::chrono::seconds kExitGrace{2};

// How long the front end and the zygote wait for each other's files.
constexpr std::chrono::seconds kLoadTimeout{10};
const std::string kEmpty;

struct ControlMessage {
  char command;  // 'S' spawn, 'L' load the files (each with a socket), 'K' kill
  int32_t pid;   // for 'K'
};

void ReapChildren(std::set<pid_t>* children) {
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid <= 0) return;
    children->erase(pid);
  }
}

// Sends `size` bytes with `fd` (when valid) attached; whether all went.
bool SendWithFd(int sock, const void* data, size_t size, int fd) {
  char space[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<void*>(data), size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  ssize_t n;
  do {
    n = sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(size);
}

// Receives exactly `size` bytes in one message and the descriptor attached
// to it, if any (close-on-exec). False on EOF, error or another size.
bool ReceiveWithFd(int sock, void* data, size_t size, vorn::UniqueFd* fd) {
  fd->reset();
  char space[CMSG_SPACE(sizeof(int))];
  iovec iov{data, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); n >= 0 && c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int received;
      std::memcpy(&received, CMSG_DATA(c), sizeof(int));
      fd->reset(received);
    }
  }
  return n == static_cast<ssize_t>(size);
}

// Reads the server's files and writes them to `out` as frames: "" and the
// token, the certificate and the key, or "!" and the reason. The log file's
// descriptor goes with the reply on the control socket.
vorn::UniqueFd LoadFor(int out, const ServeFiles& files) {
  LoadedFiles loaded;
  std::string error;
  const auto deadline = Clock::now() + kLoadTimeout;
  if (!LoadServeFiles(files, &loaded, &error)) {
    (void)WriteFrame(out, "!" + error, deadline);
    return {};
  }
  const std::string* texts[] = {&kEmpty, &loaded.token, &loaded.tls.cert, &loaded.tls.key};
  for (const std::string* text : texts) {
    if (WriteFrame(out, *text, deadline) != Io::kOk) return {};
  }
  return std::move(loaded.log);
}

void Reply(int control, int32_t value) {
  ssize_t ignored = send(control, &value, sizeof value, MSG_NOSIGNAL);
  (void)ignored;
}

[[noreturn]] void RunZygote(vorn::UniqueFd control, const WorkerConfig& config, const ServeFiles& files) {
  // The front end decides when the server stops and when it reloads; the
  // zygote and its workers follow when their sockets close.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  std::set<pid_t> children;
  for (;;) {
    ReapChildren(&children);
    pollfd p{control.get(), POLLIN, 0};
    if (poll(&p, 1, 500) == 0) continue;
    ControlMessage message;
    vorn::UniqueFd fd;
    if (!ReceiveWithFd(control.get(), &message, sizeof message, &fd)) break;
    if (message.command == 'S' && fd.valid()) {
      pid_t pid = fork();
      if (pid == 0) {
        control.reset();
        RunWorker(std::move(fd), config);
      }
      fd.reset();
      if (pid > 0) children.insert(pid);
      Reply(control.get(), pid > 0 ? pid : -1);
    } else if (message.command == 'L' && fd.valid()) {
      vorn::UniqueFd log = LoadFor(fd.get(), files);
      fd.reset();
      int32_t done = 0;
      (void)SendWithFd(control.get(), &done, sizeof done, log.get());
    } else if (message.command == 'K') {
      ReapChildren(&children);
      if (children.count(message.pid) != 0) kill(message.pid, SIGKILL);
      Reply(control.get(), 0);
    } else {
      Reply(control.get(), -1);
    }
  }
  control.reset();
  auto give_up = Clock::now() + kExitGrace;
  while (!children.empty() && Clock::now() < give_up) {
    ReapChildren(&children);
    usleep(20 * 1000);
  }
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  _exit(0);
}

}  // namespace

Zygote::~Zygote() { Stop(); }

bool Zygote::Start(const WorkerConfig& config, const ServeFiles& files, std::string* error) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  vorn::UniqueFd ours(sv[0]), theirs(sv[1]);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    // No parent-death signal here: when the front end dies, the control
    // socket closes and the zygote ends its workers, which follow the
    // zygote (worker.h).
    ours.reset();
    RunZygote(std::move(theirs), config, files);
  }
  control_ = std::move(ours);
  pid_ = pid;
  return true;
}

bool Zygote::Spawn(pid_t* pid, vorn::UniqueFd* fd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  vorn::UniqueFd ours(sv[0]), theirs(sv[1]);
  ControlMessage message{'S', 0};
  int32_t reply = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (control_.valid() && SendWithFd(control_.get(), &message, sizeof message, theirs.get())) {
      if (recv(control_.get(), &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) reply = -1;
    }
  }
  if (reply <= 0) return false;
  *pid = reply;
  *fd = std::move(ours);
  return true;
}

bool Zygote::Load(LoadedFiles* loaded, std::string* error) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  vorn::UniqueFd ours(sv[0]), theirs(sv[1]);
  ControlMessage message{'L', 0};
  std::lock_guard<std::mutex> lock(mu_);
  if (!control_.valid() || !SendWithFd(control_.get(), &message, sizeof message, theirs.get())) {
    *error = "the zygote is gone";
    return false;
  }
  theirs.reset();
  // The files first: the zygote writes them before it replies.
  const auto deadline = Clock::now() + kLoadTimeout;
  LoadedFiles read;
  std::string status;
  Io io = ReadFrame(ours.get(), &status, deadline);
  for (std::string* text : {&read.token, &read.tls.cert, &read.tls.key}) {
    if (io == Io::kOk && status.empty()) io = ReadFrame(ours.get(), text, deadline);
  }
  int32_t done = -1;
  if (!ReceiveWithFd(control_.get(), &done, sizeof done, &read.log) || io != Io::kOk) {
    *error = io == Io::kTimeout ? "the zygote did not read the files in time" : "the zygote did not answer";
    return false;
  }
  if (!status.empty()) {
    *error = status.substr(1);
    return false;
  }
  *loaded = std::move(read);
  return true;
}

void Zygote::Kill(pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!control_.valid()) return;
  ControlMessage message{'K', pid};
  int32_t reply;
  if (send(control_.get(), &message, sizeof message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message)) {
    ssize_t ignored = recv(control_.get(), &reply, sizeof reply, 0);
    (void)ignored;
  }
}

void Zygote::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    control_.reset();
  }
  if (pid_ > 0) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

}  // namespace vornserve
