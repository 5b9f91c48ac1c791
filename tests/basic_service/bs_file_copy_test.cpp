// The file copy task: outcomes in the calling thread, background copies with
// progress, rate limiting, stop and restart, destruction order of the guard.
#include "bs_file_copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bs_time.h"
#include "zo_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Makes content that depends on nothing but the length, so a test can build the expected bytes
// again instead of keeping them. Byte 100, for example, is 13100 >> 3 = 1637, cut to its low eight
// bits: 101.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) >> 3);
  return s;
}

// Polls the task until its kept result shows the copy has ended (or 3 s pass).
bs::BsStatus WaitEnded(bs::BsFileCopy& task) {
  auto deadline = Clock::now() + std::chrono::seconds(3);
  int64_t size = 0, speed = 0;
  for (;;) {
    bs::BsStatus st = task.QuerySpeed(size, speed);
    // An ended copy reads as a failure even when all went well (778899), and Ok means it still
    // runs. 11710 has to be skipped because a task without a calculator gives it while its copy is
    // under way, as in the tests that set just a limiter.
    if (st.Failure() && st.ErrorCode() != 11710) return st;
    if (Clock::now() > deadline) return bs::BsStatus(-1, "copy did not end in time");
    bs::time_helper::MSleep(5);
  }
}

// Each test gets its own temporary directory and two local file systems. Tasks in the test bodies
// work on the addresses of src_ and dst_, and the fixture outlives them.
class BsFileCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "temp dir"; }
  std::string P(const std::string& name) const { return dir_ / name; }
  zotest::TempDir dir_{"bs_fcopy"};
  bs::BsFileSystem src_, dst_;
};

TEST_F(BsFileCopyTest, CopyInTheCallingThreadEndsWithEndOfData) {
  std::string data = Pattern(300000);
  ASSERT_TRUE(zotest::WriteFile(P("src"), data));
  ASSERT_TRUE(zotest::WriteFile(P("empty"), ""));
  ASSERT_TRUE(zotest::WriteFile(P("dst_old"), std::string(500000, 'o')));
  bs::BsFileCopy task(&src_, &dst_);
  bs::BsSpeedCalactor calc(nullptr);
  task.SetSpeedCalactor(&calc);

  // With the last argument false the copy runs in this thread, and the returned status is its
  // final result. The old target is 200000 bytes longer than the source, so a missing truncation
  // would show.
  EXPECT_EQ(task.CpFile(P("src"), P("dst_old"), 3, false).ErrorCode(), 778899);
  EXPECT_EQ(zotest::ReadFile(P("dst_old")), data);  // nothing of the longer old content
  // -1 is a value no copy would report, so finding it unchanged proves the figures were not
  // written.
  int64_t size = -1, speed = -1;
  EXPECT_EQ(task.QuerySpeed(size, speed).ErrorCode(), 778899);
  EXPECT_EQ(size, -1);  // an ended copy leaves the figures alone

  // A source with no bytes still has to create its target; otherwise the copy would end well and
  // leave no file behind.
  EXPECT_EQ(task.CpFile(P("empty"), P("dst_empty"), 3, false).ErrorCode(), 778899);
  EXPECT_TRUE(src_.FileExist(P("dst_empty")));
  EXPECT_EQ(zotest::ReadFile(P("dst_empty")), "");
  calc.Query(size, speed);
  // The calculator was not reset between the two copies: the first counted 300000 bytes and the
  // empty one added none.
  EXPECT_EQ(size, 300000);
}

