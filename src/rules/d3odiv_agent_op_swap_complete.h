// The staged swap over the original VM completed by the replay of its record, once the
// VM it replaces went: the staged volumes take its disks' places (or new names beside
// them, d3odiv_agent_op_copy_beside.h), its old chain files go, and the saved definition,
// filtered again, is defined. The aside directories it reaches are held by the replay.
#ifndef SRC_D3ODIV_AGENT_OP_SWAP_COMPLETE_H_
#define SRC_D3ODIV_AGENT_OP_SWAP_COMPLETE_H_

#include <functional>
#include <string>
#include <vector>

class D3ODivRecordReplay;
class R3IDizOreriInterface;

// The definition an interrupted swap ends with, as its record holds it.
struct D3ODivSavedDefinition {
  std::string xml;
  std::string replaced_xml;  // the replaced VM's
  std::string vm_uuid;       // the replaced VM's uuid: a VM not defined has no other
  std::vector<std::string> paths;    // the restored disks
  std::vector<std::string> formats;  // and their formats
  // As the request defined it, volume disks in their form ("" the same as xml), and xml
  // as recorded, before a disk took a new name.
  std::string defined;
  std::string recorded;
};
// That definition filtered for libvirt as the request would have defined it; "" refused.
using D3ODivDefinitionFilter =
    std::function<std::string(R3IDizOreriInterface& intf, const D3ODivSavedDefinition& saved)>;
// Installed by the request level at start-up (D3ODivInstallRecordSteps), before any
// record is replayed: without it a swap's record is kept.
void D3ODivSetDefinitionFilter(D3ODivDefinitionFilter filter);

// The swap of replay.lines completed after the VM it replaces went: the staged volumes
// take its disks' places, its old chain files go and the saved definition, filtered
// again, is defined. Nothing is done while a disk of that definition is another
// domain's or a recorded file was made anew (the record stays). A swap that set the old
// files aside (kReplacing's second field) never waits on a place another domain names
// (or may name: its inventory not complete): its restored disk takes a new name beside
// it (a copy of it, when it was placed there before), recorded (kBeside) before it is
// made, the VM is defined so, and a line says it; its record stays while an old file
// set aside that is still its own cannot go. Needs libvirt (replay.intf).
void D3ODivCompleteSwap(D3ODivRecordReplay& replay);

#endif  // SRC_D3ODIV_AGENT_OP_SWAP_COMPLETE_H_
