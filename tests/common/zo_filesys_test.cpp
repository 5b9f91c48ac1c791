// File-system command wrappers and the occupied-size walker, on real files, a real ext4
// image and real mounts in a private mount namespace.
#include "zo_filesys.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "zo_test_support.h"

namespace {

class ZoFilesysTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string& name, const std::string& data) const {
    zotest::WriteFile(Path(name), data);
  }
  static bool Exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  static uint64_t Blocks(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return static_cast<uint64_t>(st.st_blocks) * 512;
  }

  zotest::TempDir tmp_{"zo_filesys"};
  const std::string dir_ = tmp_.path();
};

TEST_F(ZoFilesysTest, MoveRenamesIntoFileOrDirectoryAndReportsFailure) {
  WriteFile("a", "data");
  ASSERT_EQ(mkdir(Path("sub").c_str(), 0750), 0);

  EXPECT_TRUE(Move(Path("a"), Path("b")));
  EXPECT_FALSE(Exists(Path("a")));
  EXPECT_TRUE(Exists(Path("b")));

  EXPECT_TRUE(Move(Path("b"), Path("sub/")));
  EXPECT_TRUE(Exists(Path("sub/b")));

  // A source that is gone is a failed move, not a success.
  EXPECT_FALSE(Move(Path("missing"), Path("c")));
  EXPECT_FALSE(Exists(Path("c")));
}

TEST_F(ZoFilesysTest, MoveOverwritesTheDestinationFile) {
  WriteFile("diff_file", "new");
  WriteFile("disk.qcow2", "old contents");
  ASSERT_TRUE(Move(Path("diff_file"), Path("disk.qcow2")));
  EXPECT_EQ(zotest::ReadFile(Path("disk.qcow2")), "new");
}

TEST_F(ZoFilesysTest, ArgumentsNeverReachAShell) {
  std::string witness = Path("witness");
  std::string evil = Path("x;touch ") + witness;
  EXPECT_FALSE(DirDelete(evil + " $(touch " + witness + ")") && Exists(witness));
  EXPECT_FALSE(Mounted(Path("y`touch ") + witness + "`"));
  std::string literal = Path("z;$(id)`id`");
  EXPECT_TRUE(Mkdir(literal));
  EXPECT_TRUE(Exists(literal));  // the name arrives as it was written
  EXPECT_FALSE(Exists(witness));
}

TEST_F(ZoFilesysTest, DirectoryCommandsJudgeTheirOutcome) {
  EXPECT_TRUE(MkdirWithP(Path("p/q/r")));
  EXPECT_TRUE(Exists(Path("p/q/r")));
  EXPECT_FALSE(Mkdir(Path("p/q/r")));  // exists already
  WriteFile("p/q/r/f", "x");
  EXPECT_TRUE(FileCopy(Path("p/q/r/f"), Path("g")));
  EXPECT_TRUE(DirCopy(Path("p"), Path("p2")));
  EXPECT_TRUE(Exists(Path("p2/q/r/f")));
  EXPECT_FALSE(FileCopy(Path("nothing"), Path("h")));
  EXPECT_TRUE(DirDelete(Path("p")));
  EXPECT_FALSE(Exists(Path("p")));
  EXPECT_TRUE(IsDirExist(Path("g")));
  EXPECT_FALSE(IsDirExist(Path("p")));
}

TEST_F(ZoFilesysTest, RescanLunAndMkfsRunTheirExactCommandLines) {
  std::string log = Path("args");
  std::ofstream(Path("rescan-scsi-bus")) << "echo \"$@\" > " << log << "\n";
  EXPECT_TRUE(RescanLun(dir_));
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "-r -i");
  EXPECT_FALSE(RescanLun(Path("nowhere")));

  std::string image = Path("img");
  ASSERT_EQ(truncate((WriteFile("img", ""), image).c_str(), 8 << 20), 0);
  EXPECT_TRUE(Mkfs(image, "ext4"));
  EXPECT_FALSE(Mkfs(image, "no-such-fs-type"));
}

TEST_F(ZoFilesysTest, OccupiedSizeCountsAllocatedBlocks) {
  WriteFile("one", "x");
  WriteFile("empty", "");
  int fd = open(Path("sparse").c_str(), O_CREAT | O_WRONLY, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "y", 1, 64 << 20), 1);
  close(fd);

  struct Case { const char* name; } cases[] = {{"one"}, {"empty"}, {"sparse"}};
  for (const auto& c : cases) {
    uint64_t size = 12345;
    ASSERT_TRUE(GetPathItselfOccupyDiskSize(Path(c.name), size)) << c.name;
    EXPECT_EQ(size, Blocks(Path(c.name))) << c.name;
    EXPECT_EQ(size % 512, 0u) << c.name;
  }
  uint64_t sparse = 0;
  GetPathItselfOccupyDiskSize(Path("sparse"), sparse);
  EXPECT_LT(sparse, 1u << 20);  // only the written block is allocated

  uint64_t untouched = 7;
  EXPECT_FALSE(GetPathItselfOccupyDiskSize(Path("missing"), untouched));
  EXPECT_FALSE(GetPathRecursiveOccupyDiskSize(Path("missing"), untouched));
  EXPECT_EQ(untouched, 7u);
}

