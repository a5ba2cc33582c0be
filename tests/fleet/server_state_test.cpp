/*
 * Replays made-up sequences of answers through Observe on a test clock and checks what the
 * resulting Freshness says: the server's state, the age of its data, its last error and the time
 * of its next attempt. Time is always passed in, so nothing sleeps and limits can be tested to the
 * exact second. The last test goes one step further and ages states that were already taken,
 * without any new answer.
 */
#include "fleet/server_state.h"

#include "fleet/console.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::fleet {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Refresh every 10 s, stale after 3 periods (30 s), backoff 1 s doubling to 8 s.
StateRules Rules() {
  StateRules r;
  r.refresh = seconds(10);
  r.stale_periods = 3;
  r.backoff_base = seconds(1);
  r.backoff_max = seconds(8);
  return r;
}

struct Step {
  Result result;
  int at;  // seconds from the epoch of the test clock
};

// The steps are replayed in order, then state and age are asked for at `now`, which lies after the
// last step.
struct Row {
  const char* name;
  std::vector<Step> steps;
  int now;
  State state;
  double age;  // -1: no data
};

// Goes through double seconds so that fractions such as 0.01 s survive. The cast is explicit
// because a floating duration does not convert to integer ticks by itself.
Clock::time_point At(double s) { return Clock::time_point() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

// Feeds each Freshness into the next Observe, starting from a default one that has seen nothing.
// The same jitter goes with every step, but only the backoff test passes one other than 1.
Freshness Replay(const std::vector<Step>& steps, double jitter = 1) {
  Freshness f;
  for (const Step& s : steps) {
    Observation obs;
    obs.result = s.result;
    obs.at = At(s.at);
    // Only the two successful results come without an error text.
    obs.error = s.result == Result::kFull || s.result == Result::kNotModified ? "" : "failed";
    obs.jitter = jitter;
    f = Observe(f, obs, Rules());
  }
  return f;
}

constexpr Result kFull = Result::kFull, k304 = Result::kNotModified, k5xx = Result::kServerError,
                 kDown = Result::kUnreachable, k401 = Result::kUnauthorized, kBad = Result::kIncompatible;

TEST(ServerState, Transitions) {
  // Age runs from the last full answer or 304, and a failure does not move it: full at 100,
  // unreachable at 110, asked at 112 gives 12. The stale limit is exclusive: 130 - 100 = 30 s is
  // still current, 31 s is stale. A 304 confirms only data that exists, so alone it leaves
  // kNeverSeen.
  const Row rows[] = {
      {"nothing yet", {}, 5, State::kNeverSeen, -1},
      {"a full answer", {{kFull, 100}}, 101, State::kCurrent, 1},
      {"a 304 keeps it current and confirms it anew", {{kFull, 100}, {k304, 125}}, 140, State::kCurrent, 15},
      {"no answer for longer than 3 periods is stale", {{kFull, 100}}, 131, State::kStale, 31},
      {"exactly 3 periods is still current", {{kFull, 100}}, 130, State::kCurrent, 30},
      {"a 304 after stale makes it current", {{kFull, 100}, {k304, 140}}, 141, State::kCurrent, 1},
      {"304s arrive, then a full answer fails: degraded", {{kFull, 100}, {k304, 110}, {k5xx, 120}}, 121,
       State::kDegraded, 11},
      {"degraded stays degraded when old, not stale", {{kFull, 100}, {k5xx, 110}}, 200, State::kDegraded, 100},
      {"degraded, then a 304 again: current", {{kFull, 100}, {k5xx, 110}, {k304, 120}}, 121, State::kCurrent, 1},
      {"a server error without data says never seen", {{k5xx, 100}}, 101, State::kNeverSeen, -1},
      {"a 304 without data confirms nothing", {{k304, 100}}, 101, State::kNeverSeen, -1},
      {"unreachable without data", {{kDown, 100}}, 101, State::kUnreachable, -1},
      {"unreachable keeps the old data's age", {{kFull, 100}, {kDown, 110}}, 112, State::kUnreachable, 12},
      {"unreachable, then back", {{kFull, 100}, {kDown, 110}, {kFull, 120}}, 121, State::kCurrent, 1},
      {"a wrong token", {{k401, 100}}, 101, State::kUnauthorized, -1},
      {"a token revoked after data came", {{kFull, 100}, {k401, 110}}, 111, State::kUnauthorized, 11},
      {"an answer of another shape", {{kBad, 100}}, 101, State::kIncompatible, -1},
      {"incompatible after data (an upgrade gone wrong)", {{kFull, 100}, {kBad, 110}}, 111, State::kIncompatible, 11},
      {"the latest failure names the state", {{kFull, 100}, {kDown, 105}, {k401, 106}}, 107, State::kUnauthorized, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Freshness f = Replay(row.steps);
    // One side is a std::string so that the names are compared as text, not as pointers.
    EXPECT_EQ(StateName(StateAt(f, At(row.now), Rules())), std::string(StateName(row.state)));
    EXPECT_DOUBLE_EQ(AgeSeconds(f, At(row.now)), row.age);
  }
}

TEST(ServerState, ErrorKeptUntilASuccess) {
  Freshness f = Replay({{kFull, 100}, {kDown, 110}});
  EXPECT_EQ(f.last_error, "failed");
  f = Replay({{kFull, 100}, {kDown, 110}, {k304, 120}});
  EXPECT_EQ(f.last_error, "");
}

// Failures back off exponentially up to the cap, scaled by the jitter; a
// success makes the server due one period later.
TEST(ServerState, Backoff) {
  struct BackoffRow {
    int failures;
    double jitter;
    double wait;  // seconds from the last failure to the next attempt
  };
  // The wait is min(1 s * 2^(failures - 1), 8 s) times the jitter. Three failures give 4 s, with
  // jitter 0.5 then 2 s; four give 8 s, and with jitter 0.2, raised to 0.5, 4 s.
  const BackoffRow rows[] = {{1, 1, 1}, {2, 1, 2}, {3, 1, 4}, {4, 1, 8}, {5, 1, 8}, {9, 1, 8},
                             {3, 0.5, 2}, {3, 0.75, 3}, {4, 0.2, 4} /* jitter below 0.5 is taken as 0.5 */};
  for (const BackoffRow& row : rows) {
    SCOPED_TRACE(std::to_string(row.failures) + " failures, jitter " + std::to_string(row.jitter));
    std::vector<Step> steps = {{kFull, 0}};
    // Failures come one second apart from second 10, so three of them fall at 10, 11 and 12 and
    // `last` is 12. Replay does not ask Due, so they may come sooner than the backoff would allow.
    for (int i = 0; i < row.failures; ++i) steps.push_back({kDown, 10 + i});
    const Freshness f = Replay(steps, row.jitter);
    const double last = 10 + row.failures - 1;
    EXPECT_NEAR(std::chrono::duration<double>(f.next_attempt - At(last)).count(), row.wait, 1e-6);
    // The limit is inclusive: not due 0.01 s early, due at the exact moment.
    EXPECT_FALSE(Due(f, At(last + row.wait - 0.01)));
    EXPECT_TRUE(Due(f, At(last + row.wait)));
  }
  // The success at 2 clears the two failures, and the next attempt is one refresh period later: 2
  // + 10 = 12.
  const Freshness ok = Replay({{kDown, 0}, {kDown, 1}, {kFull, 2}});
  EXPECT_EQ(ok.failures, 0u);
  EXPECT_EQ(ok.next_attempt, At(12));
}

// What the console's routes show between its rounds: states taken at one
// time and brought on by time alone, as when a round waits on a hung server.
TEST(ServerState, StatesTakenEarlierAgeIntoStale) {
  struct Later {
    const char* name;
    std::vector<Step> steps;
    int now;
    State state;
    double age;
    bool can_release;
  };
  const Later rows[] = {
      {"current, confirmed 25 s before", {{kFull, 100}}, 125, State::kCurrent, 25, true},
      {"current when taken, past the stale time now", {{kFull, 100}}, 131, State::kStale, 31, false},
      {"unreachable stays so", {{kFull, 100}, {kDown, 110}}, 200, State::kUnreachable, 100, false},
      {"never seen stays so", {}, 200, State::kNeverSeen, -1, false},
  };
  for (const Later& row : rows) {
    SCOPED_TRACE(row.name);
    const Freshness f = Replay(row.steps);
    ServerStatus st;
    st.freshness = f;
    // State and age are taken at 101, when the data confirmed at 100 is 1 s old; only StatesAt
    // below moves them on to row.now.
    st.state = StateAt(f, At(101), Rules());
    st.age = AgeSeconds(f, At(101));
    st.can_release = st.state == State::kCurrent;  // a server with a full token
    std::vector<ServerStatus> servers = {st};
    // Entry i of `data` belongs to entry i of `servers`, and StatesAt must bring both to the same
    // state.
    std::vector<ServerData> data(1);
    data[0].state = st.state;
    StatesAt(At(row.now), Rules(), &servers, &data);
    EXPECT_EQ(servers[0].state, row.state);
    EXPECT_EQ(data[0].state, row.state);
    EXPECT_DOUBLE_EQ(servers[0].age, row.age);
    // Permission to release has to go with the state: data current at 101 but 31 s old at 131 no
    // longer allows it.
    EXPECT_EQ(servers[0].can_release, row.can_release);
  }
}

}  // namespace
}  // namespace vorn::fleet
