// Work with a deadline: a call that hangs costs its own thread only; the caller answers,
// the storage counts as hung until the call returns, and the work then stops at its next
// step.
#include "d3odiv_agent_op_bounded_work.h"

#include <gtest/gtest.h>

#include "bl_function.h"
#include "d3odiv_common.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Waits at most a minute for done(); a failure naming what was waited for otherwise.
template <typename Done>
::testing::AssertionResult Within(Done done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure() << "not within 60 s: " << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::testing::AssertionSuccess();
}

// A call that does not return until Release().
class HungCall {
 public:
  void Wait() { WaitAtMost(std::chrono::hours(24)); }
  // A hang that ends by itself: a regression that waits for it fails the test late
  // instead of never.
  void WaitAtMost(std::chrono::seconds most) {
    std::unique_lock<std::mutex> guard(_lock);
    _waiting = true;
    _changed.notify_all();
    _changed.wait_for(guard, most, [this] { return _released; });
  }
  // False when the call was not made within a minute.
  bool WaitUntilWaiting() {
    std::unique_lock<std::mutex> guard(_lock);
    return _changed.wait_for(guard, std::chrono::seconds(60), [this] { return _waiting; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(_lock);
    _released = true;
    _changed.notify_all();
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  bool _waiting = false;
  bool _released = false;
};

TEST(BoundedWork, WorkThatEndsIsWaitedForAndKeepsWhatItUsesUntilThen) {
  auto kept = std::make_shared<int>(7);
  std::weak_ptr<int> watch = kept;
  int steps = 0;
  EXPECT_EQ(D3ODivRunBounded("/export/a", "/export/a", 30, kept, [&] {
    D3ODivHangsAlsoAs("pool of /export/a");
    for (int i = 0; i < 3; ++i) steps += D3ODivWorkGoesOn() ? 1 : 0;
  }), D3ODivWorkEnd::kEnded);
  EXPECT_EQ(steps, 3);
  kept.reset();
  EXPECT_TRUE(watch.expired()) << "the thread let go of what it kept";
  EXPECT_FALSE(D3ODivStorageHangs("/export/a"));
  EXPECT_FALSE(D3ODivStorageHangs("pool of /export/a"));
  EXPECT_TRUE(D3ODivWorkGoesOn()) << "outside bounded work";
}

TEST(BoundedWork, AHungCallIsGivenUpAndTheWorkStopsAtItsNextStep) {
  auto call = std::make_shared<HungCall>();
  auto after = std::make_shared<std::atomic<int>>(-1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto later_hangs = std::make_shared<std::atomic<bool>>(false);
  const D3ODivWorkEnd end = D3ODivRunBounded("/export/hung", "/export/hung", 1, call, [=] {
    // The storage the work found it works on hangs with it, also when found late.
    D3ODivHangsAlsoAs("pool found");
    call->Wait();
    D3ODivHangsAlsoAs("pool found late");
    *later_hangs = D3ODivStorageHangs("pool found late");
    *after = D3ODivWorkGoesOn() ? 1 : 0;
    *ended = true;
  });
  EXPECT_EQ(end, D3ODivWorkEnd::kGivenUp);
  EXPECT_TRUE(D3ODivStorageHangs("/export/hung"));
  EXPECT_TRUE(D3ODivStorageHangs("pool found"));
  EXPECT_FALSE(D3ODivStorageHangs("/export/other"));
  // Other work, on other storage, goes on meanwhile.
  EXPECT_EQ(D3ODivRunBounded("/export/other", "/export/other", 30, nullptr, [] {}),
            D3ODivWorkEnd::kEnded);
  ASSERT_TRUE(call->WaitUntilWaiting());
  call->Release();
  ASSERT_TRUE(Within([&] { return *ended && !D3ODivStorageHangs("/export/hung"); },
                         "the given-up work ended"));
  EXPECT_EQ(*after, 0) << "given up: the work stops";
  EXPECT_TRUE(*later_hangs);
  EXPECT_FALSE(D3ODivStorageHangs("pool found"));
  EXPECT_FALSE(D3ODivStorageHangs("pool found late"));
}

TEST(BoundedWork, AHungWriteIsGivenUpAndFailsWhenItReturns) {
  // A write into the pool that hangs: given up; the write, when it returns, fails. Also
  // after a wait off the storage longer than the bound, which no write interrupted.
  D3ODivInstallStorageCallHooks();
  for (const int wait_ms : {0, 2500}) {
    SCOPED_TRACE("write after " + std::to_string(wait_ms) + " ms off the storage");
    auto call = std::make_shared<HungCall>();
    auto written = std::make_shared<std::atomic<int>>(-1);
    auto err = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const D3ODivWorkEnd end = D3ODivRunBounded("pool hung", "pool hung", 1, call, [=] {
      {
        D3ODivOffStorage peer;
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      }
      const bool ok = D3ODivStorageCall([&] {
        call->Wait();
        return true;
      });
      *err = errno;
      *written = ok ? 1 : 0;
      *ended = true;
    });
    EXPECT_EQ(end, D3ODivWorkEnd::kGivenUp);
    EXPECT_TRUE(D3ODivStorageHangs("pool hung"));
    ASSERT_TRUE(call->WaitUntilWaiting());
    call->Release();
    ASSERT_TRUE(Within([&] { return *ended && !D3ODivStorageHangs("pool hung"); },
                         "the given-up work ended"));
    EXPECT_EQ(*written, 0);
    EXPECT_EQ(*err, ETIMEDOUT);
  }

  // Outside bounded work a call is the call alone, its errno kept.
  EXPECT_FALSE(D3ODivStorageCall([] {
    errno = ENOSPC;
    return false;
  }));
  EXPECT_EQ(errno, ENOSPC);
}

TEST(BoundedWork, AWaitForAPeersBytesStandsTheDeadlineStill) {
  // A peer that sends after more than the bound, within its receive time-out: the
  // bounded-by-default work receives it, and the wait is no progress of the storage.
  D3ODivInstallStorageCallHooks();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::thread peer([&pair] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(write(pair[1], "x", 1), 1);
  });
  auto got = std::make_shared<std::atomic<int>>(0);
  const int fd = pair[0];
  EXPECT_EQ(D3ODivRunBounded("slow peer", "slow peer", 1, nullptr, [fd, got] {
    char byte;
    *got = D3ODivRecvSome(fd, &byte, 1);
  }), D3ODivWorkEnd::kEnded);
  peer.join();
  EXPECT_EQ(*got, 1);

  // The same wait with a call after it that stands still past the bound: given up.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread again([&pair] { EXPECT_EQ(write(pair[1], "y", 1), 1); });
  EXPECT_EQ(D3ODivRunBounded("peer then storage", "peer then storage", 1, nullptr, [fd, ended] {
    char byte;
    D3ODivRecvSome(fd, &byte, 1);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    *ended = true;
  }), D3ODivWorkEnd::kGivenUp);
  again.join();
  ASSERT_TRUE(Within([&] { return *ended && !D3ODivStorageHangs("peer then storage"); },
                         "the given-up work ended"));
  close(pair[0]);
  close(pair[1]);
}

TEST(BoundedWork, ProgramsOnTheStorageAreBoundedByTheirProgressAlone) {
  // Writing for more than twice the bound, a step every 100 ms: runs to its end.
  bool ran = false;
  EXPECT_EQ(D3ODivRunBounded("pool busy", "pool busy", 1, nullptr, [&] {
    ran = D3ODivRunProgramsOnStorage(1, [] {
      return bl::BlFunction::ExeArgvOk(
          {"sh", "-c", "i=0; while [ $i -lt 25 ]; do echo x; sleep 0.1; i=$((i+1)); done"});
    });
  }), D3ODivWorkEnd::kEnded);
  EXPECT_TRUE(ran);

  // Standing still: given up after the bound, the program killed, the work ended.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto result = std::make_shared<std::atomic<int>>(-1);
  EXPECT_EQ(D3ODivRunBounded("pool stalled", "pool stalled", 1, nullptr, [ended, result] {
    *result = D3ODivRunProgramsOnStorage(1, [] {
      return bl::BlFunction::ExeArgvOk({"sh", "-c", "echo x; exec sleep 600"});
    });
    *ended = true;
  }), D3ODivWorkEnd::kGivenUp);
  ASSERT_TRUE(Within([&] { return *ended && !D3ODivStorageHangs("pool stalled"); },
                         "the given-up work ended"));
  EXPECT_EQ(*result, 0);

  // Outside bounded work the program's own stall bound holds.
  EXPECT_FALSE(D3ODivRunProgramsOnStorage(1, [] {
    return bl::BlFunction::ExeArgvOk({"sleep", "600"});
  }));
}

TEST(BoundedWork, TheInnermostRegionDecides) {
  // A call on storage inside a region off it is still bounded: given up.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(D3ODivRunBounded("scopes on in off", "scopes on in off", 1, nullptr, [ended] {
    D3ODivOffStorage libvirt;
    {
      D3ODivOnStorage call;
      std::this_thread::sleep_for(std::chrono::seconds(4));
    }
    *ended = true;
  }), D3ODivWorkEnd::kGivenUp);
  ASSERT_TRUE(Within([&] { return *ended && !D3ODivStorageHangs("scopes on in off"); },
                         "the given-up work ended"));

