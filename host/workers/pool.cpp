#include "workers/pool.h"

#include <poll.h>
#include <syslog.h>

#include <algorithm>

#include "logs/host_log.h"

namespace vorn::serve {
namespace {

// How long a new worker may take to load its modules and report.
constexpr std::chrono::seconds kStartTimeout{30};

// The longest pause of the keeper while worker starts keep failing.
constexpr std::chrono::milliseconds kLongestPause{30000};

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
  if (pool != nullptr) pool->TakeBack(std::move(worker_), broken_);
}

WorkerPool::WorkerPool(Zygote* zygote, size_t size, std::chrono::milliseconds first_pause)
    : zygote_(zygote), size_(size), first_pause_(first_pause) {
  zygote_->SetExitHandler([this](pid_t pid, int status) { OnExit(pid, status); });
}

WorkerPool::~WorkerPool() {
  Shutdown();
  zygote_->SetExitHandler(nullptr);
}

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

bool WorkerPool::StartWorker(std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++starting_;
  }
  Worker worker;
  const bool started = StartOne(&worker, error);
  std::unique_lock<std::mutex> lock(mu_);
  --starting_;
  if (!started) {
    // A request that found this start under way asked for none: it may ask now.
    ++failed_starts_;
    free_cv_.notify_all();
    return false;
  }
  if (Admit(&worker)) return true;
  lock.unlock();
  // It ended right after it reported ready; the keeper starts another.
  Retire(std::move(worker));
  return true;
}

bool WorkerPool::Fill(std::string* error) {
  for (size_t i = 0; i < size_; ++i) {
    if (!StartWorker(error)) return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (!stopping_ && !keeper_.joinable()) keeper_ = std::thread(&WorkerPool::Keep, this);
  return true;
}

void WorkerPool::Keep() {
  auto pause = first_pause_;
  Clock::time_point next_try{};
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // Once the zygote is gone no start can succeed: the pool serves on with
    // the workers it has while the front end drains.
    if (Count() >= size_ || zygote_->Gone()) {
      keeper_cv_.wait(lock);
      continue;
    }
    if (!demand_ && Clock::now() < next_try) {
      keeper_cv_.wait_until(lock, next_try);
      continue;
    }
    demand_ = false;
    lock.unlock();
    std::string error;
    const bool started = StartWorker(&error);
    if (!started) LogEvent(LOG_ERR, "serve: cannot replace a worker: " + error);
    lock.lock();
    if (started) {
      ++restarts_;
      pause = first_pause_;
      next_try = Clock::time_point{};
    } else {
      next_try = Clock::now() + pause;
      pause = std::min(pause * 2, kLongestPause);
    }
  }
}

bool WorkerPool::Admit(Worker* worker) {
  if (stopping_) {
    worker->fd.reset();
    return true;
  }
  // A worker that ended before this is seen here: its socket is hung up
  // before the zygote can report its end, which then finds it on the list.
  if (PeerGone(worker->fd.get())) return false;
  free_.push_back(std::move(*worker));
  free_cv_.notify_one();
  return true;
}

void WorkerPool::Retire(Worker worker) {
  zygote_->Kill(worker.pid);
  worker.fd.reset();
  std::lock_guard<std::mutex> lock(mu_);
  keeper_cv_.notify_one();
  // A request waiting for a worker sees whether one may still come.
  free_cv_.notify_all();
}

void WorkerPool::TakeBack(Worker worker, bool broken) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --busy_;
    if (!broken && Admit(&worker)) return;
  }
  Retire(std::move(worker));
}

void WorkerPool::OnExit(pid_t pid, int status) {
  Worker ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(free_.begin(), free_.end(), [pid](const Worker& w) { return w.pid == pid; });
    // A leased worker's end is met by its request; a retired one is counted out already.
    if (it == free_.end()) return;
    ended = std::move(*it);
    free_.erase(it);
    keeper_cv_.notify_one();
  }
  LogEvent(LOG_WARNING, "serve: worker " + std::to_string(pid) + " " + ExitText(status) + " while idle; replacing it");
}

WorkerPool::Lease WorkerPool::Acquire(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  bool asked = false;
  // Without the zygote only a leased worker can come back.
  const auto none_to_come = [this] { return busy_ == 0 && starting_ == 0 && zygote_->Gone(); };
  for (;;) {
    if (!asked && free_.empty() && Count() < size_) {
      // The pool is short: have the keeper start a worker now, even while
      // it pauses after failed starts.
      demand_ = asked = true;
      keeper_cv_.notify_one();
    }
    const uint64_t failed = failed_starts_;
    free_cv_.wait_until(lock, deadline,
                        [&] { return stopping_ || !free_.empty() || (!asked && failed_starts_ != failed) ||
                                     none_to_come(); });
    if (stopping_) return Lease();
    if (free_.empty()) {
      if (none_to_come()) return Lease();
      if (Clock::now() < deadline) continue;  // a start failed: ask for another
      return Lease();
    }
    if (Clock::now() >= deadline) {
      // Too late for this request: a worker handed out now would only be
      // killed for it. Another waiter may take it.
      free_cv_.notify_one();
      return Lease();
    }
    Worker worker = std::move(free_.back());
    free_.pop_back();
    ++busy_;
    if (!PeerGone(worker.fd.get())) return Lease(this, std::move(worker));
    // It ended while idle and its end is not reported yet: retire it and
    // look again.
    --busy_;
    lock.unlock();
    LogEvent(LOG_WARNING, "serve: worker " + std::to_string(worker.pid) + " ended while idle; replacing it");
    Retire(std::move(worker));
    lock.lock();
  }
}

Outcome WorkerPool::Run(const std::string& request, std::string* reply, Clock::time_point deadline,
                        Rerun rerun, const Overtime* overtime) {
  bool may_rerun = rerun == Rerun::kOnce;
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
    if (io == Io::kOk && overtime != nullptr) {
      // Until the worker begins to answer, then its whole answer, which a
      // deadline in the middle would lose.
      io = WaitFor(lease.fd(), POLLIN, deadline);
      if (io == Io::kTimeout) {
        overtime->at_deadline();
        io = Io::kOk;
      }
      if (io == Io::kOk) io = ReadFrame(lease.fd(), reply, overtime->limit);
    } else if (io == Io::kOk) {
      io = ReadFrame(lease.fd(), reply, deadline);
    }
    if (io == Io::kOk) {
      // A worker that ends after this answer is replaced now, while no
      // request waits for it.
      if (TakeRetiringMark(reply)) lease.Break();
      return Outcome::kAnswered;
    }
    lease.Break();
    if (io == Io::kClosed && may_rerun) {
      may_rerun = false;
      LogEvent(LOG_WARNING, "serve: worker " + std::to_string(lease.pid()) +
                                " ended before answering; running the request again on another worker");
      continue;
    }
    return io == Io::kTimeout ? Outcome::kTimedOut : Outcome::kCrashed;
  }
}

PoolStats WorkerPool::Stats() const {
  std::lock_guard<std::mutex> lock(mu_);
  PoolStats stats;
  stats.size = size_;
  stats.idle = free_.size();
  stats.busy = busy_;
  stats.starting = starting_;
  stats.restarts = restarts_;
  return stats;
}

void WorkerPool::Shutdown() {
  std::vector<Worker> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    closing.swap(free_);
    free_cv_.notify_all();
    keeper_cv_.notify_all();
  }
  if (keeper_.joinable()) keeper_.join();
}

}  // namespace vorn::serve
