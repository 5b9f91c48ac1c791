// File functions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bl_file.h"
#include "zo_test_support.h"

namespace {

namespace fs = std::filesystem;

using zotest::ReadFile;

// Gives each test its own directory with one entry per kind: a file of five bytes, a directory, a
// working and a dangling link, and a FIFO. Tests may rename or delete these freely.
class BlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = tmp_ / "file";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(file_) << "12345";
    fs::create_directory(tmp_ / "dir");
    fs::create_symlink(file_, tmp_ / "link");
    fs::create_symlink(tmp_ / "nowhere", tmp_ / "dangling");
    ASSERT_EQ(mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  }
  zotest::TempDir tmp_;
  std::string file_;
};

TEST_F(BlFileTest, Existence) {
  struct Case {
    std::string path;
    // Existence is judged by the target of a link, so the dangling one counts as missing.
    bool exists;
  } cases[] = {{file_, true}, {tmp_ / "dir", true}, {tmp_ / "link", true},
               {tmp_ / "dangling", false}, {tmp_ / "missing", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(bl::BlFile::BlFileIsExist(c.path), c.exists) << c.path;
}

TEST_F(BlFileTest, CreateKeepsContentAndSetsMode0640) {
  // Starting from 0600 shows that the call sets the mode on a file that already exists too, not
  // just on one it creates.
  chmod(file_.c_str(), 0600);
  EXPECT_TRUE(bl::BlFile::BlFileCreate(file_));
  EXPECT_EQ(ReadFile(file_), "12345");
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permission and set-ID bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::string fresh = tmp_ / "fresh";
  EXPECT_TRUE(bl::BlFile::BlFileCreate(fresh));
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A missing parent directory is not created, and an existing directory does not pass for a file.
  EXPECT_FALSE(bl::BlFile::BlFileCreate(tmp_ / "missing/fresh"));
  EXPECT_FALSE(bl::BlFile::BlFileCreate(tmp_ / "dir"));
}

TEST_F(BlFileTest, Sizes) {
  EXPECT_EQ(bl::BlFile::BlFileGetSize(file_), 5);
  // The link is followed: 5 is the length of the target's content, not of the path stored in the
  // link.
  EXPECT_EQ(bl::BlFile::BlFileGetSize(tmp_ / "link"), 5);
  // -1 keeps a missing file apart from an empty one, whose size is 0.
  EXPECT_EQ(bl::BlFile::BlFileGetSize(tmp_ / "missing"), -1);
}

TEST_F(BlFileTest, Types) {
  std::string sock_path = tmp_ / "sock";
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // bind creates the socket file under this name. sun_path holds 108 bytes on Linux and snprintf
  // cuts a longer path, so the temporary directory's path has to stay short.
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock_path.c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);

  // Here links are not followed: both the working and the dangling one report the link type. A
  // FIFO has no type of its own and shares the unknown value with a missing path.
  struct Case {
    std::string path;
    int type;
  } cases[] = {{tmp_ / "dir", BL_FILE_TYPE_DIRENT}, {file_, BL_FILE_TYPE_FILE},
               {tmp_ / "link", BL_FILE_TYPE_LINK},  {tmp_ / "dangling", BL_FILE_TYPE_LINK},
               {tmp_ / "fifo", BL_FILE_TYPE_UNKOWN}, {"/dev/null", BL_FILE_TYPE_CHAR},
               {sock_path, BL_FILE_TYPE_SOCK}};
  for (const Case& c : cases) EXPECT_EQ(bl::BlFile::BlGetFileType(c.path), c.type) << c.path;
  close(sock);

  std::string missing = tmp_ / "missing";
  testing::internal::CaptureStdout();
  EXPECT_EQ(bl::BlFile::BlGetFileType(missing), BL_FILE_TYPE_UNKOWN);
  // The return value alone cannot tell a missing path from a FIFO; this message does. It goes to
  // standard output without a line end.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "failed to stat " + missing + ",err(No such file or directory)");
}

TEST_F(BlFileTest, BlockDeviceType) {
  // Takes the first of these nodes that is a block device itself; lstat keeps a link to one from
  // counting.
  for (const char* dev : {"/dev/loop0", "/dev/vda", "/dev/sda"}) {
    struct stat st;
    if (lstat(dev, &st) == 0 && S_ISBLK(st.st_mode)) {
      EXPECT_EQ(bl::BlFile::BlGetFileType(dev), BL_FILE_TYPE_BLOCK);
      return;
    }
  }
  GTEST_SKIP() << "no block device node";
}

TEST_F(BlFileTest, DeleteAndUnlink) {
  EXPECT_TRUE(bl::BlFile::BlFileDelete(tmp_ / "link"));
  EXPECT_TRUE(fs::exists(file_));  // the link went, not its target
  EXPECT_TRUE(bl::BlFile::BlFileDelete(tmp_ / "dir"));
  EXPECT_FALSE(fs::exists(tmp_ / "dir"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(bl::BlFile::BlFileDelete(tmp_ / "missing"));
  std::string err = testing::internal::GetCapturedStderr();
  // Error 2 is ENOENT, the errno of the failed removal.
  EXPECT_NE(err.find("remove file " + (tmp_ / "missing") + " failed with error 2"), std::string::npos) << err;

  EXPECT_TRUE(bl::BlFile::BlFileUnlink(file_));
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(bl::BlFile::BlFileUnlink(file_));
}

// What cat, a program of its own, reads at path (its standard output).
std::string ReadInChild(const std::string& path) {
  int out[2];
  // Both pipe ends close on exec, but the copy that dup2 puts on descriptor 1 does not inherit the
  // flag and stays open for cat.
  if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    execl("/bin/cat", "cat", path.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. _exit skips the exit handlers and stdio buffers inherited from
    // the test process.
    _exit(127);
  }
  // Without this the parent would itself hold a write end, and the read loop would never see end
  // of file.
  close(out[1]);
  std::string text;
  char buf[256];
  // Reading to the end comes before waitpid, since a child blocked on a full pipe would never
  // exit.
  for (ssize_t got; (got = read(out[0], buf, sizeof(buf))) > 0;) text.append(buf, got);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "cat failed";
}

// The descriptor's own file, for the process and for a program it starts (which holds
// no such descriptor: it is close-on-exec), whatever its name leads to by then.
TEST_F(BlFileTest, ADescriptorsPathLeadsToItsOwnFileInEveryProcess) {
  const int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  const int dir = open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(dir, 0);
  // After the rename and the new file under the old name, following the name gives "other" and
  // following the descriptor gives "12345".
  ASSERT_EQ(rename(file_.c_str(), (tmp_ / "moved").c_str()), 0);
  std::ofstream(file_) << "other";
  const std::string path = bl::BlFile::BlFdPath(fd);
  // The path carries this process's number instead of "self", which inside cat would mean cat's
  // own descriptors.
  EXPECT_EQ(path, "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd));
  EXPECT_EQ(ReadFile(path), "12345");
  EXPECT_EQ(ReadInChild(path), "12345");
  // With a directory descriptor, the second argument names an entry inside that directory.
  EXPECT_EQ(ReadInChild(bl::BlFile::BlFdPath(dir, "moved")), "12345");
  // The descriptors stay open until here because their /proc paths vanish once they are closed.
  close(fd);
  close(dir);
}

}  // namespace
