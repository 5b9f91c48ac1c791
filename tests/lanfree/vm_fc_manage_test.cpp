// The online-port listing and the LUN mount, check and unmount calls on a host whose
// Fibre Channel adapters come from the fake vendor library (see zo_fake_hba.h); LUNs
// are loop devices, mounted only inside the test's private mount namespace.
#include "vm_fc_manage.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zo_fake_hba.h"

namespace {

using zotest::FakeHbaHost;
using zotest::FakeHbaSystemLog;
using zotest::LoopDevice;
using zotest::OnFakeHbaHost;
using zotest::RescanCount;
using zotest::TempDir;

const char kTarget[] = "0x500A0981000000AB";
const char kTargetText[] = "500A0981000000AB";

using zotest::Exists;

// The file-system type mounted exactly at dir, "" when dir is no mount point.
std::string MountedType(const std::string& dir) {
  std::ifstream mounts("/proc/mounts");
  std::string device, mount_dir, type, rest, found;
  while (mounts >> device >> mount_dir >> type && std::getline(mounts, rest)) {
    if (mount_dir == dir) found = type;
  }
  return found;
}

std::string Wwns(const std::vector<AdapterInfo>& infos) {
  std::string text;
  for (const AdapterInfo& info : infos) text += std::string(info.adapter_name) + "=" + info.node_wwn + " ";
  return text;
}

// An adapter with one port that sees the target, and the given LUN mapping lines.
std::string HostWith(const std::string& maps) {
  return std::string("adapter host3 20000025B5AA0000\nport 20000025B5AA0001 2\ndiscovered ") +
         kTargetText + "\n" + maps;
}

std::string Map(int lun, const std::string& device, int after_rescans = 0) {
  return "map " + std::string(kTargetText) + " " + std::to_string(lun) + " " + device + " " +
         std::to_string(after_rescans) + "\n";
}

// A host whose pools and domains use no block device.
bool NoStorage(std::vector<std::string>* paths) {
  paths->clear();
  return true;
}

bool Mount(const MountArgs& args) { return MountFcLunToDir(args, NoStorage); }

MountArgs Args(const std::string& dir, int lun, bool format) {
  MountArgs args;
  args.target = kTarget;
  args.mount_dir = dir;
  args.lun_num = lun;
  args.format = format;
  return args;
}

TEST(VmFcManageTest, ListsOnlyOnlinePortsInColonForm) {
  struct Case {
    const char* name;
    bool vendor;
    std::string data;
    bool result;
    std::string wwns;  // after the call; "kept" when the vector must be untouched
  } cases[] = {
      {"no vendor library", false, "adapter host3 2000000000000000\nport 2100000000000001 2\n",
       false, "kept"},
      {"no adapter", true, "", false, "kept"},
      {"one online one offline", true,
       "adapter host3 20000025B5AA0000\nport 20000025B5AA0001 2\nport 20000025B5AA0002 3\n", true,
       "host3=20:00:00:25:b5:aa:00:01 "},
      {"two adapters", true,
       "adapter host3 2000000000000300\nport 2100000000000301 2\nport 2100000000000302 6\n"
       "adapter host4 2000000000000400\nport 2100000000000401 2\n",
       true, "host3=21:00:00:00:00:00:03:01 host4=21:00:00:00:00:00:04:01 "},
      {"every port offline", true, "adapter host3 2000000000000000\nport 2100000000000001 6\n",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zo_fc_list");
    OnFakeHbaHost(dir.path(), FakeHbaHost{c.data, c.vendor}, [&] {
      AdapterInfo kept;
      snprintf(kept.node_wwn, sizeof(kept.node_wwn), "kept");
      snprintf(kept.adapter_name, sizeof(kept.adapter_name), "kept");
      std::vector<AdapterInfo> infos{kept};
      EXPECT_EQ(GetAgentavailableTarget(infos), c.result);
      EXPECT_EQ(Wwns(infos), c.wwns == "kept" ? "kept=kept " : c.wwns);
    });
  }
}

TEST(VmFcManageTest, ConcurrentListingsShareTheLibraryInTurn) {
  TempDir dir("zo_fc_threads");
  // Slow port queries keep the library loaded long enough for the calls to meet.
  const std::string data =
      "delay 150\nadapter host3 20000025B5AA0000\nport 20000025B5AA0001 2\nport 20000025B5AA0002 2\n";
  OnFakeHbaHost(dir.path(), FakeHbaHost{data}, [&] {
    std::vector<AdapterInfo> first, second;
    bool first_ok = false, second_ok = false;
    std::thread a([&] { first_ok = GetAgentavailableTarget(first); });
    std::thread b([&] { second_ok = GetAgentavailableTarget(second); });
    a.join();
    b.join();
    EXPECT_TRUE(first_ok);
    EXPECT_TRUE(second_ok);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(Wwns(first), Wwns(second));
    EXPECT_EQ(FakeHbaSystemLog(dir.path()).find("Failed to load HBA api"), std::string::npos);
  });
}

// Mount requests whose LUN is found in the first or third lookup, or whose mount
// directory already holds a mount.
TEST(VmFcManageTest, MountsTheLunOfTheTarget) {
  struct Case {
    const char* name;
    bool ext4;           // the LUN already holds a file system
    std::string maps;    // "%s" stands for the loop device
    bool format;
    const char* before;  // mounted on the directory before: "", "rw" or "ro" tmpfs, "ext4" (the LUN)
    bool result;
    int rescans;
    const char* type;    // mounted afterwards
  } cases[] = {
      {"found at once", true, Map(3, "%s"), false, "", true, 1, "ext4"},
      {"formatted first", false, Map(3, "%s"), true, "", true, 1, "ext4"},
      {"no file system, no format", false, Map(3, "%s"), false, "", false, 1, ""},
      {"first usable entry, cut at ';'", true, Map(3, "-") + Map(4, "%s") + Map(3, "%s;part=1"),
       false, "", true, 1, "ext4"},
      {"already mounted", true, Map(3, "%s"), false, "ext4", true, 0, "ext4"},
      // Only a LUN's kind of mount counts: any other is neither used nor mounted over.
      {"another kind of mount", true, Map(3, "%s"), false, "rw", false, 0, "tmpfs"},
      {"a read-only one", true, Map(3, "%s"), false, "ro", false, 0, "tmpfs"},
      {"third rescan", true, Map(3, "%s", 3), false, "", true, 3, "ext4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zo_fc_mount");
    LoopDevice lun(dir.path(), c.ext4);
    ASSERT_FALSE(lun.path().empty()) << "no loop device";
    std::string maps = c.maps;
    for (size_t at; (at = maps.find("%s")) != std::string::npos;) maps.replace(at, 2, lun.path());
    OnFakeHbaHost(dir.path(), FakeHbaHost{HostWith(maps)}, [&] {
      SetLunMountRoots({dir.path()});
      const std::string mount_dir = dir.path() + "/mnt/lun";
      if (*c.before) {
        ASSERT_EQ(mkdir((dir.path() + "/mnt").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(mount_dir.c_str(), 0755), 0);
        const unsigned long flags = std::string(c.before) == "ro" ? MS_RDONLY : 0;
        if (std::string(c.before) == "ext4") {
          ASSERT_EQ(mount(lun.path().c_str(), mount_dir.c_str(), "ext4", 0, nullptr), 0);
        } else {
          ASSERT_EQ(mount("tmpfs", mount_dir.c_str(), "tmpfs", flags, "size=1m"), 0);
        }
      }
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(Mount(Args(mount_dir, 3, c.format)), c.result);
      EXPECT_EQ(RescanCount(dir.path() + "/hba.data"), c.rescans);
      if (c.result && c.rescans > 1) {  // a 5 s wait after each lookup that found nothing
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5 * (c.rescans - 1)));
      }
      EXPECT_EQ(MountedType(mount_dir), c.type);
      EXPECT_EQ(Exists(mount_dir + "/test_dir_available"), c.result);
      const std::string log = FakeHbaSystemLog(dir.path());
      if (c.rescans > 0 && c.result) {
        EXPECT_NE(log.find("Found lun device " + lun.path() + "\r\n"), std::string::npos) << log;
      }
      if (std::string(c.before) == "ext4") {
        EXPECT_NE(log.find("Lun device is already mounted"), std::string::npos) << log;
      }
      if (!c.result && c.rescans > 0) {
        EXPECT_NE(log.find("Mount lun device failed"), std::string::npos) << log;
      }
    });
  }
}

// A LUN that never shows up, or whose mapping names something that is no block
// device, fails after five rescans; nothing is formatted or mounted.
TEST(VmFcManageTest, GivesUpAfterFiveLookups) {
  struct Case {
    const char* name;
    std::string maps;
  } cases[] = {
      {"another LUN only", Map(4, "%s")},
      {"not a block device", Map(3, "%f")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("zo_fc_never");
    LoopDevice lun(dir.path(), true);
    ASSERT_FALSE(lun.path().empty()) << "no loop device";
    const std::string plain_file = dir.path() + "/not-a-device";
    ASSERT_TRUE(zotest::WriteFile(plain_file, std::string(4096, 'x')));
    std::string maps = c.maps;
    for (size_t at; (at = maps.find("%s")) != std::string::npos;) maps.replace(at, 2, lun.path());
    for (size_t at; (at = maps.find("%f")) != std::string::npos;) maps.replace(at, 2, plain_file);
    OnFakeHbaHost(dir.path(), FakeHbaHost{HostWith(maps)}, [&] {
      SetLunMountRoots({dir.path()});
      const std::string mount_dir = dir.path() + "/lun";
      EXPECT_FALSE(Mount(Args(mount_dir, 3, true)));
      EXPECT_EQ(RescanCount(dir.path() + "/hba.data"), 5);
      EXPECT_EQ(MountedType(mount_dir), "");
      EXPECT_TRUE(Exists(mount_dir));  // made for the mount and left in place
      EXPECT_EQ(zotest::ReadFile(plain_file), std::string(4096, 'x'));
      const std::string log = FakeHbaSystemLog(dir.path());
      EXPECT_NE(log.find("Not found lun device"), std::string::npos) << log;
      EXPECT_NE(log.find("dir[" + mount_dir + "] failed"), std::string::npos) << log;
    });
  }
}

// Work stuck on a LUN's device (held here in the step that found it) keeps its
// directory's turn. Once the device counts as hanging, the other calls on that
// directory or that device end without waiting for it, and nothing is formatted or
// mounted; when it answers again, the mount goes ahead.
TEST(VmFcManageTest, CallsOnADeviceThatHangsDoNotWaitForIt) {
  TempDir dir("zo_fc_hang");
  LoopDevice lun(dir.path(), false);
  ASSERT_FALSE(lun.path().empty()) << "no loop device";
  OnFakeHbaHost(dir.path(), FakeHbaHost{HostWith(Map(3, lun.path()))}, [&] {
    SetLunMountRoots({dir.path()});
    const std::string mount_dir = dir.path() + "/lun", other_dir = dir.path() + "/other";
    std::mutex lock;
    std::condition_variable changed;
    bool found = false, hangs = false, released = false;
    dev_t device = 0;
    LunStepHooks stuck;
    stuck.device_found = [&](dev_t found_device) {
      std::unique_lock<std::mutex> guard(lock);
      device = found_device;
      found = true;
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    };
    stuck.goes_on = [&] {
      std::lock_guard<std::mutex> guard(lock);
      return !hangs;
    };
    LunStepHooks later;
    later.device_hangs = [&](dev_t asked) {
      std::lock_guard<std::mutex> guard(lock);
      return hangs && asked == device;
    };
    std::thread holder(
        [&] { EXPECT_FALSE(MountFcLunToDir(Args(mount_dir, 3, true), NoStorage, stuck)); });
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return found; });
      hangs = true;  // the holder's request was given up
    }
    auto others = std::async(std::launch::async, [&] {
      return std::vector<bool>{MountFcLunToDir(Args(mount_dir, 3, true), NoStorage, later),
                               CheckFcLunMounted(mount_dir, NoStorage, later),
                               UmountFcLunDir(mount_dir, NoStorage, later),
                               MountFcLunToDir(Args(other_dir, 3, true), NoStorage, later)};
    });
    const bool waited = others.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
    EXPECT_FALSE(waited) << "the calls waited for the stuck work";
    {
      std::lock_guard<std::mutex> guard(lock);
      released = true;
      changed.notify_all();
    }
    holder.join();
    EXPECT_EQ(others.get(), std::vector<bool>(4, false));
    EXPECT_EQ(MountedType(mount_dir), "");
    EXPECT_EQ(MountedType(other_dir), "");
    const std::string log = FakeHbaSystemLog(dir.path());
    EXPECT_NE(log.find("an earlier request on it still waits for its LUN device"),
              std::string::npos) << log;
    EXPECT_NE(log.find("lun device " + lun.path() + " still does not answer an earlier request"),
              std::string::npos) << log;

    {
      std::lock_guard<std::mutex> guard(lock);
      hangs = false;
    }
    EXPECT_TRUE(MountFcLunToDir(Args(mount_dir, 3, true), NoStorage, later));
    EXPECT_EQ(MountedType(mount_dir), "ext4");
    EXPECT_TRUE(UmountFcLunDir(mount_dir, NoStorage, later));
  });
}

