// The bounded pool of worker processes of vorn-webapi serve.
//
// Workers come from the zygote (zygote.h) and speak frames (frame.h). A
// worker is handed out as a Lease: when the lease ends, the worker goes back
// to the pool, or, when the lease was broken (the worker died, broke the
// protocol or missed the deadline), it is killed and replaced. A free worker
// that has died meanwhile is noticed and replaced when it would be handed
// out, before any request reaches it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <vorn/unique_fd.h>

#include "frame.h"
#include "zygote.h"

namespace vornserve {

// What became of one request handed to the pool.
enum class Outcome {
  kAnswered,     // *reply holds the worker's answer: "CODE\nENVELOPE"
  kCrashed,      // the worker died or broke the protocol; it was replaced
  kTimedOut,     // the worker missed the deadline; it was killed and replaced
  kUnavailable,  // no worker became free before the deadline, or the pool stopped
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

  WorkerPool(Zygote* zygote, size_t size);
  ~WorkerPool();  // Shutdown()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts every worker and waits until each is ready. False with *error
  // (the first worker's reason) when one cannot serve.
  [[nodiscard]] bool Fill(std::string* error);

  // A free worker, waiting for one until `deadline`; an empty lease when
  // none became free in time or the pool stopped.
  Lease Acquire(Clock::time_point deadline);

  // Runs one request on a free worker and waits for its answer, all before
  // `deadline`. A request that could not be delivered (the worker had died)
  // goes to another worker. Blocks the calling thread.
  Outcome Run(const std::string& request, std::string* reply, Clock::time_point deadline);

  // Stops handing out workers and closes the sockets of the free ones (they
  // exit). Leased workers are closed when their leases end.
  void Shutdown();

  struct Stats {
    size_t size = 0;       // workers the pool keeps
    size_t live = 0;       // started or starting
    size_t idle = 0;       // free to take a request
    uint64_t retired = 0;  // killed and replaced (died, broke the protocol, missed a deadline, retired)
  };
  Stats stats() const;

 private:
  // Gives a worker back to the free list (closes it when stopping).
  void Release(Worker worker);
  // Kills and closes `worker` and counts it out of the pool.
  void Retire(Worker worker);
  // Starts workers until the pool is full again; false with *error when
  // one cannot be started or is not ready.
  bool Replenish(std::string* error);
  bool StartOne(Worker* worker, std::string* error);

  Zygote* zygote_;
  const size_t size_;

  mutable std::mutex mu_;
  std::condition_variable free_cv_;
  std::vector<Worker> free_;  // guarded by mu_
  size_t live_ = 0;           // workers started or starting; guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  uint64_t retired_ = 0;      // guarded by mu_
};

}  // namespace vornserve
