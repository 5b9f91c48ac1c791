// Threads parked for the next task: reused, bounded in number, a task's failure and its
// captures end with it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "bl_idle_threads.h"

namespace {

using std::chrono::seconds;

// Waits (a bounded while) until `done` holds.
template <typename Pred>
bool Eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Tasks that each note their thread and wait for the gate to open.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int running = 0;
  int ended = 0;
  std::set<std::thread::id> threads;

  std::function<void()> Task() {
    return [this] {
      std::unique_lock<std::mutex> guard(lock);
      threads.insert(std::this_thread::get_id());
      ++running;
      changed.notify_all();
      changed.wait(guard, [this] { return open; });
      ++ended;
      changed.notify_all();
    };
  }
  bool WaitRunning(int count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, seconds(10), [&] { return running >= count; });
  }
  bool Release(int count) {
    std::unique_lock<std::mutex> guard(lock);
    open = true;
    changed.notify_all();
    return changed.wait_for(guard, seconds(10), [&] { return ended >= count; });
  }
};

// The next task runs on the thread the last one parked, and tasks at once each get a
// thread of their own; past the bound, threads end instead of parking.
TEST(BlIdleThreadsTest, ReusesParkedThreadsAndParksNoMoreThanTheBound) {
  const int tasks = bl::kBlIdleThreadsMax + 2;
  Gate burst;
  for (int i = 0; i < tasks; ++i) ASSERT_TRUE(bl::BlRunOnIdleThread(burst.Task()));
  // All run at once: none waited for another's end.
  ASSERT_TRUE(burst.WaitRunning(tasks));
  EXPECT_EQ(burst.threads.size(), static_cast<size_t>(tasks));
  ASSERT_TRUE(burst.Release(tasks));
  ASSERT_TRUE(Eventually([] { return bl::BlIdleThreadCount() == bl::kBlIdleThreadsMax; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(bl::BlIdleThreadCount(), bl::kBlIdleThreadsMax);

  // As many again: each is served by a parked thread, no new one started.
  Gate again;
  for (int i = 0; i < bl::kBlIdleThreadsMax; ++i) ASSERT_TRUE(bl::BlRunOnIdleThread(again.Task()));
  ASSERT_TRUE(again.WaitRunning(bl::kBlIdleThreadsMax));
  EXPECT_EQ(bl::BlIdleThreadCount(), 0);
  for (const std::thread::id& id : again.threads) EXPECT_EQ(burst.threads.count(id), 1u);
  ASSERT_TRUE(again.Release(bl::kBlIdleThreadsMax));
}

// An exception a task lets out ends the task alone; what the task captured goes as it
// returns, before any next task; an empty task is refused.
TEST(BlIdleThreadsTest, ATaskEndsAloneAndDropsWhatItHolds) {
  ASSERT_FALSE(bl::BlRunOnIdleThread(nullptr));
  std::mutex lock;
  std::thread::id thrower;
  ASSERT_TRUE(bl::BlRunOnIdleThread([&] {
    std::lock_guard<std::mutex> guard(lock);
    thrower = std::this_thread::get_id();
    throw std::runtime_error("the task's own failure");
  }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> guard(lock);
    return thrower != std::thread::id() && bl::BlIdleThreadCount() > 0;
  }));

  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::thread::id ran_on;
  ASSERT_TRUE(bl::BlRunOnIdleThread([held, &lock, &ran_on] {
    std::lock_guard<std::mutex> guard(lock);
    ran_on = std::this_thread::get_id();
  }));
  held.reset();
  ASSERT_TRUE(Eventually([&] { return watch.expired(); }));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_NE(ran_on, std::thread::id());
}

}  // namespace
