// The worker pool in process: a zygote forked from the test, its workers
// with the crash module loaded.
#include "pool.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zygote.h"

namespace vornserve {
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
    std::string error;
    ASSERT_TRUE(zygote_.Start(WorkerConfig{{CRASH_MODULE_PATH}, ""}, &error)) << error;
  }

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

}  // namespace
}  // namespace vornserve
