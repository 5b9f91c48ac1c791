// Threads parked for the next task: reused, bounded in number, ended after their wait, run
// with their caller's signal mask; a task's failure and its captures end with it, and a
// thread that cannot start runs nothing.
#include <pthread.h>
#include <signal.h>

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

// The threads that ran a task of these tests, and those of them that have ended since,
// told by a thread-local object's end.
struct Exits {
  std::mutex lock;
  std::condition_variable changed;
  std::set<std::thread::id> started;
  std::set<std::thread::id> ended;
};
Exits& exits = *new Exits;

struct ExitNote {
  // A thread's id may be one an ended thread had.
  ExitNote() {
    std::lock_guard<std::mutex> guard(exits.lock);
    exits.started.insert(std::this_thread::get_id());
    exits.ended.erase(std::this_thread::get_id());
  }
  ~ExitNote() {
    std::lock_guard<std::mutex> guard(exits.lock);
    exits.ended.insert(std::this_thread::get_id());
    exits.changed.notify_all();
  }
};

void NoteThread() {
  static thread_local ExitNote note;
  (void)note;
}

// Waits (a bounded while) until `done` holds; whether it does.
template <typename Pred>
bool Poll(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool ParkedAre(int count) {
  return Poll([count] { return bl::BlIdleThreadCount() == count; });
}

bool AllStartedEnded() {
  std::lock_guard<std::mutex> guard(exits.lock);
  return exits.started.size() == exits.ended.size();
}

// Waits (a bounded while) until every thread of `threads` has ended.
bool AllEnded(const std::set<std::thread::id>& threads) {
  std::unique_lock<std::mutex> guard(exits.lock);
  return exits.changed.wait_for(guard, seconds(10), [&] {
    for (const std::thread::id& id : threads) {
      if (exits.ended.count(id) == 0) return false;
    }
    return true;
  });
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
      NoteThread();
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

// Runs `count` tasks at once, lets them end and waits until those beyond the bound have
// ended and the rest parked; their threads.
std::set<std::thread::id> Burst(int count) {
  Gate gate;
  for (int i = 0; i < count; ++i) {
    if (!bl::BlRunOnIdleThread("a gate task", gate.Task())) return {};
  }
  if (!gate.WaitRunning(count) || !gate.Release(count)) return {};
  return gate.threads;
}

// Every thread of earlier tests ends first: each test starts with none parked and none
// about to park.
class BlIdleThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bl::BlSetIdleThreadWait(std::chrono::milliseconds(1));
    // Those that park from now on end at once; a task wakes each one parked before, which
    // then parks for the short wait too. Each burst gets time to end: the next one at once
    // would wake the threads it parked before their wait is over (on one core, for ever).
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      Burst(bl::BlIdleThreadCount());
      const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (!(ended = AllStartedEnded()) && std::chrono::steady_clock::now() < settle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ASSERT_TRUE(ended);
    ASSERT_EQ(bl::BlIdleThreadCount(), 0);
    bl::BlSetIdleThreadWait(seconds(bl::kBlIdleThreadSec));
  }
};

// Tasks at once each get a thread of their own; past the bound, threads end instead of
// parking; the next tasks run on the threads that parked, no new one started.
TEST_F(BlIdleThreadsTest, ReusesParkedThreadsAndParksNoMoreThanTheBound) {
  const int tasks = bl::kBlIdleThreadsMax + 2;
  const std::set<std::thread::id> burst = Burst(tasks);
  ASSERT_EQ(burst.size(), static_cast<size_t>(tasks));
  // Two end, the others park; once two have ended, the rest have parked or are parking.
  std::unique_lock<std::mutex> guard(exits.lock);
  ASSERT_TRUE(exits.changed.wait_for(guard, seconds(10), [&] {
    size_t ended = 0;
    for (const std::thread::id& id : burst) ended += exits.ended.count(id);
    return ended == 2;
  }));
  guard.unlock();
  ASSERT_TRUE(ParkedAre(bl::kBlIdleThreadsMax));

  Gate again;
  for (int i = 0; i < bl::kBlIdleThreadsMax; ++i) {
    ASSERT_TRUE(bl::BlRunOnIdleThread("a gate task", again.Task()));
  }
  ASSERT_TRUE(again.WaitRunning(bl::kBlIdleThreadsMax));
  EXPECT_EQ(bl::BlIdleThreadCount(), 0);
  for (const std::thread::id& id : again.threads) {
    EXPECT_EQ(burst.count(id), 1u);
  }
  ASSERT_TRUE(again.Release(bl::kBlIdleThreadsMax));
}

// A parked thread ends once its wait passes without a task.
TEST_F(BlIdleThreadsTest, AParkedThreadEndsAfterItsWait) {
  bl::BlSetIdleThreadWait(std::chrono::milliseconds(20));
  const std::set<std::thread::id> burst = Burst(bl::kBlIdleThreadsMax);
  ASSERT_EQ(burst.size(), static_cast<size_t>(bl::kBlIdleThreadsMax));
  EXPECT_TRUE(AllEnded(burst));
  EXPECT_EQ(bl::BlIdleThreadCount(), 0);
}

// The task runs with its caller's signal mask, whoever started the parked thread.
TEST_F(BlIdleThreadsTest, ATaskRunsWithItsCallersSignalMask) {
  // Parked by a task of this thread, whose mask blocks nothing of these.
  const std::set<std::thread::id> parked = Burst(1);

  struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread::id thread;
    bool usr1_blocked = false;
  };
  const auto run_from_thread_blocking = [](bool block) {
    auto seen = std::make_shared<Seen>();
    std::thread caller([&, seen] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR1);
      pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
      bl::BlRunOnIdleThread("a mask task", [seen] {
        NoteThread();
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        std::lock_guard<std::mutex> guard(seen->lock);
        seen->thread = std::this_thread::get_id();
        seen->usr1_blocked = sigismember(&mask, SIGUSR1) == 1;
        seen->done = true;
        seen->changed.notify_all();
      });
    });
    caller.join();
    std::unique_lock<std::mutex> guard(seen->lock);
    seen->changed.wait_for(guard, seconds(10), [&] { return seen->done; });
    return seen;
  };
  for (bool block : {true, false}) {
    SCOPED_TRACE(block);
    ASSERT_TRUE(ParkedAre(1));
    const std::shared_ptr<Seen> seen = run_from_thread_blocking(block);
    std::lock_guard<std::mutex> guard(seen->lock);
    ASSERT_TRUE(seen->done);
    EXPECT_EQ(parked.count(seen->thread), 1u);
    EXPECT_EQ(seen->usr1_blocked, block);
  }
}

