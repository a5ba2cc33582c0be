#include "workers/worker.h"

#include <json/json.h>
#include <quor/quor.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>

#include "workers/worker_socket.h"
#include "workers/identity.h"
#include "logs/module_log.h"
#include "front_end/request_fields.h"

namespace vorn::serve {
namespace {

std::string AnswerFrame(const VORN::APIResponse& response) {
  std::string frame = std::to_string(response.IsSuccess() ? 0 : response.ErrorCode()) + "\n";
  VORN::AppendEnvelopeText(response, &frame);
  return frame;
}

// The signal that tells a worker its zygote is gone.
constexpr int kZygoteGone = SIGUSR1;

unsigned orphan_seconds = 60;
volatile sig_atomic_t orphaned = 0;

// Async-signal-safe: the worker's end is set once, orphan_seconds on.
void Orphaned(int) {
  if (orphaned) return;
  orphaned = 1;
  alarm(orphan_seconds);
}

// A change of the effective ids (--user, a module's privileged section)
// clears the parent-death signal: arm it again, and see whether the zygote
// went meanwhile. Before the worker is ready that ends it at once.
void FollowTheZygote(pid_t zygote, bool serving) {
  prctl(PR_SET_PDEATHSIG, kZygoteGone);
  if (getppid() == zygote) return;
  if (!serving) _exit(1);
  Orphaned(0);
}

// Whether this worker must end after the answer it is about to send: a
// failed unlock of the registry lock may have left the lock held by this
// process, which then takes the lock no more; its exit frees the lock.
bool MustRetire() { return QUORSemRetired() != 0; }

}  // namespace

std::string AnswerRequestFrame(const VORN::ModuleSet& modules, const std::string& frame) {
  VORN::APIResponse response;
  Json::Value message;
  if (!ParseRequestFrame(frame, &message)) {
    response.SetError(VORN::kErrorHandler, Json::Value());
    return AnswerFrame(response);
  }
  VORN::APIRequest request;
  const Json::Value& params = message["params"];
  for (const std::string& name : params.getMemberNames()) request.SetParam(name, params[name]);
  modules.Dispatch(message["api"].asString(), message["version"].asInt(), message["method"].asString(), request,
                   response);
  return AnswerFrame(response);
}

void RunWorker(vorn::UniqueFd fd, const WorkerConfig& config) {
  const pid_t zygote = getppid();
  orphan_seconds = config.orphan_seconds;
  // SA_RESTART: the signal interrupts no read or write of the request.
  struct sigaction gone {};
  gone.sa_handler = Orphaned;
  gone.sa_flags = SA_RESTART;
  sigemptyset(&gone.sa_mask);
  sigaction(kZygoteGone, &gone, nullptr);
  signal(SIGALRM, SIG_DFL);
  FollowTheZygote(zygote, false);
  signal(SIGCHLD, SIG_DFL);
  if (config.module_log >= 0) {
    SendModuleLinesTo(config.module_log, config.module_log_ring);
  }
  VORN::ModuleSet modules;
  std::string error;
  for (const std::string& path : config.modules) {
    if (!modules.Load(path, &error)) {
      (void)WriteFrame(fd.get(), "!" + error, kNoDeadline);
      _exit(2);
    }
  }
  if (!config.user.empty() && !vorn::serve::AssumeUser(config.user, &error)) {
    (void)WriteFrame(fd.get(), "!" + error, kNoDeadline);
    _exit(2);
  }
  FollowTheZygote(zygote, false);
  if (WriteFrame(fd.get(), "", kNoDeadline) != Io::kOk) _exit(1);
  std::string frame;
  while (ReadFrame(fd.get(), &frame, kNoDeadline) == Io::kOk) {
    const unsigned lock_failures = QUORSemFailures();
    std::string answer = AnswerRequestFrame(modules, frame);
    FollowTheZygote(zygote, true);
    if (QUORSemFailures() != lock_failures) answer.insert(answer.find('\n'), kLockFailedMark);
    const bool retiring = MustRetire();
    if (retiring) answer.insert(answer.find('\n'), kRetiringMark);
    if (WriteFrame(fd.get(), answer, kNoDeadline) != Io::kOk || retiring) break;
  }
  _exit(0);
}

}  // namespace vorn::serve
