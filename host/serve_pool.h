// The worker processes of vorn-webapi serve.
//
// A module's privileged sections change the ids of the whole process, so a
// process may run only one request at a time. Each request therefore runs in
// a worker process of a bounded pool; a worker has the modules loaded and,
// with --user, that user's effective identity.
//
// Workers are forked by the zygote, a process forked once at start while the
// host is still single-threaded; the multi-threaded HTTP front end never
// forks. The front end asks the zygote for a worker over a control socket,
// handing it one end of a fresh socketpair (SCM_RIGHTS); the zygote forks,
// and the child becomes the worker on that socket. The zygote is also the
// only process that kills workers, so a pid is never signalled after it was
// reaped and reused.
//
// Frames on a worker socket: a 4-byte length (host order) and that many
// bytes. The front end sends a request as JSON text
//   {"api":A,"version":V,"method":M,"params":{NAME:VALUE,...}}
// and the worker answers with the answer's code in decimal (0 for success),
// a line end and the envelope text. After start the worker sends one
// frame of its own: empty when it is ready, otherwise "!" and the reason it
// cannot serve (a module that does not load, a refused --user).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace vornserve {

struct WorkerConfig {
  std::vector<std::string> modules;  // loaded in this order after the fork
  std::string user;                  // empty: keep the identity of the host
};

// The front end's handle on the zygote. Start() must be called while the
// process has a single thread; the other calls may come from any thread.
class Zygote {
 public:
  Zygote() = default;
  ~Zygote();  // Stop()
  Zygote(const Zygote&) = delete;
  Zygote& operator=(const Zygote&) = delete;

  // Forks the zygote. False with *error when it cannot.
  [[nodiscard]] bool Start(const WorkerConfig& config, std::string* error);

  // Has a worker forked. On success returns true with its pid and the front
  // end's end of its socket (owned by the caller, close-on-exec). Does not
  // wait for the worker to be ready. Serialised internally.
  [[nodiscard]] bool Spawn(pid_t* pid, int* fd);

  // SIGKILLs the worker `pid` if it is still a live child of the zygote.
  void Kill(pid_t pid);

  // Closes the control socket: the zygote gives its workers a moment to
  // exit on their closed sockets, kills the rest, reaps them and exits.
  // Waits for the zygote. Idempotent.
  void Stop();

 private:
  std::mutex mu_;
  int control_ = -1;  // guarded by mu_
  pid_t pid_ = -1;
};

// What became of one request handed to the pool.
enum class Outcome {
  kAnswered,     // *reply holds the worker's answer: "CODE\nENVELOPE"
  kCrashed,      // the worker died or broke the protocol; it was replaced
  kTimedOut,     // the worker missed the deadline; it was killed and replaced
  kUnavailable,  // no worker became free before the deadline, or the pool stopped
};

// A bounded pool of workers. Thread-safe.
class WorkerPool {
 public:
  WorkerPool(Zygote* zygote, size_t size, std::chrono::milliseconds deadline);
  ~WorkerPool();  // Shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts every worker and waits until each is ready. False with *error
  // (the first worker's reason) when one cannot serve.
  [[nodiscard]] bool Fill(std::string* error);

  // Runs one request on a free worker and waits for its answer, all within
  // the deadline. Blocks the calling thread.
  Outcome Run(const std::string& request, std::string* reply);

  // Stops handing out workers and closes the sockets of the free ones (they
  // exit). Busy workers are closed by the threads that hold them.
  void Shutdown();

 private:
  struct Worker {
    pid_t pid;
    int fd;
  };
  using Clock = std::chrono::steady_clock;

  bool Acquire(Clock::time_point deadline, Worker* worker);
  void Release(const Worker& worker);
  // Kills and closes `worker` and starts its replacement.
  void Replace(const Worker& worker);
  // Starts workers until the pool is full again; false with *error when
  // one cannot be started or is not ready.
  bool Replenish(std::string* error);
  bool StartOne(Worker* worker, std::string* error);

  Zygote* zygote_;
  const size_t size_;
  const std::chrono::milliseconds deadline_;

  std::mutex mu_;
  std::condition_variable free_cv_;
  std::vector<Worker> free_;  // guarded by mu_
  size_t live_ = 0;           // workers started or starting; guarded by mu_
  bool stopping_ = false;     // guarded by mu_
};

}  // namespace vornserve
