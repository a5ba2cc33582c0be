#include "serve_pool.h"

#include <json/json.h>
#include <poll.h>
#include <quor/quor.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vorn/webapi.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "identity.h"

namespace vornserve {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// A reply may carry a long client list; anything beyond this is a broken worker.
constexpr uint32_t kMaxFrame = 64u << 20;
// How long a new worker may take to load its modules and report.
constexpr std::chrono::seconds kStartTimeout{30};
// How long the zygote waits for its workers to exit before it kills them.
constexpr std::chrono::seconds kExitGrace{2};
// How deep a request frame may nest: a parameter value may be as deep as the
// framework's decoding takes (1000, the JSON reader's default), and the
// frame puts it two levels further down.
constexpr int kFrameStackLimit = 1000 + 2;

enum class Io { kOk, kClosed, kTimeout, kError };

// Waits until `fd` is ready for `events` or the deadline passes.
Io WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left < 0) return Io::kTimeout;
      timeout_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Io::kError;
    if (n == 0) return Io::kTimeout;
    return Io::kOk;  // readiness, hang-up or error: the next call tells which
  }
}

Io WriteAll(int fd, const char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    Io w = WaitFor(fd, POLLOUT, deadline);
    if (w != Io::kOk) return w;
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno == EPIPE || errno == ECONNRESET ? Io::kClosed : Io::kError;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Io::kOk;
}

Io ReadAll(int fd, char* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    Io w = WaitFor(fd, POLLIN, deadline);
    if (w != Io::kOk) return w;
    ssize_t n = recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno == ECONNRESET ? Io::kClosed : Io::kError;
    if (n == 0) return Io::kClosed;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Io::kOk;
}

Io WriteFrame(int fd, const std::string& text, Clock::time_point deadline) {
  if (text.size() > kMaxFrame) return Io::kError;
  uint32_t length = static_cast<uint32_t>(text.size());
  Io io = WriteAll(fd, reinterpret_cast<const char*>(&length), sizeof length, deadline);
  return io == Io::kOk ? WriteAll(fd, text.data(), text.size(), deadline) : io;
}

Io ReadFrame(int fd, std::string* text, Clock::time_point deadline) {
  uint32_t length = 0;
  Io io = ReadAll(fd, reinterpret_cast<char*>(&length), sizeof length, deadline);
  if (io != Io::kOk) return io;
  if (length > kMaxFrame) return Io::kError;
  text->assign(length, '\0');
  return ReadAll(fd, text->data(), length, deadline);
}

// --------------------------------------------------------------- worker

std::string AnswerFrame(const VORN::APIResponse& response) {
  return std::to_string(response.IsSuccess() ? 0 : response.ErrorCode()) + "\n" + VORN::EnvelopeText(response);
}

// The answer frame of one request frame.
std::string Answer(const VORN::ModuleSet& modules, const std::string& frame) {
  VORN::APIResponse response;
  Json::CharReaderBuilder builder;
  builder["stackLimit"] = kFrameStackLimit;
  Json::Value message;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(frame.data(), frame.data() + frame.size(), &message, &errors);
  } catch (const std::exception&) {
    // Nesting beyond the limit: the reader throws instead of failing.
  }
  if (!parsed || !message.isObject() ||
      !message["api"].isString() || !message["version"].isInt() || !message["method"].isString() ||
      !message["params"].isObject()) {
    response.SetError(VORN::kErrorHandler, Json::Value());
    return AnswerFrame(response);
  }
  VORN::APIRequest request;
  const Json::Value& params = message["params"];
  for (const std::string& name : params.getMemberNames()) request.SetParam(name, params[name]);
  modules.Dispatch(message["api"].asString(), message["version"].asInt(), message["method"].asString(),
                   request, response);
  return AnswerFrame(response);
}

