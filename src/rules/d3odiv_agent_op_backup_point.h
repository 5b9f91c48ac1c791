// A backup point as its description file backup_vm_info.xml states it: the VM, the
// kind of backup, the backup-point directories a recovery applies in turn, and every
// disk with its backing files. Whole-VM, mount and OS-mount recovery read it first.
//
// The functions here hold no state and touch no socket.
#ifndef SRC_D3ODIV_AGENT_OP_BACKUP_POINT_H_
#define SRC_D3ODIV_AGENT_OP_BACKUP_POINT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "d3odiv_common.h"

// The description file's name inside a backup point and a recovery directory.
const char D3ODIV_BACKUP_VM_INFO_NAME[] = "backup_vm_info.xml";
// Prefix of the internal snapshot that a backup point was taken through.
const char D3ODIV_SNAPSHOT_PREFIX[] = "Qor2015520_";

// The most a description file (backup_vm_info.xml, vm_build.xml) may hold: real ones
// hold a few KiB, and each is read into memory whole.
const uint64_t D3ODIV_DESCRIPTION_MAX_BYTES = 1 << 20;

namespace bl {
class BlMarkup;
}

// Loads the XML file at path into xml when it is a regular file of at most max_bytes
// (D3ODIV_DESCRIPTION_MAX_BYTES, or D3ODIV_DEFINITION_MAX_BYTES for a domain
// definition); a larger one is refused (logged) before its content is read. False when
// it cannot be read or parsed.
bool D3ODivLoadDescription(bl::BlMarkup& xml, const std::string& path,
                           uint64_t max_bytes = D3ODIV_DESCRIPTION_MAX_BYTES);

class BackupVmInfo {
 public:
  std::string _vm_uuid;
  std::string _vm_name;
  std::string _snapshot_name;  // D3ODIV_SNAPSHOT_PREFIX + _timepoint
  std::string _timepoint;
  std::string _prev_timepoint;  // bk_mode 3: the point the diff is based on
  // One chain per disk element, top file first, base file last.
  D3ODivDiskChainList _disks_backing_chain;
  // Backup-point directories applied in turn, first to last.
  std::vector<std::string> _backup_chain;
  int32_t _backup_type = 0;  // a BackupType
  int32_t _backup_flag = 0;
  int32_t _backup_mode = 0;
  std::string _new_vm_name;  // set by the caller
  int32_t _mode = 0;         // a ZodRecoveryMode, set by the caller
  bool _lanfree = false;     // the point's data lies in directories on a mounted LUN
};

// The first name that names holds twice, or "" when each is there once.
std::string D3ODivRepeatedName(const std::vector<std::string>& names);

// A point keeps each file of its chains under the last component of the file's path,
// all in one directory, and every restore finds a file by that name: the first name two
// of the files would share (then one file's bytes would stand for both), or "". With
// tops_only, the top files alone (a diff stands for its chain); with bitmaps, each file's
// bitmap beside it too (its name + D3ODIV_LANFREE_BITMAP_SUFFIX). *files (when given)
// names the two ("<path> and <path>", a bitmap as "the bitmap of <path>"), for an
// operator to rename one.
std::string D3ODivPointNameClash(const D3ODivDiskChainList& chains, bool tops_only = false,
                                 bool bitmaps = false, std::string* files = nullptr);

// Reads the description file at vm_info_path into vm_info (replacing its lists). False,
// after logging why, when the file cannot be loaded, an element that must be there is
// missing (a disk's path, type, capacity or allocation included), a disk path is not
// usable as a file name (longer than PATH_MAX, or a last component that is empty, "."
// or ".."), or two files of the chains share a last component (D3ODivPointNameClash).
// What was read before a failure stays in the record.
bool D3ODivReadBackupVmInfo(BackupVmInfo& vm_info, const std::string& vm_info_path);

// Appends to _backup_chain the directories that restoring bkpoint_storage_path needs
// beyond the file's own entries: for a diff point (bk_mode 3) its full point (a sibling
// named _prev_timepoint) when _backup_flag is 2 or _backup_type is 1, then the point
// itself; nothing for bk_mode 2; the point itself otherwise.
void D3ODivAppendBackupPointPaths(BackupVmInfo& vm_info, const std::string& bkpoint_storage_path);

#endif  // SRC_D3ODIV_AGENT_OP_BACKUP_POINT_H_
