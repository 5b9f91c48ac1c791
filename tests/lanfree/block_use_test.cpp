// What uses a block device, from fixture /proc and /sys trees: swap areas and mounts
// reached through stacks of loop devices and holders, files that loop devices read,
// and what cannot be resolved. The host's own view (real loop devices) is tested end
// to end through the agent's LUN requests.
#include "block_use.h"

#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zo_test_support.h"

namespace {

using zotest::TempDir;

struct stat Block(unsigned maj, unsigned min) {
  struct stat st = {};
  st.st_mode = S_IFBLK;
  st.st_rdev = makedev(maj, min);
  return st;
}

struct stat File(unsigned maj, unsigned min, ino_t ino) {
  struct stat st = {};
  st.st_mode = S_IFREG;
  st.st_dev = makedev(maj, min);
  st.st_ino = ino;
  return st;
}

// A host made of text files: devices in sys/dev/block/<major:minor>, loop devices in
// sys/block, mounts and swaps in proc; names and loop devices resolved from tables.
class FixtureHost {
 public:
  FixtureHost() : dir_("zo_block_use") {}

  void Device(const std::string& name, unsigned maj, unsigned min) {
    const std::string sys = Sys(maj, min);
    std::filesystem::create_directories(sys + "/holders");
    std::filesystem::create_directories(sys + "/slaves");
    Write(sys + "/dev", Num(maj, min) + "\n");
    Write(sys + "/uevent", "MAJOR=" + std::to_string(maj) + "\nDEVNAME=" + name + "\n");
    paths["/dev/" + name] = Block(maj, min);
  }
  // A partition lies in its disk's directory; its own number links there.
  void Partition(const std::string& name, unsigned maj, unsigned min, unsigned disk_min) {
    const std::string inside = Sys(maj, disk_min) + "/" + name;
    std::filesystem::create_directories(inside + "/holders");
    Write(inside + "/dev", Num(maj, min) + "\n");
    Write(inside + "/partition", "1\n");
    Write(inside + "/uevent", "DEVNAME=" + name + "\n");
    std::filesystem::create_directory_symlink(inside, Sys(maj, min));
    paths["/dev/" + name] = Block(maj, min);
  }
  void Hold(unsigned maj, unsigned min, const std::string& holder, unsigned hmaj, unsigned hmin) {
    std::filesystem::create_directory_symlink(Sys(hmaj, hmin), Sys(maj, min) + "/holders/" + holder);
    std::filesystem::create_directory_symlink(Sys(maj, min),
                                              Sys(hmaj, hmin) + "/slaves/" + Name(maj, min));
  }
  void Loop(unsigned min, const struct stat* backing) {
    const std::string name = "loop" + std::to_string(min);
    Device(name, 7, min);
    std::filesystem::create_directories(dir_ / ("sys/block/" + name + "/loop"));
    Write(dir_ / ("sys/block/" + name + "/dev"), Num(7, min) + "\n");
    if (backing != nullptr) loops[name] = *backing;
  }
  void Mounts(const std::string& text) { Write(dir_ / "proc/self/mountinfo", text); }
  void Swaps(const std::string& text) {
    Write(dir_ / "proc/swaps", "Filename\tType\tSize\tUsed\tPriority\n" + text);
  }

  BlockView View() {
    std::filesystem::create_directories(dir_ / "sys/block");
    std::filesystem::create_directories(dir_ / "proc/self");
    return BlockView{dir_ / "proc", dir_ / "sys",
                     [this](const std::string& path, struct stat* st) {
                       auto found = paths.find(path);
                       if (found == paths.end()) return false;
                       *st = found->second;
                       return true;
                     },
                     [this](const std::string& name, dev_t, struct stat* st) {
                       errno = silent.count(name) ? ETIMEDOUT : 0;
                       auto found = loops.find(name);
                       if (found == loops.end()) return false;
                       *st = found->second;
                       return true;
                     }};
  }