  // Off inside on inside off: waits with bounds of their own take longer than the bound;
  // a call no region marks is bounded (the work's own region), and so is the call after
  // the inner off region ended.
  EXPECT_EQ(D3ODivRunBounded("scopes nested", "scopes nested", 1, nullptr, [] {
    D3ODivOffStorage outer;
    D3ODivOnStorage call;
    {
      D3ODivOffStorage peer;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }), D3ODivWorkEnd::kEnded);
  ended->store(false);
  EXPECT_EQ(D3ODivRunBounded("scopes unmarked", "scopes unmarked", 1, nullptr, [ended] {
    { D3ODivOffStorage peer; }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    *ended = true;
  }), D3ODivWorkEnd::kGivenUp);
  ASSERT_TRUE(Within([&] { return *ended && !D3ODivStorageHangs("scopes unmarked"); },
                         "the given-up work ended"));
}

TEST(BoundedWork, AnOffRegionsOwnWorkGivenUpAtTheOuterDeadlineCutsNoOuterWork) {
  // The outer work enters its off region as it starts, and the look it makes there is
  // given up a bound later: when the outer waiter's first deadline comes too. The outer
  // work goes on past it and ends. A few rounds, for the two deadlines to meet in either
  // order.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto call = std::make_shared<HungCall>();
    auto inner = std::make_shared<std::atomic<D3ODivWorkEnd>>(D3ODivWorkEnd::kEnded);
    const std::string key = "look beside " + std::to_string(round);
    EXPECT_EQ(D3ODivRunBounded("outer", "outer", 1, call, [call, inner, key] {
      {
        const D3ODivOffStorage off;
        *inner = D3ODivRunBounded(key, key, 1, call, [call] { call->Wait(); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      D3ODivWorkGoesOn();
    }), D3ODivWorkEnd::kEnded);
    EXPECT_EQ(*inner, D3ODivWorkEnd::kGivenUp);
    ASSERT_TRUE(call->WaitUntilWaiting());
    call->Release();
    ASSERT_TRUE(Within([&] { return !D3ODivStorageHangs(key); }, "the given-up look ended"));
  }
}

TEST(BoundedWork, AWaitForOtherWorkLastsAsLongAsThatWorkGoesOn) {
  // A request waits for another thread's bounded work (a replay of its record) that makes
  // two looks with bounds of their own, each given up a bound later, then ends or hangs
  // on its storage. Following it, the request is held as long as those looks and given
  // up only with that work; its own deadline alone cuts it at the first look.
  struct Replay {
    std::mutex lock;
    std::condition_variable changed;
    D3ODivWork work;
    bool done = false;
  };
  enum class Then { kEnds, kHangs };
  const struct Case {
    const char* label;
    Then then;
    bool follows;
    D3ODivWorkEnd replay, request;
  } cases[] = {
      {"followed, ends", Then::kEnds, true, D3ODivWorkEnd::kEnded, D3ODivWorkEnd::kEnded},
      {"followed, hangs", Then::kHangs, true, D3ODivWorkEnd::kGivenUp, D3ODivWorkEnd::kGivenUp},
      {"not followed", Then::kEnds, false, D3ODivWorkEnd::kEnded, D3ODivWorkEnd::kGivenUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string label = std::string("replay ") + c.label;
    auto call = std::make_shared<HungCall>();
    auto replay = std::make_shared<Replay>();
    D3ODivWorkEnd replay_end = D3ODivWorkEnd::kThrew;
    std::thread replayer([&replay_end, label, call, replay, then = c.then] {
      replay_end = D3ODivRunBounded(label, label, 1, call, [label, call, replay, then] {
        {
          std::lock_guard<std::mutex> guard(replay->lock);
          replay->work = D3ODivCurrentWork();
        }
        replay->changed.notify_all();
        for (const char* look : {" look 1", " look 2"}) {
          const D3ODivOffStorage off;
          D3ODivRunBounded(label + look, label + look, 1, call, [call] { call->Wait(); });
        }
        if (then == Then::kHangs) call->Wait();
        if (!D3ODivWorkGoesOn()) return;
        {
          std::lock_guard<std::mutex> guard(replay->lock);
          replay->done = true;
        }
        replay->changed.notify_all();
      });
    });
    const std::string request = std::string("request ") + c.label;
    EXPECT_EQ(D3ODivRunBounded(request, request, 1, replay, [replay, follows = c.follows] {
      std::unique_lock<std::mutex> guard(replay->lock);
      replay->changed.wait(guard, [&] { return replay->work != nullptr; });
      const D3ODivFollowing following(follows ? replay->work : nullptr);
      while (!replay->done && following.GoesOn()) {
        replay->changed.wait_for(guard, std::chrono::milliseconds(100));
      }
    }), c.request);
    replayer.join();
    EXPECT_EQ(replay_end, c.replay);
    ASSERT_TRUE(call->WaitUntilWaiting());
    call->Release();
    ASSERT_TRUE(Within([&] {
      for (const std::string& key : {label, label + " look 1", label + " look 2", request}) {
        if (D3ODivStorageHangs(key)) return false;
      }
      return true;
    }, "the given-up work ended"));
  }
  // Outside bounded work there is nothing to follow, and nothing to give up.
  EXPECT_EQ(D3ODivCurrentWork(), nullptr);
  const D3ODivFollowing nothing(nullptr);
  EXPECT_TRUE(nothing.GoesOn());
}

TEST(BoundedWork, GivenUpWorkThatStillWaitsIsCapped) {
  std::vector<std::shared_ptr<HungCall>> calls;
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kD3ODivMaxStuckPerStorage; ++i) {
    calls.push_back(std::make_shared<HungCall>());
    const std::shared_ptr<HungCall> call = calls.back();
    EXPECT_EQ(D3ODivRunBounded("storage capped", "storage capped", 1, call, [call, ended] {
      call->Wait();
      ++*ended;
    }), D3ODivWorkEnd::kGivenUp);
  }
  // One more on that storage is not started; other storage still is.
  bool ran = false;
  EXPECT_EQ(D3ODivRunBounded("storage capped", "storage capped", 30, nullptr, [&] { ran = true; }),
            D3ODivWorkEnd::kGivenUp);
  EXPECT_FALSE(ran);
  EXPECT_EQ(D3ODivRunBounded("storage beside", "storage beside", 30, nullptr, [&] { ran = true; }),
            D3ODivWorkEnd::kEnded);
  EXPECT_TRUE(ran);
  for (auto& call : calls) {
    ASSERT_TRUE(call->WaitUntilWaiting());
    call->Release();
  }
  ASSERT_TRUE(Within(
      [&] { return *ended >= kD3ODivMaxStuckPerStorage && !D3ODivStorageHangs("storage capped"); },
      "the given-up work ended"));
  ran = false;
  EXPECT_EQ(D3ODivRunBounded("storage capped", "storage capped", 30, nullptr, [&] { ran = true; }),
            D3ODivWorkEnd::kEnded);
  EXPECT_TRUE(ran);
}

TEST(BoundedWork, AStorageIsWhatHoldsThePathNotItsSpelling) {
  char dir_template[] = "/tmp/zo-storage-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/link").c_str()), 0);
  std::string key;
  ASSERT_EQ(D3ODivFindStorage(dir, 5, &key), D3ODivStorageFound::kFound);
  EXPECT_EQ(key.rfind("storage ", 0), 0u) << key;
  EXPECT_EQ(key, D3ODivStorageKeyOf(dir));
  for (const std::string& spelling :
       {dir + "/", "/" + dir, dir + "//sub/./", dir + "/sub/../sub", dir + "/link",
        dir + "/link/not-yet/made"}) {
    std::string other;
    EXPECT_EQ(D3ODivFindStorage(spelling, 5, &other), D3ODivStorageFound::kFound) << spelling;
    EXPECT_EQ(other, key) << spelling;
  }
  // While work given up on that storage waits, every spelling finds it hung at once.
  auto call = std::make_shared<HungCall>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(D3ODivRunBounded(key, key, 1, call, [call, ended] {
    call->Wait();
    *ended = true;
  }), D3ODivWorkEnd::kGivenUp);
  for (const std::string& spelling : {dir, "//" + dir + "//", dir + "/link/x"}) {
    std::string hung;
    EXPECT_EQ(D3ODivFindStorage(spelling, 5, &hung), D3ODivStorageFound::kHangs) << spelling;
    EXPECT_EQ(hung, key);
  }
  ASSERT_TRUE(call->WaitUntilWaiting());
  call->Release();
  ASSERT_TRUE(Within([&] { return *ended && !D3ODivStorageHangs(key); },
                         "the given-up work ended"));

