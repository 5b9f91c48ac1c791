// Thread start and join, free space of a file system, and shell output lines.
#include "zo_vm_function.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zo_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

void* SetFlag(void* arg) {
  static_cast<std::atomic<int>*>(arg)->store(42);
  return nullptr;
}

// Runs until the flag it is given becomes non-zero.
void* WaitForRelease(void* arg) {
  auto* release = static_cast<std::atomic<int>*>(arg);
  while (release->load() == 0) usleep(1000);
  return nullptr;
}

TEST(ZoCreateThreadTest, RunsTheFunctionWithItsArgumentAndJoinsWithoutLimit) {
  std::atomic<int> flag{0};
  ZoThreadHandle thread = ZoVmFunction::ZoCreateThread(SetFlag, &flag);
  ASSERT_NE(thread, kZoNoThread);
  EXPECT_EQ(ZoVmFunction::ZoWaitForObject(thread, -1, -1), 0);
  EXPECT_EQ(flag.load(), 42);
}

TEST(ZoWaitForObjectTest, AnEndedThreadIsJoinedAtOnce) {
  std::atomic<int> flag{0};
  ZoThreadHandle thread = ZoVmFunction::ZoCreateThread(SetFlag, &flag);
  ASSERT_NE(thread, kZoNoThread);
  while (flag.load() == 0) usleep(1000);
  usleep(50 * 1000);
  Clock::time_point start = Clock::now();
  EXPECT_EQ(ZoVmFunction::ZoWaitForObject(thread, 0, 0), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

struct DeadlineCase {
  int milli_seconds;
  long seconds;
};

class ZoWaitDeadlineTest : public ::testing::TestWithParam<DeadlineCase> {};

// The deadline is "now" plus both parts; a nanosecond part that passes a whole second
// must be carried, or the join fails at once instead of waiting.
TEST_P(ZoWaitDeadlineTest, ARunningThreadTimesOutOnlyAtTheDeadline) {
  const DeadlineCase c = GetParam();
  std::atomic<int> release{0};
  ZoThreadHandle thread = ZoVmFunction::ZoCreateThread(WaitForRelease, &release);
  ASSERT_NE(thread, kZoNoThread);

  // Start late in a second so that the milliseconds carry into the next one.
  struct timespec now;
  do {
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_nsec < 700000000L) usleep(2000);
  } while (now.tv_nsec < 700000000L || now.tv_nsec > 900000000L);

  Clock::time_point start = Clock::now();
  EXPECT_EQ(ZoVmFunction::ZoWaitForObject(thread, c.milli_seconds, c.seconds), -1);
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_GE(waited.count(), c.seconds * 1000 + c.milli_seconds - 20);

  release.store(1);
  EXPECT_EQ(ZoVmFunction::ZoWaitForObject(thread, -1, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Deadlines, ZoWaitDeadlineTest,
                         ::testing::Values(DeadlineCase{900, 0}, DeadlineCase{250, 1},
                                           DeadlineCase{1200, 0}),
                         [](const ::testing::TestParamInfo<DeadlineCase>& info) {
                           // "900ms", "1s250ms", "1200ms"
                           const DeadlineCase& c = info.param;
                           return (c.seconds > 0 ? std::to_string(c.seconds) + "s" : "") +
                                  std::to_string(c.milli_seconds) + "ms";
                         });

TEST(ZoGetVolumeRemainSizeTest, AMissingPathGivesAllBitsSet) {
  ZoVmFunction function;
  char path[] = "/nonexistent/zo_vm_function_test/x";
  EXPECT_EQ(function.ZoGetVolumeRemainSize(path), std::numeric_limits<uint64_t>::max());
}

// A fresh tmpfs of a known size in a private mount namespace: its free bytes are known
// exactly, before and after a file is written into it.
TEST(ZoGetVolumeRemainSizeTest, FreeBytesOfAFreshTmpfs) {
  zotest::TempDir tmp("zo_vm_fs");
  ASSERT_FALSE(tmp.path().empty());
  EXPECT_EQ(zotest::InMountNamespace([&]() -> std::string {
              if (!zotest::MountTmpfs(tmp.path(), "size=8m")) return "no tmpfs";
              ZoVmFunction function;
              std::vector<char> dir(tmp.path().begin(), tmp.path().end());
              dir.push_back('\0');
              if (function.ZoGetVolumeRemainSize(dir.data()) != 8ull * 1024 * 1024) {
                return "empty size wrong";
              }
              std::string file = tmp / "one_mib";
              std::ofstream(file) << std::string(1024 * 1024, 'x');
              std::vector<char> inside(file.begin(), file.end());
              inside.push_back('\0');
              if (function.ZoGetVolumeRemainSize(inside.data()) != 7ull * 1024 * 1024) {
                return "size after 1 MiB wrong";
              }
              return "";
            }),
            "");
}

struct ShellCase {
  const char* name;
  std::string cmd;
  std::vector<std::string> lines;
};

class DoShellExecTest : public ::testing::TestWithParam<ShellCase> {};

TEST_P(DoShellExecTest, OneEntryPerOutputLine) {
  const ShellCase& c = GetParam();
  std::vector<std::string> result = {"left over from before"};
  EXPECT_EQ(DoShellExec(c.cmd.c_str(), result), static_cast<int32_t>(c.lines.size()));
  EXPECT_EQ(result, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, DoShellExecTest,
    ::testing::Values(
        ShellCase{"LastLineWithoutLineFeed", "printf 'one\\ntwo'", {"one", "two"}},
        ShellCase{"EmptyLineKept", "printf 'a\\n\\nc\\n'", {"a", "", "c"}},
        ShellCase{"BlanksTabsAndCarriageReturnsKept", "printf ' a\\tb\\r\\n'", {" a\tb\r"}},
        ShellCase{"LongLineSplitAt1023", "head -c 2000 /dev/zero | tr '\\0' x",
                  {std::string(1023, 'x'), std::string(977, 'x')}},
        ShellCase{"StandardErrorNotCaptured", "echo only-on-stderr >&2", {}},
        ShellCase{"FailingCommandIsNotAnError", "echo partial; exit 3", {"partial"}}),
    [](const ::testing::TestParamInfo<ShellCase>& info) { return std::string(info.param.name); });

TEST(DoShellExecTest, NoCommandGivesMinusOneAndAnEmptyVector) {
  std::vector<std::string> result = {"left over"};
  EXPECT_EQ(DoShellExec(nullptr, result), -1);
  EXPECT_TRUE(result.empty());
}

}  // namespace
