#include "zygote.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace vornserve {
namespace {

using Clock = std::chrono::steady_clock;

// How long the zygote waits for its workers to exit before it kills them.
constexpr std::chrono::seconds kExitGrace{2};

// Front end to zygote.
struct ControlMessage {
  char command;  // 'S' spawn (with a descriptor), 'K' kill
  int32_t pid;   // for 'K'
};

// Zygote to front end.
struct ZygoteMessage {
  char kind;      // 'R' the reply to the last control message, 'X' a worker ended
  int32_t value;  // 'R': the reply; 'X': the worker's pid
  int32_t status; // 'X': its wait status
};

void Send(int control, const ZygoteMessage& message) {
  ssize_t ignored = send(control, &message, sizeof message, MSG_NOSIGNAL);
  (void)ignored;
}

void Reply(int control, int32_t value) { Send(control, ZygoteMessage{'R', value, 0}); }

// Reaps the children that have ended and, while `control` is open (not -1),
// reports each worker's end.
void ReapChildren(int control, std::set<pid_t>* children) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (children->erase(pid) != 0 && control >= 0) Send(control, ZygoteMessage{'X', pid, status});
  }
}

// Receives one control message (and for 'S' its descriptor). False on EOF
// or error.
bool ReceiveControl(int control, ControlMessage* message, vorn::UniqueFd* fd) {
  fd->reset();
  char space[CMSG_SPACE(sizeof(int))];
  iovec iov{message, sizeof *message};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n;
  do {
    n = recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof *message)) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int received;
      std::memcpy(&received, CMSG_DATA(c), sizeof(int));
      fd->reset(received);
    }
  }
  return true;
}

[[noreturn]] void RunZygote(vorn::UniqueFd control, const WorkerConfig& config) {
  // The front end decides when the server stops; the zygote and its workers
  // follow when their sockets close.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  // A worker's end wakes the zygote through a signalfd, so that it is
  // reported at once.
  sigset_t none, child_ended;
  sigemptyset(&none);
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  sigprocmask(SIG_SETMASK, &child_ended, nullptr);
  vorn::UniqueFd ended(signalfd(-1, &child_ended, SFD_CLOEXEC | SFD_NONBLOCK));

  std::set<pid_t> children;
  for (;;) {
    ReapChildren(control.get(), &children);
    pollfd p[2] = {{control.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
    // Without the signalfd, look for ended workers now and then instead.
    if (poll(p, 2, ended.valid() ? -1 : 200) <= 0) continue;
    if (p[1].revents != 0) {
      signalfd_siginfo info;
      while (read(ended.get(), &info, sizeof info) > 0) {
      }
    }
    if (p[0].revents == 0) continue;
    ControlMessage message;
    vorn::UniqueFd fd;
    if (!ReceiveControl(control.get(), &message, &fd)) break;
    if (message.command == 'S' && fd.valid()) {
      pid_t pid = fork();
      if (pid == 0) {
        control.reset();
        ended.reset();
        sigprocmask(SIG_SETMASK, &none, nullptr);
        RunWorker(std::move(fd), config);
      }
      fd.reset();
      if (pid > 0) children.insert(pid);
      Reply(control.get(), pid > 0 ? pid : -1);
    } else if (message.command == 'K') {
      ReapChildren(control.get(), &children);
      if (children.count(message.pid) != 0) kill(message.pid, SIGKILL);
      Reply(control.get(), 0);
    } else {
      Reply(control.get(), -1);
    }
  }
  control.reset();
  auto give_up = Clock::now() + kExitGrace;
  while (!children.empty() && Clock::now() < give_up) {
    ReapChildren(-1, &children);
    usleep(20 * 1000);
  }
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  _exit(0);
}

}  // namespace

std::string ExitText(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

Zygote::~Zygote() { Stop(); }

bool Zygote::Start(const WorkerConfig& config, std::string* error) {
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
    RunZygote(std::move(theirs), config);
  }
  control_ = std::move(ours);
  pid_ = pid;
  reader_ = std::thread(&Zygote::ReadMessages, this);
  return true;
}

void Zygote::ReadMessages() {
  const int control = control_.get();
  for (;;) {
    ZygoteMessage message;
    ssize_t n;
    do {
      n = recv(control, &message, sizeof message, 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof message)) break;
    if (message.kind == 'X') {
      std::lock_guard<std::mutex> lock(handler_mu_);
      if (handler_) handler_(message.value, message.status);
    } else {
      std::lock_guard<std::mutex> lock(reply_mu_);
      reply_ = message.value;
      has_reply_ = true;
      reply_cv_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(reply_mu_);
  ended_ = true;
  reply_cv_.notify_all();
}

bool Zygote::Ask(char command, int32_t pid, int fd, int32_t* reply) {
  ControlMessage message{command, pid};
  char space[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&message, sizeof message};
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
  std::lock_guard<std::mutex> lock(mu_);
  if (!control_.valid()) return false;
  {
    std::lock_guard<std::mutex> replies(reply_mu_);
    if (ended_) return false;
    has_reply_ = false;
  }
  if (sendmsg(control_.get(), &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof message)) return false;
  std::unique_lock<std::mutex> replies(reply_mu_);
  reply_cv_.wait(replies, [this] { return has_reply_ || ended_; });
  if (!has_reply_) return false;
  has_reply_ = false;
  *reply = reply_;
  return true;
}

bool Zygote::Spawn(pid_t* pid, vorn::UniqueFd* fd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  vorn::UniqueFd ours(sv[0]), theirs(sv[1]);
  int32_t reply = -1;
  if (!Ask('S', 0, theirs.get(), &reply) || reply <= 0) return false;
  *pid = reply;
  *fd = std::move(ours);
  return true;
}

void Zygote::Kill(pid_t pid) {
  int32_t ignored;
  (void)Ask('K', pid, -1, &ignored);
}

void Zygote::SetExitHandler(ExitHandler handler) {
  std::lock_guard<std::mutex> lock(handler_mu_);
  handler_ = std::move(handler);
}

void Zygote::Stop() {
  if (reader_.joinable()) {
    // The zygote reads the end of the stream; so does the reading thread.
    shutdown(control_.get(), SHUT_RDWR);
    reader_.join();
  }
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