[[noreturn]] void RunWorker(int fd, const WorkerConfig& config) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  signal(SIGCHLD, SIG_DFL);
  VORN::ModuleSet modules;
  std::string error;
  for (const std::string& path : config.modules) {
    if (!modules.Load(path, &error)) {
      WriteFrame(fd, "!" + error, kNoDeadline);
      _exit(2);
    }
  }
  if (!config.user.empty() && !vornhost::AssumeUser(config.user, &error)) {
    WriteFrame(fd, "!" + error, kNoDeadline);
    _exit(2);
  }
  if (WriteFrame(fd, "", kNoDeadline) != Io::kOk) _exit(1);
  std::string frame;
  while (ReadFrame(fd, &frame, kNoDeadline) == Io::kOk) {
    if (WriteFrame(fd, Answer(modules, frame), kNoDeadline) != Io::kOk) break;
    // A worker whose unlock of the registry lock failed may still hold it
    // and takes it no more: it ends, and its exit frees the lock.
    if (QUORSemRetired() != 0) break;
  }
  _exit(0);
}

// --------------------------------------------------------------- zygote

struct ControlMessage {
  char command;  // 'S' spawn (with a descriptor), 'K' kill
  int32_t pid;   // for 'K'
};

void ReapChildren(std::set<pid_t>* children) {
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid <= 0) return;
    children->erase(pid);
  }
}

// Receives one control message (and for 'S' its descriptor). False on EOF
// or error.
bool ReceiveControl(int control, ControlMessage* message, int* fd) {
  *fd = -1;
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
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(fd, CMSG_DATA(c), sizeof(int));
  }
  return true;
}

void Reply(int control, int32_t value) {
  ssize_t ignored = send(control, &value, sizeof value, MSG_NOSIGNAL);
  (void)ignored;
}

[[noreturn]] void RunZygote(int control, const WorkerConfig& config) {
  // The front end decides when the server stops; the zygote and its workers
  // follow when their sockets close.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  std::set<pid_t> children;
  for (;;) {
    ReapChildren(&children);
    pollfd p{control, POLLIN, 0};
    if (poll(&p, 1, 500) == 0) continue;
    ControlMessage message;
    int fd;
    if (!ReceiveControl(control, &message, &fd)) break;
    if (message.command == 'S' && fd >= 0) {
      pid_t pid = fork();
      if (pid == 0) {
        close(control);
        RunWorker(fd, config);
      }
      close(fd);
      if (pid > 0) children.insert(pid);
      Reply(control, pid > 0 ? pid : -1);
    } else if (message.command == 'K') {
      ReapChildren(&children);
      if (children.count(message.pid) != 0) kill(message.pid, SIGKILL);
      Reply(control, 0);
    } else {
      if (fd >= 0) close(fd);
      Reply(control, -1);
    }
  }
  close(control);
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

// ----------------------------------------------------------- front end

Zygote::~Zygote() { Stop(); }

bool Zygote::Start(const WorkerConfig& config, std::string* error) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(sv[0]);
    close(sv[1]);
    return false;
  }
  if (pid == 0) {
    // No parent-death signal here: when the front end dies, the control
    // socket closes and the zygote ends its workers. A worker with --user
    // has lost its own parent-death signal (a change of the effective ids
    // clears it), so only the zygote can end one that hangs.
    close(sv[0]);
    RunZygote(sv[1], config);
  }
  close(sv[1]);
  control_ = sv[0];
  pid_ = pid;
  return true;
}

bool Zygote::Spawn(pid_t* pid, int* fd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  ControlMessage message{'S', 0};
  char space[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{&message, sizeof message};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &sv[1], sizeof(int));

  int32_t reply = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (control_ >= 0 && sendmsg(control_, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message)) {
      if (recv(control_, &reply, sizeof reply, 0) != static_cast<ssize_t>(sizeof reply)) reply = -1;
    }
  }
  close(sv[1]);
  if (reply <= 0) {
    close(sv[0]);
    return false;
  }
  *pid = reply;
  *fd = sv[0];
  return true;
}

