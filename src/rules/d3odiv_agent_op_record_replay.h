// The replay of one record: what it recorded is finished when the work completed (its
// domain defined, its files all in place), the swap completed when the VM it replaces is
// gone, and everything else undone, newest step first.
//
// Every step goes through one dispatch: the request's own undo of its kind, while the
// request still runs (D3ODivRestoreJournal::SetOwnStep), else the step the registry holds
// for its kind and action. The registry starts with the steps of the record itself and
// of the roads of this layer (a restore's volumes, NVRAM copy and secrets in
// d3odiv_agent_op_undo_made, a VM set aside in d3odiv_agent_op_vm_set_aside, old chain
// files set aside in d3odiv_agent_op_old_aside, copies beside in
// d3odiv_agent_op_copy_beside, LAN-free and dedup files and directories in
// d3odiv_agent_op_lanfree_steps.cpp); the roads of the request level install theirs at
// start-up (D3ODivSetRecordStep from D3ODivInstallRecordSteps: mount recovery's moves,
// rebases, owners and point directory, a dedup backup's pool files).
#ifndef SRC_D3ODIV_AGENT_OP_RECORD_REPLAY_H_
#define SRC_D3ODIV_AGENT_OP_RECORD_REPLAY_H_

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "d3odiv_agent_op_aside_dirs.h"
#include "d3odiv_agent_op_record_format.h"
#include "d3odiv_agent_op_restore_journal.h"

class R3IDizOreriInterface;

// What a replay does with a step.
enum class D3ODivStepAction {
  kUndo,    // the work did not complete: the step is taken back
  kFinish,  // the work completed: what the step left is cleaned up
};

// What the replay of a step owned by a road found.
enum class D3ODivStepReplay {
  kDone,    // done now
  kPassed,  // nothing to do, or not to be acted on (the step logs why)
  kLater,   // cannot be done now (an export not there): the record stays
};

// One replay of one record: what its steps read, and what they found.
class D3ODivRecordReplay {
  // The replay's own aside directories, let go with it; first, so that aside_dirs can
  // refer to it.
  D3ODivAsideDirs _own_dirs;

 public:
  // aside_dirs: those of the request whose own record this is (its passes share them),
  // null for the replay's own.
  D3ODivRecordReplay(R3IDizOreriInterface* intf, const std::vector<D3ODivRecordLine>& lines,
                     D3ODivAsideDirs* aside_dirs = nullptr)
      : intf(intf), lines(lines), aside_dirs(aside_dirs != nullptr ? *aside_dirs : _own_dirs) {}
  D3ODivRecordReplay(const D3ODivRecordReplay&) = delete;
  D3ODivRecordReplay& operator=(const D3ODivRecordReplay&) = delete;

  // The record stays, for why (the first reason given is the one said).
  void Later(const std::string& why) {
    if (later.empty()) later = why;
  }
  // A road's step found result: counted in *done when done now (done may be null), the
  // record kept for why when it cannot be done now.
  void Note(D3ODivStepReplay result, int* done, const std::string& why);
  // Appends a step of the replay's own to the record (flushed) before it is taken; false
  // when it cannot be written (no record open: nothing may be done that needs one).
  bool Record(D3ODivRestoreJournal::Kind kind, const std::vector<std::string>& fields);