// An exception a task lets out ends the task alone: its thread parks and serves the next
// one. What a task captured goes as it returns, before any next task; an empty task is
// refused.
TEST_F(BlIdleThreadsTest, ATaskEndsAloneAndDropsWhatItHolds) {
  ASSERT_FALSE(bl::BlRunOnIdleThread("an empty task", nullptr));
  std::mutex lock;
  std::thread::id thrower;
  ASSERT_TRUE(bl::BlRunOnIdleThread("a throwing task", [&] {
    NoteThread();
    std::lock_guard<std::mutex> guard(lock);
    thrower = std::this_thread::get_id();
    throw std::runtime_error("the task's own failure");
  }));
  // Parked, not ended.
  ASSERT_TRUE(ParkedAre(1));

  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  std::mutex ran_lock;
  std::condition_variable ran_changed;
  std::thread::id ran_on;
  ASSERT_TRUE(bl::BlRunOnIdleThread("a capturing task", [held, &ran_lock, &ran_changed,
                                                          &ran_on] {
    NoteThread();
    std::lock_guard<std::mutex> guard(ran_lock);
    ran_on = std::this_thread::get_id();
    ran_changed.notify_all();
  }));
  held.reset();
  std::unique_lock<std::mutex> ran_guard(ran_lock);
  ASSERT_TRUE(ran_changed.wait_for(ran_guard, seconds(10),
                                   [&] { return ran_on != std::thread::id(); }));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(ran_on, thrower);
  // Released by the thread as the task returned, not kept until a next task.
  EXPECT_TRUE(Poll([&] { return watch.expired(); }));
}

// No thread can start (its stack cannot be mapped): false, the task never runs and what
// it captured is gone by the return.
TEST_F(BlIdleThreadsTest, AThreadThatCannotStartRunsNothing) {
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 50), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  const bool started = bl::BlRunOnIdleThread("an unstarted task", [held, &ran] { ran = true; });
  held.reset();
  const bool gone = watch.expired();
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  EXPECT_FALSE(started);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(ran);
}

}  // namespace
