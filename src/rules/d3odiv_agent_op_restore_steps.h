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

class D3ODivHostInventory;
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
// With keep_there, a file found at final is never deleted: the placement fails.
bool D3ODivPlaceStagedVolume(R3IDizOreriInterface& intf, const std::string& staged,
                             const std::string& final_path, std::string* why = nullptr,
                             bool keep_there = false);
// Moves what a placement put at final_path back to staged, never over a file there: the
// staging name led to another's file when it moved, and the place must be free for the
// old disk again. False, with the reason in why, when it stays.
bool D3ODivMoveBackMisplaced(const std::string& final_path, const std::string& staged,
                             std::string* why);
// What D3ODivPlaceStagedVolume needs that the pool's state decides before anything goes:
// the staged volume a regular file beside its place, the directory writable.
bool D3ODivStagedVolumePlaceable(const std::string& staged, const std::string& final_path);

// A file of the replaced VM's old chain set aside before the VM goes (kOldAside): put
// back when the swap fails, removed once the restored VM is defined. It goes into a
// directory of the agent's own beside it (root's alone, made for it, reached by
// descriptor), so that no one else can put a file under the name the agent later
// removes; records of earlier versions set it aside under a hidden name in its own
// directory instead. After a restart that directory is found by what it is (its
// identity, recorded once made): under its name, or under any other in its pool
// directory (someone who may write there renamed it); one found nowhere is not emptied.
struct D3ODivOldAside {
  std::string path;      // its name in the old chain
  std::string aside;     // its name meanwhile: "<dir>/.zo-old-<random>/<name>"
  std::string identity;  // D3ODivIdentityOfPath(path) before the move
  bool own_dir = false;  // aside lies in a directory of the agent's own
  std::string dir_identity;  // that directory's once made; "" not yet (or an older record)
};
// The fields of old's kOldAside line, written before the step, and of the second line
// written once its directory is made, before the file moves into it: the same fields
// and the directory's identity.
std::vector<std::string> D3ODivOldAsideFields(const D3ODivOldAside& old);
std::vector<std::string> D3ODivAsideDirFields(const D3ODivOldAside& old);
// Whether step is such a second line.
bool D3ODivIsAsideDirLine(const D3ODivRecordLine& step);
// old from its first line step, with the directory identity the last second line of
// its name in lines holds.
D3ODivOldAside D3ODivOldAsideOf(const D3ODivRecordLine& step,
                                const std::vector<D3ODivRecordLine>& lines);
// Every old file lines set aside, in the order of their first lines.
std::vector<D3ODivOldAside> D3ODivOldAsidesOf(const std::vector<D3ODivRecordLine>& lines);
// old with a fresh directory of its own beside path to be set aside into.
D3ODivOldAside D3ODivNewOldAside(const std::string& path);
// Takes old's directory again (the one of old.dir_identity, when known, wherever it is
// in its pool directory) or, where none is, makes it and hands its identity to made
// before anything moves into it (made false: the directory goes again, ECANCELED); then
// moves old.path into it, never over a file there. 0 or the errno of the step.
using D3ODivAsideDirMade = std::function<bool(const std::string& dir_identity)>;
int D3ODivSetOldFileAside(const D3ODivOldAside& old, const D3ODivAsideDirMade& made);
// What old.aside holds now ("<device>:<inode>"), looked at through its directory while
// that is still the agent's own (the recorded one, wherever it is in its pool
// directory); "" when nothing is there or the directory is another's.
std::string D3ODivAsideIdentity(const D3ODivOldAside& old);
// Puts the file back under its name, only while it is still the file set aside, the
// name is free and no domain but vm_uuid names that place (intf null: not known, it
// stays); true when it is there (now or before). A reason goes to why.
bool D3ODivPutOldFileBack(R3IDizOreriInterface* intf, const std::string& vm_uuid,
                          const D3ODivOldAside& old, std::string* why);
// What became of an old chain file set aside, once the restored VM is defined.
enum class D3ODivAsideEnd {
  kRemoved,  // gone, now or before
  kLeft,     // not the restore's to remove: another file has the hidden name, another
             // domain than vm_uuid uses it now (it is that domain's), an earlier
             // version set it aside where others may rename files over it, or its
             // directory is found nowhere in its pool directory while another directory
             // has its name (why says the set-aside files were not found there)
  kKept,     // still the restore's and there: its record stays until it goes
};
// Removes the file set aside, in its directory reached by descriptor, while it is still
// that file and no other domain uses it (asked of others, or of an inventory read now
// when null; intf null: not known, kept), then that directory, and refreshes its pool.
// The reason for kLeft and kKept goes to why.
D3ODivAsideEnd D3ODivRemoveOldAside(R3IDizOreriInterface* intf, const std::string& vm_uuid,
                                    const D3ODivOldAside& old, std::string* why,
                                    D3ODivHostInventory* others = nullptr);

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
// each old file back under its name, the VM defined again from aside_xml. False, with
// the reason in why, when any of it could not be done (the record then finishes it).
bool D3ODivUndoStagedSwap(R3IDizOreriInterface& intf, const D3ODivStagedSwap& swap,
                          std::string* why);

// The staging name of a swap that set its old files aside (kReplacing's second field)
// that leads to another file than the volume made (kStaged's identity): someone swapped
// it. "" when none is.
std::string D3ODivSwappedStagedName(const std::vector<D3ODivRecordLine>& lines);
// Takes back the swap of replay.lines, whose staging name swapped was found swapped, as
// the request's own undo would (D3ODivUndoStagedSwap): each volume in its place moved
// back, each old file put back, the VM defined again from its set-aside definition;
// the swapped file is left where it is. A line says so; what is not done goes to
// replay.later. The volumes made are the record's undo steps to remove.
void D3ODivTakeBackSwap(D3ODivRecordReplay& replay, const std::string& swapped);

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
// a volume made (kVolume), unless a newer step says it was not made. In a pool of
// files it is removed through the pool's directory reached by D3ODivHoldPoolTarget
// (a pool not reached so keeps the record), and only while its name is the file made:
// of the identity its kHeld recorded, else a regular file born since the intent.
void D3ODivUndoVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// A volume held once made (kHeld): its identity, for its kVolume met after it; where
// its path leads to another file now (a name swapped), that kVolume removes nothing.
void D3ODivNoteHeldVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// The new domain's own NVRAM copy (kCreatedFile).
void D3ODivUndoCreatedFile(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// A secret copied for a new volume (kSecret), undefined.
void D3ODivUndoSecret(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// A VM undefined before its old disks went (kSetAside), defined again.
void D3ODivUndoSetAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// An old chain file set aside (kOldAside): put back by the undo, removed by the finish.
void D3ODivUndoOldAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
// A copy beside its restored disk's place that a kill cut short (kBeside, partial) is
// removed by the identity it recorded, never by its name alone.
void D3ODivUndoBeside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);
void D3ODivFinishOldAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step);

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
// domain's or a recorded file was made anew (the record stays). A swap that set the old
// files aside (kReplacing's second field) never waits on a place another domain names
// (or may name: its inventory not complete): its restored disk takes a new name beside
// it (a copy of it, when it was placed there before), recorded (kBeside) before it is
// made, the VM is defined so, and a line says it; its record stays while an old file
// set aside that is still its own cannot go. Needs libvirt (replay.intf).
void D3ODivCompleteSwap(D3ODivRecordReplay& replay);

#endif  // SRC_D3ODIV_AGENT_OP_RESTORE_STEPS_H_