  std::map<std::string, struct stat> paths;
  std::map<std::string, struct stat> loops;
  std::set<std::string> silent;  // loop devices whose backing does not answer

 private:
  static std::string Num(unsigned maj, unsigned min) {
    return std::to_string(maj) + ":" + std::to_string(min);
  }
  std::string Sys(unsigned maj, unsigned min) { return dir_ / ("sys/dev/block/" + Num(maj, min)); }
  std::string Name(unsigned maj, unsigned min) {
    for (const auto& entry : paths) {
      if (S_ISBLK(entry.second.st_mode) && entry.second.st_rdev == makedev(maj, min)) {
        return entry.first.substr(5);
      }
    }
    return Num(maj, min);
  }
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(zotest::WriteFile(path, text)) << path;
  }

  TempDir dir_;
};

std::string MountLine(int id, const std::string& dev, const std::string& point,
                      const std::string& source) {
  return std::to_string(id) + " 1 " + dev + " / " + point + " rw shared:1 - ext4 " + source +
         " rw\n";
}

// sdb (8:16) with its partition sdb1 (8:17); loop1 over sdb, loop2 over loop1.
class StackedLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Device("sdb", 8, 16);
    host.Partition("sdb1", 8, 17, 16);
    host.Device("sdc", 8, 32);
    const struct stat sdb = Block(8, 16), loop1 = Block(7, 1);
    host.Loop(1, &sdb);
    host.Loop(2, &loop1);
    host.Mounts(MountLine(20, "8:1", "/", "/dev/sda1"));
    host.Swaps("");
  }
  std::string UserOf(unsigned maj, unsigned min, uint64_t own = 0,
                     const std::vector<std::string>& storage = {}) {
    return BlockUse(storage, host.View()).UserOf(makedev(maj, min), own);
  }
  FixtureHost host;
};

