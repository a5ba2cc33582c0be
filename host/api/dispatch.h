// The API route of the front end's table, and the threads that run its
// calls on the worker pool. A request to the API (api_route.h) that is to
// run is taken over from the front end (route.h Exchange): one of the
// dispatcher threads runs it on a worker while its connection waits
// suspended, and finishes it with the answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "api/api_route.h"
#include "front_end/route.h"
#include "workers/pool.h"

namespace vorn::serve {

class MetricsText;

struct DispatchLimits {
  std::chrono::milliseconds request_deadline{30000};  // waiting for a worker included
  // A call that may change state is answered 504 at request_deadline and
  // runs on; its worker is killed only when it still runs at this limit
  // (from the request's start).
  std::chrono::milliseconds change_deadline{600000};
};

// Thread-safe.
class ApiDispatcher {
 public:
  // `pool` must outlive the dispatcher; `threads` threads run the calls
  // (one per worker: more would only wait for one).
  ApiDispatcher(WorkerPool* pool, const DispatchLimits& limits, size_t threads);
  ~ApiDispatcher();  // Stop()
  ApiDispatcher(const ApiDispatcher&) = delete;
  ApiDispatcher& operator=(const ApiDispatcher&) = delete;

  // GET|POST kApiPath for either credential, its body read (BodyUse::kLarge),
  // named "api". The dispatcher must outlive the front end that serves it.
  Route MakeRoute();

  // Runs what is queued, waits for the calls that run (a call past its
  // deadline runs on to its end, or to the change deadline), then ends the
  // threads. After the front end stopped (HttpFrontend::Stop), so that none
  // comes any more. Idempotent.
  void Stop();

  // The workers in the metrics (Metrics::AddGauges): busy, idle, starting,
  // and the restarts.
  void RenderMetrics(MetricsText* text) const;

 private:
  struct Job {
    Exchange* exchange;
    ApiCall call;
  };

  void RunJobs();
  // Runs one call and finishes its exchange. A call that may change state
  // is recorded (api_route.h) and never cut at its deadline: past it the
  // caller is answered 504 and the call runs on to its end, or to the change
  // deadline.
  void RunJob(Job job);

  WorkerPool* const pool_;
  const DispatchLimits limits_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::vector<std::thread> threads_;
};

}  // namespace vorn::serve
