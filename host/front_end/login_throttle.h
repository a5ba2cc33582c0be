// Slows down guessing of the token: each client address that sends wrong
// credentials again and again has its refusals answered later and later,
// whichever way the credential came (Bearer token, session cookie, login
// URL or login form). While refusals of an address are held back, a right
// credential from that address waits as long as the last of them, so that
// the time of an answer never tells a right guess from a wrong one; a right
// credential from any other address is never delayed.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vorn::serve {

// The group of client addresses that one throttle record (and one share of
// the login bodies) stands for: an IPv4 address alone; an IPv6 address its
// /64, as "PREFIX::/64" (a host is given a whole /64, so each address of it
// must not get guesses of its own); an IPv4-mapped IPv6 address its IPv4
// address. Text that is no address stays as it is.
std::string AddressGroup(const std::string& address);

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
  // Address groups remembered at most. When the table is full, the group
  // quiet for the longest is forgotten if it has been quiet for kForget;
  // otherwise a group not in the table shares one record with every other
  // such group, which has no free refusals: unknown addresses are slowed
  // together, never let through.
  static constexpr size_t kMaxAddresses = 65536;

  explicit LoginThrottle(int free = kFree, size_t max_groups = kMaxAddresses) : free_(free), max_groups_(max_groups) {}

  // Records a wrong credential from `group` (AddressGroup()) at `now`; how
  // long its answer is to be held back.
  std::chrono::milliseconds Failed(const std::string& group, Clock::time_point now);

  // How long the answer to a right credential from `group` at `now` is to
  // be held back: until the last refusal held back for the group goes out;
  // 0 when none is held.
  std::chrono::milliseconds Pending(const std::string& group, Clock::time_point now);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last;   // of its last refusal
    Clock::time_point until;  // its held refusals go out by then
    std::list<std::string>::iterator age;  // its place in `by_age_`
  };

  // mu_ held: the record of `group`, made when missing; the shared one of
  // unknown groups when the table is full.
  Record* Find(const std::string& group, Clock::time_point now, bool make);

  const int free_;
  const size_t max_groups_;
  std::mutex mu_;
  std::unordered_map<std::string, Record> records_;  // guarded by mu_
  std::list<std::string> by_age_;  // the groups of records_, the longest quiet first; guarded by mu_
  Record overflow_;                // guarded by mu_
};

}  // namespace vorn::serve
