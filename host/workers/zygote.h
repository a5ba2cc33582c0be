// The zygote of vorn-webapi serve: the one process that forks workers.
//
// A module's privileged sections change the ids of the whole process, so a
// process may run only one request at a time: each request runs in a worker
// process (worker.h). The zygote is forked once at start, while the host is
// still single-threaded and root; the front end never forks. It keeps root
// (a worker must be handed its --user identity) and reads nothing but the
// control socket to the front end, and, when the front end asks, the files
// that the server was started with (serve_files.h): the front end has given
// up the root that reads them.
//
// The front end asks for a worker by handing the zygote one end of a fresh
// socketpair (SCM_RIGHTS); the zygote forks, and the child becomes the
// worker on that socket. The zygote is also the only process that kills
// workers, so a pid is never signalled after it was reaped and reused.
//
// The zygote reaps each worker as it ends and reports the end on the control
// socket, in order with its replies: a worker's end is always reported
// before the reply that hands out its pid again.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <vorn/unique_fd.h>

#include "front_end/serve_files.h"
#include "workers/worker.h"

namespace vorn::serve {

// "was killed by signal 9", "exited with status 3": how a process whose wait
// status is `status` ended.
std::string ExitText(int status);

// The front end's handle on the zygote. Start() must be called while the
// process has a single thread; the other calls may come from any thread.
// A thread of its own reads what the zygote sends.
class Zygote {
 public:
  // Called on the zygote's reading thread for each worker that ended, with
  // its pid and wait status. It must not call the zygote (its replies wait
  // on that thread), nor wait for a thread that does.
  using ExitHandler = std::function<void(pid_t pid, int status)>;

  Zygote() = default;
  ~Zygote();  // Stop()
  Zygote(const Zygote&) = delete;
  Zygote& operator=(const Zygote&) = delete;

  // Forks the zygote. False with *error when it cannot.
  // `files` are the files that Load() reads again. `front_end_only` are
  // descriptors of the front end (a listening socket it was passed) that
  // the zygote closes at once, so that no worker holds them.
  [[nodiscard]] bool Start(const WorkerConfig& config, std::string* error, const ServeFiles& files = ServeFiles(),
                           const std::vector<int>& front_end_only = {});

  // Has a worker forked. On success returns true with its pid and the front
  // end's end of its socket (close-on-exec). Does not wait for the worker to
  // be ready. False when the zygote is gone or refused. Serialised internally.
  [[nodiscard]] bool Spawn(pid_t* pid, vorn::UniqueFd* fd);

  // Has the zygote read the server's files again (LoadServeFiles, as root),
  // in a child of its own (a loader) that the zygote tracks and that ends
  // by the time this gives up (10 s) at the latest. False with *error (the
  // zygote's reason, or that it did not answer).
  [[nodiscard]] bool Load(LoadedFiles* loaded, std::string* error);

  // SIGKILLs the worker `pid` if it is still a live child of the zygote.
  void Kill(pid_t pid);

  // Replaces the handler of workers' ends (empty: none). Once it returns,
  // the handler it replaced is no longer running nor called again.
  void SetExitHandler(ExitHandler handler);

  // Closes the control socket: the zygote kills a loader of Load() that is
  // still reading, gives its workers a moment to exit on their closed
  // sockets, kills the rest, reaps them all and exits.
  // Ends the reading thread, and waits for the zygote unless it was already
  // reaped. Idempotent.
  void Stop();

  // Whether the zygote has closed its end of the control socket (it died or
  // stopped): no worker can be started any more. Any thread.
  bool Gone();

  // The zygote's pid (-1 before Start); the front end reaps it when it dies.
  pid_t pid() const { return pid_; }
  // Tells Stop() that the caller has reaped the zygote itself.
  void Reaped() { pid_ = -1; }

 private:
  // Sends one request (passing `fd` when it is not -1) and waits for its
  // reply. False when the zygote is gone.
  bool Ask(char command, int32_t pid, int fd, int32_t* reply);
  // The reading thread: replies to Ask(), workers' ends to the handler.
  void ReadMessages();

  std::mutex mu_;           // one request at a time
  vorn::UniqueFd control_;  // guarded by mu_; read by the reading thread
  std::thread reader_;
  pid_t pid_ = -1;

  std::mutex reply_mu_;
  std::condition_variable reply_cv_;
  bool has_reply_ = false;  // guarded by reply_mu_
  int32_t reply_ = -1;      // guarded by reply_mu_
  bool ended_ = false;      // the zygote closed its end; guarded by reply_mu_

  std::mutex handler_mu_;
  ExitHandler handler_;  // guarded by handler_mu_
};

}  // namespace vorn::serve
