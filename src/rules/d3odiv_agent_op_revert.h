// Reverting the copy of a disk chain's newest file to the backup's internal snapshot,
// for the backup roads that store copies away from the source (LAN-free directory,
// backup pool, scratch space).
#ifndef SRC_D3ODIV_AGENT_OP_REVERT_H_
#define SRC_D3ODIV_AGENT_OP_REVERT_H_

#include <string>

#include "d3odiv_common.h"

// Whether the copy of a chain's newest file is reverted to the backup's internal
// snapshot: only without an external snapshot, and only a qcow2 disk (as libvirt's
// definition names its format) holds internal snapshots. Any other disk is stored as it
// is, its content never read as an image.
bool D3ODivRevertsNewestCopy(const D3ODivDisk& newest, bool external_snap);

// Reverts copy, a byte copy of a qcow2 disk file stored elsewhere, to the internal
// snapshot (check, apply, delete). The copy is opened as qcow2 and alone: its backing
// name is kept and never opened. 0, or 302.
int D3ODivRevertCopy(const std::string& copy, const std::string& snapshot);

#endif  // SRC_D3ODIV_AGENT_OP_REVERT_H_
