// A staged swap over the original VM, taken back: by the request that made it, from what
// it knows (D3ODivStagedSwap), or by the replay of its record when its staging name was
// found swapped. The aside directories it reaches are held by the caller's
// D3ODivAsideDirs (the request's record, or the replay).
#ifndef SRC_D3ODIV_AGENT_OP_STAGED_SWAP_H_
#define SRC_D3ODIV_AGENT_OP_STAGED_SWAP_H_

#include <string>
#include <vector>

#include "d3odiv_agent_op_old_aside.h"

class D3ODivAsideDirs;
class D3ODivRecordReplay;
struct D3ODivRecordLine;
class R3IDizOreriInterface;

// One staged swap as the request knows it, for its own undo.
struct D3ODivStagedSwap {
  struct Place {
    std::string staged;    // the staged volume
    std::string final;     // the place it takes
    std::string identity;  // the staged volume's, before it moved
  };
  std::string vm_uuid;
  std::string aside_xml;  // the VM's definition before it went ("" it had none)
  std::vector<Place> places;
  std::vector<D3ODivOldAside> asides;  // in the order they were set aside
};
// Takes a swap back after the VM went: each placed volume back under its staged name,
// each old file back under its name (through dirs), the VM defined again from
// aside_xml. False, with the reason in why, when any of it could not be done (the
// record then finishes it).
bool D3ODivUndoStagedSwap(R3IDizOreriInterface& intf, const D3ODivStagedSwap& swap,
                          D3ODivAsideDirs& dirs, std::string* why);

// The staging name of a swap that set its old files aside (kReplacing's second field)
// that leads to another file than the volume made (kStaged's identity), or whose volume
// is at none of its names (staged, placed, a new name beside): someone swapped or moved
// it. "" when none is.
std::string D3ODivSwappedStagedName(const std::vector<D3ODivRecordLine>& lines);
// Takes back the swap of replay.lines for reason (its staging name found swapped, its
// request answered a failure), as the request's own undo would (D3ODivUndoStagedSwap):
// each volume in its place moved back, each old file put back, the VM defined again
// from its set-aside definition; a swapped file is left where it is. A line says so;
// what is not done goes to replay.later. The volumes made are the record's undo steps
// to remove.
void D3ODivTakeBackSwap(D3ODivRecordReplay& replay, const std::string& reason);

#endif  // SRC_D3ODIV_AGENT_OP_STAGED_SWAP_H_
