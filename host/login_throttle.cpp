/*
 * Keeps a failure count per client address and turns it into a delay; when the table is full,
 * forgotten addresses are swept out before a new one is added.
 */
#include "login_throttle.h"

#include <algorithm>

namespace vorn::serve {

std::chrono::milliseconds LoginThrottle::Failed(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(address);
  if (it == records_.end()) {
    if (records_.size() >= kMaxAddresses) {
      for (auto r = records_.begin(); r != records_.end();) r = now - r->second.last > kForget ? records_.erase(r) : ++r;
      if (records_.size() >= kMaxAddresses) return std::chrono::milliseconds(0);
    }
    it = records_.emplace(address, Record{}).first;
  }
  Record& record = it->second;
  if (record.failures > 0 && now - record.last > kForget) record.failures = 0;
  record.last = now;
  if (record.failures < 1'000'000) ++record.failures;
  if (record.failures <= free_) return std::chrono::milliseconds(0);
  // With free_ at 3, failure 4 waits 250 ms, failure 5 500 ms and failure 9 8000 ms; the cap of 16
  // keeps the shift in range.
  const int doublings = std::min(record.failures - free_ - 1, 16);
  return std::min(kMaxDelay, kFirstDelay * (1 << doublings));
}

}  // namespace vorn::serve
