// bl::BlDisk: the host's disks and their partitions (volumes), built afresh on every
// call from the block-device lister, the device manager's properties, sysfs and the
// statistics of mounted file systems. Nothing is cached.
#ifndef LIBBASIC_BL_DISK_H_
#define LIBBASIC_BL_DISK_H_

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bl {

enum DiskType { DT_UNKOWN = 0, DT_IDE = 1, DT_SCSI = 2, DT_SATA = 3 };

enum FileSystemType {
  FST_UNKNOWN = 0,
  FST_EXT2 = 1,
  FST_EXT3 = 2,
  FST_EXT4 = 3,
  FST_FAT32 = 4,
  FST_NTFS = 5
};

// One partition. Sizes in bytes; the start in 512-byte sectors.
struct VolumeInfo {
  int32_t fs_type = FST_UNKNOWN;
  std::string volume_name;  // kernel name, e.g. sda1, without /dev/
  uint64_t total_size = 0;
  uint64_t free_size = 0;  // equals total_size when not mounted or swap
  uint64_t disk_start_offset = 0;
  bool is_system = false;  // never set by the scan
  bool is_boot = false;    // never set by the scan
  int32_t number = 0;      // never set by the scan
};

// One whole disk.
struct DiskInfo {
  int32_t disk_type = DT_UNKOWN;
  int32_t partition_type = 1;  // 1 GPT, 2 MBR
  std::string name;            // kernel name, e.g. sda
  // The serial as the device manager prints it, its line end included; callers
  // compare it with that line end.
  std::string disk_serial;
  uint64_t total_size = 0;
  uint64_t free_size = 0;  // total minus the used bytes of mounted partitions
  std::vector<VolumeInfo> volumes_info;
};

// The facts a scan takes from the live system besides the lister's document. The
// scan is given them as functions, so a lister document can be assembled anywhere.
struct DiskProbes {
  std::function<int32_t(const std::string& dev_path)> disk_type;
  // False when the device is unknown; *serial then stays as it was.
  std::function<bool(const std::string& dev_path, std::string* serial)> serial;
  // False when the mount point's statistics cannot be read.
  std::function<bool(const std::string& mount_dir, uint64_t* total, uint64_t* free)> fs_stat;
  std::function<uint64_t(const std::string& disk, const std::string& volume)> start_sector;
};

class BlDisk {
 public:
  // Appends one record per whole disk of "/usr/bin/bl_lsblk -JOb"; nothing when its
  // output does not parse.
  static void GetAllDisksInfo(std::vector<DiskInfo>* disks);
  // Appends the partitions among `partions` (a disk's "children"); sets *part_type
  // to 2 on an MBR type code and writes the used bytes of mounted ones.
  static void GetAllPartionsOfDisk(Json::Value& partions, std::string& disk_name,
                                   std::vector<VolumeInfo>* volumes_info, int32_t* part_type,
                                   uint64_t* total_used_space);
  // Bus type of a device path (/dev/sda) from the device manager's properties.
  static void GetDiskType(std::string& path, int32_t* type);
  // The device manager's serial text of a device path; false when the lister does
  // not know the device.
  static bool GetHardDiskIDByName(std::string path, std::string* disk_id);
  static bool DiskGetInfo(std::string disk_serial, DiskInfo* disk_info);
  static bool DiskGetVolumesInfo(std::string disk_serial, std::vector<VolumeInfo>* volumes_info);
  // By kernel name (sda1); a device path finds nothing.
  static bool VolumeGetInfo(std::string volume_name, VolumeInfo* volume_info);
  // Serial of the disk holding the partition of that kernel name; "" when none.
  static std::string VolumeGetDiskSerial(std::string volume_name);
  // Size in bytes of a block device path from the kernel; 0 when it cannot be told.
  static uint64_t VolumeGetTotalSize(std::string volume_name);

  // Internal steps over captured texts.
  static void _DisksFromLister(const std::string& lister_json, const DiskProbes& probes,
                               std::vector<DiskInfo>* disks);
  static void _PartitionsOfDisk(const Json::Value& children, const std::string& disk_name,
                                const DiskProbes& probes, std::vector<VolumeInfo>* volumes_info,
                                int32_t* part_type, uint64_t* total_used_space);
  // Kernel name of the first-level child mounted at "/"; "" when none or unparsable.
  static std::string _RootVolumeFromLister(const std::string& lister_json);
  static int32_t _DiskTypeFromUdev(const std::string& udev_text);
  // Value of every ID_SERIAL= line, each followed by a line feed.
  static std::string _SerialFromUdev(const std::string& udev_text);
  // Whether a line of the lister's full-path listing names `path`.
  static bool _ListerKnowsDevice(const std::string& lister_text, const std::string& path);
  // Kernel device names as the lister prints them: no '/', not "." or "..".
  static bool _IsSafeDeviceName(const std::string& name);
  static DiskProbes _LiveProbes();
};

}  // namespace bl

#endif  // LIBBASIC_BL_DISK_H_
