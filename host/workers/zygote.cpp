#include "workers/zygote.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include <vorn/error_text.h>

#include "workers/worker_socket.h"

namespace vorn::serve {
namespace {

// How long the zygote waits for its workers to exit before it kills them.
constexpr std::chrono::seconds kExitGrace{2};

// How long the front end waits for the server's files (Load).
constexpr std::chrono::seconds kLoadTimeout{10};

// Front end to zygote.
struct ControlMessage {
  char command;  // 'S' spawn, 'L' load the files (each with a socket), 'K' kill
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

// The zygote's children: workers, and the loaders that read the server's
// files for the front end (whose ends are not reported).
struct Children {
  std::set<pid_t> workers;
  std::set<pid_t> loaders;
};

// Reaps the children that have ended and, while `control` is open (not -1),
// reports each worker's end.
void ReapChildren(int control, Children* children) {
  for (;;) {
    int status = 0;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    if (children->workers.erase(pid) != 0 && control >= 0) Send(control, ZygoteMessage{'X', pid, status});
    children->loaders.erase(pid);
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

// The named tokens as one frame's text: "NAME\tTOKEN\n" each (a name holds
// no tab, a token no line end: the first tab parts them), and back.
std::string NamedTokensText(const std::map<std::string, std::string>& tokens) {
  std::string text;
  for (const auto& [name, token] : tokens) text += name + "\t" + token + "\n";
  return text;
}

std::map<std::string, std::string> NamedTokensOf(const std::string& text) {
  std::map<std::string, std::string> tokens;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) tokens.emplace(line.substr(0, tab), line.substr(tab + 1));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return tokens;
}

// In a child of the zygote (root): reads the server's files and writes
// them to `out` as frames, "" and the token, the read-only token, the named
// tokens (NamedTokensText), the certificate and the key, then one byte with
// the log file's descriptor, one with the audit journal's and one with the
// module log's; or "!" and the reason.
[[noreturn]] void LoadFor(int out, const ServeFiles& files) {
  // Past the front end's wait it is of no use: it ends then at the latest,
  // and with the zygote.
  alarm(static_cast<unsigned>(kLoadTimeout.count()) + 1);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  LoadedFiles loaded;
  std::string error;
  const auto deadline = Clock::now() + kLoadTimeout;
  if (!LoadServeFiles(files, &loaded, &error)) {
    (void)WriteFrame(out, "!" + error, deadline);
    _exit(0);
  }
  const std::string none;
  const std::string named = NamedTokensText(loaded.named_tokens);
  const std::string* texts[] = {&none,  &loaded.token, &loaded.read_only_token, &named, &loaded.tls.cert,
                                &loaded.tls.key};
  for (const std::string* text : texts) {
    if (WriteFrame(out, *text, deadline) != Io::kOk) _exit(0);
  }
  if (SendWithFd(out, "F", 1, loaded.log.get()) && SendWithFd(out, "A", 1, loaded.audit.get())) {
    (void)SendWithFd(out, "M", 1, loaded.module_log.get());
  }
  _exit(0);
}

[[noreturn]] void RunZygote(vorn::UniqueFd control, const WorkerConfig& config, const ServeFiles& files) {
  // The front end decides when the server stops and when it reloads; the
  // zygote and its workers follow when their sockets close.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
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

  Children children;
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
    if (!ReceiveWithFd(control.get(), &message, sizeof message, &fd)) break;
    if (message.command == 'S' && fd.valid()) {
      pid_t pid = fork();
      if (pid == 0) {
        control.reset();
        ended.reset();
        sigprocmask(SIG_SETMASK, &none, nullptr);
        RunWorker(std::move(fd), config);
      }
      fd.reset();
      if (pid > 0) children.workers.insert(pid);
      Reply(control.get(), pid > 0 ? pid : -1);
    } else if (message.command == 'L' && fd.valid()) {
      // A child of its own reads them, so that the zygote never waits for
      // the front end to take them; it is no worker, and its end is not
      // reported.
      pid_t pid = fork();
      if (pid == 0) {
        control.reset();
        ended.reset();
        sigprocmask(SIG_SETMASK, &none, nullptr);
        LoadFor(fd.get(), files);
      }
      fd.reset();
      if (pid > 0) children.loaders.insert(pid);
      Reply(control.get(), pid > 0 ? 0 : -1);
    } else if (message.command == 'K') {
      ReapChildren(control.get(), &children);
      if (children.workers.count(message.pid) != 0) kill(message.pid, SIGKILL);
      Reply(control.get(), 0);
    } else {
      Reply(control.get(), -1);
    }
  }
  control.reset();
  // A loader's work is of no use any more; workers get a moment to end.
  for (pid_t pid : children.loaders) kill(pid, SIGKILL);
  auto give_up = Clock::now() + kExitGrace;
  while (!children.workers.empty() && Clock::now() < give_up) {
    ReapChildren(-1, &children);
    usleep(20 * 1000);
  }
  for (pid_t pid : children.workers) kill(pid, SIGKILL);
  for (const std::set<pid_t>* set : {&children.workers, &children.loaders}) {
    for (pid_t pid : *set) waitpid(pid, nullptr, 0);
  }
  _exit(0);
}

}  // namespace

std::string ExitText(int status) {
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

Zygote::~Zygote() { Stop(); }

bool Zygote::Start(const WorkerConfig& config, std::string* error, const ServeFiles& files,
                   const std::vector<int>& front_end_only) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = vorn::ErrorText("socketpair", errno);
    return false;
  }
  vorn::UniqueFd ours(sv[0]), theirs(sv[1]);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *error = vorn::ErrorText("fork", errno);
    return false;
  }
  if (pid == 0) {
    // No parent-death signal here: when the front end dies, the control
    // socket closes and the zygote ends its workers, which follow the
    // zygote (worker.h).
    ours.reset();
    for (int fd : front_end_only) close(fd);
    if (config.module_log_reader >= 0) close(config.module_log_reader);
    RunZygote(std::move(theirs), config, files);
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
  std::lock_guard<std::mutex> lock(mu_);
  if (!control_.valid()) return false;
  {
    std::lock_guard<std::mutex> replies(reply_mu_);
    if (ended_) return false;
    has_reply_ = false;
  }
  if (!SendWithFd(control_.get(), &message, sizeof message, fd)) return false;
  std::unique_lock<std::mutex> replies(reply_mu_);
  reply_cv_.wait(replies, [this] { return has_reply_ || ended_; });
  if (!has_reply_) return false;
  has_reply_ = false;
  *reply = reply_;
  return true;
}

bool Zygote::Gone() {
  std::lock_guard<std::mutex> lock(reply_mu_);
  return ended_;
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

bool Zygote::Load(LoadedFiles* loaded, std::string* error) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = vorn::ErrorText("socketpair", errno);
    return false;
  }
  vorn::UniqueFd ours(sv[0]), theirs(sv[1]);
  int32_t reply = -1;
  if (!Ask('L', 0, theirs.get(), &reply) || reply != 0) {
    *error = "the zygote cannot read the files";
    return false;
  }
  theirs.reset();
  const auto deadline = Clock::now() + kLoadTimeout;
  LoadedFiles read;
  std::string status;
  Io io = ReadFrame(ours.get(), &status, deadline);
  std::string named;
  for (std::string* text : {&read.token, &read.read_only_token, &named, &read.tls.cert, &read.tls.key}) {
    if (io == Io::kOk && status.empty()) io = ReadFrame(ours.get(), text, deadline);
  }
  read.named_tokens = NamedTokensOf(named);
  if (io != Io::kOk) {
    *error = io == Io::kTimeout ? "the zygote did not read the files in time" : "the zygote did not answer";
    return false;
  }
  if (!status.empty()) {
    *error = status.substr(1);
    return false;
  }
  char mark = 0;
  if (WaitFor(ours.get(), POLLIN, deadline) != Io::kOk || !ReceiveWithFd(ours.get(), &mark, 1, &read.log) ||
      WaitFor(ours.get(), POLLIN, deadline) != Io::kOk || !ReceiveWithFd(ours.get(), &mark, 1, &read.audit) ||
      WaitFor(ours.get(), POLLIN, deadline) != Io::kOk || !ReceiveWithFd(ours.get(), &mark, 1, &read.module_log)) {
    *error = "the zygote did not hand over the log files";
    return false;
  }
  *loaded = std::move(read);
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

}  // namespace vorn::serve
