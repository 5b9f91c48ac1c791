#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bl_disk.h"
#include "bl_function.h"
#include "bl_sysinfo.h"
#include "zo_test_support.h"

namespace {

using bl::BlDisk;
using bl::DiskInfo;
using bl::DiskProbes;
using bl::VolumeInfo;

// Probes that answer from tables: mounted directories with {total, free}, start
// sectors per volume, a serial and a bus type per device path.
struct FakeHost {
  std::map<std::string, std::pair<uint64_t, uint64_t>> mounts;
  std::map<std::string, uint64_t> starts;
  std::map<std::string, std::string> serials;
  std::map<std::string, int32_t> types;
  // Logs each start-sector request as "disk/volume" in call order, so that a test can check which
  // disk name was passed along with a volume.
  std::vector<std::string> start_queries;

  // The callbacks capture this, so the FakeHost has to outlive the returned probes and stay at its
  // address. They read the maps when called, which means that entries added after this call still
  // count.
  DiskProbes Probes() {
    DiskProbes p;
    // Asking count() first keeps operator[] from inserting an empty entry for an unknown path;
    // such a path answers 0.
    p.disk_type = [this](const std::string& path) { return types.count(path) ? types[path] : 0; };
    p.serial = [this](const std::string& path, std::string* serial) {
      // An unknown device reports failure and leaves the output string alone. The vdb disk takes
      // this path and must end up with an empty serial.
      if (!serials.count(path)) return false;
      *serial = serials[path];
      return true;
    };
    p.fs_stat = [this](const std::string& dir, uint64_t* total, uint64_t* free_bytes) {
      // Failure here stands for a mount point whose statistics cannot be read. It makes the parser
      // fall back to the partition size, as with sda4 at /gone: 50 total and 50 free.
      if (!mounts.count(dir)) return false;
      *total = mounts[dir].first;
      *free_bytes = mounts[dir].second;
      return true;
    };
    p.start_sector = [this](const std::string& disk, const std::string& volume) {
      start_queries.push_back(disk + "/" + volume);
      // The lookup uses the volume name alone; the disk name only goes into the log above. A
      // volume without an entry starts at 0.
      return starts.count(volume) ? starts[volume] : 0;
    };
    return p;
  }
};

// Shape of the lister's JSON: numbers, nulls, a disk with a mounted root, swap, an
// unmounted partition, a loop device, a disk without partitions, MBR and GPT codes.
const char kLister[] = R"({"blockdevices": [
  {"name": "sda", "type": "disk", "size": 10000, "fstype": null, "children": [
    {"name": "sda1", "type": "part", "size": 1000, "fstype": "ext4", "parttype": "0x83", "mountpoint": "/"},
    {"name": "sda2", "type": "part", "size": 2000, "fstype": "swap", "parttype": "0x82", "mountpoint": "[SWAP]"},
    {"name": "sda3", "type": "part", "size": "3000", "fstype": "ext3", "parttype": "0x83", "mountpoint": null},
    {"name": "sda4", "type": "part", "size": 50, "fstype": "ext2", "mountpoint": "/gone"},
    {"name": "vg-root", "type": "lvm", "size": 500, "fstype": "xfs", "mountpoint": "/srv"}
  ]},
  {"name": "loop0", "type": "loop", "size": 4096, "mountpoint": null},
  {"name": "sr0", "type": "rom", "size": 1024},
  {"name": "vdb", "type": "disk", "size": 20000, "serial": null},
  {"name": "sdb", "type": "disk", "size": 8000, "children": [
    {"name": "sdb1", "type": "part", "size": 8000, "fstype": "xfs",
     "parttype": "0fc63daf-8483-4772-8e79-3d69d8477de4", "mountpoint": "/data"}
  ]},
  {"name": "sdc", "type": "disk", "size": null, "children": [
    {"name": "sdc1", "type": "part", "size": 100, "fstype": "ntfs", "parttype": "0x07", "mountpoint": ""}
  ]}
]})";