TEST(VmFcManageTest, RescanThatCannotRunEndsTheMountAtOnce) {
  TempDir dir("zo_fc_norescan");
  LoopDevice lun(dir.path(), true);
  ASSERT_FALSE(lun.path().empty()) << "no loop device";
  FakeHbaHost host{HostWith(Map(3, lun.path())), true, false};
  OnFakeHbaHost(dir.path(), host, [&] {
    SetLunMountRoots({dir.path()});
    const std::string mount_dir = dir.path() + "/lun";
    EXPECT_FALSE(Mount(Args(mount_dir, 3, false)));
    EXPECT_EQ(MountedType(mount_dir), "");
    const std::string log = FakeHbaSystemLog(dir.path());
    EXPECT_NE(log.find("Scan lun device failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Found lun device"), std::string::npos);
  });
}

TEST(VmFcManageTest, ChecksAndUnmountsLunDirectories) {
  TempDir dir("zo_fc_check");
  LoopDevice lun(dir.path(), true);
  ASSERT_FALSE(lun.path().empty()) << "no loop device";
  OnFakeHbaHost(dir.path(), FakeHbaHost{""}, [&] {
    const std::string root = dir.path() + "/luns";
    SetLunMountRoots({root});
    const std::string tmp = root + "/tmp", plain = root + "/plain", ext4 = root + "/ext4",
                      outside = dir.path() + "/outside", outside_plain = dir.path() + "/plain";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (const std::string& d : {tmp, plain, ext4, outside, outside_plain}) {
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    }
    ASSERT_EQ(mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=1m"), 0);
    ASSERT_EQ(mount("tmpfs", outside.c_str(), "tmpfs", 0, "size=1m"), 0);
    // A LUN that cannot take the test file is no usable one: it is unmounted.
    ASSERT_EQ(mount(lun.path().c_str(), ext4.c_str(), "ext4", MS_RDONLY, nullptr), 0);
    EXPECT_FALSE(CheckFcLunMounted(ext4, NoStorage));
    EXPECT_EQ(MountedType(ext4), "");
    ASSERT_EQ(mount(lun.path().c_str(), ext4.c_str(), "ext4", 0, nullptr), 0);
    EXPECT_TRUE(CheckFcLunMounted(ext4, NoStorage));
    EXPECT_TRUE(Exists(ext4 + "/test_dir_available"));

    // Anything but a LUN below the roots is only "not mounted": no test file, no unmount.
    for (const std::string& d : {tmp, plain, outside, outside_plain}) {
      SCOPED_TRACE(d);
      EXPECT_FALSE(CheckFcLunMounted(d, NoStorage));
      EXPECT_FALSE(Exists(d + "/test_dir_available"));
    }
    EXPECT_EQ(MountedType(tmp), "tmpfs");
    EXPECT_EQ(MountedType(outside), "tmpfs");

    // Only a LUN's kind of mount below the roots is removed.
    EXPECT_FALSE(UmountFcLunDir(tmp, NoStorage));
    EXPECT_EQ(MountedType(tmp), "tmpfs");
    EXPECT_FALSE(UmountFcLunDir(outside, NoStorage));
    EXPECT_EQ(MountedType(outside), "tmpfs");
    // Nothing mounted, wherever it is: nothing left to unmount.
    EXPECT_TRUE(UmountFcLunDir(plain, NoStorage));
    EXPECT_TRUE(UmountFcLunDir(root + "/missing", NoStorage));
    EXPECT_TRUE(UmountFcLunDir(outside_plain, NoStorage));
    EXPECT_TRUE(UmountFcLunDir(dir.path() + "/missing/x", NoStorage));
    // A busy file system stays mounted, and the unmount says so.
    {
      std::ofstream open_file(ext4 + "/open.dat");
      ASSERT_TRUE(open_file.is_open());
      EXPECT_FALSE(UmountFcLunDir(ext4, NoStorage));
      EXPECT_EQ(MountedType(ext4), "ext4");
    }
    EXPECT_TRUE(UmountFcLunDir(ext4, NoStorage));
    EXPECT_EQ(MountedType(ext4), "");
  });
}

// Directories outside the roots, or reached through a link, are refused whole; so is
// a directory with content, and a format of a device the host uses.
TEST(VmFcManageTest, MountsStayBelowTheRootsOnUnusedDevices) {
  TempDir dir("zo_fc_confined");
  LoopDevice lun(dir.path(), false);
  ASSERT_FALSE(lun.path().empty()) << "no loop device";
  OnFakeHbaHost(dir.path(), FakeHbaHost{HostWith(Map(3, lun.path()))}, [&] {
    const std::string root = dir.path() + "/luns", outside = dir.path() + "/outside";
    SetLunMountRoots({root});
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((root + "/full").c_str(), 0755), 0);
    ASSERT_TRUE(zotest::WriteFile(root + "/full/keep", "keep"));
    for (const std::string& path : {outside + "/lun", root, root + "/link", root + "/link/lun",
                                    root + "/full"}) {
      SCOPED_TRACE(path);
      EXPECT_FALSE(Mount(Args(path, 3, true)));
    }
    EXPECT_FALSE(Exists(outside + "/lun"));
    EXPECT_EQ(RescanCount(dir.path() + "/hba.data"), 0);

    // The device a pool or VM uses is neither formatted nor mounted.
    const LunStorageLister used = [&](std::vector<std::string>* paths) {
      paths->assign({"/nonexistent", lun.path()});
      return true;
    };
    const LunStorageLister unlistable = [](std::vector<std::string>*) { return false; };
    for (const LunStorageLister& lister : {used, unlistable}) {
      for (const bool format : {true, false}) {
        EXPECT_FALSE(MountFcLunToDir(Args(root + "/lun", 3, format), lister));
        EXPECT_EQ(MountedType(root + "/lun"), "");
      }
    }
    EXPECT_EQ(zotest::RunCapture("blkid -p -o value -s TYPE " + lun.path()), "");

    EXPECT_TRUE(Mount(Args(root + "/lun", 3, true)));
    EXPECT_EQ(MountedType(root + "/lun"), "ext4");
    // Mounted: it is in use now, whatever is asked.
    std::string why;
    EXPECT_FALSE(LunDeviceIsUnused(lun.path(), NoStorage, &why));
    EXPECT_NE(why.find("mounted on " + root + "/lun"), std::string::npos) << why;
    EXPECT_TRUE(UmountFcLunDir(root + "/lun", NoStorage));
    EXPECT_TRUE(LunDeviceIsUnused(lun.path(), NoStorage, &why)) << why;
  });
}

