// The one way to a place, on real trees in a mount namespace of the test's own: a user's
// directory, a group's, root's sticky directory, links and mounts in and out of them, a
// file of several names, a temp_path made where missing, a disk file, and the held
// descriptor after the name was swapped for a link.
#include "d3odiv_agent_op_place.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <string>

#include "zo_test_support.h"

namespace {

constexpr uid_t kUser = 1000;

// The tree every case stands in: t is the test's own root-owned 0755 directory.
class PlaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(zotest::PrivateMountNamespace(), ""); }

  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
    Dir("root", 0755, 0);
    Dir("root/pool", 0777, kUser);  // anyone's directory, reached through root's
    Dir("user", 0755, kUser);       // a user's directory
    Dir("user/vms", 0755, 0);
    Dir("user/vms/deep", 0755, kUser);
    Dir("user/open", 0777, kUser);  // a directory of the user's tree others write
    Dir("user/mnt", 0755, kUser);
    Dir("group", 0775, 0);  // a directory a group may write
    Dir("group/vms", 0755, 0);
    Dir("sticky", 01777, 0);  // as /tmp
    Dir("sticky/roots", 0755, 0);
    Dir("sticky/users", 0755, kUser);
    Dir("sticky/users/vms", 0755, 0);
    Dir("rootmnt", 0755, 0);
    Link("root/link", "pool", 0);  // root's link in root's directory
    Link("root/up", "../root/pool", 0);
    Link("root/loop", "loop", 0);
    Link("user/link", tmp_ / "root/pool", kUser);  // the user's link
    Link("user/rootlink", tmp_ / "root/pool", 0);  // root's link in the user's directory
    Link("sticky/rlink", tmp_ / "root/pool", 0);
    Link("sticky/ulink", tmp_ / "root/pool", kUser);
    File("root/file", 0);
    ASSERT_TRUE(zotest::MountTmpfs(tmp_ / "user/mnt", "mode=0755"));
    ASSERT_TRUE(zotest::MountTmpfs(tmp_ / "rootmnt", "mode=0755"));
    Dir("rootmnt/sub", 0755, 0);
  }
  void TearDown() override {
    umount2((tmp_ / "user/mnt").c_str(), MNT_DETACH);
    umount2((tmp_ / "rootmnt").c_str(), MNT_DETACH);
  }
  void Dir(const std::string& rel, mode_t mode, uid_t owner) {
    ASSERT_EQ(mkdir((tmp_ / rel).c_str(), 0700), 0) << rel;
    ASSERT_EQ(chmod((tmp_ / rel).c_str(), mode), 0) << rel;
    ASSERT_EQ(chown((tmp_ / rel).c_str(), owner, owner), 0) << rel;
  }
  void Link(const std::string& rel, const std::string& target, uid_t owner) {
    ASSERT_EQ(symlink(target.c_str(), (tmp_ / rel).c_str()), 0) << rel;
    ASSERT_EQ(lchown((tmp_ / rel).c_str(), owner, owner), 0) << rel;
  }
  void File(const std::string& rel, uid_t owner) {
    ASSERT_EQ(close(open((tmp_ / rel).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0) << rel;
    ASSERT_EQ(chown((tmp_ / rel).c_str(), owner, owner), 0) << rel;
  }
  std::string Others(const std::string& rel) const {
    return (tmp_ / rel) + " can be changed by others than root";
  }
  zotest::TempDir tmp_{"zo_place"};
};

TEST_F(PlaceTest, FromTheFirstDirectoryOthersChangeNoLinkIsFollowedNoMountCrossed) {
  const struct {
    const char* rel;
    int err;              // 0: reached
    const char* reached;  // what path() says, below the test's directory
    const char* why;      // how a refusal begins ("<rel> ...") and the directory it names
    const char* top;
  } cases[] = {
      {"root/pool", 0, "root/pool", "", ""},
      {"root/link", 0, "root/pool", "", ""},
      {"root/up", 0, "root/pool", "", ""},
      {"root/./pool/", 0, "root/pool", "", ""},
      {"rootmnt/sub", 0, "rootmnt/sub", "", ""},  // root's mount below root's directory
      {"user", 0, "user", "", ""},
      {"user/vms", 0, "user/vms", "", ""},  // a pool in the user's own tree
      {"user/vms/deep", 0, "user/vms/deep", "", ""},
      {"group/vms", 0, "group/vms", "", ""},  // below a 0775 root:<group> directory
      {"sticky/roots", 0, "sticky/roots", "", ""},
      {"sticky/users/vms", 0, "sticky/users/vms", "", ""},
      {"sticky/rlink", 0, "root/pool", "", ""},  // root's link in root's sticky directory
      {"user/link", ELOOP, "", "user/link is a link where no link is followed", "user"},
      {"user/rootlink", ELOOP, "", "user/rootlink is a link where no link is followed", "user"},
      {"user/mnt", EXDEV, "", "user/mnt is a mount point where no mount is crossed", "user"},
      {"sticky/ulink", ELOOP, "", "sticky/ulink is a link where no link is followed", ""},
      {"root/missing", ENOENT, "", "root/missing is missing", ""},
      {"root/file", ENOTDIR, "", "root/file is no directory", ""},
      {"root/loop", ELOOP, "", "", ""},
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
      EXPECT_TRUE(fcntl(dir.fd(), F_GETFD) & FD_CLOEXEC);
      continue;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(errno, c.err);
    EXPECT_FALSE(dir.ok());
    if (c.why[0] != '\0') { EXPECT_EQ(why.rfind(tmp_ / c.why, 0), 0u) << why; }
    if (c.top[0] != '\0') {
      EXPECT_NE(why.find(": " + Others(c.top) + "; make " + (tmp_ / c.top) + " root's"),
                std::string::npos)
          << why;
    }
  }
}

TEST_F(PlaceTest, WhoMayChangeTheNamesOfThePlace) {
  const struct {
    const char* rel;
    bool others;
    const char* top;  // the tree's top, below the test's directory
  } cases[] = {
      {"root", false, ""},
      {"rootmnt/sub", false, ""},
      {"root/pool", true, "root/pool"},  // the place begins the tree itself
      {"sticky", true, "sticky"},
      {"user", true, "user"},
      {"user/vms/deep", true, "user"},
      {"group/vms", true, "group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    D3ODivHeldDir dir;
    ASSERT_TRUE(dir.Open(tmp_ / c.rel));
    std::string top;
    EXPECT_EQ(dir.OthersChangeNames(&top), c.others);
    if (c.others) { EXPECT_EQ(top.rfind(Others(c.top) + "; make ", 0), 0u) << top; }
  }
}

// A hard link of a root 0600 file put where the user may write (fs.protected_hardlinks
// off) is not read as the user's disk; the user's own file of two names is.
TEST_F(PlaceTest, AFileOfSeveralNamesIsTakenOnlyWhereItsTreesOwnerOwnsIt) {
  File("root/secret", 0);
  File("user/vms/mine", kUser);
  ASSERT_EQ(link((tmp_ / "user/vms/mine").c_str(), (tmp_ / "user/vms/mine2").c_str()), 0);
  const struct {
    const char* dir;
    const char* name;  // made as a second name of root/secret, unless it is "mine"
    bool taken;
  } cases[] = {
      {"root", "one", true},       // root's own tree: root's names
      {"user/vms", "two", false},  // root's file in the user's tree
      {"user/vms", "mine", true},  // the user's file of two names in the user's tree
      {"user/vms/deep", "two", false},
      {"root/pool", "two", false},  // a 0777 directory: nobody's alone
      {"user/open", "two", false},
      {"sticky/roots", "two", true},  // root's directory, reached through root's name
      {"sticky/users", "two", false},
      {"group/vms", "two", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + "/" + c.name);
    const std::string name = std::string(c.dir) + "/" + c.name;
    if (std::string(c.name) != "mine") {
      ASSERT_EQ(link((tmp_ / "root/secret").c_str(), (tmp_ / name).c_str()), 0);
    }
    D3ODivHeldDir dir;
    ASSERT_TRUE(dir.Open(tmp_ / c.dir));
    struct stat st;
    ASSERT_EQ(fstatat(dir.fd(), c.name, &st, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_GT(st.st_nlink, 1u);
    std::string why;
    EXPECT_EQ(dir.MayTake(c.name, st, &why), c.taken) << why;
    if (!c.taken) { EXPECT_EQ(why.rfind((tmp_ / name) + " has ", 0), 0u) << why; }
    if (std::string(c.name) != "mine") { ASSERT_EQ(unlink((tmp_ / name).c_str()), 0); }
  }
  // One name is anyone's to read where it lies.
  File("root/pool/single", kUser);
  D3ODivHeldDir pool;
  ASSERT_TRUE(pool.Open(tmp_ / "root/pool"));
  struct stat st;
  ASSERT_EQ(fstatat(pool.fd(), "single", &st, 0), 0);
  std::string why;
  EXPECT_TRUE(pool.MayTake("single", st, &why));
}

// temp_path: made where missing, only on held parents root's alone, and taken only where
// nobody but root can rename what the agent makes in it.
TEST_F(PlaceTest, APlaceOfTheAgentsOwnEntriesIsMadeAndTakenOnlyWhereOnlyRootRenames) {
  const struct {
    const char* rel;
    int err;           // 0: taken
    const char* made;  // a directory that exists afterwards ("" none)
    const char* top;   // the directory a refusal names
  } cases[] = {
      {"root", 0, "", ""},
      {"root/new/scratch", 0, "root/new/scratch", ""},
      {"sticky", 0, "", ""},  // root's sticky directory, as /tmp
      {"sticky/roots/made", 0, "sticky/roots/made", ""},
      {"root/pool", EPERM, "", "root/pool"},  // 0777 without the sticky bit
      {"user/tmp", EPERM, "", "user"},        // never made through the user's tree
      {"user/vms", EPERM, "", "user"},
      {"user/link/new", ELOOP, "", "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    D3ODivHeldDir dir;
    std::string why;
    errno = 0;
    const bool ok = dir.OpenOwn(tmp_ / c.rel, &why);
    EXPECT_EQ(ok ? 0 : errno, c.err) << why;
    if (c.made[0] != '\0') {
      struct stat st;
      ASSERT_EQ(lstat((tmp_ / c.made).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    if (c.top[0] != '\0') { EXPECT_NE(why.find(Others(c.top)), std::string::npos) << why; }
  }
  // A user's directory in root's sticky one is the user's: named so, not the sticky one.
  D3ODivHeldDir users;
  std::string why;
  EXPECT_FALSE(users.OpenOwn(tmp_ / "sticky/users", &why));
  EXPECT_NE(why.find((tmp_ / "sticky/users") + " is uid 1000's in root's sticky directory " +
                     tmp_.path() + "/sticky; make " + (tmp_ / "sticky/users") + " root's"),
            std::string::npos)
      << why;
  EXPECT_NE(access((tmp_ / "user/tmp").c_str(), F_OK), 0);
  EXPECT_NE(access((tmp_ / "root/pool/new").c_str(), F_OK), 0);
}

TEST_F(PlaceTest, TheHeldDirectoryStaysWhatWasReachedWhenItsNameIsSwapped) {
  // Whether name in the held directory is the file of identity st, and whether path,
  // reached again, leads to the held directory.
  const auto holds = [](const D3ODivHeldDir& dir, const char* name, const struct stat& st) {
    struct stat now;
    return fstatat(dir.fd(), name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
  };
  const auto reaches = [](const D3ODivHeldDir& dir, const std::string& path) {
    D3ODivHeldDir again;
    return again.Open(path) && again.status().st_dev == dir.status().st_dev &&
           again.status().st_ino == dir.status().st_ino;
  };
  for (const char* rel : {"root/pool", "user/vms"}) {
    SCOPED_TRACE(rel);
    const std::string away = (tmp_ / rel) + ".away";
    D3ODivHeldDir dir;
    ASSERT_TRUE(dir.Open(tmp_ / rel));
    ASSERT_EQ(close(openat(dir.fd(), "disk", O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    struct stat disk;
    ASSERT_EQ(stat((tmp_ / rel + std::string("/disk")).c_str(), &disk), 0);
    EXPECT_TRUE(holds(dir, "disk", disk));
    EXPECT_TRUE(reaches(dir, tmp_ / rel));

    ASSERT_EQ(rename((tmp_ / rel).c_str(), away.c_str()), 0);
    ASSERT_EQ(symlink((tmp_ / "sticky/roots").c_str(), (tmp_ / rel).c_str()), 0);
    EXPECT_FALSE(reaches(dir, tmp_ / rel));
    // Acts through the descriptor still land in the directory that was reached.
    D3ODivFd more = dir.OpenBeneath("more", O_CREAT | O_WRONLY);
    ASSERT_TRUE(more.ok());
    EXPECT_EQ(access((away + "/more").c_str(), F_OK), 0);
    EXPECT_NE(access((tmp_ / "sticky/roots/more").c_str(), F_OK), 0);
    EXPECT_TRUE(holds(dir, "disk", disk));
  }
}

// An open that does not block, of a file another process holds a lease on (a user's own
// file, its lease never given up), fails at once: it does not spin until the kernel
// breaks the lease.
TEST_F(PlaceTest, AnOpenThatDoesNotBlockGivesUpOnALeasedFile) {
  File("root/leased", 0);
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    signal(SIGIO, SIG_IGN);  // told of the break, never gives the lease up
    const int fd = open((tmp_ / "root/leased").c_str(), O_RDONLY | O_CLOEXEC);
    const char ok = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y');
  D3ODivHeldDir dir;
  ASSERT_TRUE(dir.Open(tmp_ / "root"));
  const auto start = std::chrono::steady_clock::now();
  const D3ODivFd fd = dir.OpenBeneath("leased", O_WRONLY | O_NONBLOCK);
  const int err = errno;
  const auto took = std::chrono::steady_clock::now() - start;
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_FALSE(fd.ok());
  EXPECT_EQ(err, EWOULDBLOCK);
  EXPECT_LT(took, std::chrono::seconds(5));
}

// A /proc file is read whole (its status gives no length), and a path that cannot be
// opened says so.
TEST(ProcText, AFileOfNoStatedLengthIsReadWhole) {
  std::string mounts;
  ASSERT_TRUE(D3ODivReadProcText("/proc/self/mountinfo", &mounts));
  EXPECT_NE(mounts.find(" /proc "), std::string::npos) << mounts;
  EXPECT_EQ(mounts, zotest::RunCapture("cat /proc/self/mountinfo"));
  std::string missing = "x";
  EXPECT_FALSE(D3ODivReadProcText("/proc/self/no-such-file", &missing));
  EXPECT_EQ(missing, "");
}

TEST(PlacePaths, TheRootItselfAndWhatIsNoAbsolutePath) {
  D3ODivHeldDir dir;
  ASSERT_TRUE(dir.Open("/"));
  EXPECT_EQ(dir.path(), "/");
  EXPECT_FALSE(dir.Open("relative/dir"));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(dir.Open(""));
}

TEST_F(PlaceTest, ResolvingFollowsLinksOnlyWhereTheRuleFollowsThem) {
  Link("root/dangling", tmp_ / "root/nowhere", 0);
  const struct {
    const char* rel;
    bool ok;
    const char* out;  // below the test's directory
  } cases[] = {
      {"root/link/new/leaf", true, "root/pool/new/leaf"},
      {"root/pool", true, "root/pool"},
      {"user/vms/new", true, "user/vms/new"},
      {"root/dangling/x", false, ""},  // nothing is made through a link that leads nowhere
      {"user/link/x", false, ""},
      {"user/mnt/x", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string out, why;
    EXPECT_EQ(D3ODivResolvePath(tmp_ / c.rel, &out, &why), c.ok) << why;
    if (c.ok) { EXPECT_EQ(out, tmp_ / c.out); }
  }
}

// A character device major of the experimental range no driver of this kernel has: an
// open of such a node fails (ENXIO), unlike a refusal before any open. 0 when none.
unsigned UnusedCharMajor() {
  std::ifstream devices("/proc/devices");
  std::set<unsigned> used;
  bool chars = false;
  for (std::string line; std::getline(devices, line);) {
    if (line == "Character devices:") chars = true;
    if (line == "Block devices:") chars = false;
    if (chars && !line.empty() && line != "Character devices:") used.insert(std::stoul(line));
  }
  for (unsigned major : {60u, 61u, 62u, 63u, 120u, 121u, 122u, 123u}) {
    if (used.count(major) == 0) return major;
  }
  return 0;
}

TEST_F(PlaceTest, ADiskFileIsOpenedAsTheRuleTakesItsName) {
  Dir("images", 0755, 0);
  File("images/disk.qcow2", 0);
  File("root/pool/disk.qcow2", 0);
  File("user/vms/disk.qcow2", 0);
  File("user/vms/mine", kUser);
  ASSERT_EQ(link((tmp_ / "user/vms/mine").c_str(), (tmp_ / "user/vms/mine2").c_str()), 0);
  ASSERT_EQ(link((tmp_ / "images/disk.qcow2").c_str(), (tmp_ / "user/vms/two").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp_ / "root/pool/fifo").c_str(), 0600), 0);  // put at a disk's name
  const unsigned major = UnusedCharMajor();
  ASSERT_NE(major, 0u) << "every experimental character major is in use";
  ASSERT_EQ(mknod((tmp_ / "root/pool/chardev").c_str(), S_IFCHR | 0600, makedev(major, 0)), 0)
      << strerror(errno);
  Link("images/lv", "disk.qcow2", 0);                             // as /dev/vg/lv
  Link("root/pool/lnk", "../../images/disk.qcow2", kUser);
  Link("user/vms/lnk", tmp_ / "images/disk.qcow2", 0);
  Link("linked", tmp_ / "images", 0);
  Link("to-user", tmp_ / "user/vms", 0);
  struct stat disk;
  ASSERT_EQ(stat((tmp_ / "images/disk.qcow2").c_str(), &disk), 0);

  const struct {
    const char* rel;
    int err;       // 0: opened
    bool is_disk;  // the file opened is images/disk.qcow2
  } cases[] = {
      {"images/disk.qcow2", 0, true},
      {"images/lv", 0, true},          // root's link in root's directory
      {"linked/disk.qcow2", 0, true},  // root's link to root's directory
      {"root/pool/disk.qcow2", 0, false},
      {"user/vms/disk.qcow2", 0, false},  // a pool in the user's own tree
      {"to-user/disk.qcow2", 0, false},   // root's link that leads there
      {"user/vms/mine2", 0, false},       // the user's own file of two names
      {"root/pool/lnk", ELOOP, false},    // a link in anyone's directory
      {"user/vms/lnk", ELOOP, false},     // root's link, but in the user's tree
      {"user/vms/two", EMLINK, false},    // a root file's second name in the user's tree
      {"root/pool/fifo", EINVAL, false},  // a stream's read would wait for a writer
      {"root/pool/chardev", EINVAL, false},  // refused before an open could act on it
      {"images/missing", ENOENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    std::string why;
    errno = 0;
    const D3ODivFd fd = D3ODivOpenDiskFile(tmp_ / c.rel, &why);
    EXPECT_EQ(fd.ok() ? 0 : errno, c.err) << why;
    if (!fd.ok()) {
      EXPECT_FALSE(why.empty());
      continue;
    }
    struct stat st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_ino == disk.st_ino && st.st_dev == disk.st_dev, c.is_disk);
  }
  std::string why;
  EXPECT_FALSE(D3ODivOpenDiskFile(tmp_ / "user/vms/lnk", &why).ok());
  EXPECT_EQ(why, (tmp_ / "user/vms/lnk") + " is a link where no link is followed: " +
                     Others("user") + "; make " + (tmp_ / "user") +
                     " root's and not writable by others, or keep links and mount points "
                     "out of the way below it");
}

// A user's FUSE mount, and a disk or image a helper mounted for a user, are others'
// whatever owners they report; root's own mounts, on a host with or without the helpers'
// record, are root's.
TEST(PlaceMounts, AMountMadeByOrForAUserIsOthersWhateverItReports) {
  const char kTable[] =
      "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "40 21 0:50 / /srv/x rw,nosuid - fuse.zo_nfslike_fs zo rw,user_id=1000,group_id=1000\n"
      "41 21 0:51 / /srv/y rw - fuse.zo_nfslike_fs zo rw,user_id=0,group_id=0,allow_other\n"
      "42 21 0:52 / /srv/z rw - fuseblk /dev/sdb1 rw,user_id=1001,group_id=0\n"
      "43 21 0:53 / /srv/w rw - nfs4 srv:/e rw,vers=4.2\n"
      "50 21 8:17 / /media/alice/My\\040Disk rw,nosuid,nodev - ext4 /dev/sdb1 rw\n"
      "51 21 7:3 / /mnt/stick rw,nosuid,nodev - vfat /dev/loop3 rw,uid=1000\n"
      "52 21 8:33 / /srv/pool rw - xfs /dev/sdc1 rw\n"
      "53 21 8:49 /sub /srv/bound rw - ext4 /dev/sdd1 rw\n"
      "54 21 8:65 / /srv/byid rw - ext4 /dev/sde1 rw\n"
      "55 21 8:17 /vms /srv/vms rw - ext4 /dev/sdb1 rw\n";
  const char kUtab[] =
      "SRC=/dev/sdb1 TARGET=/media/alice/My\\040Disk ROOT=/ OPTS=uhelper=udisks2\n"
      "SRC=/dev/loop3 TARGET=/mnt/stick ROOT=/ OPTS=user=bob\n"
      "SRC=/dev/sdc1 TARGET=/srv/pool ROOT=/ OPTS=x-systemd.automount\n"
      "SRC=/dev/sdd1 TARGET=/srv/bound ROOT=/ OPTS=uhelper=udisks2\n"
      "ID=99 SRC=/dev/sde1 TARGET=/srv/byid ROOT=/ OPTS=uhelper=udisks2\n";
  const struct {
    uint64_t id;
    const char* utab;
    bool others;
    bool owner_known;
    uid_t owner;
    const char* how;
  } cases[] = {
      {40, "", true, true, 1000, "uid 1000 mounted"},
      {41, "", false, false, 0, ""},
      {42, "", true, true, 1001, "uid 1001 mounted"},
      {43, "", false, false, 0, ""},
      {21, kUtab, false, false, 0, ""},
      {99, kUtab, false, false, 0, ""},
      {50, kUtab, true, false, 0, "mounted for a user by udisks2"},
      {50, "", false, false, 0, ""},
      {51, kUtab, true, false, 0, "user bob mounted"},
      // Options a helper keeps that no user asked for; another root than the record's;
      // a record of another mount id at the same place.
      {52, kUtab, false, false, 0, ""},
      {53, kUtab, false, false, 0, ""},
      {54, kUtab, false, false, 0, ""},
      // Root's bind of a directory of the user's disk is that disk.
      {55, kUtab, true, false, 0, "mounted for a user by udisks2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + (*c.utab ? " with utab" : ""));
    D3ODivMountMaker maker;
    bool listed = false;
    EXPECT_EQ(D3ODivMountNotRoots(kTable, c.utab, c.id, &maker, &listed), c.others);
    EXPECT_EQ(maker.others, c.others);
    EXPECT_EQ(maker.owner_known, c.owner_known);
    EXPECT_EQ(maker.owner, c.owner);
    EXPECT_EQ(maker.how, c.how);
    EXPECT_EQ(listed, c.id != 99);
  }
}

// A disk a helper mounted for a user (here a tmpfs, with its line in the helpers' record)
// holds what the user wrote on it, root's owners and links included: a link on it leads
// nowhere, and the line says why. The twin: the same disk without the line, root's mount.
TEST_F(PlaceTest, ADiskMountedForAUserLeadsNowhereElse) {
  const std::string disk = tmp_ / "rootmnt/disk", link = disk + "/vms/lnk";
  const std::string made = zotest::InMountNamespace([&]() -> std::string {
    if (mkdir(disk.c_str(), 0755) != 0 || !zotest::MountTmpfs(disk, "mode=0755") ||
        mkdir((disk + "/vms").c_str(), 0755) != 0 ||
        symlink((tmp_ / "rootmnt/sub").c_str(), link.c_str()) != 0) {
      return std::string("set-up: ") + strerror(errno);
    }
    D3ODivHeldDir roots;
    std::string why;
    if (!roots.Open(link, &why)) return "root's disk: " + why;
    if (!zotest::MountTmpfs("/run", "mode=0755") || mkdir("/run/mount", 0755) != 0) {
      return std::string("no /run/mount: ") + strerror(errno);
    }
    std::ofstream("/run/mount/utab") << "SRC=/dev/sdz1 TARGET=" << disk
                                     << " ROOT=/ OPTS=uhelper=udisks2\n";
    D3ODivHeldDir users;
    if (users.Open(link, &why)) return "followed on the user's disk";
    const std::string expected =
        link + " is a link where no link is followed: " + disk +
        " is a file system mounted for a user by udisks2, not root; have root mount it, or "
        "keep links and mount points out of the way below it";
    return errno == ELOOP && why == expected ? "" : std::to_string(errno) + ": " + why;
  });
  EXPECT_EQ(made, "");
}

// A mount on root's way whose maker the mount table cannot tell (the table not readable
// here) may be a user's: it is not entered, and the line says why. The twin: the same
// way while the table is read.
TEST_F(PlaceTest, AMountWhoseMakerCannotBeToldIsNotEntered) {
  D3ODivHeldDir dir;
  ASSERT_TRUE(dir.Open(tmp_ / "rootmnt/sub"));
  const std::string refused = zotest::InMountNamespace([&]() -> std::string {
    if (!zotest::MountTmpfs("/proc", "mode=0755")) return "no tmpfs on /proc";
    D3ODivHeldDir held;
    std::string why;
    if (held.Open(tmp_ / "rootmnt/sub", &why)) return "entered";
    if (errno != EXDEV) return "errno " + std::to_string(errno) + ": " + why;
    // Named: the first mount on the way, rootmnt or one above it (a /tmp of its own).
    const size_t at = why.find(" is a mount point whose maker cannot be told: "
                               "/proc/self/mountinfo cannot be read");
    const std::string way = tmp_ / "rootmnt", mount = why.substr(0, at);
    const bool on_way = way == mount || way.compare(0, mount.size() + 1, mount + "/") == 0;
    return at != std::string::npos && on_way ? "" : why;
  });
  EXPECT_EQ(refused, "");
}

}  // namespace
