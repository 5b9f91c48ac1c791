// Speed calculators, rate limiter and the two-counter record. The limiter is
// measured on a steady clock.
#include "bs_speed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bs_time.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast cuts off fractions, so 99.9 ms reads as 99.
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(BsSpeedCalactor, CountsAndAveragesSinceTheLastQuery) {
  bs::BsSpeedCalactor calc(nullptr);
  // Starting at -1 makes a Query that leaves its outputs untouched show up as a failure.
  int64_t size = -1, speed = -1;
  calc.Query(size, speed);
  EXPECT_EQ(size, 0);
  calc.AddSize(1048576);
  bs::time_helper::MSleep(100);
  // The size is the running total, but the speed covers just the bytes added since the previous
  // Query. Each Query here therefore starts a new interval, and two readers sharing one calculator
  // would shorten each other's.
  calc.Query(size, speed);
  EXPECT_EQ(size, 1048576);
  // 1 MiB over a little more than 100 ms.
  EXPECT_GT(speed, 1048576 * 1000 / 200);
  // The sleep lasts at least 100 ms, which caps the speed at 10485760 bytes per second. The lower
  // bound, 5242880, allows the interval to stretch to 200 ms on a busy machine.
  EXPECT_LE(speed, 1048576 * 1000 / 100);
  calc.Query(size, speed);  // nothing new since the last query
  EXPECT_EQ(size, 1048576);
  EXPECT_EQ(speed, 0);
}

// AddSize on the child also counts in the parent, but not the other way round: the parent ends at
// 100 + 5 = 105 while the child stays at 100.
TEST(BsSpeedCalactor, ChainsAddUpwardsAndQueriesStayLocal) {
  bs::BsSpeedCalactor parent(nullptr);
  bs::BsSpeedCalactor child(&parent);
  child.AddSize(100);
  parent.AddSize(5);
  int64_t size = 0, speed = 0;
  child.Query(size, speed);
  EXPECT_EQ(size, 100);
  parent.Query(size, speed);
  EXPECT_EQ(size, 105);
}

TEST(BsSpeedCalactor, CountingFromManyThreadsLosesNothing) {
  bs::BsSpeedCalactor parent(nullptr);
  bs::BsSpeedCalactor child(&parent);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) child.AddSize(3);
    });
  }
  // The total is final once the threads have been joined; a Query before that could miss additions
  // still under way.
  for (auto& t : threads) t.join();
  int64_t size = 0, speed = 0;
  parent.Query(size, speed);
  EXPECT_EQ(size, 4 * 10000 * 3);
}

// Apply compares the count before adding its own size. The second call sees 600, below 1000, and
// raises the count to 1200, so a window can exceed its limit by almost one chunk. The third call
// is the one that waits.
TEST(BsSpeedLimit, ThirdChunkOverTheLimitWaitsForTheNextWindow) {
  bs::BsSpeedLimit limit(nullptr);
  limit.SetSpeed(1000);
  auto start = Clock::now();
  limit.Apply(600);
  limit.Apply(600);  // the count (600) was below the limit: admitted
  EXPECT_LT(MsSince(start), 100);
  limit.Apply(600);  // 1200 >= 1000: waits until the window is over
  int64_t waited = MsSince(start);
  // The bound is 950 rather than 1000 so that a window opened slightly before the start time still
  // passes.
  EXPECT_GE(waited, 950);
  EXPECT_LT(waited, 1500);
  auto second = Clock::now();
  limit.Apply(300);  // the new window holds 600: admitted at once
  EXPECT_LT(MsSince(second), 100);
}

TEST(BsSpeedLimit, NoLimitNeverWaitsAndAParentGoverns) {
  bs::BsSpeedLimit free_limit(nullptr);
  auto start = Clock::now();
  for (int i = 0; i < 100; ++i) free_limit.Apply(1 << 20);
  EXPECT_LT(MsSince(start), 100);

  bs::BsSpeedLimit parent(nullptr);
  parent.SetSpeed(1000);
  // A child without a limit of its own is still held by its parent: the first 1000 bytes fill the
  // parent's window, and the second call has to wait for the next one.
  bs::BsSpeedLimit child(&parent);  // limit 0 itself
  start = Clock::now();
  child.Apply(1000);
  child.Apply(1000);  // parent's window is used up
  EXPECT_GE(MsSince(start), 950);
}

TEST(BsSpeed, TwoCountersAgainstATotal) {
  bs::BsSpeed speed;
  bs::BsSpeedInfo info;
  speed.Query(info);
  EXPECT_EQ(info.total_size, 0);
  speed.SetTotalSize(1000);
  speed.AddProcSize(300);
  speed.AddTransSize(200);
  // The pause gives the speeds a measurable interval. Both counters are read over the same one, so
  // 300 bytes against 200 must give the higher speed.
  bs::time_helper::MSleep(20);
  speed.Query(info);
  EXPECT_EQ(info.total_size, 1000);
  EXPECT_EQ(info.proc_size, 300);
  EXPECT_EQ(info.trans_size, 200);
  EXPECT_GT(info.proc_speed, info.trans_speed);
  EXPECT_GT(info.trans_speed, 0);
  speed.Query(info);
  EXPECT_EQ(info.proc_size, 300);
}

}  // namespace