  // /proc is a file system of its own.
  std::string proc;
  EXPECT_EQ(D3ODivFindStorage("/proc/self", 5, &proc), D3ODivStorageFound::kFound);
  EXPECT_NE(proc, key);
  EXPECT_EQ(D3ODivFindStorage("relative/path", 5, &proc), D3ODivStorageFound::kNoPath);
  unlink((dir + "/link").c_str());
  rmdir((dir + "/sub").c_str());
  rmdir(dir.c_str());
}

TEST(BoundedWork, WorkGivenUpHangsTheStorageItsLastWalkReached) {
  // A link on one file system into another (/proc): work that walked through it and
  // hangs there charges the storage the link leads to, not the one its name starts on;
  // work that went back to its own storage after the walk charges that one.
  char dir_template[] = "/tmp/zo-walk-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string link = dir + "/proc";
  ASSERT_EQ(symlink("/proc/self", link.c_str()), 0);
  std::string home, away;
  ASSERT_EQ(D3ODivFindStorage(dir, 5, &home), D3ODivStorageFound::kFound);
  ASSERT_EQ(D3ODivFindStorage("/proc/self", 5, &away), D3ODivStorageFound::kFound);
  ASSERT_NE(home, away);
  EXPECT_EQ(D3ODivStorageKeyOf(link + "/status"), home) << "the name alone starts at home";
  for (bool back_home : {false, true}) {
    SCOPED_TRACE(back_home ? "back on its own storage" : "left on the link's");
    auto call = std::make_shared<HungCall>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto reached = std::make_shared<std::string>();
    EXPECT_EQ(D3ODivRunBounded(home, home, 1, call, [=] {
      EXPECT_EQ(D3ODivMountTable().Find(link + "/status", reached.get()),
                D3ODivStorageFound::kFound);
      if (back_home) D3ODivWorkNowOn(home);
      call->Wait();
      *ended = true;
    }), D3ODivWorkEnd::kGivenUp);
    EXPECT_EQ(*reached, away);
    const std::string& hung = back_home ? home : away;
    const std::string& free = back_home ? away : home;
    EXPECT_TRUE(D3ODivStorageHangs(hung));
    EXPECT_FALSE(D3ODivStorageHangs(free));
    // A further walk stops at the hung storage, and one that needs only the free one
    // goes through.
    std::string found;
    EXPECT_EQ(D3ODivFindStorage(back_home ? dir : link + "/status", 5, &found),
              D3ODivStorageFound::kHangs);
    EXPECT_EQ(found, hung);
    EXPECT_EQ(D3ODivFindStorage(back_home ? "/proc/self" : dir, 5, &found),
              D3ODivStorageFound::kFound);
    EXPECT_EQ(found, free);
    ASSERT_TRUE(call->WaitUntilWaiting());
    call->Release();
    ASSERT_TRUE(Within([&] { return *ended && !D3ODivStorageHangs(hung); },
                         "the given-up work ended"));
  }
  unlink(link.c_str());
  rmdir(dir.c_str());
}

