/*
 * Folds the result of each refresh attempt into a per-server record, then derives a named state
 * and an age from that record on demand. Observe returns a new record instead of changing its
 * input, so the caller must keep the result for the next attempt to build on. No clock is read
 * here; the caller passes in every time.
 */
#include "fleet/server_state.h"

#include <algorithm>

namespace vorn::fleet {

const char* StateName(State state) {
  switch (state) {
    case State::kNeverSeen: return "never_seen";
    case State::kCurrent: return "current";
    case State::kDegraded: return "degraded";
    case State::kStale: return "stale";
    case State::kUnreachable: return "unreachable";
    case State::kUnauthorized: return "unauthorized";
    case State::kIncompatible: return "incompatible";
  }
  return "never_seen";
}

const char* ResultName(Result result) {
  switch (result) {
    case Result::kFull: return "full";
    case Result::kNotModified: return "not_modified";
    case Result::kServerError: return "server_error";
    case Result::kUnreachable: return "unreachable";
    case Result::kUnauthorized: return "unauthorized";
    case Result::kIncompatible: return "incompatible";
  }
  return "unreachable";
}

Freshness Observe(const Freshness& before, const Observation& obs, const StateRules& rules) {
  Freshness f = before;
  f.attempts++;
  f.last = obs.result;
  const bool confirmed = obs.result == Result::kFull || (obs.result == Result::kNotModified && f.has_data);
  if (confirmed) {
    f.has_data = true;
    f.confirmed = obs.at;
    f.failures = 0;
    f.last_error.clear();
    f.next_attempt = obs.at + rules.refresh;
    return f;
  }
  if (obs.result == Result::kNotModified) {
    // A 304 for a tag the console does not hold data of: the caller's
    // mistake; ask again in full at once.
    f.next_attempt = obs.at;
    return f;
  }
  f.failures++;
  f.last_error = obs.error;
  Clock::duration step = rules.backoff_base;
  // The loop stops once the cap is reached, so a long run of failures cannot overflow the step.
  // With the default rules the fourth failure gives 8 s, and the tenth reaches 512 s, cut to 300
  // below.
  for (uint32_t i = 1; i < f.failures && step < rules.backoff_max; ++i) step *= 2;
  step = std::min(step, rules.backoff_max);
  // Keeps a zero or negative draw from causing an immediate retry: an 8 s step waits at least 4 s.
  const double jitter = std::clamp(obs.jitter, 0.5, 1.0);
  f.next_attempt = obs.at + std::chrono::duration_cast<Clock::duration>(step * jitter);
  return f;
}

State StateAt(const Freshness& f, Clock::time_point now, const StateRules& rules) {
  if (f.attempts > 0) {
    switch (f.last) {
      case Result::kUnreachable: return State::kUnreachable;
      case Result::kUnauthorized: return State::kUnauthorized;
      case Result::kIncompatible: return State::kIncompatible;
      case Result::kServerError:
        if (f.has_data) return State::kDegraded;
        // Without data, falls through to never_seen below.
        break;
      default: break;
    }
  }
  if (!f.has_data) return State::kNeverSeen;
  // Strictly older: by default, data aged exactly 30 s is still current.
  if (now - f.confirmed > rules.refresh * rules.stale_periods) return State::kStale;
  return State::kCurrent;
}

double AgeSeconds(const Freshness& f, Clock::time_point now) {
  if (!f.has_data) return -1;
  return std::chrono::duration<double>(now - f.confirmed).count();
}

}  // namespace vorn::fleet
