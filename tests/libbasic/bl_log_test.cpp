// The daily log file of one module.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "bl_log.h"
#include "zo_test_support.h"

namespace {

using zotest::LocalDate;
using zotest::ReadFile;

// Sets the process time zone for one scope.
class ZoneScope {
 public:
  // The old value is copied into a string because setenv may invalidate what getenv returned. had_
  // keeps an unset TZ apart from an empty one, so the destructor can unset it again.
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    Set(zone);
  }
  ~ZoneScope() {
    if (had_) {
      Set(old_.c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
  }
  // tzset makes the C library take up the new TZ at once; localtime_r need not read the variable
  // again by itself.
  static void Set(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(BlLog, FirstLineCreatesTheDaysFile) {
  zotest::TempDir dir;
  bl::BlLog log;
  // The false passed here makes the object echo each line to stderr; with true it stays quiet.
  log.SetFileInfo(dir / "d3odiv", false);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(log.Write("one line"));
  EXPECT_TRUE(log.Write("two"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "one line\ntwo\n");
  std::string file = dir / ("d3odiv_" + LocalDate() + ".log");
  EXPECT_EQ(ReadFile(file), "one line\ntwo\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(log.IsOpen());
}

TEST(BlLog, ExistingFileIsAppendedToAndGetsMode0640) {
  zotest::TempDir dir;
  std::string file = dir / ("m_" + LocalDate() + ".log");
  { std::ofstream(file) << "old\n"; }
  // The mode is set explicitly because the umask may have narrowed it at creation. It has to
  // differ from 0640 for the later check to mean anything.
  chmod(file.c_str(), 0666);
  bl::BlLog log;
  log.SetFileInfo(dir / "m", true);
  EXPECT_TRUE(log.Write("new"));
  EXPECT_EQ(ReadFile(file), "old\nnew\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(BlLog, BackgroundObjectDoesNotEcho) {
  zotest::TempDir dir;
  bl::BlLog log;
  log.SetFileInfo(dir / "m", true);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(log.Write("quiet"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Without SetFileInfo there is no path, so Open and Write fail, while Close on an object that
// never opened still succeeds.
TEST(BlLog, NotConfigured) {
  bl::BlLog log;
  EXPECT_FALSE(log.Open());
  EXPECT_FALSE(log.Write("x"));
  EXPECT_FALSE(log.IsOpen());
  EXPECT_TRUE(log.Close());
}

TEST(BlLog, MissingDirectoryReportsTwicePerLineAndDoesNotEcho) {
  zotest::TempDir dir;
  bl::BlLog log;
  std::string prefix = dir / "missing/m";
  log.SetFileInfo(prefix, false);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(log.Write("lost"));
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  std::string message = "BlFileLogger: can not open " + prefix + "_" + LocalDate() + ".log\n";
  // One Write tries to open twice, and each failure prints its message to stdout. The lost line is
  // not echoed even though echo is on.
  EXPECT_EQ(out, message + message);
  EXPECT_EQ(err, "");
}

TEST(BlLog, OpeningWorksOnceTheDirectoryAppears) {
  zotest::TempDir dir;
  bl::BlLog log;
  log.SetFileInfo(dir / "late/m", true);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(log.Write("lost"));
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(mkdir((dir / "late").c_str(), 0750), 0);
  // The object keeps no lasting failed state: the next Write opens anew. The earlier line is not
  // queued, so the file holds "kept" alone.
  EXPECT_TRUE(log.Write("kept"));
  EXPECT_EQ(ReadFile(dir / ("late/m_" + LocalDate() + ".log")), "kept\n");
}

TEST(BlLog, ANewLocalDateSwitchesToANewFile) {
  zotest::TempDir dir;
  bl::BlLog log;
  log.SetFileInfo(dir / "m", true);
  // 26 hours apart: the two zones never share a date.
  std::string first_date, second_date;
  {
    // POSIX zone strings count west as positive, so UTC-14 is 14 hours ahead and UTC+12 is 12
    // hours behind. At noon UTC on the 10th, the first has the 11th and the second has the 10th.
    // The date moves backwards here, so the switch depends on a different date and not on a later
    // one.
    ZoneScope zone("UTC-14");
    first_date = LocalDate();
    EXPECT_TRUE(log.Write("before"));
    ZoneScope::Set("UTC+12");
    second_date = LocalDate();
    EXPECT_TRUE(log.Write("after"));
  }
  ASSERT_NE(first_date, second_date);
  EXPECT_EQ(ReadFile(dir / ("m_" + first_date + ".log")), "before\n");
  EXPECT_EQ(ReadFile(dir / ("m_" + second_date + ".log")), "after\n");
}

TEST(BlLog, AFailedWriteIsRetriedOnAFreshFile) {
  zotest::TempDir dir;
  std::string mnt = dir / "small";
  ASSERT_EQ(mkdir(mnt.c_str(), 0750), 0);
  std::string result = zotest::InMountNamespace([&]() -> std::string {
    // With 4096 bytes available, the first line of 3001 bytes fits and the second does not.
    // Failures travel back as text, and an empty string means success.
    if (!zotest::MountTmpfs(mnt, "size=4k")) return "mount failed";
    bl::BlLog log;
    log.SetFileInfo(mnt + "/m", true);
    if (!log.Write(std::string(3000, 'a'))) return "first write failed";
    if (log.Write(std::string(3000, 'b'))) return "write beyond the file system's size succeeded";
    if (mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT, "size=1m") != 0) return "remount failed";
    if (!log.Write("after")) return "write after space came back failed";
    std::string content = ReadFile(mnt + "/m_" + LocalDate() + ".log");
    // Only the end of the file is compared, because part of the failed line may stand before it.
    if (content.size() < 6 || content.substr(content.size() - 6) != "after\n") return "content: " + content;
    return "";
  });
  EXPECT_EQ(result, "");
}

TEST(BlLog, UserGroupOwnsEachNewFile) {
  struct passwd* nobody = getpwnam("nobody");
  // Systems without this user skip the test, since there is no owner to compare with.
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  zotest::TempDir dir;
  bl::BlLog log;
  log.SetFileInfo(dir / "m", true);
  log.SetUserGroup("nobody");
  EXPECT_TRUE(log.Write("owned"));
  struct stat st;
  ASSERT_EQ(stat((dir / ("m_" + LocalDate() + ".log")).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
}

}  // namespace
