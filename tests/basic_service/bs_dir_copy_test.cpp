// The directory copy task: tree copies, refusals, names from a hostile
// listing, the separator of a windows target, stop and restart.
#include "bs_dir_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

#include "bs_time.h"
#include "zo_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Polls every 5 ms until the task reports how its walk ended, and gives that status back. It
// serves background copies, whose result cannot be had from CpDir's own return value.
bs::BsStatus WaitEnded(bs::BsDirCopy& task) {
  auto deadline = Clock::now() + std::chrono::seconds(3);
  int64_t size = 0, speed = 0;
  for (;;) {
    bs::BsStatus st = task.QuerySpeed(size, speed);
    // A finished walk shows as a failure status even when it went well, with 778899 as its code,
    // so Ok here means still running. 11710 is passed over too: it is the answer of a task with no
    // speed calculator, not the result of a copy.
    if (st.Failure() && st.ErrorCode() != 11710) return st;
    // The -1 matches no code the tests expect, so a walk that hangs fails the caller's assertion
    // after 3 s instead of blocking the run.
    if (Clock::now() > deadline) return bs::BsStatus(-1, "copy did not end in time");
    bs::time_helper::MSleep(5);
  }
}

// Every regular file below root, as "relative path=content", sorted.
std::vector<std::string> Tree(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    // root is given without a trailing slash, so the relative path keeps its leading one: with
    // root ".../backup/a" the file ".../backup/a/f1" becomes "/f1".
    std::string rel = e.path().string().substr(root.size());
    // Links have to be sorted out first, because is_directory and is_regular_file follow them: a
    // link to /etc would otherwise be listed as a directory. The iterator does not descend into
    // linked directories by default.
    if (e.is_symlink()) {
      out.push_back(rel + "@");
    } else if (e.is_directory()) {
      out.push_back(rel + "/");
    } else if (e.is_regular_file()) {
      out.push_back(rel + "=" + zotest::ReadFile(e.path().string()));
    } else {
      // Whatever is left, such as a fifo, gets a mark of its own, so a special file that was
      // copied by mistake shows up in the comparison.
      out.push_back(rel + "?");
    }
  }
  // Directory iteration has no defined order; sorting is what lets two trees be compared as plain
  // vectors.
  std::sort(out.begin(), out.end());
  return out;
}

