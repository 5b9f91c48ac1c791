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
// Mounts and unmounts happen only strictly below a root of GetLunMountRoots, on a
// directory reached from that root without links (LunMountDir).
//
// Creates the mount directory when missing and attaches the LUN there (FC_Handler::
// AddScsi; a format or mount only of a device LunDeviceIsUnused, with list_storage). The
// directories it makes are told to hooks (making_dir, dir_made), and the outcome
// (ended) while the directory's turn is still held: a caller that recorded them removes
// them there after a failure. False at once, with nothing run or created, for an
// unacceptable directory, one outside the roots or one behind a link.
//
// hooks: how a caller that bounds the request follows and stops each of these
// (LunStepHooks).
bool MountFcLunToDir(const MountArgs& args, const LunStorageLister& list_storage,
                     const LunStepHooks& hooks = LunStepHooks());
// True when the directory holds no LUN mount afterwards (FC_Handler::RemoveScsi, with
// list_storage); a missing directory holds none, nor does one outside the roots or
// behind a link that is no mount point (nothing is unmounted there). False at once, with nothing
// unmounted, for an unacceptable directory, and for a mount point outside the roots
// or behind a link.
bool UmountFcLunDir(const std::string& dir, const LunStorageLister& list_storage,
                    const LunStepHooks& hooks = LunStepHooks());
// True when the directory, below a root and reached without links, holds a LUN mount
// (FC_Handler::CheckScsiMounted, with list_storage) on which the test file can be
// created; such a mount on which it cannot is unmounted.
// Anything else is left as it is: false.
bool CheckFcLunMounted(const std::string& dir, const LunStorageLister& list_storage,
                       const LunStepHooks& hooks = LunStepHooks());

#endif  // LANFREE_VM_FC_MANAGE_H_
