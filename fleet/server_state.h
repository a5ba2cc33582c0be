// How fresh the console's copy of one server's clients is: a named state
// and a pure transition function over plain values, so that every rule is
// tested by a table of rows without a network.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::fleet {

using Clock = std::chrono::steady_clock;

enum class State {
  kNeverSeen,     // no data yet (no attempt has ended, or only failures that say nothing more)
  kCurrent,       // the data was confirmed (a full answer or a 304) within the stale limit
  kDegraded,      // the server is reached, but its full answers fail (5xx, 504, cut off)
  kStale,         // the data is older than the stale limit and nothing worse is known
  kUnreachable,   // no HTTP answer: refused, timed out, TLS or certificate failure
  kUnauthorized,  // 401 or 403: the token is wrong or not allowed
  kIncompatible,  // an answer that is not this API's shape or version
};

// "never_seen", "current", ... as the console's answers write them.
const char* StateName(State state);

// What one attempt to refresh a server ended with.
enum class Result {
  kFull,          // 200 with a well-formed "list" answer
  kNotModified,   // 304 for the tag the console holds
  kServerError,   // reached, but no usable answer: 5xx, an error envelope of code 100, a body cut off
  kUnreachable,   // no HTTP answer at all
  kUnauthorized,  // 401 or 403
  kIncompatible,  // not HTTP, not JSON, not the envelope, unknown API/method/version (102-104), 404
};

// "full", "not_modified", "server_error", ... as the console's metrics name them.
const char* ResultName(Result result);

struct Observation {
  Result result = Result::kFull;
  Clock::time_point at{};
  std::string error;  // why it failed; "" for kFull and kNotModified
  double jitter = 1;  // in [0.5, 1]: the share of the backoff step taken (the caller draws it)
};

struct StateRules {
  Clock::duration refresh = std::chrono::seconds(10);
  int stale_periods = 3;  // data older than stale_periods * refresh is stale
  Clock::duration backoff_base = std::chrono::seconds(1);
  Clock::duration backoff_max = std::chrono::seconds(300);
};

// Everything the console knows of one server's freshness. Plain data;
// changed only through Observe().
struct Freshness {
  bool has_data = false;
  Clock::time_point confirmed{};  // when the data was last confirmed (valid with has_data)
  Result last = Result::kFull;    // the last attempt's result (valid with attempts > 0)
  std::string last_error;         // the last failure's text, kept after a later success is not: "" then
  uint32_t attempts = 0;
  uint32_t failures = 0;          // consecutive failed attempts
  Clock::time_point next_attempt{};  // not before this (backoff); the epoch when due at once
};

// The record after `obs`. A full answer or a 304 confirms the data as of
// obs.at and clears the failures; a 304 without data changes nothing but
// the counts (it cannot confirm what the console does not hold). A failure
// keeps the data and its age and sets the next attempt after a backoff of
// backoff_base * 2^(failures-1), capped at backoff_max, times obs.jitter;
// a success makes the server due again after one refresh period. Pure.
[[nodiscard]] Freshness Observe(const Freshness& before, const Observation& obs, const StateRules& rules);

// The state of `f` at `now`. The last attempt's failure names it when it
// was unreachable, unauthorized or incompatible (with or without data);
// a server error with data is degraded; without any data never_seen;
// otherwise current, or stale once the data is older than the limit. Pure.
[[nodiscard]] State StateAt(const Freshness& f, Clock::time_point now, const StateRules& rules);

// The age of the data at `now` in seconds; -1 without data.
[[nodiscard]] double AgeSeconds(const Freshness& f, Clock::time_point now);

// Whether a refresh of the server is due at `now` (its backoff has passed).
[[nodiscard]] inline bool Due(const Freshness& f, Clock::time_point now) { return now >= f.next_attempt; }

}  // namespace vorn::fleet