// Sources live under data and targets under backup, in a temporary directory made anew for each
// test. Both ends are local file systems owned by the fixture; tasks are locals of a test body and
// get their addresses, so a task is gone before the file systems it works on.
class BsDirCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty()) << "temp dir";
    ASSERT_EQ(mkdir(P("data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("backup").c_str(), 0755), 0);
  }
  std::string P(const std::string& name) const { return dir_ / name; }
  // Builds data/a with three regular files on three levels, plus one link and one fifo that a copy
  // has to leave out. It returns void because the ASSERT macros need that.
  void MakeTree() {
    ASSERT_EQ(mkdir(P("data/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("data/a/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(P("data/a/sub/deeper").c_str(), 0755), 0);
    ASSERT_TRUE(zotest::WriteFile(P("data/a/f1"), "one"));
    ASSERT_TRUE(zotest::WriteFile(P("data/a/sub/f2"), "two"));
    // Larger than one copy chunk of 131072 bytes, so this file takes two rounds: 131072 and then
    // 68928.
    ASSERT_TRUE(zotest::WriteFile(P("data/a/sub/deeper/f3"), std::string(200000, 'z')));
    // The link points at a directory outside the tree; a walk that followed it would copy /etc
    // into the target.
    ASSERT_EQ(symlink("/etc", P("data/a/link").c_str()), 0);
    // Opening a fifo for reading blocks until a writer appears, so a walk that tried to copy it
    // would hang rather than fail.
    ASSERT_EQ(mkfifo(P("data/a/fifo").c_str(), 0600), 0);
  }
  zotest::TempDir dir_{"bs_dcopy"};
  bs::BsFileSystem src_, dst_;
};

TEST_F(BsDirCopyTest, TreeIsCopiedUnderItsOwnNameWithoutLinksOrSpecialFiles) {
  MakeTree();
  bs::BsDirCopy task(&src_, &dst_);
  // The task prints a line for each file it copies; the capture keeps that out of the test output
  // and makes it available for checking.
  testing::internal::CaptureStdout();
  bs::BsStatus st = task.CpDir(P("data/a"), P("backup"), false, false);
  std::string out = testing::internal::GetCapturedStdout();
  // 778899 is the code of a walk that reached its end, so success is checked by this number and
  // not by Ok().
  EXPECT_EQ(st.ErrorCode(), 778899) << st.ErrorDesc();
  EXPECT_EQ(Tree(P("backup/a")),
            (std::vector<std::string>{"/f1=one", "/sub/", "/sub/deeper/",
                                      "/sub/deeper/f3=" + std::string(200000, 'z'),
                                      "/sub/f2=two"}));
  EXPECT_NE(out.find("cpfile " + P("data/a/f1") + "->" + P("backup/a/f1") + "\n"),
            std::string::npos) << out;
  // One line for each of f1, f2 and f3; directories, the link and the fifo print nothing.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);

  // Again over the existing copy: files are overwritten, directories reused.
  ASSERT_TRUE(zotest::WriteFile(P("backup/a/f1"), "stale and longer"));
  // The old f1 holds 16 bytes and the new one 3, so a target that was overwritten without being
  // cut to length would still show the tail of the old text.
  EXPECT_EQ(task.CpDir(P("data/a"), P("backup"), false, false).ErrorCode(), 778899);
  EXPECT_EQ(zotest::ReadFile(P("backup/a/f1")), "one");
}

TEST_F(BsDirCopyTest, EmptySourceMakesTheTargetRoot) {
  ASSERT_EQ(mkdir(P("data/empty").c_str(), 0755), 0);
  bs::BsDirCopy task(&src_, &dst_);
  // Neither backup/new nor backup/new/parent exists yet. With no file to copy, the target root and
  // its missing parents still have to be made.
  EXPECT_EQ(task.CpDir(P("data/empty"), P("backup/new/parent"), false, false).ErrorCode(), 778899);
  EXPECT_TRUE(std::filesystem::is_directory(P("backup/new/parent/empty")));
}

TEST_F(BsDirCopyTest, Refusals) {
  MakeTree();
  // arrange prepares the obstacle in an emptied backup directory just before the copy; code and
  // text are the exact status expected from it.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool fail_if_exist;
    int code;
    std::string text;
  };
  // The cases share one source tree, and the last one renames it away. A case added after it would
  // find no source, so new ones belong before it.
  const Case cases[] = {
      {"target root is a file", [&] { zotest::WriteFile(P("backup/a"), "x"); }, false, 11709,
       "exist file with same name " + P("backup/a")},
      {"target subdirectory is a file",
       [&] { mkdir(P("backup/a").c_str(), 0755); zotest::WriteFile(P("backup/a/sub"), "x"); }, false,
       11709, "exist file with same name " + P("backup/a/sub")},
      {"existing file with failIfExist",
       [&] { mkdir(P("backup/a").c_str(), 0755); zotest::WriteFile(P("backup/a/f1"), "old"); }, true,
       11709, "file(" + P("backup/a/f1") + ") already exist."},
      {"missing source", [&] { std::filesystem::rename(P("data/a"), P("data/gone")); }, false, 11002,
       "can not opendir " + P("data/a") + ", err(2)\n"},
  };
  for (const auto& c : cases) {
    // Rebuilding backup removes what the previous case left there, both its obstacle and any files
    // copied before the refusal.
    std::filesystem::remove_all(P("backup"));
    mkdir(P("backup").c_str(), 0755);
    c.arrange();
    bs::BsDirCopy task(&src_, &dst_);
    testing::internal::CaptureStdout();
    bs::BsStatus st = task.CpDir(P("data/a"), P("backup"), c.fail_if_exist, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.ErrorCode(), c.code) << c.what;
    EXPECT_EQ(st.ErrorDesc(), c.text) << c.what;
    int64_t size = 0, speed = 0;
    // The task keeps the result of the ended walk. No speed calculator is set here, and the answer
    // is still the kept code rather than 11710.
    EXPECT_EQ(task.QuerySpeed(size, speed).ErrorCode(), c.code) << c.what;
  }
}

TEST_F(BsDirCopyTest, ExistingFileIsKeptWhenRefused) {
  MakeTree();
  ASSERT_EQ(mkdir(P("backup/a").c_str(), 0755), 0);
  ASSERT_TRUE(zotest::WriteFile(P("backup/a/f1"), "old"));
  bs::BsDirCopy task(&src_, &dst_);
  testing::internal::CaptureStdout();
  EXPECT_EQ(task.CpDir(P("data/a"), P("backup"), true, false).ErrorCode(), 11709);
  testing::internal::GetCapturedStdout();
  // Finding "old" shows that the refusal comes before the target is opened for writing, since an
  // overwrite leaves nothing of the earlier content.
  EXPECT_EQ(zotest::ReadFile(P("backup/a/f1")), "old");
}

// A source whose listing holds names that would lead out of the tree.
class HostileListingFs : public bs::BsFileSystem {
 public:
  explicit HostileListingFs(std::string bad) : _bad(std::move(bad)) {}
  // Delivers the real listing and adds one entry with the bad name, marked 0x8000, the POSIX type
  // bits of a regular file, so that the walk would take it for something to copy.
  bs::BsStatus GetChildren(const std::string& fname, std::vector<bs::DirChild>& children) override {
    bs::BsStatus st = bs::BsFileSystem::GetChildren(fname, children);
    bs::DirChild evil;
    evil.fname = _bad;
    evil.SetMode(0x8000);
    children.push_back(evil);
    return st;
  }
 private:
  std::string _bad;
};

TEST_F(BsDirCopyTest, ListedNamesThatLeaveTheTreeAreRefused) {
  ASSERT_EQ(mkdir(P("data/a").c_str(), 0755), 0);
  // This file lies beside the source root, so "../secret" listed in data/a leads to something that
  // exists. If the name were accepted, the copy would succeed and leave a trace in the target.
  ASSERT_TRUE(zotest::WriteFile(P("data/secret"), "secret"));
  // The names cover the parent, the directory itself, an empty name, a leading ".." and a ".."
  // hidden behind a harmless first part, so a check of the start of the name alone would not be
  // enough.
  for (std::string bad : {"..", ".", "", "../secret", "x/../../secret"}) {
    HostileListingFs src(bad);
    bs::BsDirCopy task(&src, &dst_);
    testing::internal::CaptureStdout();
    bs::BsStatus st = task.CpDir(P("data/a"), P("backup"), false, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(st.ErrorCode(), 11705) << bad;
    // The target root is made before the listed name is refused, so "/a/" is expected; nothing may
    // appear inside or beside it.
    EXPECT_EQ(Tree(P("backup")), (std::vector<std::string>{"/a/"})) << bad;
  }
}

// A target that reports a windows peer; paths are recorded and carried out
// locally with the backslashes read as "/".
class WindowsTargetFs : public bs::BsFileSystem {
 public:
  bs::BsStatus GetFsInfo(bs::FsInfo& info) override {
    bs::BsStatus st = bs::BsFileSystem::GetFsInfo(info);
    // Just the os type is replaced; it is what makes the task join target paths with a backslash.
    info.os_type = "windows";
    return st;
  }
  bs::BsStatus GetAttr(const std::string& f, bs::BsFileAttr& a) override {
    // Lookups are translated but not recorded, so seen holds just the calls that change the
    // target.
    return bs::BsFileSystem::GetAttr(Local(f), a);
  }
  bs::BsStatus MkDir(const std::string& f, bool all) override {
    // The path is recorded as it came, before Local rewrites it; recording the local form would
    // hide which separator was used.
    seen.push_back("mkdir " + f);
    return bs::BsFileSystem::MkDir(Local(f), all);
  }
  bs::BsStatus MakeSeqWriter(const std::string& f, int flag, bs::FileSeqWriter*& w) override {
    seen.push_back("write " + f);
    return bs::BsFileSystem::MakeSeqWriter(Local(f), flag, w);
  }
  std::vector<std::string> seen;
 private:
  static std::string Local(std::string f) {
    // On Linux a backslash is an ordinary character in a name, so without this step the copy would
    // create odd single names instead of a tree.
    std::replace(f.begin(), f.end(), '\\', '/');
    return f;
  }
};

TEST_F(BsDirCopyTest, WindowsTargetGetsBackslashes) {
  ASSERT_EQ(mkdir(P("data/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(P("data/a/s").c_str(), 0755), 0);
  ASSERT_TRUE(zotest::WriteFile(P("data/a/s/f"), "F"));
  WindowsTargetFs dst;
  bs::BsDirCopy task(&src_, &dst);
  testing::internal::CaptureStdout();
  EXPECT_EQ(task.CpDir(P("data/a"), P("backup"), false, false).ErrorCode(), 778899);
  testing::internal::GetCapturedStdout();
  // The caller's backup path keeps its slashes, and the backslash appears just where the task adds
  // a name. The order matters too: a directory is made before anything is written into it.
  EXPECT_EQ(dst.seen, (std::vector<std::string>{"mkdir " + P("backup") + "\\a",
                                                "mkdir " + P("backup") + "\\a\\s",
                                                "write " + P("backup") + "\\a\\s\\f"}));
  EXPECT_EQ(zotest::ReadFile(P("backup/a/s/f")), "F");
}

TEST_F(BsDirCopyTest, StopEndsTheWalkAndARestartCompletesIt) {
  ASSERT_EQ(mkdir(P("data/a").c_str(), 0755), 0);
  for (const char* name : {"f1", "f2", "f3"}) {
    // At 131072 bytes a second each file needs three windows (131072, 131072 and 37856 bytes), so
    // a stop after 100 ms falls within the first. name[1] is the digit, which gives each file its
    // own content.
    ASSERT_TRUE(zotest::WriteFile(P("data/a/") + name, std::string(300000, name[1])));
  }
  bs::BsDirCopy task(&src_, &dst_);
  bs::BsSpeedCalactor calc(nullptr);
  bs::BsSpeedLimit limit(nullptr);
  limit.SetSpeed(131072);
  // With a calculator in place QuerySpeed answers Ok with figures while the walk runs; without one
  // it could not be told here that bytes have moved.
  task.SetSpeedCalactor(&calc);
  task.SetSpeedLimiter(&limit);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(task.CpDir(P("data/a"), P("backup"), false, true).Ok());
  bs::time_helper::MSleep(100);
  int64_t size = 0, speed = 0;
  ASSERT_TRUE(task.QuerySpeed(size, speed).Ok());
  EXPECT_GT(size, 0);
  limit.SetSpeed(0);  // the wait in hand ends at its window; nothing after it is copied
  EXPECT_TRUE(task.Stop().Ok());  // returns once the thread has ended
  // A stopped walk ends with the same code as a complete one. The line count and the tree size
  // below are what show that it ended early.
  EXPECT_EQ(task.QuerySpeed(size, speed).ErrorCode(), 778899);
  std::string out = testing::internal::GetCapturedStdout();
  // One printed line means one file was begun; the other two were not reached after the stop.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_LT(Tree(P("backup/a")).size(), 3u);

  testing::internal::CaptureStdout();
  // The same task is started again with the limit lifted. The partly written file of the first run
  // has to be copied over from its beginning for the trees to match.
  ASSERT_TRUE(task.CpDir(P("data/a"), P("backup"), false, true).Ok());
  EXPECT_EQ(WaitEnded(task).ErrorCode(), 778899);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Tree(P("backup/a")), Tree(P("data/a")));
}

// A target whose GetAttr of one path holds the walk there until the test has
// asked for a stop, then gives Stop time to set its flags.
class HeldAttrFs : public bs::BsFileSystem {
 public:
  bs::BsStatus GetAttr(const std::string& f, bs::BsFileAttr& a) override {
    if (f == held) {
      reached = true;
      while (!stop_asked) bs::time_helper::MSleep(1);
      bs::time_helper::MSleep(100);
    }
    return bs::BsFileSystem::GetAttr(f, a);
  }
  // A plain string is enough, because the test sets it before the walk starts and clears it after
  // Stop has waited for the thread to end. When empty it matches no path.
  std::string held;
  // reached and stop_asked carry the handshake between the walk's thread and the test's thread,
  // which is why they are atomic.
  std::atomic<bool> reached{false};
  std::atomic<bool> stop_asked{false};
};

TEST_F(BsDirCopyTest, StopBetweenTheWalksCheckAndTheNextFileIsNotLost) {
  ASSERT_EQ(mkdir(P("data/a").c_str(), 0755), 0);
  // 4 MiB is 32 chunks, so a file that was started in spite of the stop would leave something to
  // see.
  ASSERT_TRUE(zotest::WriteFile(P("data/a/big"), std::string(4 << 20, 'b')));
  HeldAttrFs dst;
  dst.held = P("backup/a/big");  // asked after the walk's check, before the file starts
  bs::BsDirCopy task(&src_, &dst);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(task.CpDir(P("data/a"), P("backup"), false, true).Ok());
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (!dst.reached && Clock::now() < deadline) bs::time_helper::MSleep(1);
  ASSERT_TRUE(dst.reached);
  // This has to come before Stop. Stop waits for the walk's thread, and that thread waits in
  // GetAttr for this flag, so the reverse order would block both for good. The 100 ms pause in
  // GetAttr then gives Stop time to act before the walk goes on.
  dst.stop_asked = true;
  EXPECT_TRUE(task.Stop().Ok());
  testing::internal::GetCapturedStdout();
  int64_t size = 0, speed = 0;
  EXPECT_EQ(task.QuerySpeed(size, speed).ErrorCode(), 778899);
  EXPECT_FALSE(std::filesystem::exists(P("backup/a/big")));  // the file never started

  // The next walk is not held back by that stop.
  dst.held.clear();
  testing::internal::CaptureStdout();
  EXPECT_EQ(task.CpDir(P("data/a"), P("backup"), false, false).ErrorCode(), 778899);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Tree(P("backup/a")), Tree(P("data/a")));
}

}  // namespace
