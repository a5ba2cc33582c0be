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
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>

#include <vorn/unique_fd.h>

#include "serve_files.h"
#include "worker.h"

namespace vornserve {

// The front end's handle on the zygote. Start() must be called while the
// process has a single thread; the other calls may come from any thread.
class Zygote {
 public:
  Zygote() = default;
  ~Zygote();  // Stop()
  Zygote(const Zygote&) = delete;
  Zygote& operator=(const Zygote&) = delete;

  // Forks the zygote. False with *error when it cannot.
  // `files` are the files that Load() reads again.
  [[nodiscard]] bool Start(const WorkerConfig& config, const ServeFiles& files, std::string* error);

  // Has a worker forked. On success returns true with its pid and the front
  // end's end of its socket (close-on-exec). Does not wait for the worker to
  // be ready. False when the zygote is gone or refused. Serialised internally.
  [[nodiscard]] bool Spawn(pid_t* pid, vorn::UniqueFd* fd);

  // Has the zygote read the server's files again (LoadServeFiles, as root).
  // False with *error (the zygote's reason, or that it did not answer).
  [[nodiscard]] bool Load(LoadedFiles* loaded, std::string* error);

  // SIGKILLs the worker `pid` if it is still a live child of the zygote.
  void Kill(pid_t pid);

  // Closes the control socket: the zygote gives its workers a moment to
  // exit on their closed sockets, kills the rest, reaps them and exits.
  // Waits for the zygote unless it was already reaped. Idempotent.
  void Stop();

  // The zygote's pid (-1 before Start); the front end reaps it when it dies.
  pid_t pid() const { return pid_; }
  // Tells Stop() that the caller has reaped the zygote itself.
  void Reaped() { pid_ = -1; }

 private:
  std::mutex mu_;
  vorn::UniqueFd control_;  // guarded by mu_
  pid_t pid_ = -1;
};

}  // namespace vornserve
