/*
 * Runs API calls on the worker pool from a queue served by its own threads. The route prepares a
 * call on the front end's side and queues it with its exchange; a thread in RunJobs() takes it and
 * RunJob() sees it through to Finish(). Calls that are not audited end by the request deadline,
 * while audited ones are recorded before and after and may outlive their caller's answer. The
 * exchange must not be touched after Finish(), so what is needed later is copied first.
 */
#include "api/dispatch.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>

#include <vorn/webapi.h>

#include "front_end/metrics.h"
#include "logs/host_log.h"
#include "workers/worker_socket.h"

namespace vorn::serve {

ApiDispatcher::ApiDispatcher(WorkerPool* pool, const DispatchLimits& limits, size_t threads)
    : pool_(pool), limits_(limits) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back(&ApiDispatcher::RunJobs, this);
}

ApiDispatcher::~ApiDispatcher() { Stop(); }

Route ApiDispatcher::MakeRoute() {
  return Route{kApiPath, "api", "GET, POST", Credential::kAny, BodyUse::kLarge, nullptr, [this](Exchange* ex) -> Later {
                 auto job = std::make_shared<Job>(Job{ex, ApiCall()});
                 // A call that is not to run returns an empty Later, and nothing is queued.
                 if (!PrepareApiCall(ex->request, *ex->config, &job->call, &ex->response, &ex->note)) return Later();
                 return [this, job] {
                   std::lock_guard<std::mutex> lock(mu_);
                   // Moves the job out of the shared holder, so this function can queue it only
                   // once.
                   jobs_.push_back(std::move(*job));
                   cv_.notify_one();
                 };
               }};
}

void ApiDispatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Joined without mu_, which the threads need to empty the queue; holding it here would deadlock.
  // The cleared vector makes a second Stop() join nothing.
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void ApiDispatcher::RunJobs() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Woken with an empty queue means stopping; while jobs are left, a stopping dispatcher still
    // runs them.
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Released before the call runs, so that other threads can take jobs and new ones can be
    // queued meanwhile.
    lock.unlock();
    RunJob(std::move(job));
  }
}

void ApiDispatcher::RunJob(Job job) {
  Exchange* const r = job.exchange;
  const std::shared_ptr<const FrontendConfig> config = r->config;  // *r may go before the call ends
  const Clock::time_point start = r->start;
  if (!job.call.audited) {
    std::string reply;
    const Outcome outcome =
        pool_->Run(job.call.frame, &reply, start + limits_.request_deadline, job.call.rerun);
    FinishApiCall(outcome, reply, job.call, *config, &r->response, &r->note);
    r->Finish();
    return;
  }
  // Comes before the worker gets the call, so that a start is on record even if the call never
  // ends.
  RecordStart(*config, &job.call);
  const ApiCall& call = job.call;
  // Built now because the log lines past the deadline need it when the exchange and its note may
  // be gone.
  const std::string what = "a call of " + LogSafe(r->note.api) + " " + LogSafe(r->note.method) + " from " +
                           call.remote + (call.request_id.empty() ? "" : " (request id " + call.request_id + ")");
  bool late = false;
  // With the default limits the caller gets 504 at 30 s and the worker is killed at 600 s, both
  // from the request's start. The larger of the two is taken so that the kill never comes before
  // the 504: limits of 900 s and 600 s give 900 s.
  Overtime overtime{start + std::max(limits_.change_deadline, limits_.request_deadline), [&] {
                      late = true;
                      AnswerPastDeadline(call, *config, &r->response, &r->note);
                      r->Finish();  // *r may be gone from here on
                      LogEvent(LOG_WARNING, "serve: " + what + " ran past its deadline of " +
                                                std::to_string(limits_.request_deadline.count() / 1000) +
                                                " s; answered 504, it goes on to its end");
                    }};
  std::string reply;
  // Never rerun: a call that changes state could otherwise take effect twice.
  const Outcome outcome = pool_->Run(call.frame, &reply, start + limits_.request_deadline, Rerun::kNo, &overtime);
  const bool ran = outcome != Outcome::kUnavailable;
  // A call that could not take the registry lock released nothing it
  // needed the lock for, whatever its answer says.
  Json::Value extra(Json::objectValue);
  if (outcome == Outcome::kAnswered && TakeMark(&reply, kLockFailedMark)) extra["lock_failed"] = true;
  if (!late) {
    // Its outcome is kept before the caller has the answer: a caller that
    // asks for it then finds it finished.
    FinishApiCall(outcome, reply, call, *config, &r->response, &r->note);
    RecordEnd(*config, call, r->response.status, r->note.code, ran, extra);
    r->Finish();
    return;
  }
  // The caller was told 504; the journal tells what the call came to.
  HttpResponse final_answer;
  AccessNote final_note;
  // Worked out into a local answer and note, only for the journal and the log, since the exchange
  // was already finished with the 504.
  FinishApiCall(outcome, reply, call, *config, &final_answer, &final_note);
  extra["past_deadline"] = true;
  // Null when the worker gave no answer or the answer had no code.
  extra["final_code"] =
      outcome == Outcome::kAnswered && final_note.code >= 0 ? Json::Value(final_note.code) : Json::Value();
  // The entry keeps the status and code that the caller was given; what the call really came to is
  // in "final_code".
  RecordEnd(*config, call, 504, VORN::kErrorHandler, ran, extra);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f", seconds);
  LogEvent(outcome == Outcome::kAnswered ? LOG_NOTICE : LOG_ERR,
           "serve: " + what + ", past its deadline, " +
               (outcome == Outcome::kAnswered ? "ended after " + std::string(took) + " s with code " +
                                                    std::to_string(final_note.code)
                : outcome == Outcome::kTimedOut ? "was killed after " + std::string(took) +
                                                      " s, at the deadline of calls that change state"
                                                : "ended after " + std::string(took) + " s: its worker died"));
}

void ApiDispatcher::RenderMetrics(MetricsText* t) const {
  // One reading of the pool feeds all the samples.
  const PoolStats s = pool_->Stats();
  t->Family("vorn_webapi_workers", "gauge", "Worker processes, by state.");
  t->Sample("vorn_webapi_workers", "state=\"busy\"", static_cast<double>(s.busy));
  t->Sample("vorn_webapi_workers", "state=\"idle\"", static_cast<double>(s.idle));
  t->Sample("vorn_webapi_workers", "state=\"starting\"", static_cast<double>(s.starting));
  t->Family("vorn_webapi_worker_restarts_total", "counter",
            "Workers started to replace one that ended (crashed, killed at a deadline, or retired).");
  t->Sample("vorn_webapi_worker_restarts_total", "", static_cast<double>(s.restarts));
}

}  // namespace vorn::serve