  R3IDizOreriInterface* const intf;            // null: no libvirt connection
  const std::vector<D3ODivRecordLine>& lines;  // the whole record, as read
  // The aside directories its steps take (d3odiv_agent_op_old_aside.h).
  D3ODivAsideDirs& aside_dirs;
  int record_fd = -1;  // the record file, locked and writable (not owned); -1 none
  // The directory of the record ("" unknown): what a step keeps beyond the record lies
  // beside it.
  std::string record_dir;
  // Where the UUIDs of domains whose restore was undone are watched for a define that
  // lands late ("" none: a request's own undo after its define was answered).
  std::string watch_dir;
  // The request that replays its own record holds the VM the record restores: what is
  // done to that VM is done under its hold.
  bool vm_held = false;
  std::string root;    // the export root every move stays within (kRoot)
  std::string domain;  // the domain the restore defines at its end (kDomain)
  // Creates that failed on a taken name, met so far (newest first): the volume (pool,
  // name) or directory (path) of that name is someone else's.
  std::set<std::vector<std::string>> not_made;
  // What a volume's identity lines (kHeld, kPoolVolume, met before their kVolume) say of
  // the volume made at (pool, name): the only one its undo removes.
  struct MadeVolume {
    std::string identity;   // a file's "<device>:<inode>", a block volume's key; "" unknown
    std::string temp_name;  // the random name a file was made under first, "" none
  };
  std::map<std::vector<std::string>, MadeVolume> held;
  // VMs whose snapshots this replay has seen to (d3odiv_agent_op_kept_snapshots.h): the
  // first of their steps acts for all of them.
  std::set<std::string> snapshots_done;
  // And their checkpoints (d3odiv_agent_op_kept_checkpoints.h).
  std::set<std::string> checkpoints_done;

  // For the log line of the record.
  bool completed = false;  // the work had ended or was completed now
  int volumes = 0;
  int moves = 0;
  int files = 0;
  int restored = 0;  // LAN-free files put back where they were
  std::string later;  // why the record stays, "" when it goes
};

// Installs step as the replay of every step of kind for action, in place of the one held
// (null: none, so that a record needing it is kept). Steps of a new kind that belong to a
// request-level road are named in the registry's table too, null until installed.
void D3ODivSetRecordStep(D3ODivRestoreJournal::Kind kind, D3ODivStepAction action,
                         D3ODivRecordStep step);

// Replays replay.lines, each command it runs bounded in time (D3ODivReplayTimeout); own
// holds the request's own undo steps (null for a record left behind). True when a
// command was killed for its time: the record then stays, whatever else was done.
bool D3ODivReplayRecord(D3ODivRecordReplay& replay, const D3ODivOwnSteps* own);

// Finishes every step of replay.lines: the work completed.
void D3ODivFinishRecord(D3ODivRecordReplay& replay);

// The directory where a replay of the records in record_dir watches for late defines.
std::string D3ODivLateDefineDir(const std::string& record_dir);

// The most watches kept in a watch directory: past it, the oldest go.
constexpr size_t kD3ODivMaxLateWatches = 1024;

// Removes each domain that libvirt defined after the replay had undone its restore (a
// define the killed request had sent, however late it lands), with a line; a VM that a
// restore over it had set aside is defined again as it was instead. A watch ends when
// that was done, or when a restore of its UUID completes (D3ODivDropLateWatch); past
// kD3ODivMaxLateWatches the oldest go, and a watch that cannot be read is renamed aside,
// each with a line. intf null: only the watch files are looked after.
void D3ODivRemoveLateDomains(R3IDizOreriInterface* intf, const std::string& watch_dir);
// A restore of vm_uuid completed: its definition is the one that counts, and a late
// define of an earlier restore of it is no longer watched for.
void D3ODivDropLateWatch(const std::string& watch_dir, const std::string& vm_uuid);
// Some late define is still watched for (a watch kept aside does not count).
bool D3ODivLateDomainsWatched(const std::string& watch_dir);

// Removes a scratch directory the agent made: only a directory of its own. False when
// it is still there.
bool D3ODivRemoveScratchDir(const std::string& dir);

// The log line of a record removed after its replay (name: its file's).
void D3ODivLogRecordRemoved(const std::string& name, const D3ODivRecordReplay& replay);
// The log line of a record kept at path for why: said again only when why changes, not
// at every retry of the same failure.
void D3ODivLogRecordKept(const std::string& path, const std::string& why);
// The record at path is gone (or its next reason is news).
void D3ODivForgetRecordKept(const std::string& path);

#endif  // SRC_D3ODIV_AGENT_OP_RECORD_REPLAY_H_