TEST(BoundedWork, AStepThatCommitsRunsBeforeTheAnswerOrNever) {
  // Given up in a hung call: the step that commits after it never runs.
  auto call = std::make_shared<HungCall>();
  auto committed = std::make_shared<std::atomic<int>>(-1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  EXPECT_EQ(D3ODivRunBounded("/export/commit", "/export/commit", 1, call, [call, committed, ended] {
    call->Wait();
    *committed = D3ODivCommitStep([] { return true; }) ? 1 : 0;
    *ended = true;
  }), D3ODivWorkEnd::kGivenUp);
  call->Release();
  for (int i = 0; i < 500 && !*ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(*ended);
  EXPECT_EQ(*committed, 0) << "a step that commits ran after the failure answer";

  // A step that commits and takes longer than the deadline is waited for: the answer
  // says what it did.
  bool ran = false;
  EXPECT_EQ(D3ODivRunBounded("/export/commit", "/export/commit", 1, nullptr, [&ran] {
    ran = D3ODivCommitStep([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      return true;
    });
  }), D3ODivWorkEnd::kEnded);
  EXPECT_TRUE(ran);

  EXPECT_TRUE(D3ODivCommitStep([] { return true; })) << "outside bounded work";
}

TEST(BoundedWork, AStepThatCommitsPastItsDeadlineHoldsItsStorageAsHangingUntilItReturns) {
  // The request waits for a step that commits; once the step stood on its storage past
  // the deadline, later work on that storage is refused at once instead of waiting behind
  // it, until the step returns. Time the step spends off its storage (a libvirt call, a
  // send to a slow peer) or within the deadline holds nothing.
  D3ODivInstallStorageCallHooks();
  char dir_template[] = "/tmp/zo-commit-hang-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string key = D3ODivStorageKeyOf(dir);
  ASSERT_FALSE(key.empty());
  // A later request's look at the storage: true when it ran.
  auto served = [&dir] {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    return D3ODivCallOnStorageOf(dir, 30, ran, [ran] { *ran = true; }) && *ran;
  };
  enum class Hold { kHung, kBrief, kOffStorage, kSlowPeer };
  struct Case {
    const char* label;
    Hold hold;
  } cases[] = {
      {"on its storage past the deadline", Hold::kHung},
      {"within the deadline", Hold::kBrief},
      {"in a libvirt call past the deadline", Hold::kOffStorage},
      {"sending to a slow peer past the deadline", Hold::kSlowPeer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto call = std::make_shared<HungCall>();
    auto seen_hanging = std::make_shared<std::atomic<bool>>(true);
    D3ODivWorkEnd end = D3ODivWorkEnd::kThrew;
    std::thread request([&, call, seen_hanging, hold = c.hold] {
      end = D3ODivRunBounded(key, c.label, 1, call, [call, seen_hanging, hold, key] {
        const bool done = D3ODivCommitStep([&] {
          const auto past_deadline = std::chrono::milliseconds(2500);
          switch (hold) {
            case Hold::kHung:
              call->WaitAtMost(std::chrono::seconds(60));
              break;
            case Hold::kBrief:
              std::this_thread::sleep_for(std::chrono::milliseconds(100));
              break;
            case Hold::kOffStorage: {
              const D3ODivOffStorage libvirt;
              std::this_thread::sleep_for(past_deadline);
              break;
            }
            case Hold::kSlowPeer:
              D3ODivPeerCall([&] {
                std::this_thread::sleep_for(past_deadline);
                return true;
              });
              break;
          }
          *seen_hanging = D3ODivStorageHangs(key);
          return true;
        });
        EXPECT_TRUE(done);
      });
    });
    if (c.hold == Hold::kHung) {
      EXPECT_TRUE(Within([&] { return D3ODivStorageHangs(key); }, "the storage hangs"));
      // Refused while the step still stands: it waited behind nothing.
      EXPECT_FALSE(served()) << "a later request on the storage ran";
      std::string found;
      EXPECT_EQ(D3ODivFindStorage(dir + "/point", 30, &found), D3ODivStorageFound::kHangs);
      EXPECT_EQ(found, key);
      ASSERT_TRUE(call->WaitUntilWaiting());
      call->Release();
    }
    request.join();
    EXPECT_EQ(end, D3ODivWorkEnd::kEnded) << "the answer says what the step did";
    EXPECT_EQ(*seen_hanging, c.hold == Hold::kHung);
    EXPECT_FALSE(D3ODivStorageHangs(key)) << "the step returned";
    EXPECT_TRUE(served()) << "the storage answers again";
  }
  rmdir(dir.c_str());
}

TEST(BoundedWork, WhatFollowsAStepThatDecidesStaysBounded) {
  // A step that decides, then a call that stands still past the deadline: the request
  // answers within the deadline, what was decided; the step after the hang never runs.
  // A deciding step that failed decides nothing: given up as any work.
  struct Case {
    const char* label;
    bool decides;
    bool step_succeeds;
    bool hangs_after;
    D3ODivWorkEnd end;
  } cases[] = {
      {"decided, then hung", true, true, true, D3ODivWorkEnd::kDecided},
      {"decided, then ended", true, true, false, D3ODivWorkEnd::kEnded},
      {"deciding step failed, then hung", true, false, true, D3ODivWorkEnd::kGivenUp},
      {"committed without deciding, then hung", false, true, true, D3ODivWorkEnd::kGivenUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto call = std::make_shared<HungCall>();
    auto after = std::make_shared<std::atomic<int>>(-1);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(D3ODivRunBounded("/export/decide", c.label, 1, call, [c, call, after, ended] {
                D3ODivCommitStep([c] { return c.step_succeeds; }, c.decides);
                if (c.hangs_after) call->WaitAtMost(std::chrono::seconds(10));
                *after = D3ODivCommitStep([] { return true; }) ? 1 : 0;
                *ended = true;
              }),
              c.end);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8))
        << "the request waited for the hung call";
    if (c.hangs_after) {
      EXPECT_TRUE(D3ODivStorageHangs("/export/decide"));
      ASSERT_TRUE(call->WaitUntilWaiting());
      call->Release();
    }
    ASSERT_TRUE(Within([&] { return *ended && !D3ODivStorageHangs("/export/decide"); },
                       "the work ended"));
    EXPECT_EQ(*after, c.hangs_after ? 0 : 1) << "a step ran after the answer";
  }
}

TEST(BoundedWork, AnExceptionEndsTheWorkAloneAndFailsItsRequest) {
  // Thrown anywhere in the work (a library fault, an exhausted heap): the work ends, the
  // caller learns it threw, what it kept is let go, its storage answers, and the next
  // work runs. Thrown after a step that decided, the request is done all the same.
  struct Case {
    const char* label;
    std::function<void()> work;
    D3ODivWorkEnd end;
  } cases[] = {
      {"bad_alloc at once", [] { throw std::bad_alloc(); }, D3ODivWorkEnd::kThrew},
      {"library fault in a call on storage",
       [] {
         D3ODivOnStorage call;
         std::string().at(1);
       },
       D3ODivWorkEnd::kThrew},
      {"inside a step that commits",
       [] { D3ODivCommitStep([]() -> bool { throw std::runtime_error("no define"); }); },
       D3ODivWorkEnd::kThrew},
      {"inside a deciding step",
       [] { D3ODivCommitStep([]() -> bool { throw std::runtime_error("no delete"); }, true); },
       D3ODivWorkEnd::kThrew},
      {"not an std::exception", [] { throw 42; }, D3ODivWorkEnd::kThrew},
      {"after a deciding step",
       [] {
         D3ODivCommitStep([] { return true; }, true);
         throw std::bad_alloc();
       },
       D3ODivWorkEnd::kDecided},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto kept = std::make_shared<int>(1);
    std::weak_ptr<int> watch = kept;
    EXPECT_EQ(D3ODivRunBounded("/export/throws", c.label, 30, std::move(kept), c.work), c.end);
    EXPECT_TRUE(watch.expired()) << "the thread let go of what it kept";
    EXPECT_FALSE(D3ODivStorageHangs("/export/throws"));
    EXPECT_TRUE(D3ODivWorkGoesOn()) << "the caller is no bounded work";
  }
  bool ran = false;
  EXPECT_EQ(D3ODivRunBounded("/export/throws", "after", 30, nullptr, [&ran] { ran = true; }),
            D3ODivWorkEnd::kEnded);
  EXPECT_TRUE(ran);
}

TEST(BoundedWork, GivenUpWorkSendsNothingMoreToItsPeer) {
  D3ODivInstallStorageCallHooks();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // A send slower than the deadline is the peer's time: the work is not given up.
  EXPECT_EQ(D3ODivRunBounded("disk slow peer", "disk slow peer", 1, nullptr, [&] {
    EXPECT_TRUE(D3ODivPeerCall([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return true;
    }));
  }), D3ODivWorkEnd::kEnded);

  // A read of the disk hangs past the deadline: the request answers, and the records
  // the work sends once the read returned never reach the connection, whose number may
  // be another request's by then.
  auto call = std::make_shared<HungCall>();
  auto sent = std::make_shared<std::atomic<int>>(-1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const int fd = pair[0];
  EXPECT_EQ(D3ODivRunBounded("disk hung", "disk hung", 1, call, [call, sent, ended, fd] {
    bool ok = SetSendDataInfo(fd, 0, 4096, TRANSMITTING);
    call->Wait();
    ok = SetSendDataInfo(fd, 4096, 4096, TRANSMITTING) || SetSendDataInfo(fd, 0, 0, TRANSMITTED);
    *sent = ok ? 1 : 0;
    *ended = true;
  }), D3ODivWorkEnd::kGivenUp);
  call->Release();
  ASSERT_TRUE(Within([&] { return *ended && !D3ODivStorageHangs("disk hung"); },
                         "the given-up work ended"));
  EXPECT_EQ(*sent, 0);
  std::vector<char> got(256);
  EXPECT_EQ(recv(pair[1], got.data(), got.size(), MSG_DONTWAIT), 24) << "one record, the first";
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
