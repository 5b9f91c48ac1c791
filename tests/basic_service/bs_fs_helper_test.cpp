// File-system helpers: the device search over a fake listing (there is no
// /dev/disk/by-id here), separators, forced removal, directory creation with
// parents and transactional writes on a temp-dir fixture.
#include "bs_fs_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "zo_test_support.h"

namespace {

// Serves a scripted listing of /dev/disk/by-id, a scripted os type and
// scripted command results; records the commands it was asked to run.
class FakeFs : public bs::BsFileSystem {
 public:
  // Notes the path before it can fail, so a test can tell that the listing was asked for even when
  // it went wrong. Entries are appended in the order they were added, which decides the winner
  // among several matches.
  bs::BsStatus GetChildren(const std::string& fname, std::vector<bs::DirChild>& children) override {
    listed.push_back(fname);
    if (list_fails) return bs::BsStatus(11002, "can not opendir %s, err(2)\n", fname.c_str());
    children.insert(children.end(), entries.begin(), entries.end());
    return bs::BsStatusOk;
  }
  bs::BsStatus System(const std::string& sh, std::string& result) override {
    commands.push_back(sh);
    result += "out";
    // The command was stored just above, so size() is its number counted from 1. With
    // fail_command_at at 0 no command fails, because the size is at least 1 here.
    if (commands.size() == fail_command_at) return bs::BsStatus(11005, "sh: %s failed.", sh.c_str());
    return bs::BsStatusOk;
  }
  bs::BsStatus GetFsInfo(bs::FsInfo& info) override {
    // The real call fills in the other fields and the scripted os type then replaces its value, so
    // the order of the two steps matters.
    bs::BsFileSystem::GetFsInfo(info);
    info.os_type = os_type;
    return bs::BsStatusOk;
  }
  // mode carries the POSIX file type bits; the tests pass 0x4000 for a directory, 0xA000 for a
  // link, 0x6000 for a block device and 0x8000 for a regular file.
  void Add(const std::string& name, uint32_t mode) {
    bs::DirChild c;
    c.fname = name;
    c.SetMode(mode);
    entries.push_back(c);
  }
  std::vector<bs::DirChild> entries;
  std::vector<std::string> listed, commands;
  size_t fail_command_at = 0;
  bool list_fails = false;
  std::string os_type = "linux";
};

TEST(BsFsHelperDevice, FindDevicePathById) {
  struct Case { const char* what; std::string key; bool fails; int code; std::string path; };
  const Case cases[] = {
      {"suffix match", "SER123", false, 0, "/dev/disk/by-id/wwn-0xSER123"},
      {"directory skipped", "DIRSER", false, 11704, ""},
      {"first of several wins", "dup", false, 0, "/dev/disk/by-id/a-dup"},
      {"empty key takes the first non-directory", "", false, 0, "/dev/disk/by-id/wwn-0xSER123"},
      {"no match", "nothing", false, 11704, ""},
      {"listing fails", "SER123", true, 11002, ""},
  };
  for (const auto& c : cases) {
    FakeFs fs;
    // The order is part of the test. The directory comes first, so it would win wherever its name
    // fits if it were not skipped: "DIRSER" ends that name and no other, hence 11704. "dup" ends
    // two names, and a-dup is listed before b-dup.
    fs.Add("dir-DIRSER", 0x4000);
    fs.Add("wwn-0xSER123", 0xA000);
    fs.Add("a-dup", 0xA000);
    fs.Add("b-dup", 0x6000);
    fs.list_fails = c.fails;
    // A marker value, to see that a failed search leaves the caller's path as it was.
    std::string path = "unchanged";
    bs::BsStatus st = bs::BsFsHelper(&fs).FindDevicePathById(c.key, path);
    EXPECT_EQ(st.ErrorCode(), c.code) << c.what;
    // One search reads the directory once, whether it finds something or not.
    EXPECT_EQ(fs.listed, (std::vector<std::string>{"/dev/disk/by-id"})) << c.what;
    if (c.code == 0) {
      EXPECT_EQ(path, c.path) << c.what;
    } else {
      EXPECT_EQ(path, "unchanged") << c.what;
    }
    if (c.code == 11704) {
      EXPECT_EQ(st.ErrorDesc(), "serial(" + c.key + ") not found device.");
    }
  }
}

TEST(BsFsHelperDevice, ScanRunsTheCommandBeforeEachSearch) {
  struct Case { const char* what; int count; size_t fail_at; int code; size_t commands; };
  // The device is listed from the start, so the command count shows the order of steps: even the
  // case found at once has run one command. With a count of 0 there is no search at all, and the
  // listed device is not found.
  const Case cases[] = {
      {"found at once", 3, 0, 0, 1},
      {"count 0 runs nothing", 0, 0, 11704, 0},
      {"negative count is 0", -4, 0, 11704, 0},
      {"failing command ends the search", 3, 1, 11005, 1},
  };
  for (const auto& c : cases) {
    FakeFs fs;
    fs.Add("scsi-KEY", 0xA000);
    fs.fail_command_at = c.fail_at;
    std::string path;
    bs::BsStatus st = bs::BsFsHelper(&fs).ScanAndFindDeviceById("KEY", "rescan", c.count, path);
    EXPECT_EQ(st.ErrorCode(), c.code) << c.what;
    // With three tries allowed, one command is expected both when the device is found and when the
    // command fails: either outcome ends the loop.
    EXPECT_EQ(fs.commands.size(), c.commands) << c.what;
    if (c.code == 0) {
      EXPECT_EQ(path, "/dev/disk/by-id/scsi-KEY");
    }
  }
}

TEST(BsFsHelperSeparator, OnlyExactlyWindowsGetsABackslash) {
  struct Case { std::string os; std::string sep; };
  // The comparison is exact and case-sensitive, so "Windows" is treated like an unknown system and
  // gets "/".
  for (const Case& c : {Case{"windows", "\\"}, Case{"Windows", "/"}, Case{"", "/"}, Case{"linux", "/"}}) {
    FakeFs fs;
    fs.os_type = c.os;
    std::string sep;
    ASSERT_TRUE(bs::BsFsHelper(&fs).GetSeparator(sep).Ok());
    EXPECT_EQ(sep, c.sep) << c.os;
  }
  bs::BsFileSystem local;
  std::string sep;
  ASSERT_TRUE(bs::BsFsHelper(&local).GetSeparator(sep).Ok());
  EXPECT_EQ(sep, "/");
}

// helper_ is built from the address of fs_, so fs_ has to stay declared before it: members are
// constructed in the order they are declared.
class BsFsHelperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "temp dir"; }
  std::string P(const std::string& name) const { return dir_ / name; }
  zotest::TempDir dir_{"bs_fshelper"};
  bs::BsFileSystem fs_;
  bs::BsFsHelper helper_{&fs_};
};

