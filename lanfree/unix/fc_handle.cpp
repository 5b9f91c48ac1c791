// FC_Handler: rescans, LUN lookup, format, mount and mount checks; see fc_handle.h.
#include "fc_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bl_function.h"
#include "bl_log_manager.h"
#include "fc_info.h"
#include "fc_util.h"
#include "vm_fc_define.h"
#include "zo_filesys.h"

#define FC_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

const char kInstallRoot[] = "/opt/vintrel";
const char kFileSystem[] = "ext4";
const int kLookupAttempts = 5;
const int kLookupWaitMs = 5000;
const size_t kDirectAlign = 4096;  // a block of any logical block size

// An absolute path, so that it can never be read as an option of mkfs or mount.
bool IsBlockDevice(const std::string& path) {
  struct stat st;
  return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// Returns once the device answers a read of its first block (one that no cache
// answers), or cannot be read at all.
void WaitForDevice(const std::string& device) {
  const int fd = open(device.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return;
  void* block = nullptr;
  if (posix_memalign(&block, kDirectAlign, kDirectAlign) == 0) {
    const ssize_t got = pread(fd, block, kDirectAlign, 0);
    (void)got;  // answered, whatever it says
    free(block);
  }
  close(fd);
}

}  // namespace

bool FC_Handler::Getonlineadapterwwn(std::vector<AdapterInfo>& avaliable_adapters_info) {
  FC_Info fc_info;
  if (!fc_info.init()) {
    FC_TRACE("init fc info failed");
    return false;
  }
  std::vector<FC_Adapter_Info> ports;
  if (!FC_UTIL::get_adapter_info(fc_info, ports)) {
    FC_TRACE("get local adapter info failed");
    return false;
  }
  fc_info.free();
  avaliable_adapters_info.clear();
  for (const FC_Adapter_Info& port : ports) {
    FC_TRACE("adapter name[%s],wwnn[%s],wwnn unix[%s],wwpn[%s],wwpn unix[%s],status[%d]\n",
             port.adapter_name.c_str(), port.adapter_wwnn.c_str(), port.adapter_wwnn_unix.c_str(),
             port.adapter_wwpn.c_str(), port.adapter_wwpn_unix.c_str(), port.adapter_status);
    if (port.adapter_status != 2) continue;  // online ports only
    AdapterInfo info;
    snprintf(info.node_wwn, sizeof(info.node_wwn), "%s", port.adapter_wwpn_unix.c_str());
    snprintf(info.adapter_name, sizeof(info.adapter_name), "%s", port.adapter_name.c_str());
    avaliable_adapters_info.push_back(info);
  }
  return !avaliable_adapters_info.empty();
}

bool FC_Handler::AddScsi(const MountArgs& args, const LunMountDir& dir,
                         const LunStorageLister& list_storage) {
  if (dir.IsMountPoint()) {
    // Only a LUN's kind of mount counts as mounted: any other one (a system directory,
    // a pseudo file system, the host's data) is neither written to nor mounted over.
    if (!_HoldsLunMount(dir, list_storage)) return false;
    FC_TRACE("Lun device is already mounted");
    return _TestFileOrUnmount(dir);
  }
  if (!dir.IsEmpty()) {
    FC_TRACE("dir[%s] is not empty", args.mount_dir.c_str());
    return false;
  }
  FC_Info fc_info;
  std::string device;
  for (int attempt = 0; attempt < kLookupAttempts && _hooks.GoesOn(); ++attempt) {
    if (!_ScanNewDevice()) {
      FC_TRACE("Scan lun device failed");
      return false;
    }
    device = _GetDevice(fc_info, args.target, args.lun_num);
    if (!device.empty()) break;
    fc_info.free();
    bl::BlFunction::BlMSleep(kLookupWaitMs);
  }
  if (device.empty()) {
    FC_TRACE("Not found lun device");
    return false;
  }
  // The HBA library is not needed to format or mount; free it so other requests
  // need not wait for mkfs.
  fc_info.free();
  struct stat st;
  if (stat(device.c_str(), &st) == 0) {
    // Another request's work still waits on it: this one would only wait as well.
    if (_hooks.DeviceHangs(st.st_rdev)) {
      FC_TRACE("lun device %s still does not answer an earlier request", device.c_str());
      return false;
    }
    _hooks.DeviceFound(st.st_rdev);
  }
  // Formatted or not, a device the host uses is never mounted a second time or written:
  // its file system or data is someone else's.
  std::string why;
  if (!LunDeviceIsUnused(device, list_storage, &why)) {
    FC_TRACE("lun device %s is neither formatted nor mounted: %s", device.c_str(), why.c_str());
    return false;
  }
  if (!_hooks.GoesOn()) return false;
  if (args.format) {
    if (!_FormatDisk(device)) {
      FC_TRACE("Format lun device failed");
      // Killed once its request was given up, mkfs may still wait for the device, and
      // die only when it answers: the work waits as long, so that the device counts as
      // hanging meanwhile and no request starts another mkfs on it.
      if (!_hooks.GoesOn()) WaitForDevice(device);
      return false;
    }
  }
  if (!_hooks.GoesOn() || !_MountDisk(device, dir) || !_TestFileOrUnmount(dir)) {
    FC_TRACE("Mount lun device failed");
    return false;
  }
  return true;
}

bool FC_Handler::RemoveScsi(const LunMountDir& dir, const LunStorageLister& list_storage) {
  if (!dir.IsMountPoint()) return true;
  return _HoldsLunMount(dir, list_storage) && _hooks.GoesOn() && _UnmountDisk(dir);
}

bool FC_Handler::CheckScsiMounted(const LunMountDir& dir, const LunStorageLister& list_storage) {
  return dir.IsMountPoint() && _HoldsLunMount(dir, list_storage) && _TestFileOrUnmount(dir);
}

bool FC_Handler::_HoldsLunMount(const LunMountDir& dir, const LunStorageLister& list_storage) {
  dev_t device = 0;
  uint64_t mount_id = 0;
  if (!dir.HoldsLunMount(&device, &mount_id)) {
    FC_TRACE("dir[%s] holds a mount that is no ext4 file system of a block device, left alone",
             dir.path().c_str());
    return false;
  }
  // A device the host uses some other way too is the host's, mounted there as well.
  std::string why;
  if (!LunDeviceIsOnlyMountedAt(device, mount_id, list_storage, &why)) {
    FC_TRACE("dir[%s] holds a device the host uses, left alone: %s", dir.path().c_str(),
             why.c_str());
    return false;
  }
  return true;
}

bool FC_Handler::_ScanNewDevice() {
  // The rescan script walks every SCSI host: two runs at once race on the same bus.
  static std::mutex rescan;
  std::lock_guard<std::mutex> one_at_a_time(rescan);
  return RescanLun(kInstallRoot);
}

std::string FC_Handler::_GetDevice(FC_Info& fc_info, const std::string& port_wwn, int32_t lun) {
  // A failed load leaves the adapter count of the last load (0 when there was none).
  fc_info.init();
  std::vector<Adapter_Attributes> adapters;
  if (!fc_info.get_adapter_info(adapters)) return "";
  std::vector<Target_Mapping_Info> mappings;
  for (const Adapter_Attributes& adapter : adapters) {
    const char* name = adapter.adapter_name.c_str();
    for (uint32_t port = 0; port < adapter.ports; ++port) {
      Adapter_Port_Attributes local;
      if (!fc_info.adapter_port_attributes(name, static_cast<int32_t>(port), local)) continue;
      for (uint32_t remote = 0; remote < local.number_of_discovered_ports; ++remote) {
        Adapter_Port_Attributes discovered;
        if (fc_info.get_discovered_port_attributes(name, static_cast<int32_t>(port),
                                                   static_cast<int32_t>(remote), discovered) &&
            discovered.port_wwn == port_wwn) {
          break;
        }
      }
      if (!fc_info.get_target_mapping(name, mappings)) continue;
      for (const Target_Mapping_Info& entry : mappings) {
        if (entry.port_wwn != port_wwn || entry.os_device_name.empty() ||
            entry.scsi_os_lun != static_cast<uint32_t>(lun)) {
          continue;
        }
        const std::string device = entry.os_device_name.substr(0, entry.os_device_name.find(';'));
        // Only a block device is ever formatted or mounted, whatever the driver says.
        if (!IsBlockDevice(device)) {
          FC_TRACE("lun device %s is not a block device", device.c_str());
          continue;
        }
        FC_TRACE("Found lun device %s", device.c_str());
        return device;
      }
    }
  }
  return "";
}

bool FC_Handler::_FormatDisk(const std::string& dev) {
  return _hooks.OnDevice([&dev] { return Mkfs(dev, kFileSystem); });
}

bool FC_Handler::_MountDisk(const std::string& dev, const LunMountDir& dir) {
  FC_TRACE("mount %s on %s (nosuid,nodev,noexec)", dev.c_str(), dir.path().c_str());
  if (dir.Mount(dev)) {
    if (_hooks.GoesOn()) return true;
    // Its request failed meanwhile: the LUN is not left mounted behind the answer.
    FC_TRACE("mount %s on %s ended after its request was given up: unmounted again",
             dev.c_str(), dir.path().c_str());
    _UnmountDisk(dir);
    return false;
  }
  FC_TRACE("mount %s on %s failed, errno=%d", dev.c_str(), dir.path().c_str(), errno);
  return false;
}

bool FC_Handler::_UnmountDisk(const LunMountDir& dir) {
  if (dir.Unmount()) return true;
  FC_TRACE("unmount %s failed, errno=%d", dir.path().c_str(), errno);
  return false;
}

bool FC_Handler::_TestFileOrUnmount(const LunMountDir& dir) {
  if (dir.CreateTestFile()) return true;
  // A request given up meanwhile leaves the mount as it found it.
  if (!_hooks.GoesOn()) return false;
  FC_TRACE("dir[%s] does not take the test file: unmounted", dir.path().c_str());
  _UnmountDisk(dir);
  return false;
}
