// File-system command wrappers and the occupied-size walker, on real files, a real ext4
// image and real mounts in a private mount namespace; the file-system service functions
// on the local host, through a proxy (the test server backed by the local file system)
// and with a proxy that cannot be reached.
#include "zo_filesys.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "bs_grpc_test_server.h"
#include "bs_time.h"
#include "zo_test_support.h"

namespace {

class ZoFilesysTest : public ::testing::Test {
 protected:
  // With an empty dir_, Path("a") would come out as "/a" and the tests would work on the root
  // directory. A fatal failure in SetUp() keeps the test body from running.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void WriteFile(const std::string& name, const std::string& data) const {
    zotest::WriteFile(Path(name), data);
  }
  static bool Exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  // stat() follows links, so a link yields the blocks of its target; the tree test sums its links
  // with lstat() for that reason. st_blocks counts units of 512 bytes on Linux, whatever block
  // size the file system uses: 8 units give 4096.
  static uint64_t Blocks(const std::string& p) {
    struct stat st;
    EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
    return static_cast<uint64_t>(st.st_blocks) * 512;
  }

  // Must stay above dir_: members are initialised in the order of declaration, and dir_ takes its
  // value from here.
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
  // Reads as <dir>/x;touch <dir>/witness: one odd path when passed as a single argument, but two
  // commands to a shell, the second of which creates the witness file.
  std::string evil = Path("x;touch ") + witness;
  // Deleting a name that does not exist may count as success, so the return value alone proves
  // nothing; the check fails just when the call succeeds and the witness is there. && runs the
  // call first, so Exists() sees the state after it.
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
  // g is a regular file, so true here means that the function asks whether the name exists, not
  // whether it is a directory.
  EXPECT_TRUE(IsDirExist(Path("g")));
  EXPECT_FALSE(IsDirExist(Path("p")));
}

TEST_F(ZoFilesysTest, RescanLunAndMkfsRunTheirExactCommandLines) {
  std::string log = Path("args");
  // The stream is a temporary that ends with the statement, so the script is flushed and closed
  // before RescanLun() needs it. "$@" writes the arguments received to the log, where they can be
  // compared.
  std::ofstream(Path("rescan-scsi-bus")) << "echo \"$@\" > " << log << "\n";
  EXPECT_TRUE(RescanLun(dir_));
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "-r -i");
  EXPECT_FALSE(RescanLun(Path("nowhere")));

  std::string image = Path("img");
  // truncate() does not create files, so the comma expression first writes an empty one and then
  // yields its path. The file grows to 8 << 20 = 8388608 bytes without taking up that much disk
  // space.
  ASSERT_EQ(truncate((WriteFile("img", ""), image).c_str(), 8 << 20), 0);
  EXPECT_TRUE(Mkfs(image, "ext4"));
  EXPECT_FALSE(Mkfs(image, "no-such-fs-type"));
}

