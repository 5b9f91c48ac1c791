// MountArgs, the LUN mount request, and FC_Handler: SCSI rescan, lookup of the device
// the HBA driver bound to a (target port WWN, LUN) pair, format, mount and mount checks
// of a LUN, and the listing of the host's online ports. FC_Handler has no state; callers
// make one per call. Commands run through the file-system wrappers of zo_filesys.
#ifndef LANFREE_UNIX_FC_HANDLE_H_
#define LANFREE_UNIX_FC_HANDLE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "lun_mount_dir.h"

class FC_Info;
struct AdapterInfo;

struct MountArgs {
  std::string target;     // the target port's WWN as WWN text ("0x" and 16 upper-case digits)
  std::string mount_dir;  // below a mount root; created when missing
  int32_t lun_num = 0;    // as the host's OS numbers it
  bool format = false;    // make a new ext4 file system before mounting
};

class FC_Handler {
 public:
  FC_Handler() = default;
  explicit FC_Handler(const LunStepHooks& hooks) : _hooks(hooks) {}
  ~FC_Handler() = default;

  // Clears the vector and fills it with the online ports; true when there is one.
  bool Getonlineadapterwwn(std::vector<AdapterInfo>& avaliable_adapters_info);
  // True when dir (args.mount_dir, opened below a mount root) ends up as a usable LUN
  // mount (one that takes the test file): it already held a LUN mount as RemoveScsi
  // takes it, or it was an empty directory and no mount point, and the LUN was
  // found (up to 5 rescans and lookups, 5 s apart), used by nothing on the host
  // (LunDeviceIsUnused with list_storage), formatted when asked, and mounted there with
  // nosuid, nodev, noexec.
  bool AddScsi(const MountArgs& args, const LunMountDir& dir,
               const LunStorageLister& list_storage);
  // True when dir is no LUN mount afterwards: nothing was mounted on it, or its ext4
  // file system of a block device that nothing else uses (LunDeviceIsOnlyMountedAt
  // with list_storage) was unmounted. Any other mount is left: false.
  bool RemoveScsi(const LunMountDir& dir, const LunStorageLister& list_storage);
  // True when dir holds a LUN mount as RemoveScsi takes it on which the test file can
  // be created; such a mount that does not take it is unmounted. Any other mount is
  // left alone: false.
  bool CheckScsiMounted(const LunMountDir& dir, const LunStorageLister& list_storage);

 private:
  // One rescan at a time in the process.
  bool _ScanNewDevice();
  // The block device of the LUN, "" when no mapping entry names one.
  std::string _GetDevice(FC_Info& fc_info, const std::string& port_wwn, int32_t lun);
  bool _FormatDisk(const std::string& dev);
  bool _MountDisk(const std::string& dev, const LunMountDir& dir);
  bool _UnmountDisk(const LunMountDir& dir);
  // Whether dir's mount is a LUN's kind and its device used by nothing else; any other
  // is logged and left alone.
  bool _HoldsLunMount(const LunMountDir& dir, const LunStorageLister& list_storage);
  // A mount that does not take the test file is no usable LUN: it is unmounted.
  bool _TestFileOrUnmount(const LunMountDir& dir);

  LunStepHooks _hooks;
};

#endif  // LANFREE_UNIX_FC_HANDLE_H_