TEST_F(BsFileCopyTest, FailuresAreReturnedAndKept) {
  ASSERT_TRUE(zotest::WriteFile(P("src"), "some bytes"));
  struct Case {
    const char* what;
    std::string from, to;
    int code;
    std::string text;
  };
  // The codes are 11000 plus the errno: 2 gives 11002 for a missing path and 28 gives 11028.
  // /dev/full can be opened, but a write to it fails with "no space left", which brings the
  // failure after both files are open.
  const Case cases[] = {
      {"missing source", P("missing"), P("t1"), 11002,
       "fopen file(" + P("missing") + ") failed, errno(2)"},
      {"target directory missing", P("src"), P("no/t2"), 11002,
       "fopen file(" + P("no/t2") + ") failed, errno(2)"},
      {"target full", P("src"), "/dev/full", 11028, "write failed, errno(28)"},
  };
  for (const auto& c : cases) {
    // A new task for each case, so the status kept by one cannot be mistaken for the result of the
    // next.
    bs::BsFileCopy task(&src_, &dst_);
    bs::BsStatus st = task.CpFile(c.from, c.to, 3, false);
    EXPECT_EQ(st.ErrorCode(), c.code) << c.what;
    EXPECT_EQ(st.ErrorDesc(), c.text) << c.what;
    int64_t size = 0, speed = 0;
    EXPECT_EQ(task.QuerySpeed(size, speed).ErrorCode(), c.code) << c.what;
  }
  EXPECT_FALSE(dst_.FileExist(P("t1")));  // no writer was made for a missing source
}

TEST_F(BsFileCopyTest, BackgroundCopyReportsProgressThenItsResult) {
  ASSERT_TRUE(zotest::WriteFile(P("src"), Pattern(400000)));
  bs::BsFileCopy task(&src_, &dst_);
  int64_t size = 7, speed = 7;
  bs::BsStatus st = task.QuerySpeed(size, speed);
  // Before a calculator is set there is nothing to report from, which gives 11710. Once it is set,
  // an idle task answers Ok with size 0.
  EXPECT_EQ(st.ErrorCode(), 11710);
  EXPECT_EQ(st.ErrorDesc(), "speed calctor is not define.");

  bs::BsSpeedCalactor calc(nullptr);
  bs::BsSpeedLimit limit(nullptr);
  limit.SetSpeed(131072);  // one chunk per second: the copy is seen running
  task.SetSpeedCalactor(&calc);
  task.SetSpeedLimiter(&limit);
  ASSERT_TRUE(task.QuerySpeed(size, speed).Ok());
  EXPECT_EQ(size, 0);
  // The last argument true starts a background thread, so Ok here says just that the copy was
  // started.
  ASSERT_TRUE(task.CpFile(P("src"), P("dst"), 3, true).Ok());
  bs::time_helper::MSleep(200);
  ASSERT_TRUE(task.QuerySpeed(size, speed).Ok());
  // Counted before the limiter holds it: the second chunk waits for its window.
  EXPECT_EQ(size, 2 * 131072);
  // The 400000 bytes make four chunks, three of 131072 and one of 6784. At one chunk a second the
  // copy would go past the 3 s that WaitEnded allows.
  limit.SetSpeed(0);  // let the rest through
  EXPECT_EQ(WaitEnded(task).ErrorCode(), 778899);
  EXPECT_EQ(zotest::ReadFile(P("dst")), Pattern(400000));

  // Even a missing source starts with Ok, as the file is opened in the background. The start also
  // has to clear the 778899 kept from the copy before, or WaitEnded would return that at once.
  ASSERT_TRUE(task.CpFile(P("missing"), P("dst2"), 3, true).Ok());
  st = WaitEnded(task);
  EXPECT_EQ(st.ErrorCode(), 11002);
  EXPECT_EQ(st.ErrorDesc(), "fopen file(" + P("missing") + ") failed, errno(2)");
}

TEST_F(BsFileCopyTest, RateLimitedCopyTakesItsTime) {
  std::string data = Pattern(300000);
  ASSERT_TRUE(zotest::WriteFile(P("src"), data));
  bs::BsFileCopy task(&src_, &dst_);
  bs::BsSpeedLimit limit(nullptr);
  limit.SetSpeed(131072);
  task.SetSpeedLimiter(&limit);
  auto start = Clock::now();
  EXPECT_EQ(task.CpFile(P("src"), P("dst"), 3, false).ErrorCode(), 778899);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_GE(secs, 2.0);  // 131072 + 131072 + 37856: three windows
  // The first chunk passes without waiting and the third as the third window opens, so the copy
  // ends shortly after 2 s and not after 3. The rest is allowance for the scheduler.
  EXPECT_LE(secs, 2.6);
  EXPECT_EQ(zotest::ReadFile(P("dst")), data);
}