TEST_F(ZoFilesysTest, OccupiedSizeCountsAllocatedBlocks) {
  WriteFile("one", "x");
  WriteFile("empty", "");
  int fd = open(Path("sparse").c_str(), O_CREAT | O_WRONLY, 0640);
  ASSERT_GE(fd, 0);
  // One byte at offset 64 << 20 = 67108864 makes the file 67108865 bytes long, nearly all of it a
  // hole. A function that counted length would be about 64 MiB off.
  ASSERT_EQ(pwrite(fd, "y", 1, 64 << 20), 1);
  close(fd);

  struct Case { const char* name; } cases[] = {{"one"}, {"empty"}, {"sparse"}};
  for (const auto& c : cases) {
    // The start value is neither zero nor a multiple of 512 (12345 % 512 = 57), so a function that
    // adds to its argument or leaves it alone is noticed, even for the empty file.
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
  // Links into a tree and to a file outside it, and one that leads nowhere: each counts
  // as itself.
  std::string outside = Path("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0750), 0);
  WriteFile("outside/big", std::string(1 << 20, 'o'));
  ASSERT_EQ(symlink((root + "/f").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/d/tree-link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/big").c_str(), (root + "/d/file-link").c_str()), 0);
  ASSERT_EQ(symlink((root + "/gone").c_str(), (root + "/d/dangling").c_str()), 0);
  uint64_t links = 0;
  for (const char* link : {"/link", "/d/tree-link", "/d/file-link", "/d/dangling"}) {
    struct stat st;
    ASSERT_EQ(lstat((root + link).c_str(), &st), 0);
    links += static_cast<uint64_t>(st.st_blocks) * 512;
  }

  // Left out are .hidden with its contents, the hidden d/.h one level further down, and skipme,
  // which the exclude list removes. Directories count with their own blocks, and nothing under
  // outside is added although two links lead there.
  uint64_t expected = Blocks(root) + Blocks(root + "/d") + Blocks(root + "/d/g") +
                      Blocks(root + "/f") + links;
  uint64_t size = 0;
  std::vector<std::string> exclude = {"skipme"};
  ASSERT_TRUE(GetPathRecursiveOccupyDiskSize(root, size, &exclude));
  EXPECT_EQ(size, expected);

  ASSERT_TRUE(GetPathRecursiveOccupyDiskSize(root, size));
  EXPECT_EQ(size, expected + Blocks(root + "/skipme"));

  // Counted from a descriptor: the tree held, whatever its name leads to afterwards.
  const int held = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // From here on the name tree leads to a directory with a 1 MiB file, while the descriptor still
  // refers to the renamed one. A walk that went back to the path would give another sum.
  ASSERT_EQ(rename(root.c_str(), Path("moved").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), root.c_str()), 0);
  uint64_t at = 0;
  EXPECT_TRUE(GetDirRecursiveOccupyDiskSizeAt(held, root, at));
  EXPECT_EQ(at, expected + Blocks(Path("moved/skipme")));
  close(held);
  // Puts the tree back under its old name, because the checks below use root again.
  ASSERT_EQ(unlink(root.c_str()), 0);
  ASSERT_EQ(rename(Path("moved").c_str(), root.c_str()), 0);

  // A text found in the path itself excludes every top-level entry.
  std::vector<std::string> everything = {"tree"};
  ASSERT_TRUE(GetPathRecursiveOccupyDiskSize(root, size, &everything));
  EXPECT_EQ(size, Blocks(root));

  // A path that is a link counts as the link; a tree deeper than any backup fails.
  ASSERT_TRUE(GetPathRecursiveOccupyDiskSize(root + "/d/tree-link", size));
  EXPECT_LT(size, Blocks(outside + "/big"));
  std::string deep = root + "/deep";
  // Creates 260 nested directories: tree/deep first, then an x inside the one before. The walk
  // must report failure for this, not a partial sum.
  for (int i = 0; i < 260; ++i) {
    ASSERT_EQ(mkdir(deep.c_str(), 0750), 0);
    deep += "/x";
  }
  uint64_t untouched = 3;
  EXPECT_FALSE(GetPathRecursiveOccupyDiskSize(root, untouched));
  EXPECT_EQ(untouched, 3u);
}

TEST_F(ZoFilesysTest, RealDirPathResolvesLinkedDirectories) {
  ASSERT_EQ(mkdir(Path("x").c_str(), 0750), 0);
  ASSERT_EQ(mkdir(Path("x/y").c_str(), 0750), 0);
  ASSERT_EQ(symlink(Path("x/y").c_str(), Path("l").c_str()), 0);
  ASSERT_EQ(symlink(Path("loop").c_str(), Path("loop").c_str()), 0);

  // In l/c the directory part l is replaced by x/y, and c is appended although it does not exist.
  // A trailing slash is dropped, and a relative path is refused. For refused paths the output is
  // not compared.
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
  // The helper returns an empty string on success, else a text that the assertion prints. It has
  // to run before the first mount, or the mounts would show up outside this test process.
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

  // The image is a regular file, which the mount command attaches through a loop device, so the
  // kernel must offer one.
  ASSERT_TRUE(Mount(image, mnt));
  EXPECT_TRUE(Mounted(mnt));
  EXPECT_TRUE(Umount(mnt));
  EXPECT_FALSE(Mounted(mnt));

  EXPECT_FALSE(Mount(Path("not-a-device"), mnt));
}

// ---- the file-system service ----

namespace gn = bs::grpcnet;

// The kept result of a copy task once its background copy has ended.
template <typename Task>
bs::BsStatus WaitEnded(Task* task) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int64_t size = 0, speed = 0;
  for (;;) {
    bs::BsStatus st = task->QuerySpeed(size, speed);
    // Polling goes on while the status is a success or a failure with code 11710. Any other
    // failure ends the wait, and that includes the good ending: the tests below expect 778899
    // after a complete copy, so Failure() alone does not mean a broken copy.
    if (st.Failure() && st.ErrorCode() != 11710) return st;
    if (std::chrono::steady_clock::now() > deadline) return bs::BsStatus(-1, "copy did not end");
    bs::time_helper::MSleep(5);
  }
}

// The three handles of a copy function, released in the required order.
template <typename Task>
struct Handles {
  bs::BsFileSystem* src = nullptr;
  bs::BsFileSystem* dst = nullptr;
  Task* task = nullptr;
  // Also runs when an ASSERT_ macro leaves a test early. Deleting a null pointer does nothing, so
  // handles that were never filled need no check. A copy of this struct would delete the same
  // objects twice.
  ~Handles() {
    delete task;
    delete src;
    delete dst;
  }
};

// Runs each test body once on the local host and once through the proxy. The server works on the
// same local file system, so the tests can create and check files directly on disk in both runs
// and expect equal results.
class ZoFilesysServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_NE(server_.port(), 0);
    std::filesystem::create_directories(P("tree/sub"));
    ASSERT_TRUE(zotest::WriteFile(P("tree/a.img"), std::string(300000, 'a')));
    ASSERT_TRUE(zotest::WriteFile(P("tree/sub/b"), "bee"));
    ASSERT_EQ(symlink(P("tree").c_str(), P("dirlink").c_str()), 0);
    std::filesystem::create_directories(P("backup"));
  }
  // Through the proxy when the parameter is true, else on the local host.
  std::string Addr() const { return GetParam() ? "127.0.0.1" : ""; }
  int Port() const { return GetParam() ? server_.port() : 0; }
  std::string P(const std::string& n) const { return dir_ / n; }

  zotest::TempDir dir_{"zo_fss"};
  zotest::GrpcTestServer server_{zotest::GrpcTestServer::kBacked};
};