void Zygote::Kill(pid_t pid) {
  std::lock_guard<std::mutex> lock(mu_);
  if (control_ < 0) return;
  ControlMessage message{'K', pid};
  int32_t reply;
  if (send(control_, &message, sizeof message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof message)) {
    ssize_t ignored = recv(control_, &reply, sizeof reply, 0);
    (void)ignored;
  }
}

void Zygote::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (control_ >= 0) close(control_);
    control_ = -1;
  }
  if (pid_ > 0) {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

WorkerPool::WorkerPool(Zygote* zygote, size_t size, std::chrono::milliseconds deadline)
    : zygote_(zygote), size_(size), deadline_(deadline) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::StartOne(Worker* worker, std::string* error) {
  if (!zygote_->Spawn(&worker->pid, &worker->fd)) {
    *error = "cannot start a worker process";
    return false;
  }
  std::string ready;
  Io io = ReadFrame(worker->fd, &ready, Clock::now() + kStartTimeout);
  if (io == Io::kOk && ready.empty()) return true;
  if (io == Io::kOk && ready[0] == '!') {
    *error = ready.substr(1);
  } else {
    *error = io == Io::kTimeout ? "a worker process did not start in time" : "a worker process failed at start";
  }
  zygote_->Kill(worker->pid);
  close(worker->fd);
  return false;
}

bool WorkerPool::Replenish(std::string* error) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_ || live_ >= size_) return true;
      ++live_;
    }
    Worker worker;
    bool started = StartOne(&worker, error);
    std::lock_guard<std::mutex> lock(mu_);
    if (!started) {
      --live_;
      free_cv_.notify_all();
      return false;
    }
    if (stopping_) {
      --live_;
      close(worker.fd);
      return true;
    }
    free_.push_back(worker);
    free_cv_.notify_one();
  }
}

bool WorkerPool::Fill(std::string* error) { return Replenish(error); }

bool WorkerPool::Acquire(Clock::time_point deadline, Worker* worker) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      free_cv_.wait_until(lock, deadline, [this] { return stopping_ || !free_.empty() || live_ < size_; });
      if (stopping_) return false;
      if (Clock::now() >= deadline) {
        // Too late for this request (a worker start below may have taken
        // its time): a worker handed out now would only be killed for it.
        if (!free_.empty()) free_cv_.notify_one();
        return false;
      }
      if (!free_.empty()) {
        *worker = free_.back();
        free_.pop_back();
        return true;
      }
      if (live_ >= size_) return false;  // the deadline passed
    }
    // A worker was lost and could not be replaced before: try again now.
    std::string error;
    if (!Replenish(&error)) {
      syslog(LOG_ERR, "serve: %s", error.c_str());
      return false;
    }
  }
}

void WorkerPool::Release(const Worker& worker) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopping_) {
    close(worker.fd);
    --live_;
    return;
  }
  free_.push_back(worker);
  free_cv_.notify_one();
}

void WorkerPool::Replace(const Worker& worker) {
  zygote_->Kill(worker.pid);
  close(worker.fd);
  {
    std::lock_guard<std::mutex> lock(mu_);
    --live_;
  }
  std::string error;
  if (!Replenish(&error)) syslog(LOG_ERR, "serve: cannot replace a worker: %s", error.c_str());
}

Outcome WorkerPool::Run(const std::string& request, std::string* reply) {
  Clock::time_point deadline = Clock::now() + deadline_;
  Worker worker;
  if (!Acquire(deadline, &worker)) return Outcome::kUnavailable;
  Io io = WriteFrame(worker.fd, request, deadline);
  if (io == Io::kOk) io = ReadFrame(worker.fd, reply, deadline);
  if (io == Io::kOk) {
    Release(worker);
    return Outcome::kAnswered;
  }
  Replace(worker);
  return io == Io::kTimeout ? Outcome::kTimedOut : Outcome::kCrashed;
}

void WorkerPool::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  for (const Worker& worker : free_) close(worker.fd);
  live_ -= free_.size();
  free_.clear();
  free_cv_.notify_all();
}

}  // namespace vornserve