TEST_F(BsFileCopyTest, StoppedCopyEndsEarlyAndARestartCopiesEverything) {
  // 1 MiB is eight chunks, about seven seconds at this limit, so a stop after 100 ms surely finds
  // the copy unfinished.
  std::string data = Pattern(1 << 20);
  ASSERT_TRUE(zotest::WriteFile(P("src"), data));
  bs::BsFileCopy task(&src_, &dst_);
  bs::BsSpeedCalactor calc(nullptr);
  bs::BsSpeedLimit limit(nullptr);
  limit.SetSpeed(131072);
  task.SetSpeedCalactor(&calc);
  task.SetSpeedLimiter(&limit);
  ASSERT_TRUE(task.CpFile(P("src"), P("dst"), 3, true).Ok());
  bs::time_helper::MSleep(100);
  auto before = Clock::now();
  EXPECT_TRUE(task.Stop().Ok());
  EXPECT_LT(Clock::now() - before, std::chrono::milliseconds(50));  // Stop does not wait
  // A stopped copy ends with the same code as a complete one, so the size of the target has to
  // tell the two apart. WaitEnded is needed because Stop returns while the thread may still be in
  // its wait.
  EXPECT_EQ(WaitEnded(task).ErrorCode(), 778899);
  EXPECT_LT(zotest::ReadFile(P("dst")).size(), data.size());

  // A null limiter takes the limit away. It is changed after the copy has ended, so no running
  // thread uses the old one.
  task.SetSpeedLimiter(nullptr);
  ASSERT_TRUE(task.CpFile(P("src"), P("dst"), 3, true).Ok());
  EXPECT_EQ(WaitEnded(task).ErrorCode(), 778899);
  EXPECT_EQ(zotest::ReadFile(P("dst")), data);

  // A Stop on an idle task is served by the next copy in the calling thread,
  // which opens nothing; the copy after it runs in full.
  ASSERT_TRUE(task.Stop().Ok());
  // The pending stop is used up by this call, which still returns 778899. The missing target below
  // is the evidence that nothing was copied.
  EXPECT_EQ(task.CpFile(P("src"), P("dst3"), 3, false).ErrorCode(), 778899);
  EXPECT_FALSE(dst_.FileExist(P("dst3")));
  EXPECT_EQ(task.CpFile(P("src"), P("dst3"), 3, false).ErrorCode(), 778899);
  EXPECT_EQ(zotest::ReadFile(P("dst3")), data);
}

// Replaces CpFile and records the copies that reach it in the calling thread.
class RecordingCopy : public bs::BsFileCopy {
 public:
  using bs::BsFileCopy::BsFileCopy;
  // Has to be done here and not left to the base destructor: the background thread calls the
  // virtual CpFile and appends to calls, and both are gone once this destructor has finished.
  ~RecordingCopy() override { stopAndJoin(); }
  bs::BsStatus CpFile(const std::string& src, const std::string& dst, int32_t flag,
                      bool sync) override {
    // true asks for a background start and false means the copy is done in the calling thread.
    // Skipping the first leaves the call that the background thread makes.
    if (!sync) calls.push_back(src + ">" + dst + ":" + std::to_string(flag));
    return bs::BsFileCopy::CpFile(src, dst, flag, sync);
  }
  std::vector<std::string> calls;
};

TEST_F(BsFileCopyTest, BackgroundCopyRunsThroughTheVirtualCpFile) {
  ASSERT_TRUE(zotest::WriteFile(P("src"), "abc"));
  RecordingCopy task(&src_, &dst_);
  ASSERT_TRUE(task.CpFile(P("src"), P("dst"), 3, true).Ok());
  EXPECT_EQ(WaitEnded(task).ErrorCode(), 778899);
  // One entry and not two: the start with true is not recorded, while the thread's call with false
  // is, with source, target and flag unchanged.
  EXPECT_EQ(task.calls, (std::vector<std::string>{P("src") + ">" + P("dst") + ":3"}));
  EXPECT_EQ(zotest::ReadFile(P("dst")), "abc");
}