TEST_F(StackedLoops, UsesReachedThroughLoopsAndHolders) {
  // Each row: what the host does with the top of the stack, and the words for sdb.
  struct Row {
    const char* what;
    std::string mounts;
    std::string swaps;
    std::string user;
  } rows[] = {
      {"loop2 mounted", MountLine(30, "7:2", "/srv/host\\040data", "/dev/loop2"), "",
       "/dev/sdb is the backing device of /dev/loop1, which is the backing device of "
       "/dev/loop2, which is mounted on /srv/host data"},
      {"loop2 a swap area", "", "/dev/loop2 partition 1020 0 -2\n",
       "/dev/sdb is the backing device of /dev/loop1, which is the backing device of "
       "/dev/loop2, which is an active swap area (/dev/loop2)"},
      // A mount known only by its source (anonymous device number, as btrfs has).
      {"loop1 by its source", MountLine(31, "0:55", "/data", "/dev/loop1"), "",
       "/dev/sdb is the backing device of /dev/loop1, which is mounted on /data"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    host.Mounts(MountLine(20, "8:1", "/", "/dev/sda1") + row.mounts);
    host.Swaps(row.swaps);
    EXPECT_EQ(UserOf(8, 16), row.user);
    // The partition shares its disk's fate; the device beneath a loop is written through it.
    EXPECT_NE(UserOf(8, 17), "");
    EXPECT_NE(UserOf(7, 1), "");
  }
  // Unused at the top, the stack still uses what lies beneath it.
  host.Mounts(MountLine(20, "8:1", "/", "/dev/sda1"));
  host.Swaps("");
  EXPECT_EQ(UserOf(8, 16), "/dev/sdb is the backing device of /dev/loop1, which is the backing "
                           "device of /dev/loop2");
  EXPECT_EQ(UserOf(8, 32), "");
}

TEST_F(StackedLoops, WritesReachWhatTheLoopReads) {
  host.Mounts(MountLine(20, "8:1", "/", "/dev/sda1") + MountLine(30, "8:32", "/home", "/dev/sdc"));
  const struct stat sdc = Block(8, 32), image = File(8, 1, 4242);
  host.Loop(3, &sdc);
  host.Loop(4, &image);
  EXPECT_EQ(UserOf(7, 3), "/dev/loop3 writes into /dev/sdc, which is mounted on /home");
  // A file no one else names is the loop's alone; a domain's disk is not.
  EXPECT_EQ(UserOf(7, 4), "");
  host.paths["/var/lib/libvirt/images/a.img"] = image;
  EXPECT_EQ(UserOf(7, 4, 0, {"/var/lib/libvirt/images/a.img", "/nonexistent"}),
            "/dev/loop4 writes into a file that is named by the host's storage as "
            "/var/lib/libvirt/images/a.img");
}

TEST_F(StackedLoops, FilesOnADeviceAndTheHoldersOfIt) {
  // A file system on sdc, detached from every mount table in sight, still holds the
  // swap file and the loop's file that lie on it.
  const struct stat on_sdc = File(8, 32, 77);
  host.paths["/lost/swapfile"] = on_sdc;
  host.Swaps("/lost/swapfile file 1020 0 -2\n");
  EXPECT_EQ(UserOf(8, 32), "/dev/sdc is the device of swap file /lost/swapfile");
  host.Swaps("");
  host.Loop(5, &on_sdc);
  host.Mounts(MountLine(20, "8:1", "/", "/dev/sda1") + MountLine(33, "7:5", "/m", "/dev/loop5"));
  EXPECT_EQ(UserOf(8, 32),
            "/dev/sdc is the device of the backing file of /dev/loop5, which is mounted on /m");

  host.Device("dm-0", 253, 0);
  host.Hold(8, 16, "dm-0", 253, 0);
  host.Mounts(MountLine(20, "8:1", "/", "/dev/sda1") + MountLine(34, "253:0", "/x", "/dev/dm-0"));
  EXPECT_EQ(UserOf(8, 16), "/dev/sdb is held by dm-0, which is mounted on /x");
  // Writing the device mapper writes sdb, which loop1 reads too.
  EXPECT_EQ(UserOf(253, 0, 34),
            "/dev/dm-0 writes into /dev/sdb, which is the backing device of /dev/loop1, which "
            "is the backing device of /dev/loop2");
}

TEST_F(StackedLoops, TheOwnMountAndTheStorage) {
  host.Mounts(MountLine(20, "8:1", "/", "/dev/sda1") + MountLine(40, "8:32", "/lun", "/dev/sdc"));
  EXPECT_EQ(UserOf(8, 32, 40), "");
  EXPECT_EQ(UserOf(8, 32), "/dev/sdc is mounted on /lun");
  host.Mounts(MountLine(20, "8:1", "/", "/dev/sda1") + MountLine(40, "8:32", "/lun", "/dev/sdc") +
              MountLine(41, "8:32", "/home", "/dev/sdc"));
  EXPECT_EQ(UserOf(8, 32, 40), "/dev/sdc is mounted on /home");
  host.Mounts(MountLine(20, "8:1", "/", "/dev/sda1"));
  // A domain's NVDIMM (element text, read like any path) names the device by a link.
  host.paths["/dev/disk/by-id/pmem"] = Block(8, 32);
  EXPECT_EQ(UserOf(8, 32, 0, {"/dev/disk/by-id/pmem"}),
            "/dev/sdc is named by the host's storage as /dev/disk/by-id/pmem");
}

TEST_F(StackedLoops, WhatCannotBeResolvedUsesEveryDevice) {
  host.Swaps("/gone\\040(deleted) file 1020 0 -2\n");
  EXPECT_EQ(UserOf(8, 32), "the swap area /gone (deleted), which cannot be resolved, counts as "
                           "using every device");
  host.Swaps("");
  host.Loop(6, nullptr);
  EXPECT_EQ(UserOf(8, 32), "the loop device /dev/loop6, whose backing cannot be told, counts as "
                           "using every device");
}

// A loop device whose backing's file system does not answer is used itself, and so is
// what writes into it; a device elsewhere is not, whatever that file system may hold.
TEST_F(StackedLoops, ALoopWhoseBackingDoesNotAnswerIsUsedItself) {
  host.Loop(6, nullptr);
  host.silent.insert("loop6");
  const struct stat loop6 = Block(7, 6);
  host.Loop(3, &loop6);
  EXPECT_EQ(UserOf(7, 6), "/dev/loop6 is a loop device whose backing file does not answer");
  EXPECT_EQ(UserOf(7, 3), "/dev/loop3 writes into /dev/loop6, which is a loop device whose "
                          "backing file does not answer");
  EXPECT_EQ(UserOf(8, 32), "");
}

}  // namespace

