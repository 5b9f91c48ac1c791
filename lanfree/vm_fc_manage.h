// The calls through which the agent's LUN requests reach the Fibre Channel support:
// the host's online port WWNs, and mounting, checking and unmounting a LUN directory.
#ifndef LANFREE_VM_FC_MANAGE_H_
#define LANFREE_VM_FC_MANAGE_H_

#include <string>
#include <vector>

#include "fc_handle.h"
#include "vm_fc_define.h"

// True when path may name a LUN directory or something in one: absolute, not "/", no
// "." or ".." component and no control character. Checked before anything is run.
bool LunPathIsAcceptable(const std::string& path);

// The online ports in colon form; true when there is at least one.
bool GetAgentavailableTarget(std::vector<AdapterInfo>& avaliable_adapters_info);
// Mounts, unmounts and checks of one directory (by its resolved path) run one at a time
// in the process; others wait for their turn.
//
// Creates the mount directory when missing and attaches the LUN there; the directory is
// left in place whatever happens. False at once for an unacceptable directory.
bool MountFcLunToDir(const MountArgs& args);
// True when the directory is no longer a mount point afterwards; false at once, with
// nothing run, for an unacceptable directory.
bool UmountFcLunDir(const std::string& dir);
// True when the directory is a mount point on which the test file can be created; a
// mount on which it cannot is unmounted.
bool CheckFcLunMounted(const std::string& dir);

#endif  // LANFREE_VM_FC_MANAGE_H_
