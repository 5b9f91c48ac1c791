// Reverting the copy of a disk chain's newest file to the backup's internal snapshot,
// for the backup roads that store copies away from the source (LAN-free directory,
// backup pool, scratch space).
#ifndef SRC_D3ODIV_AGENT_OP_REVERT_H_
#define SRC_D3ODIV_AGENT_OP_REVERT_H_

#include <string>

// Reverts copy, a byte copy of the disk file source stored elsewhere, to the internal
// snapshot (check, apply, delete). qemu-img opens the backing chain for that; when the
// copy's backing name does not resolve where the copy lies (a name relative to the
// source's directory), the copy names the source's backing file by its full path for
// the revert and gets its own backing name back afterwards. 0, or 302 (revert) or 1050
// (backing name).
int D3ODivRevertCopy(const std::string& source, const std::string& copy,
                     const std::string& snapshot);

#endif  // SRC_D3ODIV_AGENT_OP_REVERT_H_