TEST_P(ZoFilesysServiceTest, Queries) {
  EXPECT_EQ(GetProxyOsType(Addr(), Port()), "linux");
  bs::BsFileAttr attr;
  ASSERT_TRUE(GetAttr(Addr(), Port(), P("tree/a.img"), attr));
  EXPECT_EQ(attr.size, 300000u);
  EXPECT_FALSE(GetAttr(Addr(), Port(), P("missing"), attr));

  struct Case { std::string path; bool dir, reg; };
  const Case cases[] = {
      {P("tree"), true, false},
      {P("tree/a.img"), false, true},
      {P("dirlink"), false, false},  // a link is neither, whatever it points to
      {P("missing"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDir(Addr(), Port(), c.path), c.dir) << c.path;
    EXPECT_EQ(IsReg(Addr(), Port(), c.path), c.reg) << c.path;
  }

  std::vector<bs::DirChild> children;
  ASSERT_TRUE(ScanPath(Addr(), Port(), P("tree"), children));
  ASSERT_TRUE(ScanPath(Addr(), Port(), P("tree"), children));  // appended again
  std::vector<std::string> names;
  for (const auto& c : children) names.push_back(c.fname);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.img", "a.img", "sub", "sub"}));
  children.clear();
  ASSERT_TRUE(ScanPath(Addr(), Port(), P("tree/a.img"), children));  // no directory: nothing
  EXPECT_TRUE(children.empty());
  ASSERT_TRUE(ScanPath(Addr(), Port(), "", children));  // the root
  EXPECT_NE(std::find_if(children.begin(), children.end(),
                         [](const bs::DirChild& c) { return c.fname == "tmp"; }),
            children.end());
  EXPECT_FALSE(ScanPath(Addr(), Port(), P("missing"), children));
}

TEST_P(ZoFilesysServiceTest, CopyFileAndCopyDir) {
  struct Case { std::string parent; std::string target; };
  // The parent with a trailing slash leads to two slashes in the target, which still names the
  // same file.
  const Case cases[] = {{P("backup"), P("backup/a.img")}, {P("backup") + "/", P("backup//a.img")}};
  for (const auto& c : cases) {
    Handles<bs::BsFileCopy> h;
    ASSERT_TRUE(CopyFile(P("tree/a.img"), Addr(), Port(), c.parent, h.src, h.dst, h.task));
    ASSERT_NE(h.task, nullptr);
    EXPECT_EQ(WaitEnded(h.task).ErrorCode(), 778899);
    EXPECT_EQ(zotest::ReadFile(c.target), std::string(300000, 'a'));
    // Both cases write the same file; if it stayed, the second could pass on what the first left
    // behind.
    std::filesystem::remove(c.target);
  }

  Handles<bs::BsFileCopy> missing;
  ASSERT_TRUE(CopyFile(P("none"), Addr(), Port(), P("backup"), missing.src, missing.dst, missing.task));
  EXPECT_EQ(WaitEnded(missing.task).ErrorCode(), 11002);  // the task holds the failure

  Handles<bs::BsDirCopy> d;
  // Whatever reaches standard output during the copy is captured and dropped. The copy runs in the
  // background, so the capture has to last until WaitEnded() has returned.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(CopyDir(P("tree"), Addr(), Port(), P("backup"), d.src, d.dst, d.task));
  bs::BsStatus st = WaitEnded(d.task);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(st.ErrorCode(), 778899);
  EXPECT_EQ(zotest::ReadFile(P("backup/tree/a.img")), std::string(300000, 'a'));
  EXPECT_EQ(zotest::ReadFile(P("backup/tree/sub/b")), "bee");
}

INSTANTIATE_TEST_SUITE_P(LocalAndProxy, ZoFilesysServiceTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "Proxy" : "Local");
                         });

