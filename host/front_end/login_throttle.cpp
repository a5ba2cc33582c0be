/*
 * Counts failed logins per address group and turns the count into a growing delay. Failed()
 * records a failure and returns its delay; Pending() tells how much of one is left. One mutex
 * guards the records and the list that orders them by last failure. When the table is full and its
 * oldest record is still fresh, groups without a record share a single overflow record.
 */
#include "front_end/login_throttle.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace vorn::serve {

std::string AddressGroup(const std::string& address) {
  in6_addr v6;
  // A plain IPv4 address does not parse as IPv6 and is its own group.
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  char text[INET6_ADDRSTRLEN] = "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4;
    std::memcpy(&v4, &v6.s6_addr[12], sizeof v4);
    return inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr ? text : address;
  }
  // Clears the low 64 bits: 2001:db8:1:2:3:4:5:6 becomes "2001:db8:1:2::/64".
  std::memset(&v6.s6_addr[8], 0, 8);
  if (inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return address;
  // Its zero half is the longest run of zeros: written "::" at the end.
  return std::string(text) + "/64";
}

// Needs `mu_` held. The pointer is null only when `make` is false and there is room for the group.
LoginThrottle::Record* LoginThrottle::Find(const std::string& group, Clock::time_point now, bool make) {
  auto it = records_.find(group);
  if (it != records_.end()) return &it->second;
  if (records_.size() >= max_groups_) {
    if (by_age_.empty()) return &overflow_;
    const auto oldest = records_.find(by_age_.front());
    if (now - oldest->second.last <= kForget) return &overflow_;
    // List and map lose the entry together, since every name in `by_age_` must have its record.
    by_age_.pop_front();
    records_.erase(oldest);
  }
  if (!make) return nullptr;
  it = records_.emplace(group, Record{}).first;
  it->second.age = by_age_.insert(by_age_.end(), group);
  return &it->second;
}

std::chrono::milliseconds LoginThrottle::Failed(const std::string& group, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  Record& record = *Find(group, now, true);
  const int free = &record == &overflow_ ? 0 : free_;
  if (record.failures > 0 && now - record.last > kForget) record.failures = 0;
  record.last = now;
  // Moves the node to the back without invalidating `record.age`, which keeps the front the
  // oldest.
  if (&record != &overflow_) by_age_.splice(by_age_.end(), by_age_, record.age);
  if (record.failures < 1'000'000) ++record.failures;
  if (record.failures <= free) return std::chrono::milliseconds(0);
  // With 3 free failures the fourth gives 0 doublings, the fifth 1. The cap of 16 keeps the shift
  // in range.
  const int doublings = std::min(record.failures - free - 1, 16);
  const std::chrono::milliseconds delay = std::min(kMaxDelay, kFirstDelay * (1 << doublings));
  record.until = std::max(record.until, now + delay);
  return delay;
}

std::chrono::milliseconds LoginThrottle::Pending(const std::string& group, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  const Record* record = Find(group, now, false);
  if (record == nullptr || record->until <= now) return std::chrono::milliseconds(0);
  // Rounded up, so a remainder below a millisecond does not become zero.
  return std::chrono::ceil<std::chrono::milliseconds>(record->until - now);
}

}  // namespace vorn::serve
