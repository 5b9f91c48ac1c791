// The pieces of the peer-access rule that need no libvirt: path cleaning and
// resolution, the mount-table lookup that decides what counts as a LUN, and directory
// creation that knows whether it made the directory. The rule as a whole (pool volumes,
// pool directories, real mounts) is driven end to end in tests/e2e/test_peer_access.py.
#include "d3odiv_agent_op_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zo_test_support.h"

namespace {

using d3odiv_access::CleanAbsolutePath;
using d3odiv_access::IsAtOrBelow;
using d3odiv_access::OnLunMount;
using d3odiv_access::ResolvePath;

TEST(PeerAccessTest, CleanAbsolutePath) {
  const struct {
    const char* in;
    bool ok;
    const char* out;
  } kCases[] = {
      {"/lun/backup/1", true, "/lun/backup/1"},
      {"//lun///backup//", true, "/lun/backup"},
      {"/", true, "/"},
      {"", false, ""},
      {"lun/backup", false, ""},
      {"./lun", false, ""},
      {"/lun/./backup", false, ""},
      {"/lun/../etc", false, ""},
      {"/x/missing/../victim", false, ""},
      {"/lun/..", false, ""},
      {"/lun/...", true, "/lun/..."},
      {"/lun/.hidden", true, "/lun/.hidden"},
  };
  for (const auto& c : kCases) {
    std::string clean = "untouched";
    EXPECT_EQ(CleanAbsolutePath(c.in, &clean), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(clean, c.out) << c.in;
    }
  }
  std::string clean;
  EXPECT_FALSE(CleanAbsolutePath(std::string("/lun\0/x", 7), &clean));
}

TEST(PeerAccessTest, IsAtOrBelow) {
  EXPECT_TRUE(IsAtOrBelow("/var/pool", "/var/pool"));
  EXPECT_TRUE(IsAtOrBelow("/var/pool/a", "/var/pool"));
  EXPECT_TRUE(IsAtOrBelow("/anything", "/"));
  EXPECT_FALSE(IsAtOrBelow("/var/pool2", "/var/pool"));
  EXPECT_FALSE(IsAtOrBelow("/var", "/var/pool"));
}

// A mount table as the kernel writes it: the root on a disk, the usual pseudo file
// systems, a LUN, a bind mount of the root's disk and a tmpfs.
const char kMountInfo[] =
    "21 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "22 21 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw\n"
    "23 21 0:21 / /proc rw - proc proc rw\n"
    "24 21 0:22 / /run rw shared:5 - tmpfs tmpfs rw\n"
    "40 21 7:3 / /mnt/lun rw,relatime shared:9 - ext4 /dev/loop3 rw\n"
    "41 21 254:0 /srv /mnt/bind rw,relatime - ext4 /dev/vda rw\n"
    "42 40 0:30 / /mnt/lun/scratch rw - tmpfs tmpfs rw\n"
    "43 21 7:4 / /mnt/with\\040blank rw - ext4 /dev/loop4 rw\n"
    "garbage line\n";

TEST(PeerAccessTest, OnlyBelowADiskMountOtherThanTheRoot) {
  const struct {
    const char* path;
    bool ok;
  } kCases[] = {
      {"/mnt/lun/backup", true},
      {"/mnt/lun/a/b/c", true},
      {"/mnt/lun", false},              // the mount point itself
      {"/mnt/lunatic/x", false},        // only a common prefix: on the root
      {"/var/tmp/x", false},            // root file system
      {"/mnt/bind/x", false},           // the root's disk, bound elsewhere
      {"/run/zo/x", false},             // tmpfs
      {"/proc/1/x", false},             // pseudo file system
      {"/dev/x", false},
      {"/mnt/lun/scratch/x", false},    // a tmpfs stacked inside the LUN
      {"/mnt/with blank/x", true},      // escaped mount point
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(OnLunMount(kMountInfo, c.path), c.ok) << c.path;
  }
  // Without a root entry nothing can be told apart from it.
  EXPECT_FALSE(OnLunMount("40 21 7:3 / /mnt/lun rw - ext4 /dev/loop3 rw\n", "/mnt/lun/x"));
}

TEST(PeerAccessTest, ResolvePathFollowsLinksOfTheExistingPart) {
  zotest::TempDir dir("zo_access");
  ASSERT_FALSE(dir.path().empty());
  std::string real_dir;
  ASSERT_TRUE(ResolvePath(dir.path(), &real_dir));
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);

  std::string out;
  ASSERT_TRUE(ResolvePath(dir / "link/new/leaf", &out));
  EXPECT_EQ(out, real_dir + "/real/new/leaf");
  ASSERT_TRUE(ResolvePath(dir / "real", &out));
  EXPECT_EQ(out, real_dir + "/real");
  // A link that leads nowhere cannot be resolved, so nothing is created through it.
  EXPECT_FALSE(ResolvePath(dir / "dangling/x", &out));
}

}  // namespace