TEST(ZoFilesysServiceWindows, CopyFileUsesThePeersSeparator) {
  zotest::GrpcTestServer server(zotest::GrpcTestServer::kScripted);
  ASSERT_NE(server.port(), 0);
  zotest::TempDir dir("zo_fss_win");
  ASSERT_TRUE(zotest::WriteFile(dir / "disk.img", "x"));
  gn::pFsInfoResp info;
  info.set_os_type("windows");
  server.Script("gFsInfo", info);
  server.ScriptWrite("gSeqWrite", -1, gn::pCommonResp());
  EXPECT_EQ(GetProxyOsType("127.0.0.1", server.port()), "windows");
  Handles<bs::BsFileCopy> h;
  ASSERT_TRUE(CopyFile(dir / "disk.img", "127.0.0.1", server.port(), "D:\\backup", h.src, h.dst, h.task));
  EXPECT_EQ(WaitEnded(h.task).ErrorCode(), 778899);
  auto writes = server.CallsOf("gSeqWrite");
  ASSERT_EQ(writes.size(), 1u);
  gn::pSeqWriterReq first;
  // The first message of the write call carries the file name. Parent and name must be joined with
  // a backslash because the peer reports Windows, although the client runs elsewhere.
  ASSERT_TRUE(first.ParseFromString(writes[0].messages.at(0)));
  EXPECT_EQ(first.info().fname(), "D:\\backup\\disk.img");
  EXPECT_EQ(first.info().flag(), 3);
}

TEST(ZoFilesysServiceUnreachable, ProxyThatRefuses) {
  zotest::TempDir dir("zo_fss_down");
  ASSERT_TRUE(zotest::WriteFile(dir / "f", "x"));
  int port = zotest::RefusedPort();
  ASSERT_NE(port, 0);
  // A failed query gives an empty name or false, so false from IsDir() does not prove that a path
  // is no directory: here it is the root.
  EXPECT_EQ(GetProxyOsType("127.0.0.1", port), "");
  EXPECT_FALSE(IsDir("127.0.0.1", port, "/"));
  std::vector<bs::DirChild> children;
  EXPECT_FALSE(ScanPath("127.0.0.1", port, "/", children));
  EXPECT_TRUE(children.empty());

  // The non-null start values show that CopyFile() itself clears the handles on failure. They are
  // never dereferenced, and they are plain pointers because Handles would try to delete them if
  // the call left them unchanged.
  bs::BsFileSystem* src = reinterpret_cast<bs::BsFileSystem*>(1);
  bs::BsFileSystem* dst = src;
  bs::BsFileCopy* task = reinterpret_cast<bs::BsFileCopy*>(1);
  EXPECT_FALSE(CopyFile(dir / "f", "127.0.0.1", port, "/backup", src, dst, task));
  EXPECT_TRUE(src == nullptr && dst == nullptr && task == nullptr);

  // The directory copy starts on its own thread; the failure shows in the task.
  int port2 = zotest::RefusedPort();
  Handles<bs::BsDirCopy> d;
  ASSERT_TRUE(CopyDir(dir.path(), "127.0.0.1", port2, "/backup", d.src, d.dst, d.task));
  EXPECT_EQ(WaitEnded(d.task).ErrorCode(), 11701);
}

}  // namespace