TEST(BlDiskParse, ListerDocumentBecomesDisksAndVolumes) {
  FakeHost host;
  host.mounts["/"] = {900, 400};
  host.mounts["/data"] = {7000, 1000};
  // sda2 and sda4 get no entry, so their expected start offset is 0.
  host.starts["sda1"] = 2048;
  host.starts["sda3"] = 6144;
  // The serial and type tables are keyed by full device path, while the document says just "sda".
  // The parser therefore has to put "/dev/" in front before it asks these two probes.
  host.serials["/dev/sda"] = "SER-A\n";
  host.types["/dev/sda"] = bl::DT_SATA;

  std::vector<DiskInfo> disks;
  BlDisk::_DisksFromLister(kLister, host.Probes(), &disks);
  // A fatal assertion, because the fixed indexes 0 to 3 used below would run past a shorter list.
  // The disks keep document order: sda, vdb, sdb, sdc.
  ASSERT_EQ(disks.size(), 4u);  // loop0 and sr0 skipped

  const DiskInfo& sda = disks[0];
  EXPECT_EQ(sda.name, "sda");
  EXPECT_EQ(sda.disk_serial, "SER-A\n");
  EXPECT_EQ(sda.disk_type, bl::DT_SATA);
  EXPECT_EQ(sda.partition_type, 2);  // 0x83 is an MBR code
  EXPECT_EQ(sda.total_size, 10000u);
  // The root file system uses 900 - 400 = 500, which leaves 9500. Swap, unmounted and unreadable
  // volumes have free equal to total and so take nothing off, and space outside the partitions
  // counts as free.
  EXPECT_EQ(sda.free_size, 10000u - 500u);  // only the mounted root is used
  ASSERT_EQ(sda.volumes_info.size(), 4u);  // the lvm child is no partition

  struct VolumeCase {
    std::string name;
    int32_t fs_type;
    uint64_t total, free_bytes, start;
  };
  const VolumeCase volumes[] = {
      {"sda1", bl::FST_EXT4, 900, 400, 2048},    // mounted: file-system statistics
      {"sda2", bl::FST_UNKNOWN, 2000, 2000, 0},  // swap: the partition size, all free
      {"sda3", bl::FST_EXT3, 3000, 3000, 6144},  // unmounted, size given as a string
      {"sda4", bl::FST_EXT2, 50, 50, 0},         // statistics unreadable: partition size
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(volumes[i].name);
    const VolumeInfo& v = sda.volumes_info[i];
    EXPECT_EQ(v.volume_name, volumes[i].name);
    EXPECT_EQ(v.fs_type, volumes[i].fs_type);
    EXPECT_EQ(v.total_size, volumes[i].total);
    EXPECT_EQ(v.free_size, volumes[i].free_bytes);
    EXPECT_EQ(v.disk_start_offset, volumes[i].start);
  }
  // Unlike the serial and type probes, this one receives bare names without "/dev/".
  EXPECT_EQ(host.start_queries.front(), "sda/sda1");

  const DiskInfo& vdb = disks[1];  // no children, device unknown to the serial probe
  EXPECT_EQ(vdb.disk_serial, "");
  // With no partition there is no type code to judge by, and the result is 1, the same as for a
  // code that is not MBR.
  EXPECT_EQ(vdb.partition_type, 1);
  EXPECT_TRUE(vdb.volumes_info.empty());
  EXPECT_EQ(vdb.free_size, vdb.total_size);

  EXPECT_EQ(disks[2].partition_type, 1);  // GPT type code
  // /data uses 7000 - 1000 = 6000 of the 8000, so 2000 remain free.
  EXPECT_EQ(disks[2].free_size, 8000u - 6000u);
  EXPECT_EQ(disks[3].partition_type, 1);  // 0x07 is outside 0x80-0x8f
  EXPECT_EQ(disks[3].total_size, 0u);     // null size
  // The null size of the disk does not spread to its partition: sdc1 keeps its own 100, and its
  // empty mount point leads to no other figure.
  EXPECT_EQ(disks[3].volumes_info[0].total_size, 100u);
}

TEST(BlDiskParse, DocumentsWithoutDisks) {
  // Each entry breaks the expected shape at a different depth: no text, no JSON, a list that is a
  // number, list elements of the wrong kind, and a top level that is an array.
  const char* const docs[] = {
      "",                                        // lister missing: empty output
      "not json",
      R"({"blockdevices": 5})",
      R"({"blockdevices": [1, "x", null, []]})",  // elements that are no objects
      R"([1, 2])",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    FakeHost host;
    // Starting with one element lets the size check catch both mistakes: clearing the list would
    // give 0, adding a bogus disk would give 2.
    std::vector<DiskInfo> disks(1);  // the list is appended to, never cleared
    BlDisk::_DisksFromLister(doc, host.Probes(), &disks);
    EXPECT_EQ(disks.size(), 1u);
    EXPECT_EQ(BlDisk::_RootVolumeFromLister(doc), "");
  }
}

