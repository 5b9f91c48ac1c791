// The snapshots of a VM that an ORIGIN restore replaces. libvirt forgets a VM's snapshot
// metadata with its definition while the images keep their data, so each snapshot is
// recorded as libvirt held it (kOldSnapshot) before the VM is undefined: defined again as
// it was when the undo defines the VM again, and, once the restored VM is defined, kept
// where its restored images hold it. The request and the replay choose what is kept
// with one function.
#ifndef SRC_D3ODIV_AGENT_OP_KEPT_SNAPSHOTS_H_
#define SRC_D3ODIV_AGENT_OP_KEPT_SNAPSHOTS_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_domain_filter.h"

class D3ODivRecordReplay;
struct D3ODivRecordLine;
struct D3ODivSavedDefinition;

// The internal snapshot names of the image at path; false with *why.
using D3ODivImageSnapshotReader =
    std::function<bool(const std::string& path, std::vector<std::string>* names,
                       std::string* why)>;

// The internal snapshot names of the image the name path leads to now (never through a
// last link); false with *why.
bool D3ODivImageSnapshotsAt(const std::string& path, std::vector<std::string>* names,
                            std::string* why);

// The snapshots of listed (parents first, as libvirt lists them) that the restored VM
// vm_uuid keeps: each one every image it saved holds, filtered for define, parents first
// (each one not kept logged with why, the line starting with log_prefix). The current one
// is the one listed current when it is kept, else its nearest kept ancestor.
std::vector<D3ODivVmSnapshot> D3ODivSnapshotsKept(const std::string& vm_uuid,
                                                  const std::vector<D3ODivVmSnapshot>& listed,
                                                  const D3ODivDefineArgs& define,
                                                  D3ODivHostFacts& host,
                                                  const D3ODivImageSnapshotReader& read,
                                                  const std::string& log_prefix);

// The nearest ancestor of the snapshot name that is kept, through gone (each snapshot not
// kept, with its parent): name itself when it is not in gone; "" when none is kept.
std::string D3ODivNearestKept(const std::string& name,
                              const std::map<std::string, std::string>& gone);

// The first snapshots of listed (parents first) whose descriptions fit the bound of what
// a record holds of them (D3ODIV_DEFINITION_MAX_BYTES together): the one that passes it
// and every one after it go, named in one line, so that each one kept keeps its
// ancestors; when the current one goes, its nearest kept ancestor becomes current.
std::vector<D3ODivVmSnapshot> D3ODivSnapshotsWithinBound(
    const std::string& vm_uuid, const std::vector<D3ODivVmSnapshot>& listed,
    const std::string& log_prefix);

// The fields of a kOldSnapshot or kSnapshot line of vm_uuid's snapshot.
std::vector<std::string> D3ODivSnapshotFields(const std::string& vm_uuid,
                                              const D3ODivVmSnapshot& snapshot);

// Once the restored VM saved.vm_uuid is defined by a replay: defines again the snapshots
// it keeps of those recorded before its undefine, and records that they were (a line of
// kSnapshot with its UUID alone), once per record. Those the request chose are kept when
// it named its define (kDomain); otherwise they are chosen now, on saved's disks.
void D3ODivKeepOldSnapshots(D3ODivRecordReplay& replay, const D3ODivSavedDefinition& saved);

// The replay's steps (d3odiv_agent_op_record_replay.h). The undo of kOldSnapshot: the VM
// defined again as it was gets every snapshot it had and lacks now, the current one
// current. The finish of kOldSnapshot and kSnapshot: D3ODivKeepOldSnapshots on the disks
// the record names.
void D3ODivUndoOldSnapshots(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
void D3ODivFinishSnapshots(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);

#endif  // SRC_D3ODIV_AGENT_OP_KEPT_SNAPSHOTS_H_