TEST_F(BsFsHelperTest, RmDirForceRemovesATree) {
  // Files on two levels, because a directory can be removed only after everything in it has gone.
  std::filesystem::create_directories(P("t/a/b"));
  ASSERT_TRUE(zotest::WriteFile(P("t/f"), "1"));
  ASSERT_TRUE(zotest::WriteFile(P("t/a/b/g"), "2"));
  ASSERT_TRUE(helper_.RmDirForce(P("t")).Ok());
  EXPECT_FALSE(fs_.FileExist(P("t")));
  ASSERT_EQ(mkdir(P("empty").c_str(), 0755), 0);
  ASSERT_TRUE(helper_.RmDirForce(P("empty")).Ok());
  EXPECT_FALSE(fs_.FileExist(P("empty")));
}

TEST_F(BsFsHelperTest, RmDirForceRefusals) {
  std::filesystem::create_directories(P("outside"));
  ASSERT_TRUE(zotest::WriteFile(P("outside/keep"), "k"));
  ASSERT_TRUE(zotest::WriteFile(P("plain"), "p"));
  std::filesystem::create_directories(P("withlink"));
  // One link lies inside a tree and the next one stands for the tree itself. Both lead to outside,
  // where the file keep would be lost if a removal followed them.
  ASSERT_EQ(symlink(P("outside").c_str(), P("withlink/ln").c_str()), 0);
  ASSERT_EQ(symlink(P("outside").c_str(), P("toplink").c_str()), 0);
  struct Case { const char* what; std::string path; int code; std::string text; };
  // An entry found inside the tree is reported by its bare name, and the tree itself by its full
  // path. The regular file fails at the listing with errno 20, not a directory, which gives 11020.
  const Case cases[] = {
      {"a link inside", P("withlink"), 11710, "fname(ln) is not support del."},
      {"the tree itself is a link", P("toplink"), 11710, "fname(" + P("toplink") + ") is not support del."},
      {"a regular file", P("plain"), 11020, "can not opendir " + P("plain") + ", err(20)\n"},
  };
  for (const auto& c : cases) {
    bs::BsStatus st = helper_.RmDirForce(c.path);
    EXPECT_EQ(st.ErrorCode(), c.code) << c.what;
    EXPECT_EQ(st.ErrorDesc(), c.text) << c.what;
  }
  EXPECT_EQ(zotest::ReadFile(P("outside/keep")), "k");
  // A refused removal leaves the link in place too, not just the file behind it.
  EXPECT_TRUE(std::filesystem::is_symlink(P("withlink/ln")));
  EXPECT_EQ(zotest::ReadFile(P("plain")), "p");

  // Names a listing should not contain. Added to the path, ".." would lead to the parent directory
  // and "a/b" down a further level, so each is refused with 11705.
  for (std::string bad : {"..", ".", "", "a/b"}) {
    FakeFs fake;
    fake.Add(bad, 0x8000);
    // FakeFs replaces the listing but not the removal calls, so a name that got through would be
    // tried on the real directory. The check after the loop watches for that.
    bs::BsStatus st = bs::BsFsHelper(&fake).RmDirForce(P("outside"));
    EXPECT_EQ(st.ErrorCode(), 11705) << bad;
  }
  EXPECT_EQ(zotest::ReadFile(P("outside/keep")), "k");
}

