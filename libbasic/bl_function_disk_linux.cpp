// Hard-disk serial numbers of bl::BlFunction: the ATA identify request on a device,
// and the serial of the disk that holds the root file system.
#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

#include "bl_disk.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_sysinfo.h"

namespace bl {
namespace BlFunction {

std::string BlGetHardDiskIDByName(const std::string& dev_name) {
  // Non-blocking: a FIFO given as the name must not hang the caller.
  int fd = open(dev_name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  struct hd_driveid id;
  std::memset(&id, 0, sizeof(id));
  if (ioctl(fd, HDIO_GET_IDENTITY, &id) != 0) {
    close(fd);
    return "";
  }
  close(fd);
  // ATA pads the field with blanks and need not end it with a NUL.
  const char* serial = reinterpret_cast<const char*>(id.serial_no);
  return std::string(serial, strnlen(serial, sizeof(id.serial_no)));
}

std::string BlGetHardDiskID() {
  std::string sys_volume = BlSysInfo::GetSystemVolume();
  // Logged under the name of the file that holds the other system functions.
  TraceLog("bl_function_linux.cpp", __LINE__, __FUNCTION__, "sys_volume_name:%s", sys_volume.c_str());
  return BlDisk::VolumeGetDiskSerial(sys_volume);
}

}  // namespace BlFunction
}  // namespace bl
