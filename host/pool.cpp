#include "pool.h"

#include <syslog.h>

#include "host_log.h"

namespace vornserve {
namespace {

// How long a new worker may take to load its modules and report.
constexpr std::chrono::seconds kStartTimeout{30};

}  // namespace

WorkerPool::Lease& WorkerPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Return();
    pool_ = std::exchange(other.pool_, nullptr);
    worker_ = std::move(other.worker_);
    broken_ = other.broken_;
  }
  return *this;
}

WorkerPool::Lease::~Lease() { Return(); }

void WorkerPool::Lease::Return() {
  WorkerPool* pool = std::exchange(pool_, nullptr);
  if (pool == nullptr) return;
  if (!broken_) {
    pool->Release(std::move(worker_));
    return;
  }
  pool->Retire(std::move(worker_));
  std::string error;
  if (!pool->Replenish(&error)) LogEvent(LOG_ERR, "serve: cannot replace a worker: " + error);
}

WorkerPool::WorkerPool(Zygote* zygote, size_t size) : zygote_(zygote), size_(size) {}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::StartOne(Worker* worker, std::string* error) {
  if (!zygote_->Spawn(&worker->pid, &worker->fd)) {
    *error = "cannot start a worker process";
    return false;
  }
  std::string ready;
  Io io = ReadFrame(worker->fd.get(), &ready, Clock::now() + kStartTimeout);
  if (io == Io::kOk && ready.empty()) return true;
  if (io == Io::kOk && ready[0] == '!') {
    *error = ready.substr(1);
  } else {
    *error = io == Io::kTimeout ? "a worker process did not start in time" : "a worker process failed at start";
  }
  zygote_->Kill(worker->pid);
  worker->fd.reset();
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
    if (!started) {
      std::lock_guard<std::mutex> lock(mu_);
      --live_;
      free_cv_.notify_all();
      return false;
    }
    Release(std::move(worker));
  }
}

bool WorkerPool::Fill(std::string* error) { return Replenish(error); }

WorkerPool::Lease WorkerPool::Acquire(Clock::time_point deadline) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      free_cv_.wait_until(lock, deadline, [this] { return stopping_ || !free_.empty() || live_ < size_; });
      if (stopping_) return Lease();
      if (Clock::now() >= deadline) {
        // Too late for this request (a worker start below may have taken
        // its time): a worker handed out now would only be killed for it.
        if (!free_.empty()) free_cv_.notify_one();
        return Lease();
      }
      if (!free_.empty()) {
        Worker worker = std::move(free_.back());
        free_.pop_back();
        if (!PeerGone(worker.fd.get())) return Lease(this, std::move(worker));
        // It died while idle: replace it below and look again.
        lock.unlock();
        LogEvent(LOG_WARNING, "serve: worker " + std::to_string(worker.pid) + " ended while idle; replacing it");
        Retire(std::move(worker));
      } else if (live_ >= size_) {
        return Lease();  // the deadline passed
      }
    }
    // A worker was lost and could not be replaced before: try again now.
    std::string error;
    if (!Replenish(&error)) {
      LogEvent(LOG_ERR, "serve: " + error);
      return Lease();
    }
  }
}

void WorkerPool::Release(Worker worker) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) {
    --live_;
    lock.unlock();
    worker.fd.reset();
    return;
  }
  free_.push_back(std::move(worker));
  free_cv_.notify_one();
}

void WorkerPool::Retire(Worker worker) {
  zygote_->Kill(worker.pid);
  worker.fd.reset();
  std::lock_guard<std::mutex> lock(mu_);
  --live_;
  free_cv_.notify_all();
}

Outcome WorkerPool::Run(const std::string& request, std::string* reply, Clock::time_point deadline) {
  for (;;) {
    Lease lease = Acquire(deadline);
    if (!lease) return Outcome::kUnavailable;
    Io io = WriteFrame(lease.fd(), request, deadline);
    if (io == Io::kClosed) {
      // The worker died before it could read the request: no part of it
      // ran, so another worker takes it.
      lease.Break();
      continue;
    }
    if (io == Io::kOk) io = ReadFrame(lease.fd(), reply, deadline);
    if (io == Io::kOk) {
      // A worker that ends after this answer is replaced now, while no
      // request waits for it.
      if (TakeRetiringMark(reply)) lease.Break();
      return Outcome::kAnswered;
    }
    lease.Break();
    return io == Io::kTimeout ? Outcome::kTimedOut : Outcome::kCrashed;
  }
}

void WorkerPool::Shutdown() {
  std::vector<Worker> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    live_ -= free_.size();
    closing.swap(free_);
    free_cv_.notify_all();
  }
}

}  // namespace vornserve