TEST_F(BsFileCopyTest, SecondBackgroundStartWaitsForTheFirst) {
  ASSERT_TRUE(zotest::WriteFile(P("src"), Pattern(140000)));  // two chunks: about 1 s
  bs::BsFileCopy task(&src_, &dst_);
  bs::BsSpeedLimit limit(nullptr);
  limit.SetSpeed(131072);
  task.SetSpeedLimiter(&limit);
  auto start = Clock::now();
  ASSERT_TRUE(task.CpFile(P("src"), P("dst1"), 3, true).Ok());
  ASSERT_TRUE(task.CpFile(P("src"), P("dst2"), 3, true).Ok());  // joins the first
  // 140000 bytes are two chunks, and the second waits for the next window. A second start that did
  // not wait would return almost at once.
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 0.9);
  // Read straight after the second start, so the first target has to be complete by the time that
  // call returns.
  EXPECT_EQ(zotest::ReadFile(P("dst1")), Pattern(140000));
  limit.SetSpeed(0);
  EXPECT_EQ(WaitEnded(task).ErrorCode(), 778899);
  EXPECT_EQ(zotest::ReadFile(P("dst2")), Pattern(140000));
}

TEST_F(BsFileCopyTest, DestroyingARunningTaskStopsAndJoinsIt) {
  std::string data = Pattern(1 << 20);
  ASSERT_TRUE(zotest::WriteFile(P("src"), data));
  // Declared outside the inner block so that the limiter outlives the task, whose thread uses it
  // until the destructor has joined it.
  bs::BsSpeedLimit limit(nullptr);
  limit.SetSpeed(131072);
  auto start = Clock::now();
  {
    bs::BsFileCopy task(&src_, &dst_);
    task.SetSpeedLimiter(&limit);
    ASSERT_TRUE(task.CpFile(P("src"), P("dst"), 3, true).Ok());
    bs::time_helper::MSleep(50);
  }
  // The whole copy would take about seven seconds. The destructor waits for the window in hand, at
  // most about one second, and the rest is given up.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.5);
  EXPECT_LT(zotest::ReadFile(P("dst")).size(), data.size());
}

// Records the order in which the guard deletes what it owns.
struct DeletionLog {
  std::vector<std::string> order;
};
// Writes its name into the shared log when it is deleted, so the log has to outlive it.
class LoggedFs : public bs::BsFileSystem {
 public:
  LoggedFs(DeletionLog* log, std::string name) : _log(log), _name(std::move(name)) {}
  ~LoggedFs() override { _log->order.push_back(_name); }
 private:
  DeletionLog* _log;
  std::string _name;
};
class LoggedCopy : public bs::BsFileCopy {
 public:
  LoggedCopy(bs::BsFileSystem* s, bs::BsFileSystem* d, DeletionLog* log)
      : bs::BsFileCopy(s, d), _log(log) {}
  ~LoggedCopy() override {
    // The join comes before the entry, so "task" in the log means its thread has ended and no
    // longer uses the file systems.
    stopAndJoin();
    _log->order.push_back("task");
  }
 private:
  DeletionLog* _log;
};

TEST_F(BsFileCopyTest, GuardDeletesTheTaskBeforeItsFileSystems) {
  ASSERT_TRUE(zotest::WriteFile(P("src"), Pattern(1 << 20)));
  DeletionLog log;
  {
    // These objects are made with new and not deleted in the test, because the guard takes them
    // over.
    auto* src = new LoggedFs(&log, "src");
    auto* dst = new LoggedFs(&log, "dst");
    auto* task = new LoggedCopy(src, dst, &log);
    bs::BsFileCopyGuard guard(src, dst, task);
    auto* limit = new bs::BsSpeedLimit(nullptr);
    limit->SetSpeed(131072);
    guard.SetSpeedLimiter(limit);
    guard.Get()->SetSpeedLimiter(limit);
    guard.SetSpeedCalactor(new bs::BsSpeedCalactor(nullptr));
    EXPECT_EQ(guard.Get(), task);
    ASSERT_TRUE(task->CpFile(P("src"), P("dst"), 3, true).Ok());
    // The copy is still running when the guard goes out of scope. This is the case where order
    // counts: deleting a file system before the task would pull it from under the thread.
    bs::time_helper::MSleep(50);
  }
  EXPECT_EQ(log.order, (std::vector<std::string>{"task", "src", "dst"}));
}

}  // namespace