namespace {

// A volume group on sdc (8:32): the VM's logical volume dm-0 and another, dm-1; and the
// partition sdb1 (8:17) of sdb. A volume written in place shares sdc with dm-1, in its
// own extents; what uses it or lies beneath it otherwise still counts.
TEST(InPlaceVolume, TheVolumesBesideItAreNoUsers) {
  const std::string root_mount = MountLine(20, "8:1", "/", "/dev/sda1");
  struct Row {
    const char* what;
    std::function<void(FixtureHost&)> setup;
    dev_t device;
    std::string in_place;  // kOwnExtents
    std::string whole;     // kWhole, as a LUN is asked
  } rows[] = {
      {"another volume of the group mounted",
       [&](FixtureHost& host) {
         host.Mounts(root_mount + MountLine(30, "253:1", "/home", "/dev/dm-1"));
       },
       makedev(253, 0), "",
       "/dev/dm-0 writes into /dev/sdc, which is held by dm-1, which is mounted on /home"},
      {"a holder of its own",
       [](FixtureHost& host) {
         host.Device("dm-2", 253, 2);
         host.Hold(253, 0, "dm-2", 253, 2);
       },
       makedev(253, 0), "/dev/dm-0 is held by dm-2", "/dev/dm-0 is held by dm-2"},
      {"the device beneath read by a loop device",
       [](FixtureHost& host) {
         const struct stat sdc = Block(8, 32);
         host.Loop(7, &sdc);
       },
       makedev(253, 0), "/dev/dm-0 writes into /dev/sdc, which is the backing device of /dev/loop7",
       "/dev/dm-0 writes into /dev/sdc, which is held by dm-1"},
      {"a partition a loop device reads, mounted",
       [&](FixtureHost& host) {
         const struct stat sdb1 = Block(8, 17);
         host.Loop(3, &sdb1);
         host.Mounts(root_mount + MountLine(31, "7:3", "/m", "/dev/loop3"));
       },
       makedev(8, 17), "/dev/sdb1 is the backing device of /dev/loop3, which is mounted on /m",
       "/dev/sdb1 is the backing device of /dev/loop3, which is mounted on /m"},
      {"a file on the partition's file system a swap area",
       [&](FixtureHost& host) {
         host.paths["/lost/swapfile"] = File(8, 17, 12);
         host.Swaps("/lost/swapfile file 1020 0 -2\n");
       },
       makedev(8, 17), "/dev/sdb1 is the device of swap file /lost/swapfile",
       "/dev/sdb1 is the device of swap file /lost/swapfile"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FixtureHost host;
    host.Device("sdc", 8, 32);
    host.Device("sdb", 8, 16);
    host.Partition("sdb1", 8, 17, 16);
    host.Device("dm-0", 253, 0);
    host.Device("dm-1", 253, 1);
    host.Hold(8, 32, "dm-0", 253, 0);
    host.Hold(8, 32, "dm-1", 253, 1);
    host.Mounts(root_mount);
    host.Swaps("");
    row.setup(host);
    const BlockUse use({}, host.View());
    EXPECT_EQ(use.UserOf(row.device, 0, BlockUse::kOwnExtents), row.in_place);
    EXPECT_EQ(use.UserOf(row.device), row.whole);
  }
}

}  // namespace
