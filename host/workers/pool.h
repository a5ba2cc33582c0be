// The bounded pool of worker processes of vorn-webapi serve.
//
// Workers come from the zygote (zygote.h) and speak frames (worker_socket.h). A
// worker is handed out as a Lease: when the lease ends, the worker goes back
// to the pool, or, when the lease was broken (the worker died, broke the
// protocol or missed the deadline), it is killed and replaced. A free worker
// that dies is dropped when the zygote reports its end (and, should the
// report come late, when it would be handed out, before any request reaches
// it). A thread of the pool, the keeper, starts the replacements, so that
// the pool is back to its size within moments whether or not a request
// waits for a worker. Once the zygote is gone, the pool serves on with the
// workers it still has and starts none.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <vorn/unique_fd.h>

#include "workers/worker_socket.h"
#include "workers/zygote.h"

namespace vorn::serve {

// What became of one request handed to the pool.
enum class Outcome {
  kAnswered,     // *reply holds the worker's answer: "CODE\nENVELOPE"
  kCrashed,      // the worker died or broke the protocol; it was replaced
  kTimedOut,     // the worker missed the deadline; it was killed and replaced
  kUnavailable,  // no worker became free before the deadline, or the pool stopped
};

// Whether a request may run a second time when its worker ends before
// answering: only for requests that change nothing.
enum class Rerun {
  kNo,
  kOnce,  // once more, on another worker, within the same deadline
};

// How a request that may change state is waited for: past its deadline it
// is not cut in the middle. When the deadline passes before its worker
// begins to answer, `at_deadline` is called (once, on the calling thread)
// and the answer is waited for on, until `limit`, when the worker is
// killed after all.
struct Overtime {
  Clock::time_point limit;
  std::function<void()> at_deadline;
};

// A snapshot of the pool, for monitoring. idle + busy + starting never
// exceeds size; it is below size while workers that ended are not replaced.
struct PoolStats {
  size_t size = 0;        // the workers the pool keeps (--workers)
  size_t idle = 0;        // ready, waiting for a request
  size_t busy = 0;        // handed out to a request
  size_t starting = 0;    // forked, not yet ready
  uint64_t restarts = 0;  // workers started since Fill() to replace one that ended (only grows)

  size_t live() const { return idle + busy; }  // workers that can serve
};

// Thread-safe.
class WorkerPool {
 private:
  struct Worker {
    pid_t pid = -1;
    vorn::UniqueFd fd;
  };

 public:
  // One worker, held by one thread. Move-only; an empty lease holds none.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), worker_(std::move(other.worker_)), broken_(other.broken_) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();  // Return()

    explicit operator bool() const { return pool_ != nullptr; }
    int fd() const { return worker_.fd.get(); }
    pid_t pid() const { return worker_.pid; }
    // The worker must not serve again: it is killed and replaced when the
    // lease ends.
    void Break() { broken_ = true; }
    // Ends the lease now: gives the worker back, or replaces it if broken.
    void Return();

   private:
    friend class WorkerPool;
    Lease(WorkerPool* pool, Worker worker) : pool_(pool), worker_(std::move(worker)) {}

    WorkerPool* pool_ = nullptr;
    Worker worker_;
    bool broken_ = false;
  };

  // After a worker could not be started, the keeper waits `first_pause`
  // before it tries again (doubling up to 30 s while starts keep failing),
  // unless a request waits for a worker.
  WorkerPool(Zygote* zygote, size_t size, std::chrono::milliseconds first_pause = std::chrono::seconds(1));
  ~WorkerPool();  // Shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts every worker and waits until each is ready, then starts the
  // keeper. False with *error (the first worker's reason) when one cannot
  // serve.
  [[nodiscard]] bool Fill(std::string* error);

  // A free worker, waiting for one until `deadline`; an empty lease when
  // none became free in time or the pool stopped, and at once when the
  // zygote is gone and no worker is leased that could come back.
  Lease Acquire(Clock::time_point deadline);

  // Runs one request on a free worker and waits for its answer, all before
  // `deadline`. A request that could not be delivered (the worker had died)
  // goes to another worker. With Rerun::kOnce, a request whose worker ended
  // before answering runs once more on another worker. With `overtime`, a
  // request that was delivered is waited for past `deadline` (Overtime).
  // Blocks the calling thread.
  Outcome Run(const std::string& request, std::string* reply, Clock::time_point deadline,
              Rerun rerun = Rerun::kNo, const Overtime* overtime = nullptr);

  // The pool as it is now. Cheap (one lock, no system call); any thread.
  PoolStats Stats() const;

  // Stops handing out workers, closes the sockets of the free ones (they
  // exit) and ends the keeper. Leased workers are closed when their leases
  // end.
  void Shutdown();

 private:
  // A worker back from its lease: to the free list, or retired.
  void TakeBack(Worker worker, bool broken);
  // With mu_ held: puts a worker that is counted nowhere on the free list,
  // or closes it when stopping (true). False when its socket shows that it
  // ended or misbehaved: the caller retires it.
  bool Admit(Worker* worker);
  // Kills and closes a worker that is counted nowhere. Not with mu_ held
  // (it asks the zygote).
  void Retire(Worker worker);
  // Starts one worker and admits it; false with *error when it cannot be
  // started or is not ready.
  bool StartWorker(std::string* error);
  bool StartOne(Worker* worker, std::string* error);
  // The zygote reports that worker `pid` ended.
  void OnExit(pid_t pid, int status);
  // The keeper's loop: starts workers while the pool is short.
  void Keep();
  // Workers in the pool or on their way in; mu_ held.
  size_t Count() const { return free_.size() + busy_ + starting_; }

  // The pool never asks the zygote with mu_ held: the zygote's reading
  // thread takes mu_ to report a worker's end.
  Zygote* zygote_;
  const size_t size_;
  const std::chrono::milliseconds first_pause_;

  mutable std::mutex mu_;
  std::condition_variable free_cv_;    // a worker became free, or stopping
  std::condition_variable keeper_cv_;  // the pool is short, a request asks, or stopping
  std::vector<Worker> free_;           // guarded by mu_
  size_t busy_ = 0;                    // leased workers; guarded by mu_
  size_t starting_ = 0;                // guarded by mu_
  uint64_t restarts_ = 0;              // guarded by mu_
  uint64_t failed_starts_ = 0;         // guarded by mu_
  bool demand_ = false;  // a request waits on a short pool; guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  std::thread keeper_;
};

}  // namespace vorn::serve