TEST(VmFcManageTest, MountRootsSetting) {
  const struct {
    const char* text;
    bool ok;
    std::vector<std::string> roots;  // or the bad entry
  } cases[] = {
      {"", true, {"/marlowen"}},
      {"  ", true, {"/marlowen"}},
      {"/srv/lun", true, {"/srv/lun"}},
      {" /srv//lun/ , /mnt/zo", true, {"/srv/lun", "/mnt/zo"}},
      {"/srv/lun,relative", false, {"relative"}},
      {"/", false, {"/"}},
      {"/srv/../etc", false, {"/srv/../etc"}},
      {"/srv/lun,,/mnt", false, {""}},
      {"/srv/lun,", false, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> roots;
    std::string bad = "unset";
    EXPECT_EQ(ParseLunMountRoots(c.text, &roots, &bad), c.ok);
    if (c.ok) {
      EXPECT_EQ(roots, c.roots);
    } else {
      EXPECT_EQ(std::vector<std::string>{bad}, c.roots);
    }
  }
}

TEST(VmFcManageTest, MountRootsStartLineSaysWhenTheDefaultIsInForce) {
  // An empty value means the default, as an empty AllowedPeers does; the line says so.
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {"", "LunMountRoots is not set: LUNs are mounted only below /marlowen"},
      {" \t ", "LunMountRoots is not set: LUNs are mounted only below /marlowen"},
      {"/marlowen", "LUNs are mounted only below /marlowen"},
      {"/srv/lun, /mnt/zo", "LUNs are mounted only below /srv/lun,/mnt/zo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> roots;
    std::string bad;
    ASSERT_TRUE(ParseLunMountRoots(c.text, &roots, &bad));
    EXPECT_EQ(LunMountRootsLine(c.text, roots), c.line);
  }
}

TEST(VmFcManageTest, RefusesMountDirectoriesThatAreNotPlainAbsolutePaths) {
  TempDir dir("zo_fc_refuse");
  LoopDevice lun(dir.path(), true);
  ASSERT_FALSE(lun.path().empty()) << "no loop device";
  OnFakeHbaHost(dir.path(), FakeHbaHost{HostWith(Map(3, lun.path()))}, [&] {
    SetLunMountRoots({dir.path()});
    const std::string mounted = dir.path() + "/m";
    ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m"), 0);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);  // where a relative directory would land
    const std::string refused[] = {"", "/", "//", "relative", mounted + "/../m", mounted + "/./x",
                                   dir.path() + "/new\nline"};
    for (const std::string& path : refused) {
      SCOPED_TRACE(path);
      EXPECT_FALSE(LunPathIsAcceptable(path));
      EXPECT_FALSE(Mount(Args(path, 3, true)));
      EXPECT_FALSE(UmountFcLunDir(path, NoStorage));
      EXPECT_FALSE(CheckFcLunMounted(path, NoStorage));
    }
    EXPECT_EQ(RescanCount(dir.path() + "/hba.data"), 0);
    EXPECT_EQ(MountedType(mounted), "tmpfs");
    EXPECT_FALSE(Exists(dir.path() + "/relative"));
    EXPECT_FALSE(Exists(mounted + "/x"));
    EXPECT_FALSE(Exists(mounted + "/test_dir_available"));
    for (const char* path : {"/mnt/lun", "/mnt/lun/", "//mnt//lun", "/mnt/..lun"}) {
      EXPECT_TRUE(LunPathIsAcceptable(path)) << path;
    }
  });
}

}  // namespace
