// OS-mount recovery's inputs: the client description vm_build.xml that a backup point
// without a domain definition of its own carries, and the rules that turn the host's
// template domain into the new VM's definition. Stateless; the operation object's
// GetMountRecoveryVmInfo and BuildVmConfigForMountVm call these.
#ifndef SRC_D3ODIV_AGENT_OP_OS_MOUNT_H_
#define SRC_D3ODIV_AGENT_OP_OS_MOUNT_H_

#include <string>
#include <vector>

// The description's place below the backup point directory.
const char D3ODIV_OS_MOUNT_DIR[] = "mount_rcv";
const char D3ODIV_VM_BUILD_NAME[] = "vm_build.xml";
// Disks are hda, hdb, ...: one letter each.
const size_t D3ODIV_OS_MOUNT_MAX_DISKS = 26;
// How many IDE disks a domain of that machine type (the template's os/type "machine")
// can hold: 4 for the i440FX family, "" included (the default), 0 for any other type.
size_t D3ODivIdeDiskCapacity(const std::string& machine);
// Client OS types above this one get the fixed CPU model and e1000 network cards.
const int D3ODIV_OS_TYPE_WIN10_X32 = 21;

class OSToD3UMountRcvInfo {
 public:
  std::string _mem;   // KiB, decimal text
  std::string _vcpu;  // CPU count as the description writes it
  int _os_type = 0;   // a bl::ZoOsType value
  std::vector<std::string> _disk_path;  // image file names, in disk order
};

// Reads the description file at path (a point's mount_rcv/vm_build.xml). False, after
// logging why, when it cannot be loaded, an element is missing, a disk file name is not
// a single path component, or two disks name one file; the names read before stay in
// the record.
bool D3ODivReadVmBuildFile(const std::string& path, OSToD3UMountRcvInfo& info);

// What the template's definition becomes, besides name and UUID.
struct D3ODivOsMountXmlArgs {
  std::string pool_path;  // the mount root: disks are pool_path/<vm_name>_<file>
  std::string vm_name;    // the final name
  std::string new_vm_uuid;
  std::string vswitch;
};

// The template domain XML text made into the new VM's: name, UUID, no title, the
// client's memory and CPU count (the maximum raised to it when smaller), one IDE qcow2
// disk per image in place of every template disk, every interface a bridge on vswitch
// without MAC, no NVRAM of the template's; above D3ODIV_OS_TYPE_WIN10_X32 a fixed CPU
// model and e1000 cards. "" when the template is not a usable domain (logged) or the
// record holds more disks than the template's machine type can hold (or than 26).
std::string D3ODivBuildOsMountDomainXml(const std::string& template_xml,
                                        const OSToD3UMountRcvInfo& info,
                                        const D3ODivOsMountXmlArgs& args);

#endif  // SRC_D3ODIV_AGENT_OP_OS_MOUNT_H_
