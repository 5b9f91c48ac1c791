// The local file system: records, main paths and a table of failures with
// their codes and texts, on a temp-dir fixture.
#include "bs_fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <climits>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "zo_test_support.h"

namespace {

// Checks the path-based operations of bs::BsFileSystem against a real temp directory, using system
// calls such as lstat, symlink and readlink as an independent view of the result. Successful paths
// come first, then tables that pair each failing call with its expected code and text. Every
// fixture test arranges its own files under dir_ and reaches them through P(). Some tests write
// inside directories made by the non-recursive MkDir, which have no execute bits, so they need a
// user who may bypass that permission, such as root. The last test attaches a loop device, which
// also needs such rights.
class BsFsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()) << "temp dir"; }
  std::string P(const std::string& name) const { return dir_ / name; }
  zotest::TempDir dir_{"bs_fs"};
  bs::BsFileSystem fs_;
};

// Sorted because a directory listing comes in no fixed order, so tests can compare against a
// literal list.
std::vector<std::string> Names(const std::vector<bs::DirChild>& children) {
  std::vector<std::string> names;
  for (const auto& c : children) names.push_back(c.fname);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(BsFsRecords, DefaultsAndModeTests) {
  bs::BsFileAttr attr;
  // The one numeric field here with a default other than zero; the sums below cover the rest in
  // two checks.
  EXPECT_EQ(attr.blocksize, 512u);
  EXPECT_EQ(attr.size + attr.blocks + attr.atime + attr.mtime + attr.ctime + attr.ino, 0u);
  EXPECT_EQ(attr.mode + attr.uid + attr.gid, 0u);
  bs::FsInfo info;
  EXPECT_TRUE(info.version.empty() && info.os_type.empty() && info.os_version.empty() &&
              info.scheme.empty());
  bs::DirChild child;
  // Octal 040755 is 0x41ED: type bits 0x4000 for a directory plus the permissions. Likewise
  // 0100644 is 0x81A4, a regular file with type 0x8000.
  child.SetMode(040755);
  EXPECT_TRUE(child.ModeIs(0x4000));
  EXPECT_FALSE(child.ModeIs(0x8000));
  attr.SetMode(0100644);
  EXPECT_TRUE(attr.ModeIs(0x8000));
}

TEST(BsFsRecords, FsInfoNamesSchemeAndOs) {
  // The constructor argument is the scheme name that GetFsInfo reports back; without one it is
  // "local".
  bs::BsFileSystem local, other("grpc");
  bs::FsInfo info;
  ASSERT_TRUE(local.GetFsInfo(info).Ok());
  EXPECT_EQ(info.version, "1.0");
  EXPECT_EQ(info.os_type, "linux");
  EXPECT_EQ(info.os_version, "");
  EXPECT_EQ(info.scheme, "local");
  ASSERT_TRUE(other.GetFsInfo(info).Ok());
  EXPECT_EQ(info.scheme, "grpc");
}

TEST_F(BsFsTest, WholeFileRoundTripSizeTruncateAndAttributes) {
  std::string data(5000, 'q');
  ASSERT_TRUE(fs_.WriteAll(P("f"), data).Ok());
  // Filled beforehand to show that ReadAll replaces the string and does not append to it.
  std::string back = "old";
  ASSERT_TRUE(fs_.ReadAll(P("f"), back).Ok());
  EXPECT_EQ(back, data);
  int64_t size = -1;
  ASSERT_TRUE(fs_.FileSize(P("f"), size).Ok());
  EXPECT_EQ(size, 5000);

  // Truncate can also lengthen: from 5000 to 7000 bytes, with the 2000 added bytes reading as
  // zeros.
  ASSERT_TRUE(fs_.Truncate(P("f"), 7000).Ok());
  ASSERT_TRUE(fs_.ReadAll(P("f"), back).Ok());
  EXPECT_EQ(back, data + std::string(2000, '\0'));

  ASSERT_TRUE(fs_.WriteAll(P("f"), "").Ok());  // empties the file
  // Reading an empty file must clear this value; a ReadAll that returned early on size 0 without
  // touching the output would fail here.
  back = "x";
  ASSERT_TRUE(fs_.ReadAll(P("f"), back).Ok());
  EXPECT_EQ(back, "");

  bs::BsFileAttr attr;
  ASSERT_TRUE(fs_.GetAttr(P("f"), attr).Ok());
  struct stat st;
  // Gives the reference values straight from the system. Times are compared in whole seconds, as
  // st_mtime holds them.
  ASSERT_EQ(lstat(P("f").c_str(), &st), 0);
  EXPECT_EQ(attr.ino, st.st_ino);
  EXPECT_EQ(attr.mode, st.st_mode);
  EXPECT_EQ(attr.mtime, static_cast<uint64_t>(st.st_mtime));
  EXPECT_EQ(attr.blocksize, static_cast<uint32_t>(st.st_blksize));
  EXPECT_TRUE(attr.ModeIs(0x8000));
}

TEST_F(BsFsTest, LinksDescribeThemselvesButAreFollowedForSizeAndExistence) {
  ASSERT_TRUE(fs_.WriteAll(P("target"), "12345").Ok());
  // Two links, one to a 5-byte file and one to a name that does not exist, separate the calls that
  // look at the link from those that go through it.
  ASSERT_EQ(symlink(P("target").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(symlink(P("missing").c_str(), P("dangling").c_str()), 0);
  bs::BsFileAttr attr;
  ASSERT_TRUE(fs_.GetAttr(P("link"), attr).Ok());
  // 0xA000 is the symbolic link type, so GetAttr describes the link itself, while FileSize below
  // gives the target's 5 bytes.
  EXPECT_TRUE(attr.ModeIs(0xA000));
  int64_t size = 0;
  ASSERT_TRUE(fs_.FileSize(P("link"), size).Ok());
  EXPECT_EQ(size, 5);
  EXPECT_TRUE(fs_.FileExist(P("link")));
  // The link is there as a directory entry, but existence is judged by its target, which is
  // missing.
  EXPECT_FALSE(fs_.FileExist(P("dangling")));
  EXPECT_FALSE(fs_.FileExist(P("missing")));

  std::vector<bs::DirChild> children;
  ASSERT_TRUE(fs_.GetChildren(dir_.path(), children).Ok());
  for (const auto& c : children) {
    if (c.fname == "link" || c.fname == "dangling") {
      // A child's mode is also the link's own, so even the dangling one has a type although there
      // is no target to ask.
      EXPECT_TRUE(c.ModeIs(0xA000)) << c.fname;
    }
  }
}

TEST_F(BsFsTest, ChildrenAreAppendedWithoutDotEntries) {
  ASSERT_TRUE(fs_.MkDir(P("d"), false).Ok());
  // Starts with one entry so that a GetChildren that cleared the vector would be noticed. Callers
  // who reuse a vector must clear it themselves.
  std::vector<bs::DirChild> children(1);
  children[0].fname = "kept";
  ASSERT_TRUE(fs_.GetChildren(P("d"), children).Ok());
  ASSERT_EQ(children.size(), 1u);  // empty directory: nothing appended

  ASSERT_TRUE(fs_.WriteAll(P("d/a"), "1").Ok());
  ASSERT_TRUE(fs_.MkDir(P("d/sub"), false).Ok());
  // The trailing slash must make no difference. Comparing the full list also shows that "." and
  // ".." are left out and that "kept" survived.
  ASSERT_TRUE(fs_.GetChildren(P("d/"), children).Ok());
  EXPECT_EQ(Names(children), (std::vector<std::string>{"a", "kept", "sub"}));
}

TEST_F(BsFsTest, DirectoriesAndRemoval) {
  ASSERT_TRUE(fs_.MkDir(P("x/y/z"), true).Ok());
  EXPECT_TRUE(fs_.MkDir(P("x/y/z"), true).Ok());  // existing: fine with parents
  struct stat st;
  ASSERT_EQ(stat(P("x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_TRUE(fs_.WriteAll(P("x/y/z/f"), "data").Ok());
  // With the flag set, the whole tree goes, including the file three levels down; without it a
  // directory that is not empty is refused with 11039.
  ASSERT_TRUE(fs_.RmDir(P("x"), true).Ok());
  EXPECT_FALSE(fs_.FileExist(P("x")));
  EXPECT_TRUE(fs_.RmDir(P("x"), true).Ok());  // missing: success

  ASSERT_TRUE(fs_.MkDir(P("single"), false).Ok());
  ASSERT_EQ(stat(P("single").c_str(), &st), 0);
  // Checks that no permission beyond 0640 is set, rather than an exact value, because the umask
  // may remove more. 0640 and 0600 both pass; 0755 would leave 0115 and fail.
  EXPECT_EQ(st.st_mode & 0777 & ~0640, 0u);
  ASSERT_TRUE(fs_.RmDir(P("single"), false).Ok());

  ASSERT_TRUE(fs_.WriteAll(P("a"), "1").Ok());
  ASSERT_TRUE(fs_.Rename(P("a"), P("b")).Ok());
  EXPECT_FALSE(fs_.FileExist(P("a")));
  ASSERT_TRUE(fs_.DelFile(P("b")).Ok());
  EXPECT_FALSE(fs_.FileExist(P("b")));
}

TEST_F(BsFsTest, ForcedRemovalDoesNotFollowLinksOutOfTheTree) {
  ASSERT_TRUE(fs_.MkDir(P("outside"), false).Ok());
  ASSERT_TRUE(fs_.WriteAll(P("outside/keep"), "k").Ok());
  ASSERT_TRUE(fs_.MkDir(P("tree"), false).Ok());
  // The link inside the tree points to a directory outside it. Removal must delete the link as an
  // entry; descending through it would delete outside/keep.
  ASSERT_EQ(symlink(P("outside").c_str(), P("tree/out").c_str()), 0);
  ASSERT_TRUE(fs_.RmDir(P("tree"), true).Ok());
  EXPECT_FALSE(fs_.FileExist(P("tree")));
  EXPECT_EQ(zotest::ReadFile(P("outside/keep")), "k");
}

TEST_F(BsFsTest, EnvironmentAndShell) {
  setenv("BS_FS_TEST_VAR", "value1", 1);
  std::string var = "before";
  ASSERT_TRUE(fs_.GetEnv("BS_FS_TEST_VAR", var).Ok());
  EXPECT_EQ(var, "value1");
  std::string out;
  // The command goes through a shell, which is what makes the semicolon work. The output is
  // returned unaltered, with its final newline.
  ASSERT_TRUE(fs_.System("echo hello; exit 3", out).Ok());  // exit status is not looked at
  EXPECT_EQ(out, "hello\n");
}

TEST_F(BsFsTest, SeqWriterFlagsChooseTheStdioMode) {
  struct Case { int flag; std::string expect; };
  const Case cases[] = {
      {3, "new"},              // create and truncate
      {0x28, "oldnew"},        // append wins over update
      {0x08, "oldnew"},
      {0x20, "newx"},          // update: kept content, written from the start
  };
  for (const auto& c : cases) {
    // The fourth character tells the modes apart: "new" over "oldx" gives "newx" if the content is
    // kept and "new" if it is cut.
    ASSERT_TRUE(fs_.WriteAll(P("w"), "oldx").Ok());
    // The append cases start from "old" instead, so the expected result is "old" plus "new".
    if (c.flag == 0x28 || c.flag == 0x08) {
      ASSERT_TRUE(fs_.WriteAll(P("w"), "old").Ok());
    }
    bs::FileSeqWriter* w = nullptr;
    ASSERT_TRUE(fs_.MakeSeqWriter(P("w"), c.flag, w).Ok()) << c.flag;
    ASSERT_TRUE(w->Write("new", 3).Ok());
    // The file is read after deletion, because a writer that replaces content may not have cut it
    // to its final length before that.
    delete w;
    EXPECT_EQ(zotest::ReadFile(P("w")), c.expect) << c.flag;
  }
}

// The descriptor of this process that is open on path, -1 when none is.
int FdOpenOn(const std::string& path) {
  // Looks at descriptors 0 to 1023 and returns the lowest match. Numbers that are not open make
  // readlink fail with -1 and are passed over.
  for (int fd = 0; fd < 1024; ++fd) {
    char link[PATH_MAX];
    // readlink adds no terminating zero, so the string below is built from the returned length.
    // The kernel reports the resolved absolute path, so path has to be given in that form to
    // match.
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1);
    if (n > 0 && std::string(link, n) == path) return fd;
  }
  return -1;
}

TEST_F(BsFsTest, StreamsHoldCloseOnExecDescriptors) {
  ASSERT_TRUE(fs_.WriteAll(P("cl"), "x").Ok());
  // The five stream types are handled alike through void*. Each drop must cast back to the same
  // type its make returned, since deleting through another type would be undefined.
  struct Case { const char* what; std::function<void*()> make; std::function<void(void*)> drop; };
  bs::FileSeqWriter* sw = nullptr;
  bs::FileRandomWriter* rw = nullptr;
  bs::FileSeqReader* sr = nullptr;
  bs::FileRandomReader* rr = nullptr;
  bs::FileRandomAccess* ra = nullptr;
  // The file already exists, so flags that neither create nor empty it are enough: 0x20 for the
  // sequential writer and 0 for the random ones.
  const Case cases[] = {
      {"seq writer", [&]() -> void* { return fs_.MakeSeqWriter(P("cl"), 0x20, sw).Ok() ? sw : nullptr; },
       [](void* p) { delete static_cast<bs::FileSeqWriter*>(p); }},
      {"random writer", [&]() -> void* { return fs_.MakeRandonWriter(P("cl"), 0, rw).Ok() ? rw : nullptr; },
       [](void* p) { delete static_cast<bs::FileRandomWriter*>(p); }},
      {"seq reader", [&]() -> void* { return fs_.MakeSeqReader(P("cl"), sr).Ok() ? sr : nullptr; },
       [](void* p) { delete static_cast<bs::FileSeqReader*>(p); }},
      {"random reader", [&]() -> void* { return fs_.MakeRandomReader(P("cl"), rr).Ok() ? rr : nullptr; },
       [](void* p) { delete static_cast<bs::FileRandomReader*>(p); }},
      {"random access", [&]() -> void* { return fs_.MakeRandomAccess(P("cl"), 0, ra).Ok() ? ra : nullptr; },
       [](void* p) { delete static_cast<bs::FileRandomAccess*>(p); }},
  };
  for (const auto& c : cases) {
    void* stream = c.make();
    ASSERT_NE(stream, nullptr) << c.what;
    // One stream is open on the file at a time, so the descriptor found belongs to it, and finding
    // none after the drop shows that it was closed.
    int fd = FdOpenOn(P("cl"));
    EXPECT_GE(fd, 0) << c.what;
    // The guard matters: fcntl on -1 returns -1, which has all bits set, so the flag test would
    // pass for a descriptor that does not exist.
    if (fd >= 0) {
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.what;
    }
    c.drop(stream);
    EXPECT_EQ(FdOpenOn(P("cl")), -1) << c.what << ": deletion closes the file";
  }
}

// Every failure: operation, arrangement, code, text.
TEST_F(BsFsTest, FailuresCarryErrnoCodeAndText) {
  ASSERT_TRUE(fs_.WriteAll(P("file"), "abc").Ok());
  ASSERT_TRUE(fs_.MkDir(P("full"), false).Ok());
  ASSERT_TRUE(fs_.WriteAll(P("full/x"), "1").Ok());
  ASSERT_TRUE(fs_.MkDir(P("empty"), false).Ok());
  const std::string missing = P("missing");
  const std::string in_missing = P("missing/f");
  // Removes the variable in case the environment that started the test had it set.
  unsetenv("BS_FS_TEST_UNSET");

  struct Case {
    const char* what;
    std::function<bs::BsStatus()> call;
    // Either the exact code expected, or -1 where any nonzero code will do and the text alone is
    // fixed.
    int code;
    std::string text;
  };
  // Outputs shared by the lambdas through reference capture, so they must outlive the table.
  std::string s;
  int64_t i64 = 0;
  std::vector<bs::DirChild> kids;
  bs::BsFileAttr attr;
  // Exact codes are 11000 plus errno, so errno 2 gives 11002 and errno 39 gives 11039, while the
  // texts carry the bare errno. The rename across file systems relies on /dev/shm being mounted
  // apart from the temp directory; on the same file system it would succeed.
  const Case cases[] = {
      {"WriteAll into missing dir", [&] { return fs_.WriteAll(in_missing, "x"); }, 11002,
       "fopen(" + in_missing + ") failed, errno(2)"},
      {"WriteAll onto a directory", [&] { return fs_.WriteAll(P("empty"), "x"); }, 11021,
       "fopen(" + P("empty") + ") failed, errno(21)"},
      {"ReadAll missing", [&] { return fs_.ReadAll(missing, s); }, 11002,
       "stat file(" + missing + ") failed, errno(2)"},
      {"FileSize missing", [&] { return fs_.FileSize(missing, i64); }, 11002,
       "stat file(" + missing + ") failed, errno(2)"},
      {"Truncate missing", [&] { return fs_.Truncate(missing, 1); }, 11002,
       "truncate file(" + missing + ") failed, errno(2)"},
      {"MkDir existing", [&] { return fs_.MkDir(P("empty"), false); }, 11017,
       "mkdir " + P("empty") + " failed: 17"},
      {"MkDir missing parent", [&] { return fs_.MkDir(in_missing, false); }, 11002,
       "mkdir " + in_missing + " failed: 2"},
      {"MkDir all under a file", [&] { return fs_.MkDir(P("file/sub"), true); }, -1,
       "can not mkdir " + P("file/sub")},
      {"RmDir not empty", [&] { return fs_.RmDir(P("full"), false); }, 11039,
       "rm " + P("full") + " failed: 39"},
      {"RmDir a file", [&] { return fs_.RmDir(P("file"), false); }, 11020,
       "rm " + P("file") + " failed: 20"},
      {"GetChildren missing", [&] { return fs_.GetChildren(missing, kids); }, 11002,
       "can not opendir " + missing + ", err(2)\n"},
      {"GetChildren of a file", [&] { return fs_.GetChildren(P("file"), kids); }, 11020,
       "can not opendir " + P("file") + ", err(20)\n"},
      {"Rename missing", [&] { return fs_.Rename(missing, P("b")); }, 11002,
       "rename " + missing + " to " + P("b") + " failed, err: 2"},
      {"Rename across file systems", [&] { return fs_.Rename(P("file"), "/dev/shm/bs_fs_xdev"); },
       11018, "rename " + P("file") + " to /dev/shm/bs_fs_xdev failed, err: 18"},
      {"DelFile directory", [&] { return fs_.DelFile(P("empty")); }, 11021,
       "remove file " + P("empty") + " failed, err(21)"},
      {"GetEnv unset", [&] { return fs_.GetEnv("BS_FS_TEST_UNSET", s); }, -1,
       "env BS_FS_TEST_UNSET not exist."},
      {"GetAttr missing", [&] { return fs_.GetAttr(missing, attr); }, 11002,
       "get file(" + missing + ") attr failed. errno: 2"},
  };
  for (const auto& c : cases) {
    // Reset before each call, so a change seen afterwards comes from this case and not from an
    // earlier one.
    s = "untouched";
    bs::BsStatus st = c.call();
    EXPECT_TRUE(st.Failure()) << c.what;
    if (c.code != -1) {
      EXPECT_EQ(st.ErrorCode(), c.code) << c.what;
    }
    if (c.code == -1) {
      EXPECT_NE(st.ErrorCode(), 0) << c.what;
    }
    EXPECT_EQ(st.ErrorDesc(), c.text) << c.what;
    // rfind with position 0 is a starts-with test on the case name. Renaming the ReadAll or GetEnv
    // case would silently drop this check that a failed call leaves its output alone.
    if (std::string(c.what).rfind("ReadAll", 0) == 0 || std::string(c.what).rfind("GetEnv", 0) == 0) {
      EXPECT_EQ(s, "untouched") << c.what;
    }
  }
  EXPECT_EQ(zotest::ReadFile(P("file")), "abc");  // the cross-device rename moved nothing
}

TEST_F(BsFsTest, MakeFailuresHandOutNothing) {
  const std::string missing = P("missing");
  bs::FileSeqWriter* sw = nullptr;
  bs::FileRandomWriter* rw = nullptr;
  bs::FileSeqReader* sr = nullptr;
  bs::FileRandomReader* rr = nullptr;
  bs::FileRandomAccess* ra = nullptr;
  struct Case { const char* what; bs::BsStatus st; std::string text; };
  // All five calls run here, while the table is built, and share one path. If one of them created
  // the file, a later open would succeed and its 11002 would be missing.
  const Case cases[] = {
      {"seq writer, update", fs_.MakeSeqWriter(missing, 0x20, sw), "fopen file(" + missing + ") failed, errno(2)"},
      {"random writer, no create", fs_.MakeRandonWriter(missing, 0, rw), "open file(" + missing + ") failed, errno(2)"},
      {"seq reader", fs_.MakeSeqReader(missing, sr), "fopen file(" + missing + ") failed, errno(2)"},
      {"random reader", fs_.MakeRandomReader(missing, rr), "open file(" + missing + ") failed, errno(2)"},
      {"random access, no create", fs_.MakeRandomAccess(missing, 0, ra), "open file(" + missing + ") failed, errno(2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.st.ErrorCode(), 11002) << c.what;
    EXPECT_EQ(c.st.ErrorDesc(), c.text) << c.what;
  }
  // A failed Make leaves the caller's pointer as it was, so there is nothing to delete after an
  // error.
  EXPECT_TRUE(sw == nullptr && rw == nullptr && sr == nullptr && rr == nullptr && ra == nullptr);
  EXPECT_FALSE(fs_.FileExist(missing));  // opening to read or without create never creates
}

TEST(BsFsDevice, BlockDeviceSizeIsItsLength) {
  // A loop device over a 1 MiB file; losetup is part of the platform here.
  zotest::TempDir dir("bs_fs_blk");
  ASSERT_FALSE(dir.path().empty());
  std::string img = dir / "img";
  ASSERT_TRUE(zotest::WriteFile(img, std::string(1 << 20, '\0')));
  // Prints the name of the device it attached. Error output is thrown away, so a failure shows as
  // an empty string once the newline is stripped.
  std::string dev = zotest::RunCapture("losetup --find --show " + img + " 2>/dev/null");
  while (!dev.empty() && dev.back() == '\n') dev.pop_back();
  ASSERT_FALSE(dev.empty()) << "losetup failed";
  bs::BsFileSystem fs;
  int64_t size = 0;
  bs::BsStatus st = fs.FileSize(dev, size);
  // Detached before the result is asserted: a failing ASSERT returns at once and would leave the
  // device attached.
  zotest::RunCapture("losetup -d " + dev);
  ASSERT_TRUE(st.Ok()) << st.ErrorDesc();
  // stat reports a size of 0 for a block device on Linux, so the 1048576 bytes have to come from
  // the device itself.
  EXPECT_EQ(size, 1 << 20);
}

}  // namespace
