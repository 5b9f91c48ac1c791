// The checkpoints of a VM that an ORIGIN restore replaces. libvirt forgets a VM's
// checkpoints with its definition while the images keep their bitmaps, so each one is
// recorded as libvirt held it (kOldCheckpoint) before the VM is undefined: defined again
// as it was when the undo defines the VM again, and, once the restored VM is defined,
// kept where the images of its disks hold its bitmaps. The request and the replay keep
// them with one function; a line names each one that is not kept.
#ifndef SRC_D3ODIV_AGENT_OP_KEPT_CHECKPOINTS_H_
#define SRC_D3ODIV_AGENT_OP_KEPT_CHECKPOINTS_H_

#include <functional>
#include <string>
#include <vector>

#include "d3odiv_agent_interface.h"

class D3ODivRecordReplay;
struct D3ODivRecordLine;

// The bitmap names of the image at path; false with *why.
using D3ODivImageBitmapReader =
    std::function<bool(const std::string& path, std::vector<std::string>* names,
                       std::string* why)>;

// The bitmap names of the image the name path leads to now (never through a last
// link); false with *why.
bool D3ODivImageBitmapsAt(const std::string& path, std::vector<std::string>* names,
                          std::string* why);

// What a checkpoint keeps on a VM defined on disks: each one of listed (parents first)
// whose every disk with a bitmap names a disk of the definition (by target, or by the
// file it names) whose image holds a bitmap of that name; rebuilt from its name,
// description, time, disks and its nearest kept ancestor (its saved domain is left out:
// libvirt reads the VM's own). disks: target -> the file the definition names for it.
// Each one not kept is logged with why, the line starting with log_prefix.
std::vector<D3ODivVmCheckpoint> D3ODivCheckpointsKept(
    const std::string& vm_uuid, const std::vector<D3ODivVmCheckpoint>& listed,
    const std::vector<std::pair<std::string, std::string>>& disks,
    const D3ODivImageBitmapReader& read, const std::string& log_prefix);

// The first checkpoints of listed whose descriptions fit what a record holds of them
// (D3ODIV_DEFINITION_MAX_BYTES together): parents first, so that each one kept keeps
// its ancestors; the names of those past it go into one line.
std::vector<D3ODivVmCheckpoint> D3ODivCheckpointsWithinBound(
    const std::string& vm_uuid, const std::vector<D3ODivVmCheckpoint>& listed,
    const std::string& log_prefix);

// Defines again on vm_uuid, now defined on its restored disks, the checkpoints of listed
// it keeps (D3ODivCheckpointsKept on its definition as libvirt holds it, the images read
// with read); each one libvirt refuses is logged too. The number defined.
int D3ODivKeepCheckpoints(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                          const std::vector<D3ODivVmCheckpoint>& listed,
                          const std::string& log_prefix,
                          const D3ODivImageBitmapReader& read = D3ODivImageBitmapsAt);

// The fields of a kOldCheckpoint line of vm_uuid's checkpoint.
std::vector<std::string> D3ODivCheckpointFields(const std::string& vm_uuid,
                                                const D3ODivVmCheckpoint& checkpoint);

// The replay's steps (d3odiv_agent_op_record_replay.h). The undo of kOldCheckpoint: the
// VM defined again as it was gets every checkpoint it had and lacks now. Its finish (the
// restored VM defined): D3ODivKeepOldCheckpoints.
void D3ODivUndoOldCheckpoints(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
void D3ODivFinishCheckpoints(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// Once the restored VM vm_uuid is defined by a replay (or its request's define landed):
// keeps the checkpoints recorded before its undefine, and records that they were (a
// kOldCheckpoint line of its UUID alone), once per record.
void D3ODivKeepOldCheckpoints(D3ODivRecordReplay& replay, const std::string& vm_uuid);

#endif  // SRC_D3ODIV_AGENT_OP_KEPT_CHECKPOINTS_H_