TEST_F(BsFsHelperTest, MkDirWithParent) {
  ASSERT_TRUE(helper_.MkDirWithParent(P("a/b/c")).Ok());
  EXPECT_TRUE(std::filesystem::is_directory(P("a/b/c")));
  // The trailing slash names no further level, so the call has to make x/y and end well.
  ASSERT_TRUE(helper_.MkDirWithParent(P("x/y/")).Ok());
  EXPECT_TRUE(std::filesystem::is_directory(P("x/y")));
  bs::BsStatus st = helper_.MkDirWithParent(P("a/b"));
  // Unlike mkdir -p, an existing directory is an error: errno 17 gives 11017. Callers who do not
  // mind an existing one have to allow for that code.
  EXPECT_EQ(st.ErrorCode(), 11017);

  // Relative to the working directory.
  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  st = helper_.MkDirWithParent("r/s/t");
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked; a failed check then leaves later tests where they started.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  EXPECT_TRUE(st.Ok()) << st.ErrorDesc();
  EXPECT_TRUE(std::filesystem::is_directory(P("r/s/t")));
}

// A file system that denies every path exists: the walk up must still end.
class NothingExistsFs : public bs::BsFileSystem {
 public:
  bool FileExist(const std::string&) override { return false; }
  bs::BsStatus MkDir(const std::string& fname, bool) override {
    // Records each request without making anything, so the paths and their order can be compared.
    made.push_back(fname);
    return bs::BsStatusOk;
  }
  std::vector<std::string> made;
};

TEST(BsFsHelperBounds, WalkUpStopsAtTheRootAndAtDot) {
  NothingExistsFs fs;
  ASSERT_TRUE(bs::BsFsHelper(&fs).MkDirWithParent("/p/q").Ok());
  // The walk goes up from /p/q to /p and then to "/", whose parent is "/" again, and has to stop
  // there. Creation then runs downwards, so each parent comes before its child.
  EXPECT_EQ(fs.made, (std::vector<std::string>{"/", "/p", "/p/q"}));
  fs.made.clear();
  ASSERT_TRUE(bs::BsFsHelper(&fs).MkDirWithParent("p/q").Ok());
  // A relative path ends at ".", the parent of a single name, in the same way.
  EXPECT_EQ(fs.made, (std::vector<std::string>{".", "p", "p/q"}));
}

