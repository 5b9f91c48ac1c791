// The pieces of the peer-access rule that need no libvirt: path cleaning, the
// mount-table lookup that decides what counts as a LUN, and directory
// creation that knows whether it made the directory. The rule as a whole (pool volumes,
// pool directories, real mounts) is driven end to end in tests/e2e/test_peer_access.py.
#include "d3odiv_agent_op_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zo_test_support.h"

namespace {

using d3odiv_access::CleanAbsolutePath;
using d3odiv_access::IsAtOrBelow;
using d3odiv_access::OnLunMount;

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
// systems, LUNs below the root /lun, a /home-like partition (also mounted below /lun), a
// bind mount of the root's disk, of a part of a LUN, and the backup-pool base below /lun.
const char kMountInfo[] =
    "21 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
    "22 21 0:5 / /dev rw,nosuid shared:2 - devtmpfs udev rw\n"
    "23 21 0:21 / /proc rw - proc proc rw\n"
    "24 21 0:22 / /run rw shared:5 - tmpfs tmpfs rw\n"
    "40 21 7:3 / /lun/a rw,relatime shared:9 - ext4 /dev/loop3 rw\n"
    "41 21 254:0 /srv /lun/bind rw,relatime - ext4 /dev/vda rw\n"
    "42 40 0:30 / /lun/a/scratch rw - tmpfs tmpfs rw\n"
    "43 21 7:4 / /lun/with\\040blank rw - ext4 /dev/loop4 rw\n"
    "44 21 8:17 / /home rw - ext4 /dev/sdb1 rw\n"
    "45 21 7:5 /sub /lun/part rw - ext4 /dev/loop5 rw\n"
    "46 21 7:6 / /lun/xfs rw - xfs /dev/loop6 rw\n"
    "47 21 7:7 / /marlowen/rir-client/p_1 rw - ext4 /dev/loop7 rw\n"
    "48 21 7:8 / /lun/deep/er rw - ext4 /dev/loop8 rw\n"
    "49 21 8:17 / /lun/home rw - ext4 /dev/sdb1 rw\n"
    "garbage line\n";

TEST(PeerAccessTest, OnlyBelowAnExt4MountBelowTheLunRoots) {
  const std::vector<std::string> roots = {"/lun"};
  const struct {
    const char* path;
    bool ok;
  } kCases[] = {
      {"/lun/a/backup", true},
      {"/lun/a/x/y/z", true},
      {"/lun/deep/er/x", true},          // any depth below the root
      {"/lun/with blank/x", true},       // escaped mount point
      {"/lun/a", false},                 // the mount point itself
      {"/lun/ab/x", false},              // only a common prefix: on the root
      {"/lun/x", false},                 // the root's own file system
      {"/home/alice/.ssh", false},       // a disk of the host outside the roots
      {"/var/tmp/x", false},             // root file system
      {"/lun/bind/x", false},            // the root's disk, bound below the roots
      {"/lun/part/x", false},            // a part of a file system bound there
      {"/lun/xfs/x", false},             // not what a LUN mount makes
      {"/run/zo/x", false},              // tmpfs
      {"/proc/1/x", false},              // pseudo file system
      {"/dev/x", false},
      {"/lun/a/scratch/x", false},       // a tmpfs stacked inside the LUN
      {"/lun/home/x", false},            // the host's /home partition mounted there too
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(OnLunMount(kMountInfo, c.path, roots), c.ok) << c.path;
  }
  // A directory that is only read may be the LUN's mount point itself; nothing else
  // changes.
  for (const auto& c : kCases) {
    const bool lun_root = std::string(c.path) == "/lun/a";
    EXPECT_EQ(OnLunMount(kMountInfo, c.path, roots, true), c.ok || lun_root) << c.path;
  }
  EXPECT_FALSE(OnLunMount(kMountInfo, "/lun/bind", roots, true));
  EXPECT_FALSE(OnLunMount(kMountInfo, "/lun/a/scratch", roots, true));
  EXPECT_FALSE(OnLunMount(kMountInfo, "/home", roots, true));
  // No root, or a root that holds none of them: nothing is a LUN.
  EXPECT_FALSE(OnLunMount(kMountInfo, "/lun/a/x", {}));
  EXPECT_FALSE(OnLunMount(kMountInfo, "/lun/a/x", {"/srv"}));
  // The root itself mounted is no LUN below it.
  EXPECT_FALSE(OnLunMount(kMountInfo, "/lun/a/x", {"/lun/a"}));
  // The backup-pool base is the agent's, whatever the roots.
  EXPECT_FALSE(OnLunMount(kMountInfo, "/marlowen/rir-client/p_1/x", {"/marlowen"}));
  // Without a root entry nothing can be told apart from it.
  EXPECT_FALSE(OnLunMount("40 21 7:3 / /lun/a rw - ext4 /dev/loop3 rw\n", "/lun/a/x", roots));
}

}  // namespace
