// Mutex, scope lock and thread object.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "bl_auto_locker.h"
#include "bl_function.h"
#include "bl_mutex.h"
#include "bl_thread.h"

namespace {

// A body that runs for `run_ms`, or until asked to stop when `until_stop` is set.
class SleepyThread : public bl::BlThread {
 public:
  explicit SleepyThread(int run_ms, bool until_stop = false)
      : run_ms_(run_ms), until_stop_(until_stop) {}
  // The body uses members of this class, so the join has to happen here; by the time a base
  // destructor ran, they would already be gone.
  ~SleepyThread() override { JoinThread(); }
  bool Run() override {
    if (until_stop_) {
      while (!CheckStop()) bl::BlFunction::BlMSleep(5);
    } else {
      bl::BlFunction::BlMSleep(run_ms_);
    }
    finished = true;
    return true;
  }
  // Atomic because a test may read it while the body is still running, as after CancelThread.
  std::atomic<bool> finished{false};

 private:
  int run_ms_;
  bool until_stop_;
};

// Records both what BindCpu answered and the affinity mask the system then reports, so the claim
// can be checked against its effect. The results are plain bools, so read them only after
// JoinThread.
class PinningThread : public bl::BlThread {
 public:
  explicit PinningThread(int cpu) : cpu_(cpu) {}
  ~PinningThread() override { JoinThread(); }
  bool Run() override {
    bound = BindCpu(cpu_);
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    // The range checks come before CPU_ISSET so that -1 and 4096 never index the set.
    only_that_cpu = CPU_COUNT(&set) == 1 && cpu_ >= 0 && cpu_ < CPU_SETSIZE && CPU_ISSET(cpu_, &set);
    return true;
  }
  bool bound = false;
  bool only_that_cpu = false;

 private:
  int cpu_;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(BlMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
  bl::BlMutex mutex;
  ASSERT_TRUE(mutex.Lock());
  bool taken = true;
  // Another thread must try, since a recursive mutex would let its own holder in again.
  std::thread other([&] { taken = mutex.TryLock(); });
  other.join();
  EXPECT_FALSE(taken);
  EXPECT_TRUE(mutex.Unlock());

  std::thread again([&] {
    taken = mutex.TryLock();
    // Unlocked in the thread that took it, as a mutex requires.
    if (taken) mutex.Unlock();
  });
  again.join();
  EXPECT_TRUE(taken);
}

TEST(BlAutoLocker, ReleasesOnReturnAndOnException) {
  bl::BlMutex mutex;
  auto locked_return = [&] {
    bl::BlAutoLocker lock(&mutex);
    return 1;
  };
  locked_return();
  ASSERT_TRUE(mutex.TryLock());
  mutex.Unlock();

  try {
    bl::BlAutoLocker lock(&mutex);
    throw std::runtime_error("leave");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

TEST(BlThread, NeverStartedObject) {
  SleepyThread t(0);
  EXPECT_TRUE(t.JoinThread());
  // With nothing started, both joins succeed at once, while detach and cancel fail for want of a
  // handle.
  EXPECT_TRUE(t.TimedJoinThread(0, 0));
  EXPECT_FALSE(t.DetachThread());
  EXPECT_FALSE(t.CancelThread());
}

TEST(BlThread, StartAndJoinRunsTheBody) {
  SleepyThread t(10);
  ASSERT_TRUE(t.StartThread());
  EXPECT_TRUE(t.JoinThread());
  EXPECT_TRUE(t.finished);
  EXPECT_TRUE(t.JoinThread());  // nothing left to join
}

TEST(BlThread, TimedJoinTimesOutAndTheThreadStaysJoinable) {
  SleepyThread t(1000);
  ASSERT_TRUE(t.StartThread());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.TimedJoinThread(0, 500));
  double waited = SecondsSince(start);
  EXPECT_GE(waited, 0.45);
  // The 500 ms wait must end before the 1000 ms body does; an upper bound below one second shows
  // that the call really timed out.
  EXPECT_LT(waited, 0.95);
  EXPECT_TRUE(t.JoinThread());
  EXPECT_TRUE(t.finished);
}

TEST(BlThread, TimedJoinWithMillisecondsCarriedIntoSeconds) {
  // 1999 ms: the nanoseconds of the deadline must be carried, or the call is rejected.
  SleepyThread t(50);
  ASSERT_TRUE(t.StartThread());
  // Started at x.5 s, the deadline's fraction is 0.5 + 0.999 = 1.499 s. One second has to move
  // into the seconds field, because a timespec with 1,000,000,000 or more nanoseconds is invalid.
  EXPECT_TRUE(t.TimedJoinThread(0, 1999));
  EXPECT_TRUE(t.finished);
}

TEST(BlThread, StopRequestEndsACooperativeBody) {
  SleepyThread t(0, true);
  t.StopThread();  // a request left from before the start must not stop the new run
  ASSERT_TRUE(t.StartThread());
  EXPECT_FALSE(t.CheckStop());
  t.StopThread();
  EXPECT_TRUE(t.JoinThread());
  EXPECT_TRUE(t.finished);
}

TEST(BlThread, CancelDetachesAndTheBodyRunsToItsEnd) {
  SleepyThread t(200);
  ASSERT_TRUE(t.StartThread());
  EXPECT_TRUE(t.CancelThread());
  EXPECT_FALSE(t.DetachThread());  // no handle held any more
  // The body sleeps 200 ms, so right after the cancel it is still under way.
  EXPECT_FALSE(t.finished);
  // The object must outlive its detached body.
  for (int i = 0; i < 200 && !t.finished; ++i) bl::BlFunction::BlMSleep(10);
  // The wait lasts about 2 s at most (200 naps of 10 ms). It cannot be left to the destructor,
  // whose join has no handle to wait on by now.
  EXPECT_TRUE(t.finished);
}

TEST(BlThread, BindCpu) {
  struct Case {
    int cpu;
    bool bound;
  } cases[] = {{0, true}, {-1, false}, {4096, false}};
  for (const Case& c : cases) {
    PinningThread t(c.cpu);
    ASSERT_TRUE(t.StartThread());
    ASSERT_TRUE(t.JoinThread());
    EXPECT_EQ(t.bound, c.bound) << c.cpu;
    EXPECT_EQ(t.only_that_cpu, c.bound) << c.cpu;
  }
}

TEST(BlThread, CurrentIdIsThePthreadHandle) {
  EXPECT_EQ(bl::BlThread::GetCurrentID(), static_cast<int64_t>(pthread_self()));
  int64_t other_id = 0;
  std::thread other([&] { other_id = bl::BlThread::GetCurrentID(); });
  other.join();
  // The calling thread lives throughout, so its handle cannot have been reused for the other one.
  EXPECT_NE(other_id, bl::BlThread::GetCurrentID());
}

TEST(BlFunction, MSleepSleepsAtLeastThatLong) {
  auto start = std::chrono::steady_clock::now();
  bl::BlFunction::BlMSleep(60);
  EXPECT_GE(SecondsSince(start), 0.055);
  start = std::chrono::steady_clock::now();
  // A negative time must return at once; taken as unsigned it would become a very long sleep.
  bl::BlFunction::BlMSleep(-5);
  EXPECT_LT(SecondsSince(start), 0.05);
}

}  // namespace
