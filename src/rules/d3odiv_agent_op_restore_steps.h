// The steps a restore (codes 6, 7, 9) records, and how a replay takes each back or
// completes it: the volumes it made, the NVRAM copy of a new domain, a VM undefined
// before its old disks go (set aside), and the staged swap over the original VM: new
// volumes filled beside the old ones under a staging name, then put in their places.
// The placement is the swap's own, used by the request and by the replay alike.
#ifndef SRC_D3ODIV_AGENT_OP_RESTORE_STEPS_H_
#define SRC_D3ODIV_AGENT_OP_RESTORE_STEPS_H_

#include <functional>
#include <string>
#include <vector>

class D3ODivRecordReplay;
struct D3ODivRecordLine;
class R3IDizOreriInterface;

// Appended to a volume's name while it is filled beside the one it replaces.
#define D3ODIV_STAGED_SUFFIX ".zo-rcv"

// The definition an interrupted swap ends with, as its record holds it.
struct D3ODivSavedDefinition {
  std::string xml;
  std::string replaced_xml;  // the replaced VM's
  std::string vm_uuid;       // the replaced VM's uuid: a VM not defined has no other
  std::vector<std::string> paths;    // the restored disks
  std::vector<std::string> formats;  // and their formats
};
// That definition filtered for libvirt as the request would have defined it; "" refused.
using D3ODivDefinitionFilter =
    std::function<std::string(R3IDizOreriInterface& intf, const D3ODivSavedDefinition& saved)>;
// Installed by the request level at start-up (D3ODivInstallRecordSteps), before any
// record is replayed: without it a swap's record is kept.
void D3ODivSetDefinitionFilter(D3ODivDefinitionFilter filter);

// "<device>:<inode>" of the file at path itself (a link is not followed), as records
// name files; "" when none is there.
std::string D3ODivIdentityOfPath(const std::string& path);

// Moves the staged volume to final (the same directory, the same name without the
// staging suffix), never over an existing file unless that is still a pool volume (the
// replaced VM's old disk), and refreshes the pool. Takes every file system a pool lies
// on (one without flagged renames or without hard links too), and finishes a placement
// cut short between its two names. A failure's reason (with its errno) goes to why, or
// into the log when why is null.
bool D3ODivPlaceStagedVolume(R3IDizOreriInterface& intf, const std::string& staged,
                             const std::string& final_path, std::string* why = nullptr);
// What D3ODivPlaceStagedVolume needs that the pool's state decides before anything goes:
// the staged volume a regular file beside its place, the directory writable.
bool D3ODivStagedVolumePlaceable(const std::string& staged, const std::string& final_path);

// Refreshes the active pool that holds path (D3ODivPoolOfVolume), so that libvirt lists
// the volume under the name it has now.
void D3ODivRefreshPoolOfPath(R3IDizOreriInterface& intf, const std::string& path);

// The fields of a kSetAside record: the VM's UUID, its definition, and each old file
// with its identity read now.
std::vector<std::string> D3ODivSetAsideFields(const std::string& vm_uuid, const std::string& xml,
                                              const std::vector<std::string>& old_files);
// True when every old file a kSetAside record names is still the very file it was (or
// still missing): none of them was deleted yet.
bool D3ODivSetAsideFilesKept(const std::vector<std::string>& fields);

// The replay's steps (d3odiv_agent_op_record_replay.h), each the undo of its kind:
// a volume made (kVolume), unless a newer step says it was not made.
void D3ODivUndoVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// The new domain's own NVRAM copy (kCreatedFile).
void D3ODivUndoCreatedFile(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// A secret copied for a new volume (kSecret), undefined.
void D3ODivUndoSecret(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// A VM undefined before its old disks went (kSetAside), defined again.
void D3ODivUndoSetAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);

// What defining a VM again from its set-aside definition came to.
enum class D3ODivAsideAgain {
  kDefined,
  kDiskTaken,  // a disk of it is another domain's now: not defined
  kUnknown,    // the other domains' disks cannot be read: not defined
  kFailed,     // libvirt refused the define
};
// Defines vm_uuid again from xml, the definition set aside before its undefine, never on
// a disk another domain names now (*taken: which).
D3ODivAsideAgain D3ODivDefineAsideAgain(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                                        const std::string& xml, std::string* taken);
// The swap of replay.lines completed after the VM it replaces went: the staged volumes
// take its disks' places, its old chain files go and the saved definition, filtered
// again, is defined. Nothing is done while a disk of that definition is another
// domain's or a recorded file was made anew (the record stays). Needs libvirt
// (replay.intf).
void D3ODivCompleteSwap(D3ODivRecordReplay& replay);

#endif  // SRC_D3ODIV_AGENT_OP_RESTORE_STEPS_H_
