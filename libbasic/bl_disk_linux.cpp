// Disk and volume scan. The lister's JSON and the device manager's properties are
// parsed in the process; caller paths go to programs as argument vectors only.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "bl_disk.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_util.h"

namespace bl {

namespace {

const char kListerJsonCmd[] = "/usr/bin/bl_lsblk -JOb";
const char kListerPathsCmd[] = "/usr/bin/bl_lsblk -p";

// A member's text form: numbers as decimal text, a missing member or null as "".
std::string MemberText(const Json::Value& object, const char* key) {
  // Indexing a JSON value that is neither an object nor null throws in jsoncpp, so other kinds are
  // turned away first. The const operator[] below yields a null value for a missing key and adds
  // nothing.
  if (!object.isObject()) return "";
  const Json::Value& v = object[key];
  if (v.isString()) return v.asString();
  if (v.isBool()) return v.asBool() ? "true" : "false";
  // The order matters: jsoncpp's isDouble also accepts integers, so both integer tests come first.
  // A size given as 1024 or as "1024" thus reads the same, and negative numbers fall through to
  // isInt64.
  if (v.isUInt64()) return std::to_string(v.asUInt64());
  if (v.isInt64()) return std::to_string(v.asInt64());
  if (v.isDouble()) {
    std::ostringstream out;
    // 17 significant digits are enough to carry any double through text without loss.
    out.precision(17);
    out << v.asDouble();
    return out.str();
  }
  return "";
}

// Returns false for malformed text and also when the reader throws, as jsoncpp does on too deep
// nesting. The parser's error text is dropped, so callers only learn that there is no document.
bool ParseJson(const std::string& text, Json::Value* root) {
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), root, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

// The array member `key` of an object; a missing member or another type reads empty.
const Json::Value& ArrayMember(const Json::Value& object, const char* key) {
  // Static because a reference is returned: the empty array must outlive the call. In the other
  // case the reference points into `object`, which the caller has to keep alive while iterating.
  static const Json::Value kEmpty(Json::arrayValue);
  if (!object.isObject()) return kEmpty;
  const Json::Value& v = object[key];
  return v.isArray() ? v : kEmpty;
}

// Accepts /dev/sda and /dev/mapper/data. Refuses "/dev/" alone, any component that starts with
// "..", and a path ending in '/', whose last component is empty and so fails the name check.
bool IsDevicePath(const std::string& path) {
  return path.compare(0, 5, "/dev/") == 0 && path.size() > 5 &&
         path.find("/..") == std::string::npos &&
         BlDisk::_IsSafeDeviceName(path.substr(path.rfind('/') + 1));
}

// An empty result covers both a refused path and a failed command. The parsers turn it into
// DT_UNKOWN and an empty serial, so callers need no separate error path.
std::string UdevProperties(const std::string& dev_path) {
  std::string out;
  int status = -1;
  if (!IsDevicePath(dev_path)) return "";
  BlFunction::CommandTimeLimit quick(BlFunction::kQueryCommandLimitSec);
  // The path is joined to "--name=" within one argument, so its text cannot be taken for an option
  // of its own.
  if (!BlFunction::ExeArgv({"udevadm", "info", "--query=all", "--name=" + dev_path}, out, status)) {
    return "";
  }
  return out;
}

// `cmd` runs as one command string, unlike the argument vectors used for device paths. Pass only
// the constants above, never text built from a caller's value. A failed run is not reported here:
// empty output simply fails to parse or matches no device.
std::string ListerOutput(const char* cmd) {
  BlFunction::CommandTimeLimit quick(BlFunction::kQueryCommandLimitSec);
  std::string out;
  BlFunction::ExeSystem(cmd, &out);
  return out;
}

int32_t LiveDiskType(const std::string& dev_path) {
  int32_t type = DT_UNKOWN;
  // GetDiskType takes a non-const reference, hence the copy.
  std::string path = dev_path;
  BlDisk::GetDiskType(path, &type);
  return type;
}

// Block counts are widened to 64 bits before multiplying. f_bfree includes the superuser reserve,
// so total minus free is what is really occupied: 1000 blocks of 4096 with 400 free give 4096000
// and 1638400, 2457600 used.
bool LiveFsStat(const std::string& mount_dir, uint64_t* total, uint64_t* free_bytes) {
  struct statfs st;
  if (statfs(mount_dir.c_str(), &st) != 0) return false;
  *total = static_cast<uint64_t>(st.f_bsize) * st.f_blocks;
  *free_bytes = static_cast<uint64_t>(st.f_bsize) * st.f_bfree;
  return true;
}

uint64_t LiveStartSector(const std::string& disk, const std::string& volume) {
  // Both names become components of a sysfs path such as /sys/block/sda/sda1/start. The check
  // keeps a '/' or ".." from leading the read elsewhere.
  if (!BlDisk::_IsSafeDeviceName(disk) || !BlDisk::_IsSafeDeviceName(volume)) return 0;
  std::ifstream in("/sys/block/" + disk + "/" + volume + "/start");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return BlUtil::BlStringToNum<uint64_t>(text);
}

}  // namespace

bool BlDisk::_IsSafeDeviceName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // '!' is allowed because sysfs shows a '/' inside a kernel name that way: cciss/c0d0 appears
    // as cciss!c0d0. '/' itself must stay out, since callers append these names to directory
    // paths.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.' || c == ':' || c == '+' || c == '!';
    if (!ok) return false;
  }
  return true;
}

