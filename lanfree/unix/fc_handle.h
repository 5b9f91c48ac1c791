// MountArgs, the LUN mount request, and FC_Handler: SCSI rescan, lookup of the device
// the HBA driver bound to a (target port WWN, LUN) pair, format, mount and mount checks
// of a LUN, and the listing of the host's online ports. FC_Handler has no state; callers
// make one per call. Commands run through the file-system wrappers of zo_filesys.
#ifndef LANFREE_UNIX_FC_HANDLE_H_
#define LANFREE_UNIX_FC_HANDLE_H_

#include <cstdint>
#include <string>
#include <vector>

class FC_Info;
struct AdapterInfo;

struct MountArgs {
  std::string target;     // the target port's WWN as WWN text ("0x" and 16 upper-case digits)
  std::string mount_dir;  // created when missing
  int32_t lun_num = 0;    // as the host's OS numbers it
  bool format = false;    // make a new ext4 file system before mounting
};

class FC_Handler {
 public:
  FC_Handler() = default;
  ~FC_Handler() = default;

  // Clears the vector and fills it with the online ports; true when there is one.
  bool Getonlineadapterwwn(std::vector<AdapterInfo>& avaliable_adapters_info);
  // True when mount_dir ends up as a usable mount point (one that takes the test file):
  // it already was one, or the LUN was found (up to 5 rescans and lookups, 5 s apart),
  // formatted when asked, and mounted there.
  bool AddScsi(const MountArgs& args);
  // True when the directory is no longer a mount point.
  bool RemoveScsi(const std::string& dir);
  // True when the directory is a mount point on which a file can be created.
  bool CheckScsiMounted(const std::string& dir);

 private:
  // One rescan at a time in the process.
  bool _ScanNewDevice();
  // The block device of the LUN, "" when no mapping entry names one.
  std::string _GetDevice(FC_Info& fc_info, const std::string& port_wwn, int32_t lun);
  bool _Mounted(const std::string& dir);
  bool _FormatDisk(const std::string& dev);
  bool _MountDisk(const std::string& dev, const std::string& dir);
  bool _UnmountDisk(const std::string& dir);
};

#endif  // LANFREE_UNIX_FC_HANDLE_H_
