// The outcomes of recent calls that may change state, for the caller that
// named its call (the route is in audit_route.h): a request to the API with
// the header
//   X-Request-Id: ID      (8 to 64 of A-Z a-z 0-9 _ -; any other value is ignored)
// is kept under ID, from the moment it is handed to a worker until at least
// kKeep after it ended, in the front end's memory (at most kLimit calls;
// the oldest that ended go first).
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vorn::serve {

constexpr char kRequestIdHeader[] = "X-Request-Id";

// Whether `id` may name a call: 8 to 64 characters of [A-Za-z0-9_-].
bool IsRequestId(const std::string& id);

// Thread-safe.
class OutcomeStore {
 public:
  static constexpr size_t kLimit = 4096;
  static constexpr std::chrono::minutes kKeep{10};

  using Clock = std::chrono::steady_clock;

  // The call `id` was handed to a worker (a call of that id before is
  // forgotten).
  void Begin(const std::string& id, Clock::time_point now = Clock::now());
  // The call `id` ended: `entry` is what it came to.
  void Finish(const std::string& id, const Json::Value& entry, Clock::time_point now = Clock::now());
  // The outcome of `id` as the route answers it; false when it is not kept.
  bool Find(const std::string& id, Json::Value* outcome, Clock::time_point now = Clock::now()) const;

 private:
  struct Kept {
    Json::Value outcome;
    Clock::time_point until = Clock::time_point::max();  // max while it runs
    uint64_t serial = 0;
  };
  void Evict(Clock::time_point now);  // mu_ held

  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;            // guarded by mu_
  std::deque<std::pair<uint64_t, std::string>> order_;  // oldest first; guarded by mu_
  uint64_t serial_ = 0;                                   // guarded by mu_
};

}  // namespace vorn::serve