TEST_F(ZoFilesysTest, TreeSizeSkipsHiddenEntriesAndExcludesFirstLevelMatches) {
  std::string root = Path("tree");
  ASSERT_EQ(mkdir(root.c_str(), 0750), 0);
  ASSERT_EQ(mkdir((root + "/d").c_str(), 0750), 0);
  ASSERT_EQ(mkdir((root + "/.hidden").c_str(), 0750), 0);
  WriteFile("tree/f", std::string(10000, 'a'));
  WriteFile("tree/d/g", std::string(5000, 'b'));
  WriteFile("tree/d/.h", std::string(9000, 'c'));
  WriteFile("tree/.hidden/i", std::string(9000, 'd'));
  WriteFile("tree/skipme", std::string(9000, 'e'));
  ASSERT_EQ(symlink((root + "/f").c_str(), (root + "/link").c_str()), 0);

  uint64_t expected = Blocks(root) + Blocks(root + "/d") + Blocks(root + "/d/g") +
                      2 * Blocks(root + "/f");  // the link counts its target
  uint64_t size = 0;
  std::vector<std::string> exclude = {"skipme"};
  ASSERT_TRUE(GetPathRecursiveOccupyDiskSize(root, size, &exclude));
  EXPECT_EQ(size, expected);

  ASSERT_TRUE(GetPathRecursiveOccupyDiskSize(root, size));
  EXPECT_EQ(size, expected + Blocks(root + "/skipme"));

  // A text found in the path itself excludes every top-level entry.
  std::vector<std::string> everything = {"tree"};
  ASSERT_TRUE(GetPathRecursiveOccupyDiskSize(root, size, &everything));
  EXPECT_EQ(size, Blocks(root));

  ASSERT_EQ(symlink((root + "/gone").c_str(), (root + "/d/dangling").c_str()), 0);
  uint64_t untouched = 3;
  EXPECT_FALSE(GetPathRecursiveOccupyDiskSize(root, untouched));
  EXPECT_EQ(untouched, 3u);
}

TEST_F(ZoFilesysTest, RealDirPathResolvesLinkedDirectories) {
  ASSERT_EQ(mkdir(Path("x").c_str(), 0750), 0);
  ASSERT_EQ(mkdir(Path("x/y").c_str(), 0750), 0);
  ASSERT_EQ(symlink(Path("x/y").c_str(), Path("l").c_str()), 0);
  ASSERT_EQ(symlink(Path("loop").c_str(), Path("loop").c_str()), 0);

  struct Case { std::string in; bool ok; std::string out; } cases[] = {
      {Path("l/c"), true, Path("x/y/c")},
      {Path("x/y/"), true, Path("x/y")},
      {Path("x/l"), true, Path("x/l")},  // the last component is never examined
      {Path("l"), true, Path("l")},
      {"relative/path", false, ""},
      {Path("loop/c"), false, ""},  // a link loop gives up instead of spinning
  };
  for (const auto& c : cases) {
    std::string real;
    EXPECT_EQ(GetRealDirPath(c.in, real), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(real, c.out) << c.in;
    }
  }
}

TEST_F(ZoFilesysTest, CheckStorageSpaceComparesFreeBytesWithTheFile) {
  WriteFile("small", "abc");
  EXPECT_TRUE(CheckStorageSpace(Path("small"), dir_));
  // A destination whose free space cannot be read fails the check.
  EXPECT_FALSE(CheckStorageSpace(Path("small"), Path("no-such-dir")));
}

// Mounts happen in a private mount namespace of this test process only.
TEST_F(ZoFilesysTest, MountMountedAndUmountOnAnExt4Image) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(zotest::PrivateMountNamespace(), "");

  std::string image = Path("lun.img");
  std::string mnt = Path("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0750), 0);
  WriteFile("lun.img", "");
  ASSERT_EQ(truncate(image.c_str(), 16 << 20), 0);
  ASSERT_TRUE(Mkfs(image, "ext4"));

  EXPECT_FALSE(Mounted(mnt));
  EXPECT_FALSE(Mounted(Path("does-not-exist")));
  EXPECT_TRUE(Umount(mnt));  // nothing mounted: nothing left mounted

  ASSERT_TRUE(Mount(image, mnt));
  EXPECT_TRUE(Mounted(mnt));
  EXPECT_TRUE(Umount(mnt));
  EXPECT_FALSE(Mounted(mnt));

  EXPECT_FALSE(Mount(Path("not-a-device"), mnt));
}

}  // namespace
