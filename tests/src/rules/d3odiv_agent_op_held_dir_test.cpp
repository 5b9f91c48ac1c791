// Directories reached from "/" through what only root can change, on real trees: a
// parent a user owns or a group may write, root's sticky directory, links in and out
// of such places, and the held descriptor after the name was swapped for a link.
#include "d3odiv_agent_op_held_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zo_test_support.h"

namespace {

constexpr uid_t kUser = 1000;

// The tree every case stands in: t is the test's own root-owned 0755 directory.
class HeldDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    Dir("root", 0755, 0);
    Dir("root/pool", 0777, kUser);          // anyone's directory, reached through root's
    Dir("user", 0755, kUser);               // a parent a user owns
    Dir("user/vms", 0755, 0);
    Dir("group", 0775, 0);                  // a parent a group may write
    Dir("group/vms", 0755, 0);
    Dir("sticky", 01777, 0);                // as /tmp
    Dir("sticky/roots", 0755, 0);
    Dir("sticky/users", 0755, kUser);
    Dir("sticky/users/vms", 0755, 0);
    Link("root/link", "pool");              // root's link in root's directory
    Link("root/up", "../root/pool");
    Link("root/loop", "loop");
    Link("user/link", tmp_ / "root/pool");  // a link in the user's directory
    ASSERT_EQ(close(open((tmp_ / "root/file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  }
  void Dir(const std::string& rel, mode_t mode, uid_t owner) {
    ASSERT_EQ(mkdir((tmp_ / rel).c_str(), 0700), 0) << rel;
    ASSERT_EQ(chmod((tmp_ / rel).c_str(), mode), 0) << rel;
    ASSERT_EQ(chown((tmp_ / rel).c_str(), owner, owner), 0) << rel;
  }
  void Link(const std::string& rel, const std::string& target) {
    ASSERT_EQ(symlink(target.c_str(), (tmp_ / rel).c_str()), 0) << rel;
  }
  zotest::TempDir tmp_{"zo_held_dir"};
};

TEST_F(HeldDirTest, ANameIsTakenOnlyWhereOnlyRootChangesIt) {
  const struct {
    const char* rel;
    int err;               // 0: reached
    const char* reached;   // what path() says, below the test's directory
    const char* why;       // the directory a refusal names, below the test's directory
  } cases[] = {
      {"root/pool", 0, "root/pool", ""},
      {"root/link", 0, "root/pool", ""},
      {"root/up", 0, "root/pool", ""},
      {"root/./pool/", 0, "root/pool", ""},
      {"user", 0, "user", ""},                   // the user's directory itself: reached
      {"sticky/roots", 0, "sticky/roots", ""},
      {"user/vms", EPERM, "", "user"},
      {"user/link", EPERM, "", "user"},
      {"group/vms", EPERM, "", "group"},
      {"sticky/users", EPERM, "", "sticky"},
      {"sticky/users/vms", EPERM, "", "sticky"},
      {"root/missing", ENOENT, "", ""},
      {"root/file", ENOTDIR, "", ""},
      {"root/loop", ELOOP, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    D3ODivHeldDir dir;
    std::string why;
    errno = 0;
    const bool ok = dir.Open(tmp_ / c.rel, &why);
    if (c.err == 0) {
      ASSERT_TRUE(ok) << why;
      EXPECT_EQ(dir.path(), tmp_ / c.reached);
      struct stat st;
      ASSERT_EQ(stat((tmp_ / c.reached).c_str(), &st), 0);
      EXPECT_EQ(dir.status().st_ino, st.st_ino);
      EXPECT_GE(dir.fd(), 0);
      EXPECT_TRUE(fcntl(dir.fd(), F_GETFD) & FD_CLOEXEC);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(errno, c.err);
      EXPECT_FALSE(dir.ok());
      if (c.why[0] != '\0') EXPECT_EQ(why, (tmp_ / c.why) + " can be changed by others than root");
    }
  }
}

TEST_F(HeldDirTest, TheHeldDirectoryStaysWhatWasReachedWhenItsNameIsSwapped) {
  D3ODivHeldDir dir;
  ASSERT_TRUE(dir.Open(tmp_ / "root/pool"));
  ASSERT_EQ(close(openat(dir.fd(), "disk", O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  struct stat disk;
  ASSERT_EQ(stat((tmp_ / "root/pool/disk").c_str(), &disk), 0);
  EXPECT_TRUE(dir.Holds("disk", disk));
  EXPECT_TRUE(dir.StillAt(tmp_ / "root/link"));

  ASSERT_EQ(rename((tmp_ / "root/pool").c_str(), (tmp_ / "root/away").c_str()), 0);
  Link("root/pool", tmp_ / "sticky/roots");
  EXPECT_FALSE(dir.StillAt(tmp_ / "root/pool"));
  // Acts through the descriptor still land in the directory that was reached.
  ASSERT_EQ(close(openat(dir.fd(), "more", O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  EXPECT_EQ(access((tmp_ / "root/away/more").c_str(), F_OK), 0);
  EXPECT_NE(access((tmp_ / "sticky/roots/more").c_str(), F_OK), 0);
  EXPECT_TRUE(dir.Holds("disk", disk));
}

TEST(HeldDirPaths, TheRootItselfAndWhatIsNoAbsolutePath) {
  D3ODivHeldDir dir;
  ASSERT_TRUE(dir.Open("/"));
  EXPECT_EQ(dir.path(), "/");
  EXPECT_FALSE(dir.Open("relative/dir"));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(dir.Open(""));
}

}  // namespace
