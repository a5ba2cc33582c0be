// The worker pool in process: a zygote forked from the test, its workers
// with the crash module loaded.
#include "workers/pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "front_end/request_fields.h"
#include "test_support.h"
#include "workers/zygote.h"

namespace vorn::serve {
namespace {

// Waits until `done` holds, polling; false when it still does not after a
// bound far above what a loaded machine needs.
template <typename Done>
bool Eventually(Done done) {
  for (auto give_up = Clock::now() + std::chrono::seconds(10); !done();) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Read by each worker as it loads the crash module; empty: no effect.
    hook_ = vorn::test::MakeTempDir() + "/load-hook";
    vorn::test::WriteFile(hook_, "");
    setenv("VORN_TEST_LOAD_HOOK", hook_.c_str(), 1);
    std::string error;
    ASSERT_TRUE(zygote_.Start(WorkerConfig{{CRASH_MODULE_PATH}, ""}, &error)) << error;
  }

  std::string hook_;
  Zygote zygote_;
};

// size, idle, busy, starting, restarts
std::vector<uint64_t> Counts(const WorkerPool& pool) {
  PoolStats s = pool.Stats();
  EXPECT_EQ(s.live(), s.idle + s.busy);
  return {s.size, s.idle, s.busy, s.starting, s.restarts};
}

TEST_F(PoolTest, StatsFollowLeasesAndEveryReplacement) {
  WorkerPool pool(&zygote_, 2);
  std::string error;
  ASSERT_TRUE(pool.Fill(&error)) << error;
  EXPECT_EQ(Counts(pool), (std::vector<uint64_t>{2, 2, 0, 0, 0}));

  pid_t first;
  {
    WorkerPool::Lease lease = pool.Acquire(Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(lease);
    first = lease.pid();
    EXPECT_EQ(Counts(pool), (std::vector<uint64_t>{2, 1, 1, 0, 0}));
  }
  EXPECT_EQ(Counts(pool), (std::vector<uint64_t>{2, 2, 0, 0, 0}));

  // An idle worker killed is replaced without anyone asking for a worker.
  ASSERT_EQ(kill(first, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return Counts(pool) == std::vector<uint64_t>{2, 2, 0, 0, 1}; })) << Counts(pool)[4];

  // So is the worker of a broken lease, and the dead one is not handed out again.
  {
    WorkerPool::Lease lease = pool.Acquire(Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(lease);
    EXPECT_NE(lease.pid(), first);
    lease.Break();
  }
  EXPECT_TRUE(Eventually([&] { return Counts(pool) == std::vector<uint64_t>{2, 2, 0, 0, 2}; })) << Counts(pool)[4];

  pool.Shutdown();
  EXPECT_FALSE(pool.Acquire(Clock::now() + std::chrono::seconds(1)));
  EXPECT_EQ(Counts(pool)[1], 0u);
}

// A request that came while a worker start was under way asked for no start
// of its own; when that start fails, it must not wait out the keeper's pause.
TEST_F(PoolTest, ARequestWaitingOnAStartThatFailsHasTheNextOneStartedAtOnce) {
  WorkerPool pool(&zygote_, 1, std::chrono::minutes(10));
  std::string error;
  ASSERT_TRUE(pool.Fill(&error)) << error;
  const std::string gate = hook_ + ".open";
  vorn::test::WriteFile(hook_, "gate " + gate);
  const pid_t first = pool.Acquire(Clock::now() + std::chrono::seconds(10)).pid();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  // The replacement waits at the gate: a start under way.
  ASSERT_TRUE(Eventually([&] { return pool.Stats().starting == 1; }));
  auto waited = std::async(std::launch::async, [&] { return pool.Acquire(Clock::now() + std::chrono::seconds(30)); });
  // Let the request find the start under way (were it later, it would ask
  // for a start itself, and the test would pass without showing anything).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  vorn::test::WriteFile(gate, "");  // that start fails; the next one goes through the gate
  WorkerPool::Lease lease = waited.get();
  ASSERT_TRUE(lease);
  EXPECT_NE(lease.pid(), first);
}

// Once the zygote is gone the pool serves on with the workers it has and
// starts none; a request that finds none left, and none leased that could
// come back, is refused at once rather than at its deadline.
TEST_F(PoolTest, WithoutTheZygoteWorkersServeOnAndARequestFindingNoneIsRefusedAtOnce) {
  WorkerPool pool(&zygote_, 2);
  std::string error;
  ASSERT_TRUE(pool.Fill(&error)) << error;
  std::string frame, reply;
  ASSERT_TRUE(BuildRequestFrame({{"api", "Test.Crash"}, {"version", "1"}, {"method", "pid"}}, &frame));
  std::vector<pid_t> workers;
  {
    WorkerPool::Lease a = pool.Acquire(Clock::now() + std::chrono::seconds(10));
    WorkerPool::Lease b = pool.Acquire(Clock::now() + std::chrono::seconds(10));
    ASSERT_TRUE(a && b);
    workers = {a.pid(), b.pid()};
  }
  ASSERT_EQ(kill(zygote_.pid(), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return zygote_.Gone(); }));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(pool.Run(frame, &reply, Clock::now() + std::chrono::seconds(10)), Outcome::kAnswered);
    EXPECT_NE(reply.find("\"success\":true"), std::string::npos) << reply;
  }
  for (pid_t pid : workers) ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Ended: gone, or a zombie (their parent was the zygote).
  const auto ended = [](pid_t pid) {
    const std::string stat = vorn::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0;
  };
  for (pid_t pid : workers) ASSERT_TRUE(Eventually([&] { return ended(pid); }));
  const auto start = Clock::now();
  EXPECT_EQ(pool.Run(frame, &reply, start + std::chrono::seconds(10)), Outcome::kUnavailable);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(pool.Stats().restarts, 0u);
}

}  // namespace
}  // namespace vorn::serve