int32_t BlDisk::_DiskTypeFromUdev(const std::string& udev_text) {
  // The first hit wins, so the order decides. A text holding both ID_ATA=1 and ID_ATA_SATA=1 must
  // give DT_SATA; testing ID_ATA=1 earlier would report it as DT_IDE.
  if (udev_text.find("ID_SCSI=1") != std::string::npos) return DT_SCSI;
  if (udev_text.find("ID_ATA_SATA=1") != std::string::npos) return DT_SATA;
  if (udev_text.find("ID_ATA=1") != std::string::npos) return DT_IDE;
  return DT_UNKOWN;
}

std::string BlDisk::_SerialFromUdev(const std::string& udev_text) {
  std::string serial;
  std::istringstream lines(udev_text);
  std::string line;
  while (std::getline(lines, line)) {
    // The '=' is part of the search text, so an ID_SERIAL_SHORT= line is not taken as well.
    if (line.find("ID_SERIAL=") == std::string::npos) continue;
    // The second '='-separated field, as a field split would print it.
    size_t first = line.find('=');
    // "E: ID_SERIAL=ABC" gives "ABC". A value that itself holds '=' ends there: "ID_SERIAL=A=B"
    // gives "A".
    size_t second = line.find('=', first + 1);
    serial += line.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                 : second - first - 1);
    serial += '\n';
  }
  return serial;
}

