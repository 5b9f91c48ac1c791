// What a request may read, write and delete on the host: the one rule every operation
// asks before it touches a path from a request. The peer is not authenticated and the
// agent runs as root, so a path, a name or a size in a request is hostile until checked
// here.
//
// - Read: only VM disk files, that is volumes of active libvirt storage pools that are
//   regular files or block devices (a symbolic-link volume, such as a logical volume's
//   /dev/<vg>/<lv>, only when it leads to a block device).
// - Write: only LAN-free directories, which lie below the mount point of a LUN and
//   outside the target directory of every active storage pool. A LUN is what code 18
//   mounts: a whole ext4 file system of a block device (other than the root file
//   system's) mounted on a directory strictly below a LunMountRoots directory, outside
//   the backup-pool base, whose device nothing else uses (LunDeviceIsOnlyMountedAt).
//   Any other disk of the host (/home, /boot, /srv) is none.
// - Delete: only a directory that the request itself created.
//
// Every check works on one resolved path, and the caller goes on with that same string
// (open, create, delete), never with the request's raw text.
#ifndef SRC_D3ODIV_AGENT_OP_ACCESS_H_
#define SRC_D3ODIV_AGENT_OP_ACCESS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "d3odiv_agent_op_export_tree.h"
#include "lun_mount_dir.h"

class R3IDizOreriInterface;

// libvirt's directory of NVRAM files. A VM's own variables file is the one there that
// its current definition on this host names, or <uuid>_VARS.fd; no other VM's is ever
// named in, or copied into, a restored definition.
const char D3ODIV_NVRAM_DIR[] = "/var/lib/libvirt/qemu/nvram";

// Names and paths from a request or a backup point, before any is joined or opened.

// True when name can be joined to a directory as one file name: not empty, not "." or
// "..", no "/".
bool D3ODivIsSingleComponent(const std::string& name);

// True when text holds a control character (below 0x20, or 0x7f).
bool D3ODivHasControlChar(const std::string& text);

// The last component of path (trailing "/" ignored); what a chain file is called inside
// a backup-point directory.
std::string D3ODivPathLastComponent(const std::string& path);

// A single component without control characters.
bool D3ODivIsPlainComponent(const std::string& text);

// A new VM's name: a plain component of at most 1023 bytes (it is also a title and a
// file-name prefix of the VM's volumes).
bool D3ODivIsNewVmName(const std::string& name);

// True for an absolute path shorter than PATH_MAX without "." or ".." components: a
// directory named by a description or a request is taken as written, never climbed out of.
bool D3ODivIsCleanAbsolutePath(const std::string& path);

// The agent's XML settings file: info/temp_path and info/agent_ip. Read, never written.
extern const char D3uAgentConfPath[40];

// The temp_path text of the settings file, "" when absent or unreadable.
std::string GetVmRecoveryTmpPath();

namespace d3odiv_access {

// Where restores keep their scratch files and journals: the settings' temp_path, "/tmp"
// when none is set.
std::string RecoveryTempDir();

// <NVRAM dir>/<vm_uuid>_VARS.fd.
std::string OwnNvramFile(const std::string& vm_uuid);

// The VM's own variables files as above: OwnNvramFile, and the file that the VM's
// current definition names when it lies directly in the NVRAM directory.
std::vector<std::string> VmNvramFiles(R3IDizOreriInterface& intf, const std::string& vm_uuid);

// One line of the mount table (/proc/self/mountinfo).
struct MountEntry {
  uint64_t id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;  // the directory of the file system mounted there ("/": the whole)
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// path absolute, with no "." or ".." component; repeated and trailing '/' folded into
// *clean. False for anything else, the empty text included.
bool CleanAbsolutePath(const std::string& path, std::string* clean);

// The text of the process's mount table (/proc/self/mountinfo), as FindMount reads it.
std::string ReadMountTable();

// True when path is dir itself or lies below it (both resolved, no trailing '/').
bool IsAtOrBelow(const std::string& path, const std::string& dir);

// The mount that holds the resolved path, from the text of a mountinfo table: the
// longest mount point that path is at or below; of equal ones the last mounted. The
// root file system is the entry whose mount point is "/". False when no entry fits.
bool FindMount(const std::string& mountinfo, const std::string& path, MountEntry* mount,
               MountEntry* root);

// True when the resolved path may be written as a LAN-free directory as far as the
// mount table says: strictly below the mount point of a LUN (see above), lun_roots
// being the LunMountRoots directories. With lun_root, the mount point itself counts too
// (a directory that is only read).
bool OnLunMount(const std::string& mountinfo, const std::string& path,
                const std::vector<std::string>& lun_roots, bool lun_root = false);

// True when the clean absolute path, as written or resolved, is the backup-pool base
// (where the rir client daemon mounts pools), lies below it or above it: no LUN is
// mounted or unmounted there.
bool TouchesPoolBase(const std::string& path);

// The read rule for disk files. On success *resolved is the file to open (with
// D3ODivOpenDiskFile): both it and path lead to that file as the rule of
// d3odiv_agent_op_place.h takes it.
bool MayReadDiskFile(R3IDizOreriInterface& intf, const std::string& path,
                     std::string* resolved);

// The paths the host's storage names (R3IDizOreriInterface::GetHostStoragePaths), for
// the tests of what uses a LUN's device.
LunStorageLister HostStorage(R3IDizOreriInterface* intf);

// The write rule for LAN-free directories (also for a directory that is only read, such
// as a previous full backup's). On success *checked is the path to create, use and, when
// this request created it, delete.
bool MayUseLanfreeDir(R3IDizOreriInterface& intf, const std::string& path,
                      std::string* checked);

// The rule for a LUN directory that is only listed and measured (backup points): that of
// MayUseLanfreeDir, where the LUN's mount point itself counts too.
bool MayReadLunDir(R3IDizOreriInterface& intf, const std::string& path, std::string* checked);

}  // namespace d3odiv_access

#endif  // SRC_D3ODIV_AGENT_OP_ACCESS_H_
