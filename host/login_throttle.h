// Slows down guessing of the token: each client address that sends wrong
// credentials again and again has its refusals answered later and later.
// Only refusals are held back: a right credential is never delayed, from
// that address or any other.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vorn::serve {

// Thread-safe.
class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Refusals of an address that are answered at once, by default.
  static constexpr int kFree = 3;
  // The delay of the first delayed refusal; each further one doubles it,
  // up to kMaxDelay.
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{8000};
  // An address without a refusal for this long starts again from nothing.
  static constexpr std::chrono::minutes kForget{15};
  // Addresses remembered at most; past that, new addresses are not slowed.
  static constexpr size_t kMaxAddresses = 65536;

  explicit LoginThrottle(int free = kFree) : free_(free) {}

  // Records a wrong credential from `address` at `now`; how long its answer
  // is to be held back.
  std::chrono::milliseconds Failed(const std::string& address, Clock::time_point now);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last;
  };

  const int free_;
  std::mutex mu_;
  std::unordered_map<std::string, Record> records_;  // guarded by mu_
};

}  // namespace vorn::serve