TEST(BlDiskParse, RootVolumeIsFirstLevelChildMountedAtRoot) {
  // The result is the bare name of the partition, neither that of its disk nor a device path.
  EXPECT_EQ(BlDisk::_RootVolumeFromLister(kLister), "sda1");
  // Below the first level (a logical volume inside a partition) it is not found.
  EXPECT_EQ(BlDisk::_RootVolumeFromLister(R"({"blockdevices": [{"name": "sda", "type": "disk",
      "children": [{"name": "sda2", "mountpoint": null, "children": [{"name": "cl-root", "mountpoint": "/"}]}]}]})"),
            "");
}

TEST(BlDiskParse, DeviceManagerProperties) {
  struct Case {
    std::string udev;
    int32_t type;
    std::string serial;
  };
  // The first row shows that ID_SERIAL_SHORT must not be taken for ID_SERIAL. In the second,
  // ID_ATA_SATA wins over the plain ID_ATA, which alone means IDE, and the serial is cut at the
  // next equals sign: "WDC_1=x" gives "WDC_1". A serial that is found ends in a newline, even
  // after such a cut; a missing one is entirely empty, without the newline.
  const Case cases[] = {
      {"P: /devices/x\nE: ID_SCSI=1\nE: ID_SERIAL=QM00001\nE: ID_SERIAL_SHORT=1\n", bl::DT_SCSI,
       "QM00001\n"},
      {"E: ID_ATA=1\nE: ID_ATA_SATA=1\nE: ID_SERIAL=WDC_1=x\n", bl::DT_SATA, "WDC_1\n"},
      {"E: ID_ATA=1\n", bl::DT_IDE, ""},
      {"Unknown device \"/dev/zz\": No such device\n", bl::DT_UNKOWN, ""},
      {"", bl::DT_UNKOWN, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udev);
    EXPECT_EQ(BlDisk::_DiskTypeFromUdev(c.udev), c.type);
    EXPECT_EQ(BlDisk::_SerialFromUdev(c.udev), c.serial);
  }
  // The partition sits behind the lister's tree characters and must still be found. The empty name
  // needs its own refusal, because a plain substring search finds an empty string in every text.
  const std::string listing = "NAME MAJ:MIN\n/dev/sda 8:0\n`-/dev/sda1 8:1\n";
  EXPECT_TRUE(BlDisk::_ListerKnowsDevice(listing, "/dev/sda1"));
  EXPECT_FALSE(BlDisk::_ListerKnowsDevice(listing, "/dev/sdb"));
  EXPECT_FALSE(BlDisk::_ListerKnowsDevice(listing, ""));
}

// A loop device over a sparse file; detached and removed when the object goes.
class LoopDevice {
 public:
  // Failure shows as an empty device(), which callers have to check. error() holds text only when
  // losetup ran and printed something else than a device path; the earlier returns leave both
  // strings empty.
  explicit LoopDevice(uint64_t size) {
    if (dir_.path().empty()) return;
    const std::string file = dir_ / "disk.img";
    // truncate does not create files, so in a fresh directory it fails and WriteFile makes the
    // empty file.
    if (truncate(file.c_str(), 0) != 0 && !zotest::WriteFile(file, "")) return;
    // Growing the file this way leaves a hole, so the image takes up hardly any real space.
    if (truncate(file.c_str(), static_cast<off_t>(size)) != 0) return;
    // With -f --show losetup picks a free device and prints its path. Redirecting stderr puts an
    // error message into the same capture, where it can become error_.
    std::string out = zotest::RunCapture("losetup -f --show " + file + " 2>&1");
    // "/dev/loop" is nine characters long. The prefix test comes first, so back() is never called
    // on an empty string.
    if (out.compare(0, 9, "/dev/loop") == 0 && out.back() == '\n') {
      out.pop_back();
      device_ = out;
    } else {
      error_ = out;
    }
  }
  // The body runs before the members are destroyed, so the device is detached while dir_ and the
  // image in it still exist.
  ~LoopDevice() {
    if (!device_.empty()) zotest::RunCapture("losetup -d " + device_);
  }
  const std::string& device() const { return device_; }
  const std::string& error() const { return error_; }

 private:
  zotest::TempDir dir_{"zo_disk"};
  std::string device_;
  std::string error_;
};