TEST_F(BsFsHelperTest, TransactionWrite) {
  std::filesystem::create_directories(P("d"));
  std::filesystem::create_directories(P("t"));
  ASSERT_TRUE(zotest::WriteFile(P("d/f"), "old"));

  // An empty temp directory puts the temporary file beside the target, under the target's name
  // with .transaction_temp added. The rename takes it away, so it must be gone afterwards.
  ASSERT_TRUE(helper_.TransactionWrite(P("d/f"), "new1", "").Ok());
  EXPECT_EQ(zotest::ReadFile(P("d/f")), "new1");
  EXPECT_FALSE(fs_.FileExist(P("d/f.transaction_temp")));

  // With a separate directory the temporary file has the target's own name, here t/f, and the
  // rename moves it over d/f.
  ASSERT_TRUE(helper_.TransactionWrite(P("d/f"), "new2", P("t")).Ok());
  EXPECT_EQ(zotest::ReadFile(P("d/f")), "new2");
  EXPECT_FALSE(fs_.FileExist(P("t/f")));

  // The temporary name would be the target itself: the suffix form is used.
  for (const std::string& temp : {P("d"), P("d/"), P("d/.")}) {
    // The content includes the spelling of the directory, so each round writes something different
    // and a write that did nothing could not pass on the text of the round before.
    ASSERT_TRUE(helper_.TransactionWrite(P("d/f"), "new3" + temp, temp).Ok()) << temp;
    EXPECT_EQ(zotest::ReadFile(P("d/f")), "new3" + temp);
    // Counts the entries of d: just the target may be left, whatever name the temporary file had.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(P("d")),
                            std::filesystem::directory_iterator()), 1);
  }
}

TEST_F(BsFsHelperTest, TransactionWriteAcrossFileSystemsFailsAtTheRename) {
  // Serves to get a name that is not taken; the same name is then used for the directory on the
  // other file system.
  zotest::TempDir shm_dir("bs_fshelper_shm");
  ASSERT_FALSE(shm_dir.path().empty());
  // TempDir makes its directories under /tmp; the other side lives in /dev/shm.
  std::string other = "/dev/shm/" + std::filesystem::path(shm_dir.path()).filename().string();
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_TRUE(zotest::WriteFile(P("f"), "old"));
  bs::BsStatus st = helper_.TransactionWrite(P("f"), "new", other);
  // The file is read and its directory removed before the first expectation, so nothing stays in
  // /dev/shm even when one of them fails.
  std::string left = zotest::ReadFile(other + "/f");
  std::filesystem::remove_all(other);
  // rename cannot move a file between file systems and fails with errno 18, which gives 11018. The
  // target is not touched until the rename, so it keeps "old".
  EXPECT_EQ(st.ErrorCode(), 11018);
  EXPECT_EQ(left, "new");  // the written temporary file stays
  EXPECT_EQ(zotest::ReadFile(P("f")), "old");
}

TEST_F(BsFsHelperTest, TransactionWriteTellsLookAlikeDirectoriesOfTwoFileSystemsApart) {
  // The roots of two fresh tmpfs mounts share inode number and mode; only the
  // device tells them apart.
  std::string failure = zotest::InMountNamespace([&]() -> std::string {
    const std::string a = P("a"), b = P("b");
    if (mkdir(a.c_str(), 0755) != 0 || mkdir(b.c_str(), 0755) != 0) return "mkdir failed";
    if (!zotest::MountTmpfs(a, "size=1m,mode=755") || !zotest::MountTmpfs(b, "size=1m,mode=755")) {
      return "tmpfs mount failed";
    }
    struct stat sa, sb;
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return "stat failed";
    // Checks the premise of the test. If inode or mode differed, a comparison that leaves out the
    // device would tell the mounts apart as well, and a pass would prove nothing.
    if (sa.st_ino != sb.st_ino || sa.st_mode != sb.st_mode) return "the two roots are not look-alikes";
    if (!zotest::WriteFile(a + "/f", "old")) return "cannot write the target";
    // The temporary file has to go to b/f and the rename then fails across the mounts. If b were
    // taken for the target's own directory, the suffix form would be used in a and the write would
    // succeed.
    bs::BsStatus st = helper_.TransactionWrite(a + "/f", "new", b);
    std::string out;
    // Every deviation is added to the text instead of ending at the first, so one failing run
    // shows all of them; an empty text means the test passed.
    if (st.ErrorCode() != 11018) out += "code " + std::to_string(st.ErrorCode()) + "; ";
    if (zotest::ReadFile(b + "/f") != "new") out += "no temporary file on the other mount; ";
    if (zotest::ReadFile(a + "/f") != "old") out += "target changed; ";
    if (fs_.FileExist(a + "/f.transaction_temp")) out += "temporary file beside the target; ";
    return out;
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