bool BlDisk::_ListerKnowsDevice(const std::string& lister_text, const std::string& path) {
  // An empty text is found in every line, so without this test an empty path would count as known.
  if (path.empty()) return false;
  std::istringstream lines(lister_text);
  std::string line;
  while (std::getline(lines, line)) {
    // Containment, not equality, so whatever the line prints around the path does not matter.
    // /dev/sda is therefore also found through a line for /dev/sda1.
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

// Appends to *volumes_info but overwrites *total_used_space. *part_type is written only to become
// 2, so the caller sets its starting value. Only the given children are looked at; what is nested
// below a partition is not visited.
void BlDisk::_PartitionsOfDisk(const Json::Value& children, const std::string& disk_name,
                               const DiskProbes& probes, std::vector<VolumeInfo>* volumes_info,
                               int32_t* part_type, uint64_t* total_used_space) {
  uint64_t used = 0;
  for (const Json::Value& child : children) {
    if (MemberText(child, "type") != "part") continue;
    VolumeInfo volume;
    volume.volume_name = MemberText(child, "name");
    const std::string fstype = MemberText(child, "fstype");
    volume.fs_type = fstype == "ext2" ? FST_EXT2
                   : fstype == "ext3" ? FST_EXT3
                   : fstype == "ext4" ? FST_EXT4
                                      : FST_UNKNOWN;
    // A type code of "0x83" contains "0x8" and marks the disk as MBR. One such partition is
    // enough, and later ones do not set it back.
    if (MemberText(child, "parttype").find("0x8") != std::string::npos) *part_type = 2;

    const std::string mount_dir = MemberText(child, "mountpoint");
    uint64_t fs_total = 0;
    uint64_t fs_free = 0;
    // The tests run left to right, so the probe is asked only about real mount directories. When
    // it succeeds, the sizes are those of the file system and not of the partition.
    if (!mount_dir.empty() && mount_dir.find("[SWAP]") == std::string::npos &&
        probes.fs_stat(mount_dir, &fs_total, &fs_free)) {
      volume.total_size = fs_total;
      volume.free_size = fs_free;
      // Only this branch adds to the used bytes; a partition in the other branch leaves the disk's
      // free size untouched.
      used += fs_total - fs_free;
    } else {
      // Unmounted, swap, or statistics unreadable: the whole partition counts as free.
      volume.total_size = volume.free_size = BlUtil::BlStringToNum<uint64_t>(MemberText(child, "size"));
    }
    volume.disk_start_offset = probes.start_sector(disk_name, volume.volume_name);
    volumes_info->push_back(volume);
  }
  *total_used_space = used;
}

// Unparsable text leaves *disks as it was. Everything from the running system comes through
// `probes`, so all four functions must be set before a scan.
void BlDisk::_DisksFromLister(const std::string& lister_json, const DiskProbes& probes,
                              std::vector<DiskInfo>* disks) {
  Json::Value root;
  if (!ParseJson(lister_json, &root)) return;
  for (const Json::Value& device : ArrayMember(root, "blockdevices")) {
    if (MemberText(device, "type") != "disk") continue;
    DiskInfo disk;
    disk.name = MemberText(device, "name");
    const std::string path = "/dev/" + disk.name;
    disk.disk_type = probes.disk_type(path);
    std::string serial;
    // A device the probe does not know keeps an empty serial but is still listed.
    if (probes.serial(path, &serial)) disk.disk_serial = serial;
    disk.partition_type = 1;
    disk.total_size = BlUtil::BlStringToNum<uint64_t>(MemberText(device, "size"));
    uint64_t used = 0;
    _PartitionsOfDisk(ArrayMember(device, "children"), disk.name, probes, &disk.volumes_info,
                      &disk.partition_type, &used);
    // Unpartitioned and unmounted space counts as free. A disk of 1000 bytes with one mounted file
    // system of 600, 200 of them free, has 400 used and 600 free.
    disk.free_size = disk.total_size - used;
    disks->push_back(disk);
  }
}

std::string BlDisk::_RootVolumeFromLister(const std::string& lister_json) {
  Json::Value root;
  if (!ParseJson(lister_json, &root)) return "";
  for (const Json::Value& device : ArrayMember(root, "blockdevices")) {
    for (const Json::Value& child : ArrayMember(device, "children")) {
      // The whole text is compared, so "/home" does not match. The child's type is not checked,
      // and the first match in document order wins.
      if (MemberText(child, "mountpoint") == "/") return MemberText(child, "name");
    }
  }
  return "";
}

DiskProbes BlDisk::_LiveProbes() {
  DiskProbes probes;
  probes.disk_type = LiveDiskType;
  // Without captures, so the returned probes depend on no object and may be copied and kept
  // freely.
  probes.serial = [](const std::string& path, std::string* serial) {
    return GetHardDiskIDByName(path, serial);
  };
  probes.fs_stat = LiveFsStat;
  probes.start_sector = LiveStartSector;
  return probes;
}

// Costly: besides the lister run, each disk can start three more commands, one for its bus type
// and two for its serial. The lookups below repeat the whole scan on each call.
void BlDisk::GetAllDisksInfo(std::vector<DiskInfo>* disks) {
  _DisksFromLister(ListerOutput(kListerJsonCmd), _LiveProbes(), disks);
}

void BlDisk::GetAllPartionsOfDisk(Json::Value& partions, std::string& disk_name,
                                  std::vector<VolumeInfo>* volumes_info, int32_t* part_type,
                                  uint64_t* total_used_space) {
  static const Json::Value kEmpty(Json::arrayValue);
  // Anything but an array is replaced by an empty one: nothing is appended, the used bytes become
  // 0 and *part_type stays.
  _PartitionsOfDisk(partions.isArray() ? partions : kEmpty, disk_name, _LiveProbes(),
                    volumes_info, part_type, total_used_space);
}

void BlDisk::GetDiskType(std::string& path, int32_t* type) {
  *type = _DiskTypeFromUdev(UdevProperties(path));
}

bool BlDisk::GetHardDiskIDByName(std::string path, std::string* disk_id) {
  // The path is checked before any command is started. *disk_id is written only once both checks
  // pass. True means the lister knows the device; the serial can still be empty.
  if (!IsDevicePath(path)) return false;
  if (!_ListerKnowsDevice(ListerOutput(kListerPathsCmd), path)) return false;
  *disk_id = _SerialFromUdev(UdevProperties(path));
  return true;
}

bool BlDisk::DiskGetInfo(std::string disk_serial, DiskInfo* disk_info) {
  std::vector<DiskInfo> disks;
  GetAllDisksInfo(&disks);
  for (const DiskInfo& disk : disks) {
    // Exact comparison, line end included: "ABC\n" finds the disk, "ABC" does not. The first disk
    // with that serial is taken.
    if (disk.disk_serial != disk_serial) continue;
    disk_info->disk_serial = disk.disk_serial;
    disk_info->name = disk.name;
    disk_info->free_size = disk.free_size;
    disk_info->total_size = disk.total_size;
    disk_info->disk_type = disk.disk_type;
    disk_info->partition_type = disk.partition_type;
    // Appended, while the other fields are overwritten: a record that is reused keeps its earlier
    // volumes in front.
    disk_info->volumes_info.insert(disk_info->volumes_info.end(), disk.volumes_info.begin(),
                                   disk.volumes_info.end());
    return true;
  }
  return false;
}

// True tells that the disk was found, even if it has no partitions and nothing was appended.
bool BlDisk::DiskGetVolumesInfo(std::string disk_serial, std::vector<VolumeInfo>* volumes_info) {
  std::vector<DiskInfo> disks;
  GetAllDisksInfo(&disks);
  for (const DiskInfo& disk : disks) {
    if (disk.disk_serial != disk_serial) continue;
    volumes_info->insert(volumes_info->end(), disk.volumes_info.begin(), disk.volumes_info.end());
    return true;
  }
  return false;
}

bool BlDisk::VolumeGetInfo(std::string volume_name, VolumeInfo* volume_info) {
  std::vector<DiskInfo> disks;
  GetAllDisksInfo(&disks);
  for (const DiskInfo& disk : disks) {
    for (const VolumeInfo& volume : disk.volumes_info) {
      if (volume.volume_name != volume_name) continue;
      // is_system, is_boot and number are not copied, so the caller's values in them survive.
      volume_info->fs_type = volume.fs_type;
      volume_info->free_size = volume.free_size;
      volume_info->total_size = volume.total_size;
      volume_info->volume_name = volume.volume_name;
      volume_info->disk_start_offset = volume.disk_start_offset;
      return true;
    }
  }
  return false;
}

std::string BlDisk::VolumeGetDiskSerial(std::string volume_name) {
  std::vector<DiskInfo> disks;
  GetAllDisksInfo(&disks);
  TraceLog(__FILE__, __LINE__, "VolumeGetDiskSerial", "Disk count: %d", static_cast<int>(disks.size()));
  for (const DiskInfo& disk : disks) {
    TraceLog(__FILE__, __LINE__, "VolumeGetDiskSerial", "Volume count: %d",
             static_cast<int>(disk.volumes_info.size()));
    for (const VolumeInfo& volume : disk.volumes_info) {
      if (volume.volume_name == volume_name) {
        TraceLog(__FILE__, __LINE__, "VolumeGetDiskSerial", "VolumeGetDiskSerial success");
        // Returned with its line end, so it can go straight to DiskGetInfo or DiskGetVolumesInfo.
        // A disk without a serial gives "" here too, the same answer as an unknown volume.
        return disk.disk_serial;
      }
      TraceLog(__FILE__, __LINE__, "VolumeGetDiskSerial", "VolumeGetDiskSerial: %s",
               volume.volume_name.c_str());
    }
  }
  TraceLog(__FILE__, __LINE__, "VolumeGetDiskSerial", "VolumeGetDiskSerial failed");
  return "";
}

uint64_t BlDisk::VolumeGetTotalSize(std::string volume_name) {
  // Non-blocking, so a FIFO given as the path cannot hang the caller.
  int fd = open(volume_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  uint64_t size = 0;
  // The kernel answers in bytes, so no sector arithmetic is needed. A path that is not a block
  // device, such as a regular file, fails here and gives 0.
  if (ioctl(fd, BLKGETSIZE64, &size) != 0) size = 0;
  close(fd);
  return size;
}

}  // namespace bl