TEST(BlDiskLive, DeviceSizeFromTheKernel) {
  LoopDevice loop(10 * 1024 * 1024);
  ASSERT_FALSE(loop.device().empty()) << "no loop device: " << loop.error();
  // The size is in bytes: 10485760, not the 20480 sectors of 512 bytes.
  EXPECT_EQ(BlDisk::VolumeGetTotalSize(loop.device()), 10u * 1024 * 1024);
  // A loop device answers no ATA identify request.
  EXPECT_EQ(bl::BlFunction::BlGetHardDiskIDByName(loop.device()), "");

  zotest::TempDir dir("zo_disk");
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir / "plain";
  ASSERT_TRUE(zotest::WriteFile(file, "data"));
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // None of these is a block device, and each must give the neutral result. An ordinary blocking
  // open of the FIFO for reading would wait for a writer, and this test has none.
  for (const std::string& path : {file, fifo, dir / "missing", std::string("")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(BlDisk::VolumeGetTotalSize(path), 0u);  // a FIFO must not hang
    EXPECT_EQ(bl::BlFunction::BlGetHardDiskIDByName(path), "");
  }
}

// The scan through its fixed commands: a lister and a device manager stand in
// for the absent ones, the lister placed in /usr/bin by an overlay that only this
// test's mount namespace sees, the device manager first on PATH. The mounted
// partition is a real tmpfs of 4 MiB with 1 MiB used.
TEST(BlDiskLive, ScanThroughFixedCommands) {
  zotest::TempDir dir("zo_disk");
  ASSERT_FALSE(dir.path().empty());
  const std::string bin = dir / "bin";
  const std::string mnt = dir / "mnt";
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // The document is put together at run time because the mount point lies in the temporary
  // directory. The loop entry comes first to show that skipping it does not shift the disks after
  // it.
  const std::string doc = R"({"blockdevices": [
    {"name": "loop9", "type": "loop", "size": 1},
    {"name": "zodisk", "type": "disk", "size": 1073741824, "children": [
      {"name": "zodisk1", "type": "part", "size": 8388608, "fstype": "ext4", "parttype": "0x83",
       "mountpoint": ")" + mnt + R"("},
      {"name": "zodisk2", "type": "part", "size": 536870912, "fstype": "swap", "mountpoint": "[SWAP]"}]},
    {"name": "zoroot", "type": "disk", "size": 2147483648, "children": [
      {"name": "zoroot1", "type": "part", "size": 2147483648, "fstype": "ext4", "mountpoint": "/"}]}
  ]})";
  ASSERT_TRUE(zotest::WriteFile(dir / "lister.json", doc));
  // With -p the script prints the known device paths, with -JOb the JSON document. Other arguments
  // produce no output and a failing status.
  ASSERT_TRUE(zotest::WriteFile(bin + "/bl_lsblk",
                                "#!/bin/sh\n"
                                "if [ \"$1\" = -p ]; then printf 'NAME\\n/dev/zodisk\\n/dev/zoroot\\n'; exit 0; fi\n"
                                "[ \"$1\" = -JOb ] && exec cat " + dir / "lister.json" + "\n"));
  const std::string path_bin = dir / "pathbin";
  ASSERT_EQ(mkdir(path_bin.c_str(), 0755), 0);
  // The script looks only at its third argument, which must be --name= with the device path. A
  // changed argument order in the calling code would end in the "Unknown device" branch.
  ASSERT_TRUE(zotest::WriteFile(path_bin + "/udevadm",
                                "#!/bin/sh\n"
                                "case \"$3\" in\n"
                                "  --name=/dev/zodisk) printf 'E: ID_SCSI=1\\nE: ID_SERIAL=ZO-SER-1\\n' ;;\n"
                                "  --name=/dev/zoroot) printf 'E: ID_ATA=1\\nE: ID_SERIAL=ZO-ROOT-7\\n' ;;\n"
                                "  *) echo 'Unknown device' >&2; exit 1 ;;\n"
                                "esac\n"));
  ASSERT_EQ(chmod((bin + "/bl_lsblk").c_str(), 0755), 0);
  ASSERT_EQ(chmod((path_bin + "/udevadm").c_str(), 0755), 0);

  // The lambda returns a reason for failure, or an empty string on success. ASSERT macros cannot
  // be used inside, since they return void, hence the plain expectations and the size guard before
  // indexing.
  const std::string failure = zotest::InMountNamespace([&]() -> std::string {
    // The leftmost lower directory is on top, so bl_lsblk appears in /usr/bin while the programs
    // already there stay visible. Without an upper directory an overlay is read-only, which
    // matches MS_RDONLY.
    const std::string opts = "lowerdir=" + bin + ":/usr/bin";
    if (mount("overlay", "/usr/bin", "overlay", MS_RDONLY, opts.c_str()) != 0) {
      return std::string("overlay on /usr/bin: ") + std::strerror(errno);
    }
    if (!zotest::MountTmpfs(mnt, "size=4m")) return "no tmpfs on " + mnt;
    if (!zotest::WriteFile(mnt + "/used", std::string(1024 * 1024, 'x'))) return "cannot fill tmpfs";
    setenv("PATH", (path_bin + ":" + std::getenv("PATH")).c_str(), 1);

    std::vector<DiskInfo> disks;
    BlDisk::GetAllDisksInfo(&disks);
    EXPECT_EQ(disks.size(), 2u);
    if (disks.size() == 2) {
      const DiskInfo& d = disks[0];
      EXPECT_EQ(d.name, "zodisk");
      EXPECT_EQ(d.disk_type, bl::DT_SCSI);
      EXPECT_EQ(d.disk_serial, "ZO-SER-1\n");
      EXPECT_EQ(d.partition_type, 2);
      // Only the 1 MiB written to the tmpfs counts as used; the swap partition takes nothing off.
      EXPECT_EQ(d.free_size, 1073741824u - 1024u * 1024u);
      EXPECT_EQ(d.volumes_info.size(), 2u);
      EXPECT_EQ(disks[1].disk_type, bl::DT_IDE);
    }

    bl::VolumeInfo v;
    EXPECT_TRUE(BlDisk::VolumeGetInfo("zodisk1", &v));
    // The lister claims 8 MiB for this partition, so 4 MiB proves that the file-system statistics
    // take precedence once it is mounted.
    EXPECT_EQ(v.total_size, 4u * 1024 * 1024);
    EXPECT_EQ(v.free_size, 3u * 1024 * 1024);
    EXPECT_EQ(v.disk_start_offset, 0u);  // no sysfs start file for a made-up disk
    // Volumes are looked up by bare name; the device path does not match.
    EXPECT_FALSE(BlDisk::VolumeGetInfo("/dev/zodisk1", &v));

    DiskInfo info;
    EXPECT_TRUE(BlDisk::DiskGetInfo("ZO-SER-1\n", &info));
    EXPECT_EQ(info.name, "zodisk");
    EXPECT_FALSE(BlDisk::DiskGetInfo("ZO-SER-1", &info));  // the line end is part of it
    std::vector<VolumeInfo> volumes;
    EXPECT_TRUE(BlDisk::DiskGetVolumesInfo("ZO-ROOT-7\n", &volumes));
    EXPECT_EQ(volumes.size(), 1u);

    std::string serial = "untouched";
    EXPECT_FALSE(BlDisk::GetHardDiskIDByName("/dev/zonone", &serial));
    // A failed lookup must leave the caller's string as it was.
    EXPECT_EQ(serial, "untouched");
    // The name begins with a listed device, but as a whole it is not one and must be refused.
    EXPECT_FALSE(BlDisk::GetHardDiskIDByName("/dev/zodisk;true", &serial));

    // A volume name leads to the serial of the disk that holds it, here through the swap
    // partition.
    EXPECT_EQ(BlDisk::VolumeGetDiskSerial("zodisk2"), "ZO-SER-1\n");
    EXPECT_EQ(BlDisk::VolumeGetDiskSerial("zonone"), "");
    EXPECT_EQ(bl::BlSysInfo::GetSystemVolume(), "zoroot1");
    // The machine's disk ID comes from the disk holding the root volume. That is the second one
    // here, so taking simply the first disk would give ZO-SER-1.
    EXPECT_EQ(bl::BlFunction::BlGetHardDiskID(), "ZO-ROOT-7\n");

    uint64_t total = 0, free_bytes = 0;
    EXPECT_TRUE(bl::BlSysInfo::GetStorageInfo(&total, &free_bytes));
    // The sum of the two disk sizes, not of their volumes, and without the loop device:
    // 3221225472, which still fits the unsigned 32-bit arithmetic on this line.
    EXPECT_EQ(total, 1073741824u + 2147483648u);
    // Failed expectations do not stop the lambda, so they are turned into a non-empty result here
    // for the check outside.
    return ::testing::Test::HasFailure() ? "failed in the mount namespace (see above)" : "";
  });
  EXPECT_EQ(failure, "");
}

TEST(BlDiskLive, WithoutListerThereAreNoDisks) {
  // Holds on this host, where no lister is installed; the scan must come back empty.
  ASSERT_NE(access("/usr/bin/bl_lsblk", F_OK), 0) << "a lister is installed on this host";
  // The overlay of the scan test is confined to its mount namespace, so this test does not depend
  // on the order in which the two run.
  std::vector<DiskInfo> disks;
  BlDisk::GetAllDisksInfo(&disks);
  EXPECT_TRUE(disks.empty());
  EXPECT_EQ(bl::BlSysInfo::GetSystemVolume(), "");
  EXPECT_EQ(BlDisk::VolumeGetDiskSerial("vda"), "");
}

}  // namespace
