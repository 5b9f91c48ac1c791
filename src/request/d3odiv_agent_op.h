// R3IDizOreriOP: the operation object of one request. The connection's worker creates
// it with a new R3IDizOreriInterface, reads the request, lets Init open the request's own
// libvirt connection where its control code needs one, dispatches one operation by
// control code and then writes the object's result code into the request's result
// line. The object owns zod_intf (and through it the libvirt connection); it never owns
// _socket_fd, which the worker closes.
//
// Result convention: _error_code is the request's one result code (0 success, otherwise
// a code of zo_common_error_codes.h). Every operation sends at most one acknowledgement with
// SendAck, built in a fresh ZAVIvidado; the operations' return values are not used.
#ifndef SRC_D3ODIV_AGENT_OP_H_
#define SRC_D3ODIV_AGENT_OP_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_backup_point.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_file_access.h"
#include "d3odiv_agent_op_host_inventory.h"
#include "d3odiv_agent_op_lun_place.h"
#include "d3odiv_agent_op_mount_recovery.h"
#include "d3odiv_agent_op_os_mount.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_recovery_roads.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "d3odiv_common.h"
#include "d3odiv_message.h"
#include "z3orar_ide.h"

namespace bl {
class BlDataFile;
}
class DedupPoolSession;
class DedupPoolFile;

struct D3ODivExternalRecovery;
struct D3ODivDefineArgs;
struct D3ODivStagedSwap;
class D3ODivRestoreJournal;

// A file volume a restore made, held from its creation on: written, inspected and
// handed to qemu-img only through its descriptor, and its name trusted only while it
// still leads to it. Its pool and volume name are those of its kVolume record.
// Its pool's directory is held with it: every later look at its name, its rename and
// its removal go through that descriptor, never through the path again.
struct D3ODivHeldVolume {
  D3ODivFd fd;
  std::string identity;  // "<device>:<inode>"
  std::string name;      // where it is now: its created name, then its place
  std::string pool_uuid;
  std::string volume_name;
  std::shared_ptr<const D3ODivHeldDir> dir;  // the pool's directory it lies in
  D3ODivDisk described;                // the point's file it restores, as described
};

class R3IDizOreriOP : public std::enable_shared_from_this<R3IDizOreriOP> {
 public:
  R3IDizOreriOP();
  // Deletes zod_intf, which closes its libvirt connection.
  ~R3IDizOreriOP();

  // Request life cycle and replies.
  // 240 without an interface object, else the interface's Init (0 or 1813); stored.
  int Init();
  void SetErrorCode(uint64_t error_code) { _error_code = error_code; }
  uint64_t GetErrorCode() const { return _error_code; }
  void SetTaskId(int task_id) { _task_id = task_id; }
  int GetTaskId() const { return _task_id; }
  // Sends send_msg's body as one acknowledgement frame on _socket_fd. False after
  // storing 240 (no frame) or 24 (send failed). A failure answered after the libvirt
  // connection was lost is answered as 1813 (BlameLostLibvirt). Once DrainAfterAnswer
  // was called, what the peer still sends is then read and dropped, within a bound.
  bool SendAck(ZAVIvidado& send_msg);
  // The request's server may be sending when its answer goes (code 6: a point's stream
  // follows the request): every answer, whichever road gives it (a refusal, 1813, an
  // exception's failure, the end of the work), is followed by the drain, so that a
  // server that writes before it reads gets to the answer instead of a reset.
  void DrainAfterAnswer() { _drain_after_answer = true; }
  // Whether SendAck was called: a request ended by an exception before it answers gets
  // its failure answer from the worker.
  bool Answered() const { return _answered; }
  // A request that failed (other than on its peer's connection) while its libvirt
  // connection is lost failed for libvirt, whatever step met it: 1813 in place of the
  // code stored, logged once.
  void BlameLostLibvirt();

  // Size, XML and disk-information queries (codes 2, 12, 15).
  bool GetBackupTotalSize(ZAVIvidado* recv_msg);
  bool SaveVmXML(ZAVIvidado* recv_msg);
  bool GetVMDiskInfo(ZAVIvidado* recv_msg);

  // Disk backup (codes 13 and 14).
  bool DoBackupVmDisk(ZAVIvidado* recv_msg);

  // Source-side dedup backup (code 16) and its diff road.
  bool SourceDedupBackupVmDisk(ZAVIvidado* recv_msg);
  bool SourceDedupDiffBackupVm(ZodSourceDedupInfo info,
                               std::unordered_set<std::string>& backup_disks,
                               std::shared_ptr<DedupPoolSession> pool);

  // Whole-VM, mount and OS-mount recovery (codes 6, 7, 9).
  bool DoFullRecoveryTask(ZAVIvidado* recv_msg);
  bool DoMountRecoveryTask(ZAVIvidado* recv_msg);
  bool DoOSMountRecoveryTask(ZAVIvidado* recv_msg);

  // LUN and WWN requests (codes 17 to 20, 22, 23).
  void GetWwn();
  void MountLun(ZAVIvidado* recv_msg);
  void UnmountLun(ZAVIvidado* recv_msg);
  void CheckLunMounted(ZAVIvidado* recv_msg);
  void GetLunBackupPoint(ZAVIvidado* recv_msg);
  void DelLunBackupPoint(ZAVIvidado* recv_msg);

  // The agent address configured for the server (code 25); the request body is not read.
  bool HandleGetCustomisedAgentIpMsg();

  // The request's connection; -1 for none (0 is a descriptor like any other).
  int _socket_fd = -1;
  R3IDizOreriInterface* zod_intf = nullptr;
  // Atomic: a code 6 given up (_RunOnPools) answers while its work may still store one.
  std::atomic<uint64_t> _error_code{0};
  std::atomic<bool> _answered{false};
  bool _drain_after_answer = false;
  int _task_id = 0;
  std::vector<uint64_t> _bk_timestamp;
  std::string _new_vm_uuid;
  // What the restore in progress has made, for the start-up pass after a crash.
  // Owned here, defined out of line so this header needs only the declaration.
  std::unique_ptr<D3ODivRestoreJournal> _journal_owned;
  D3ODivRestoreJournal& _journal;
  // Appended to the name of every volume made at its original place (staging names).
  std::string _staged_suffix;
  // What other domains use, read once for the checks before anything changes and the
  // deletion that follows them, and again for the definition's filter after the data
  // stream, which the staged swap's deletion then shares.
  D3ODivRequestInventory _inventory;
  // The LUN directories a LAN-free restore reads its points from, each reached once.
  D3ODivLunDirs _lun_dirs;
  // The pool of each original place an in-place restore checked, while the volume
  // there still told it: the new volume goes into that pool.
  std::map<std::string, D3ODivStoragePool> _origin_pools;
  // The block devices (resolved paths) an ORIGIN writes the point into in place; how
  // many of them were written; the one refused before its first byte, and why.
  std::vector<std::string> _in_place;
  size_t _in_place_written = 0;
  D3ODivUnwritten _in_place_unwritten;
  // Who may use each file an ORIGIN replaces, by its place (resolved), read while the
  // VM is still whole: the volume restored there gets it once its data is in.
  std::map<std::string, D3ODivFileAccess> _replaced_access;
  // What an ORIGIN defines: its filtered definition with each disk that named a pool
  // volume of the file restored in that form again (D3ODivKeepVolumeDisks). A swap
  // records it beside the filtered one, for the replay that defines it.
  std::string _defined_xml;
  // The original VM's checkpoints, recorded before an ORIGIN undefines it.
  std::vector<D3ODivVmCheckpoint> _old_checkpoints;
  // And its snapshots, where an ORIGIN of external-snapshot points undefines it.
  std::vector<D3ODivVmSnapshot> _old_snapshots;
  // The backup point a code 6 restores, as the server names it.
  std::string _point_path;
  // Set once the original VM was undefined for the staged swap: from then on no failure
  // deletes the staged volumes, and what cannot finish stays recorded for start-up.
  bool _replacing = false;
  std::string _replaced_vm;
  // Set once a define that decides the answer landed (the staged swap's): from then on a
  // failure is the record's to finish, never to take back.
  bool _restore_decided = false;
  // The file volumes this request made, while it works on them.
  std::vector<D3ODivHeldVolume> _held_volumes;
  D3ODIV_LOG log;
  // The pool a code 6's work is on (_WorkOnPool), read by the request's thread when it
  // gives the work up.
  std::mutex _pool_lock;
  std::string _pool_in_use;

 private:
  R3IDizOreriOP(const R3IDizOreriOP&);
  R3IDizOreriOP& operator=(const R3IDizOreriOP&);

  // ---- Disk backup (d3odiv_agent_op_backup.cpp) ----
 public:
  // The chains a backup point of the VM holds (GetDisksAndBackingChain), each file read
  // by the header reader the restore roads use: 0, or 1033 with chains empty when the
  // chains cannot be had, a file is one no restore takes (logged with its format) or one
  // the agent does not read (_ReadRefusal).
  // With definition, the domain XML the disks were read from is kept there.
  int GetPointChains(const std::string& vm_uuid,
                     const std::unordered_set<std::string>& backup_disks,
                     D3ODivDiskChainList& chains, bool external_snap, bool is_full,
                     std::string* definition = nullptr);
  // 0 when every file of the chains is one the agent reads (D3ODivOpenDiskFile, on the
  // disks' storage with its bound); otherwise 1033, after a line naming the file, why
  // and what to change. The acknowledgement of every backup road and of the questions
  // before one answers it, so that no backup is acknowledged that then reads nothing.
  int _ReadRefusal(const std::string& vm_uuid, const D3ODivDiskChainList& chains);
  // Streams the newest file of each chain, or with is_full_backup every file towards the
  // base, from offset 0 on _socket_fd; 0 or the first failing file's code.
  int TransmitDataToServer(D3ODivDiskChainList& disks_backing_chain, bool is_full_backup);
  // Streams the files (path, offset to start from) in order on _socket_fd as
  // _RunOnDiskStorage runs work; 0 or the first failing file's code. Given up, the stream
  // ends with its failure record and the request fails as for a disk it could not read.
  int _TransmitBounded(const std::vector<std::pair<std::string, uint64_t>>& files);
  // What a LAN-free copy needs, the request checked: the chains, the point's directory
  // (and the previous full point's) on the LUN, the VM by libvirt's own UUID string.
  struct LanfreeCopy {
    D3ODivDiskChainList chains;
    std::string snapshot_name;
    std::string backup_dir;
    std::string prev_dir;
    bool external_snap = false;
    std::string vm_uuid;
    std::unordered_set<std::string> backup_disks;
    std::string definition;  // the domain XML the chains were read from
  };
  // The point's directory and definition file made and the chains copied into it
  // (D3ODivLanfreeBackup) as _RunOnDiskStorage runs work, under a record of its own; a
  // result code.
  int _LanfreeCopyBounded(const LanfreeCopy& request);
  // Runs work, a data phase that reads the disk files at reads and writes below writes,
  // as bounded work on their storage (each found first; one that hangs fails at once),
  // its deadline renewed by each block it sends: false, logged, once a call on any of
  // them took longer than ReplayTimeout. The work then goes on alone and neither sends
  // nor commits anything more; keep holds what it uses beyond this wait (never this
  // object: the work must not touch it). False, logged, when the work ended by an
  // exception. With decided: set when the work was given up (or threw) after a step that
  // decided the request's success (D3ODivWorkEnd::kDecided).
  bool _RunOnDiskStorage(const std::vector<std::string>& reads,
                         const std::vector<std::string>& writes, std::shared_ptr<void> keep,
                         std::function<void()> work, bool* decided = nullptr);

  // ---- end of disk backup ----

  // ---- Source-side dedup backup (d3odiv_agent_op_dedup*.cpp) ----
 public:
  // The copy road: pool mounted, chain files copied into the pool with a record per
  // block, copies linked, newest copies reverted; pool's teardown does the rest. A result
  // code.
  static int SourceDedupBackupData(int socket_fd, D3ODivDiskChainList& disks_backing_chain,
                                   ZodSourceDedupInfo& info, DedupPoolSession& pool);
  // The diff road: pool mounted, every chain file compared with its copy in the previous
  // full backup, changed blocks written as diff and ".bit" files. A result code.
  static int SourceDedupDiffBackupData(int socket_fd, D3ODivDiskChainList& disks_backing_chain,
                                       ZodSourceDedupInfo info, DedupPoolSession& pool);
  // Compares one disk file block by block with its previous copy, writing changed blocks
  // and their bitmap records; 0, 65 (read), 66 (send or write) or 240.
  static int DoSourceDedupDiffBackup(int socket_fd, bl::BlDataFile& read_file,
                                     DedupPoolFile& read_full_file, DedupPoolFile& write_file,
                                     DedupPoolFile& bit_file);
  // Either road's data phase (SourceDedupDiffBackupData when diff) as _RunOnDiskStorage
  // runs work, the pool mounted in it and held by it; a result code, 65 once given up.
  int _SourceDedupBounded(const D3ODivDiskChainList& chains, const ZodSourceDedupInfo& info,
                          std::shared_ptr<DedupPoolSession> pool, bool diff);
  // ---- end of source-side dedup backup ----

  // ---- Domain XML for recovered VMs (d3odiv_agent_op_recovery_xml.cpp) ----
 public:
  // The saved XML with each disk on its flat base volume; "" on failure.
  std::string RebuildVmConfigForOrignalFullRecovery(const std::string& backup_vm_config,
                                                    const D3ODivDiskChainList& chains);
  // The saved XML made into a new VM's; "" on failure.
  std::string RebuildVmConfigForFullRecovery(const std::string& backup_vm_config,
                                             const D3ODivDiskChainList& chains,
                                             const D3ODivNewVmXmlArgs& args);
  // ---- end of domain XML for recovered VMs ----

  // ---- Diff merge, recovery volumes and rollback (d3odiv_agent_op_recovery_*.cpp) ----
 public:
  // Creates the volume for one restored chain file: in pool as <newVmName>_<file name>
  // (rootDisk._path becomes the volume's path), or with an empty pool UUID again at its
  // own path in the active pool that holds it; then links tmpPath to it when not empty.
  // A volume of a pool of files is a file the agent makes exclusively and holds from
  // its birth (then made known to libvirt); one of block storage, libvirt's device.
  bool CreateRootDisk(D3ODivDisk& rootDisk, const D3ODivStoragePool& pool,
                      const std::string& tmpPath, const std::string& newVmName);
  // Collapses the chain of restored volumes (top first, formats alike) into its last
  // volume and deletes the others; the list is then empty. False, every file left in
  // place and _error_code set (200 when the base's file system cannot take the upper
  // files' data above its reserve), when a step fails.
  bool _RebaseBackingChain(std::vector<std::string>& disk_backing_chain,
                           const std::vector<std::string>& formats);
  // Keeps fd, the file volume the request made at path (in the held directory dir) from
  // its birth, its identity recorded before it had that name. False, logged, when it
  // cannot be read.
  bool _HoldMadeVolume(D3ODivFd fd, std::shared_ptr<const D3ODivHeldDir> dir,
                       const std::string& path,
                       const std::string& pool_uuid, const std::string& volume_name,
                       const D3ODivDisk& described);
  // Allocates the held volume held as the point's file was (D3ODivAllocatedWhole): the
  // length bytes it has or will have, or its length now when 0. True when nothing is
  // to be allocated or it was; false, logged, with _error_code set (200 when its file
  // system lacks the room) otherwise.
  bool _AllocateAsThePoints(const D3ODivHeldVolume& held, uint64_t length);
  // The path through which the volume made at name is reached: its descriptor's
  // (bl::BlFile::BlFdPath) when held, name itself otherwise.
  std::string _HeldPath(const std::string& name) const;
  // True when every held volume's name still leads to it (that regular file).
  // Otherwise logs it, records the volume as not made at that name (no undo removes
  // what stands there now), sets _error_code and returns false.
  bool _HeldNamesHold();
  // The identity of the volume held at name, "" when none is.
  std::string _HeldIdentity(const std::string& name) const;
  // The held volume at name is now at to (its placement).
  void _HeldMovedTo(const std::string& name, const std::string& to);
  // Removes the held volume at name through its directory's descriptor while the name
  // is still that file (then refreshes its pool), and lets it go; a name that leads to
  // another file now is left and logged. False when it is not removed.
  bool _RemoveHeld(const std::string& name);
  // Lets the held volume at name go (before the name is deleted), or all of them.
  void _ReleaseHeld(const std::string& name);
  void _ReleaseAllHeld() { _held_volumes.clear(); }
  // ---- end of diff merge, recovery volumes and rollback ----

  // ---- Whole-VM recovery (d3odiv_agent_op_recovery_whole.cpp, _external.cpp) ----
 public:
  // Receives backup_vm_info.xml and the domain XML into recovery_dir, reads the
  // description and derives its backup-point list; stores the failure code.
  bool _PrepareRecovery(const std::string& backup_dir, const std::string& recovery_dir,
                        BackupVmInfo& recovery_vm_info, std::string& vm_xml);
  bool OrignalFullRecoverVm(BackupVmInfo& recovery_vm_info, const std::string& backup_vm_config);
  bool FullRecoveryVm(BackupVmInfo& recovery_vm_info, const std::string& backup_vm_config,
                      const std::string& vswitch, const std::string& pool);
  // FullRecoveryVm's steps. The VM a restore of the same point made before, whose answer
  // the server never got: *found when it is still what that restore made (the answer).
  // False when the pool's storage did not answer.
  // Marks text, the definition of a new VM made of the request's point (of the VM
  // vm_uuid), so that _FindRestoredBefore finds it; volumes: their states as defined.
  bool _MarkRebuild(std::string& text, const std::string& vm_uuid, const std::string& volumes);
  bool _FindRestoredBefore(const BackupVmInfo& recovery_vm_info, const D3ODivDefineArgs& define,
                           bool* found);
  // What can be known before the data stream, refused before it (the code stored);
  // *saved_xml is the saved description as loaded.
  bool _CheckBeforeStream(BackupVmInfo& recovery_vm_info, const std::string& backup_vm_config,
                          D3ODivStoragePool& storage_pool, const std::string& prefix,
                          std::string* saved_xml);
  // The new VM defined on its restored volumes, marked with its point; the code stored.
  // saved_xml as D3ODivOwnNvram leaves it.
  bool _DefineFullRecovery(BackupVmInfo& recovery_vm_info, const std::string& backup_vm_config,
                           const std::string& vswitch, const D3ODivStoragePool& storage_pool,
                           std::string& saved_xml, D3ODivDefineArgs& define);
  // One volume per chain file, filled from the backup points and collapsed per chain;
  // what a failure leaves goes with the record's undo.
  bool RecoverLibvirtBackupPoint(BackupVmInfo& recovery_vm_info,
                                 const D3ODivStoragePool& storage_pool);
  // min_size: the least length of a volume filled from a stream (a raw disk's capacity);
  // bounds: what each pass may write (D3ODivBoundsOf), 63 when a point's data goes past.
  bool _RecoverOneNodeOfDiskChain(BackupVmInfo& recovery_vm_info, const std::string& disk_name,
                                  const std::string& recovery_disk_path, bool has_diff_data,
                                  uint64_t min_size, const D3ODivWriteBounds& bounds);
  // Rebuilds the XML (over the original with current_xml's unrestored disks kept, or as a
  // new VM beside the point's VM point_uuid) and defines it; 0, 261 or 1031, deleting the
  // created volumes on failure.
  bool FullRecoveryV7(const std::string& backup_vm_config, const std::string& new_vm_name,
                      const std::string& vswitch, const D3ODivStoragePool& storage_pool,
                      bool isOrigin, const D3ODivDiskChainList& chains,
                      const std::string& current_xml, const std::string& point_uuid,
                      const std::string& current_form = "");
  bool DownloadAndRecovery(const std::string& recoveryTmpDir, D3ODIV_RECOVERY_VMINFO& info);
  bool CopyAndRecovery(const std::string& recoveryTmpDir, D3ODIV_RECOVERY_VMINFO& info);

 private:
  // A copy of a backup file onto a recovery volume; a source that cannot be opened also
  // sends {0, 0, TRANS_FAILED}.
  // A copy shorter than min_size (a raw disk's capacity) is extended to it.
  // The copy goes through the file's bounds (D3ODivLanfreeRestoreCopy); a device written
  // in_place is written whole, zeros past the copy.
  bool _CopyRecoveryFile(const std::string& src, const std::string& dest, uint64_t min_size,
                         const D3ODivWriteBounds& bounds, bool in_place = false);
  // Reads the header of a file the request just wrote (see d3odiv_image_header.h)
  // before any tool opens it: it must be of the format its description declares, and it
  // may name a backing file only when it is not its chain's base (the name is replaced by
  // the restored lower file before a chain is opened). Else stores 63, sends
  // {0, 0, TRANS_FAILED} on a LAN-free road, and returns false.
  bool _CheckRestoredImage(const std::string& path, const std::string& format, bool is_base,
                           bool lanfree);
  // The road of a code 6 request, chosen by its kind of point and mode.
  void _RunRecovery(const std::string& recovery_dir, D3ODIV_RECOVERY_VMINFO& info);
  // The work of a code 6 once its VM is held: its own records replayed, the record
  // begun, the road run and the record ended; the code is stored.
  void _FullRecoveryWork(D3ODIV_RECOVERY_VMINFO& info);
  // Runs _FullRecoveryWork where a pool that hangs costs only this request: in a thread
  // of its own, given up when one call on a pool's storage takes longer than
  // ReplayTimeout (logged naming the pool; 1040). The work then goes on with a
  // descriptor of the connection of its own, shut down here, and stops at its next
  // step, its record undoing what it did. Run in place where this object is not
  // shared. Answers the request; true when it succeeded.
  bool _RunOnPools(const D3ODIV_RECOVERY_VMINFO& info);
  // Notes the pool the work is on now, for the line of a give-up; false (1040 stored,
  // a line logged) when work given up on that pool, by its UUID, still waits.
  bool _WorkOnPool(const D3ODivStoragePool& pool);
  // The directory of a pool of files judged by the rule of d3odiv_agent_op_place.h
  // before anything is made there: false, with 434 stored and the pool directory's line,
  // when the rule refuses it.
  bool _AcceptPoolPlace(const D3ODivStoragePool& pool);
  // One step on the pools' storage (a check, a placement) as a call the work bounds:
  // false, with 1040 stored unless a code is, once the work was given up.
  bool _OnPools(const std::function<bool()>& step);
  // After an exception: 1 stored, and what the request made undone (or, once the old
  // VM is gone, its journal kept for start-up).
  void _AbortRecovery();
  // Defines a restored VM from xml through the allow-list filter (every road's define),
  // marked with the restore's token when one is given, and by mark when one is given
  // (the point it is made of): both go into the filtered text, which takes no mark of
  // the agent's from outside.
  bool _DefineRestoredVm(const std::string& xml, const D3ODivDefineArgs& args,
                         const std::string& token = "",
                         const std::function<bool(std::string&)>& mark = nullptr);
  // Defines filtered as a step that commits; a define lost with its connection is
  // watched for by the record's undo. With decides, the define, once it stands on the
  // volumes made, decides the request's success (D3ODivCommitStep): what follows and
  // hangs is its record's to finish.
  bool _CommitDefine(const std::string& filtered, bool decides = false);
  // After a staged swap's define decided the answer: false, the record kept for the
  // replay, once the work was given up since (the request answered its success).
  bool _RestoredWhileGoingOn(bool staged);
  // The original VM's snapshot metadata as libvirt holds it, read into *listed and
  // recorded (kOldSnapshot) right before the VM is undefined, so that whatever cuts the
  // restore short, the undo defines them again as they were, or the replay that completes
  // it keeps those the restored images hold. None when they cannot be listed (logged);
  // false, with the code stored, when the record cannot be written.
  bool _RecordOldSnapshots(const std::string& vm_uuid, std::vector<D3ODivVmSnapshot>* listed);
  // The same of its checkpoints (kOldCheckpoint), into _old_checkpoints; once the
  // restored VM is defined, _KeepCheckpoints defines again those whose bitmaps its images
  // hold, names the others in a line, and records that it was done.
  bool _RecordOldCheckpoints(const std::string& vm_uuid);
  void _KeepCheckpoints(const std::string& vm_uuid);
  // Those snapshots as they are defined again on the restored VM: each one the restored
  // images hold, filtered, parents first (each one that is not is logged with why), the
  // current one current or else its nearest kept ancestor, recorded (kSnapshot) before
  // the define, so that a kill after it leaves them to the replay. False when the record
  // cannot be written.
  bool _RecordKeptSnapshots(const std::string& vm_uuid,
                            const std::vector<D3ODivVmSnapshot>& snapshots,
                            const D3ODivDefineArgs& define, std::vector<D3ODivVmSnapshot>* kept);
  // Defines kept again on the restored VM vm_uuid, the current one current; listed: how
  // many the VM had. Recorded as done once tried.
  void _KeepSnapshots(const std::string& vm_uuid, const std::vector<D3ODivVmSnapshot>& kept,
                      size_t listed);
  // Reads the image at path, on the pools' bounded worker: through the request's held
  // volume there (held_fd), else by the name (never through a last link).
  bool _ReadImage(const std::string& path, const std::function<bool(int)>& held_fd,
                  const std::function<bool()>& by_name);
  // The internal snapshots of the image at path, so read.
  bool _ImageSnapshots(const std::string& path, std::vector<std::string>* names,
                       std::string* why);
  // The allow-list filter's run of a road: every change logged once; "" (logged) when
  // the definition is refused. A road defines exactly this text.
  std::string _FilterDefinition(const std::string& xml, const D3ODivDefineArgs& args);
  // A new VM's encrypted disks whose secret is the source volume's own (its usage is
  // the disk's file in the saved definition): each restored volume gets a copy of that
  // secret whose usage is the volume, recorded before it is defined, and the copies go
  // into args; a volume that has a secret already (one the operator defined for it)
  // opens with that one. A secret that cannot be copied is logged and left to the filter.
  void _CopyOwnSecrets(const std::string& saved_xml, const std::string& new_xml,
                       D3ODivDefineArgs& args);
  // Before a new VM's data stream: every encrypted disk whose secret is the source
  // volume's own, and not the new volume's already, has a secret whose value libvirt
  // gives (_CopyOwnSecrets copies it) or a secret defined for the new volume; else 1031
  // is stored, with the lines an operator acts on. prefix: the new volumes' path prefix.
  bool _CheckSecretsCopyable(const std::string& saved_xml, const D3ODivDiskChainList& chains,
                             const std::string& prefix, const std::string& new_vm_name);
  // A whole-VM recovery of external-snapshot points (codes 6 streamed, copy: LAN-free),
  // in steps: the count of points checked, each point's description read, the targets
  // checked and the original VM put aside, every point's files placed and merged, the
  // full chains flattened, the VM defined.
  bool _RecoverExternalPoints(const std::string& recoveryTmpDir, D3ODIV_RECOVERY_VMINFO& info,
                              bool copy);
  bool _CheckExternalPointCount(D3ODIV_RECOVERY_VMINFO& info, bool copy);
  // One point's description received into info_path, read, and the file removed.
  bool _ReadExternalPoint(const std::string& info_path, BackupVmInfo& point);
  // From point 0 (first): the target pool, the targets checked, every LUN point's files
  // checked, and (ORIGIN) the original VM's volumes staged or the VM deleted.
  bool _PrepareExternalPoints(const D3ODIV_RECOVERY_VMINFO& info, const BackupVmInfo& first,
                              std::vector<BackupVmInfo>& lun_points,
                              D3ODivExternalRecovery* state);
  bool _CopyExternalPoints(const D3ODIV_RECOVERY_VMINFO& info, D3ODivExternalRecovery* state);
  bool _ReceiveExternalPoints(const D3ODIV_RECOVERY_VMINFO& info,
                              D3ODivExternalRecovery* state);
  bool _RecoverExternalPoint(size_t k, BackupVmInfo& point, D3ODivExternalRecovery* state,
                             const D3ODivStoragePool& pool, const std::string& new_vm_name,
                             bool copy);
  // Before anything is changed: D3ODivCheckRestoreTargets for this request; stores its
  // code and returns false on a failure. These, and _FindInPlaceDisks, in
  // d3odiv_agent_op_restore_targets.cpp.
  bool _CheckRestoreTargets(const D3ODivDiskChainList& chains, const D3ODivStoragePool* pool,
                            const std::string& new_vm_name, const std::string& replaced_vm_uuid);
  // Holds the path of every volume the restore will make (in pool as new_vm_name's, or
  // at its original place, staged or not) until the request's record ends; stores 1040
  // when another request holds one.
  bool _HoldVolumeNames(const std::vector<D3ODivDisk>& files, const D3ODivStoragePool* pool,
                        const std::string& new_vm_name);
  // Every name must open as a LUN file in every dir; else 63 is stored and
  // {0, 0, TRANS_FAILED} sent.
  bool _CheckLunSources(const std::vector<std::string>& dirs,
                        const std::vector<std::string>& names);
  // Opens name in the LUN directory dir (checked, held in _lun_dirs) as D3ODivLunFile
  // does; else stores 63 and sends {0, 0, TRANS_FAILED}.
  bool _OpenLunSource(const std::string& dir, const std::string& name, D3ODivLunFile* file);
  // Defines the VM, written in place, from filtered (marked with token) and starts it;
  // false with the code stored when libvirt does not hold that definition then.
  bool _DefineInPlace(const std::string& vm_uuid, const std::string& filtered,
                      const std::string& token);
  // D3ODivOriginInPlace into _in_place; false, with the code stored, for a refusal.
  bool _FindInPlaceDisks(const D3ODivDiskChainList& chains, const std::string& vm_uuid);
  // D3ODivStageOriginVolumes into _staged_suffix; false, with the code stored, for a
  // taken name.
  bool _StageOriginVolumes(D3ODivDiskChainList chains);
  // Over the original VM: its old chain files set aside under hidden names, the VM
  // gone, each chain's staged base volume in its place, all recorded first so that
  // start-up can finish or undo it; *swap says what was done. On failure the VM is put
  // back as it was (or left to its record) and the code stored. filtered is the
  // definition as it will be defined, already through the filter, whose reading of what
  // other domains use the list of old files shares.
  bool _ReplaceByStagedVolumes(const BackupVmInfo& recovery_vm_info,
                               const std::vector<std::string>& restored,
                               const std::string& filtered, const std::string& current_xml,
                               D3ODivStagedSwap* swap);
  // _ReplaceByStagedVolumes' steps, each false with the code stored. Each staged volume
  // and its place recorded, in swap->places.
  bool _RecordStagedPlaces(const BackupVmInfo& recovery_vm_info, D3ODivStagedSwap* swap);
  // The VM's definition as libvirt holds it (swap->aside_xml), its old chain files
  // (*old_files) and the definition to define recorded.
  bool _RecordOldChain(const std::vector<std::string>& restored, const std::string& filtered,
                       const std::string& current_xml, D3ODivStagedSwap* swap,
                       std::vector<std::string>* old_files);
  // Every staged volume can take its place, its name still the request's.
  bool _StagedVolumesPlaceable(const D3ODivStagedSwap& swap);
  // Each old chain file moved aside (in swap->asides); the swap undone on a failure.
  bool _SetOldChainAside(const std::vector<std::string>& old_files, D3ODivStagedSwap* swap);
  // With the VM gone, each staged volume moved to its place; the swap undone on a failure.
  bool _PlaceStagedVolumes(D3ODivStagedSwap* swap);
  // The swap taken back as far as it went (else left to its record); stores code, false.
  bool _UndoStagedSwap(const D3ODivStagedSwap& swap, uint64_t code);
  // Once the VM went (_replacing), before a failure is answered: the record says the swap
  // goes back (kTakeBack), so that no replay completes it, and the undo waits for
  // libvirtd within the bound. False when that cannot be recorded.
  bool _SwapGoesBack(const std::string& vm_uuid);
  // After the define of the restored VM: with defined, the old chain files set aside go;
  // otherwise the swap is taken back and the VM defined again as it was.
  void _EndStagedSwap(const D3ODivStagedSwap& swap, bool defined);
  // Over the original VM on the road that deletes the old chains first: the VM
  // undefined and the files D3ODivReplacedChainFiles names deleted through their held
  // directories (D3ODivDeleteOldFiles, never by path), its definition and those files
  // set aside in the record first. Whatever cuts the request short after the
  // undefine, its undo (or the replay) defines the VM again from that definition on what
  // is left of them, and a retry restores onto it. Stores 1032 on failure.
  bool _DeleteReplacedVm(const std::string& vm_uuid, const std::vector<std::string>& restored);
  // Over the original VM, before anything changes: the directory of every place the
  // chains restore and of every file of the VM's old chains reached by the rule and held
  // (_HoldOriginPlaces). False, with 434 stored and a line, when one is not.
  bool _HoldOriginDirs(const D3ODivDiskChainList& chains, const std::string& vm_uuid);
  // The directory of each of files (paths as the definition or description names them)
  // held in the record's AsideDirs, keyed by that spelling; every later step on those
  // files goes through it. False, with 434 stored and a line, at the first one the rule
  // refuses.
  bool _HoldOriginPlaces(const std::vector<std::string>& files, const std::string& vm_uuid);
  // Into _replaced_access, and recorded (kAccess) before anything changes: for each
  // chain's place (its base's) of vm_uuid, the access of the file the restored disk
  // replaces: its top's where that is still there, else the file at the place, each read
  // in its directory as _HoldOriginDirs holds it, else what an interrupted restore kept
  // for the place (its old disks deleted first). In a directory others than root can
  // change, only the VM's own (D3ODivReadAccessIn): otherwise root's 0600, with a line.
  // False, with the code stored, when one cannot be read or its place is not reached.
  bool _ReadReplacedAccess(const std::string& vm_uuid, const D3ODivDiskChainList& chains);
  // Gives the volume held its place's access, read by _ReadReplacedAccess; true when
  // there is none to give. False, with the code stored and a line, when it cannot be.
  bool _GiveReplacedAccess(const D3ODivHeldVolume& held, const std::string& place);
  // Once every write is done (the last commit included), before any volume takes a
  // place or a VM is defined on it: each volume made where a replaced file lies gets
  // that file's access (a staged volume only once it takes its place: until then it is
  // root's alone), and libvirt learns every volume's format and capacity (a refresh of
  // its pool). False, with the code stored, when the access cannot be given.
  bool _FinishRestoredVolumes();
  // For a LAN-free point: every file the restore will read from the LUN is there.
  bool _CheckRecoverySources(const BackupVmInfo& recovery_vm_info);
  // ---- end of whole-VM recovery ----

  // ---- Mount and OS-mount recovery (d3odiv_agent_op_mount_recovery.cpp, _os_mount.cpp) ----
 public:
  // Reads the point's backup_vm_info.xml, opened beneath the point directory.
  bool ReadPointDescription(const D3ODivMountPoint& point, BackupVmInfo& vm_info);
  // Defines the new VM on the backup point's files moved into the mount root, then
  // deletes the point directory; stores 0, 261, 1027 or 1031. When it returns false
  // its record's undo ran: every file is back under its name with its header, or the
  // record stays for a retry.
  // With power_on the VM is started once its images, read again, are still as the
  // recovery left them (a start that does not happen leaves the result 0).
  bool MountRecoveryVm(const D3ODivMountRequest& request, const BackupVmInfo& vm_info,
                       const D3ODivMountPoint& point, std::string& new_vm_uuid,
                       bool power_on = false);
  // Checks every chain file's header, then moves each from the point directory to
  // new_prefix + F in the root and rebases each image onto its moved backing file.
  // False when a check or step fails; the steps taken are in `moves`.
  bool PrepareDoMountRecovery(const BackupVmInfo& vm_info, const D3ODivMountPoint& point,
                              const std::string& new_prefix, D3ODivMountMoves& moves);
  // The saved domain XML made into the new VM's on the moved files; "" on failure.
  std::string RebuildVmConfigForMountRecocery(const std::string& vm_xml_path,
                                              const D3ODivMountRequest& request,
                                              const D3ODivDiskChainList& chains,
                                              std::string& vm_name, std::string& new_vm_uuid);
  // Opens the point's mount_rcv directory into images and reads its vm_build.xml into
  // info, beneath the point directory; on false images is left closed.
  bool ReadOsMountPoint(const D3ODivMountPoint& point, D3ODivFd& images,
                        OSToD3UMountRcvInfo& info);
  // Defines the new VM of OS-mount recovery on the images of info, moved into the mount
  // root, then deletes the point directory; on false its record's undo ran.
  bool OSMountRoveryVm(const D3ODivMountRequest& request, const D3ODivMountPoint& point,
                       D3ODivFd images, const OSToD3UMountRcvInfo& info,
                       std::string& new_vm_uuid);

  // What one of the two roads that define a VM on a backup point's files (codes 7 and
  // 9) does of its own. _RunMountRoad takes the steps they share, in their one order,
  // and calls these in between.
  class MountRoad {
   public:
    // The request's log lines, printf formats: refused before anything ran (the task),
    // started once its names are held (the task, the VM's name), ended with the result
    // the server gets (the task, the VM's name, the result).
    struct Lines {
      const char* refused;
      const char* start;
      const char* end;
    };
    // unreadable: the result when the point or its description cannot be read (a mount
    // or a file of several names on the way fails the recovery instead).
    MountRoad(int unreadable, Lines lines) : unreadable(unreadable), lines(lines) {}
    virtual ~MountRoad() = default;
    // Reads the request's keys; false when the message is not one of this road's.
    virtual bool Parse(ZAVIvidado& msg, D3ODivMountRequest& request) = 0;
    // Reads what the point describes of the VM, beneath the point directory.
    virtual bool ReadPoint(const D3ODivMountPoint& point) = 0;
    // Defines the new VM on the point's files, the point directory recorded already;
    // false when it failed.
    virtual bool Recover(const D3ODivMountRequest& request, const D3ODivMountPoint& point,
                         std::string& new_vm_uuid) = 0;

    const int unreadable;
    const Lines lines;
  };
  // A code 7 or 9: parsed, its work run on the export, answered.
  bool _RunMountRoad(ZAVIvidado* recv_msg, std::shared_ptr<MountRoad> road);
  // The work once parsed: the request checked, its names held, its own records replayed,
  // an earlier answer repeated, the record begun, the point opened, read and recorded,
  // the road's recovery; returns the result code.
  int _MountRoadWork(D3ODivMountRequest& request, MountRoad& road, std::string& new_vm_uuid);
  // Runs work on the export root: in a thread of its own, given up (logged, false) when
  // a step takes longer than ReplayTimeout, so that a hung export costs only this
  // request; refused at once (logged, false) while work given up on that root still
  // hangs. Run in place where this object is not shared (no connection owns it). root
  // is a copy: the work may resolve the request's own while this waits. decided as for
  // _RunOnStorageOf.
  bool _RunOnExport(std::string root, std::function<void()> work, bool* decided = nullptr);
  // The log lines of work on storage that hangs, each with the task id and the path (the
  // last two also the seconds): it still hangs from an earlier request, it did not
  // answer the look-up of what it is, the work was given up.
  struct D3ODivHangLines {
    const char* hangs;
    const char* overran;
    const char* given_up;
  };
  // Runs work on the storage that holds path (found first, by what it is) as bounded
  // work: what _RunOnExport and _RunOnLun share. False also when the work ended by an
  // exception (logged by its thread). With decided: set when the work was given up (or
  // threw) after a step that decided the request's success (D3ODivWorkEnd::kDecided).
  bool _RunOnStorageOf(const std::string& path, const D3ODivHangLines& lines,
                       std::function<void()> work, bool* decided = nullptr);
  // How _RunOnStorageOf and _RunOnDiskStorage take the end of their bounded work: true
  // when it ended. A step that decided the answer, where the caller takes one (decided
  // not null), sets *decided and logs log_decided; work given up otherwise logs
  // log_given_up. An exception was logged by the work's thread, and what it left is its
  // record's to undo.
  static bool _TookWorkEnd(D3ODivWorkEnd end, bool* decided,
                           const std::function<void()>& log_decided,
                           const std::function<void()>& log_given_up);
  // A rule that checks a path the request names (d3odiv_agent_op_access.h).
  using D3ODivPathCheck = bool (*)(R3IDizOreriInterface&, const std::string&, std::string*);
  // check of path run as _RunOnStorageOf runs work: true with *checked, what check
  // resolved path to, once it accepted path within the bound.
  bool _CheckedOnStorage(const std::string& path, const D3ODivHangLines& lines,
                         D3ODivPathCheck check, std::string* checked);
  // Runs work, the file-system side of a LUN request on dir (codes 18 to 20, 22, 23), as
  // bounded work on the storage that holds dir, told by what it is: false (logged) when
  // that storage still hangs from an earlier request or did not answer within
  // ReplayTimeout, and the request answers its failure. Run in place where this object
  // is not shared.
  bool _RunOnLun(const std::string& dir, std::function<void()> work);
  // The bounded work of codes 18 and 19 once the directory's text was accepted: true
  // when the LUN is mounted (unmounted) there.
  bool _MountLunWork(MountArgs& args);
  bool _UnmountLunWork(const std::string& mount_dir);
  // The bounded work of code 22: the point found in backup_dir (*code, the reply's
  // fields) when it lies on a LUN.
  void _FindLunBackupPoint(const std::string& backup_dir, BackupType api_type, int* code,
                           std::string* backup_point, int64_t* size);
  // The bounded work of code 23: the result code of the point's delete.
  int _DeleteLunBackupPoint(const std::string& backup_point);
  // Reads the point's mount_rcv/vm_build.xml at vm_build_file (the path of a descriptor
  // opened beneath the point directory).
  bool GetMountRecoveryVmInfo(const std::string& vm_build_file,
                              OSToD3UMountRcvInfo& os_mount_rcv_info);
  // The first listed domain's XML made into the new VM's; vm_name in: the requested
  // name, out: the final one. "" on failure.
  std::string BuildVmConfigForMountVm(std::string pool_path, OSToD3UMountRcvInfo os_mount_rcv_info,
                                      std::string& vm_name, std::string& new_vm_uuid,
                                      std::string vswitch);
  // ---- end of mount and OS-mount recovery ----
};

// The path left after following symbolic links from origin_file. A relative link target
// counts from the link's own directory; a cycle ends after a bounded number of steps.
std::string ReadLinkFile(const std::string& origin_file);

// Copies src onto dst (truncated first) in 2 MiB blocks; src is only read. 0, 63 (open),
// 65 (read), 66 (write), 240.
int LocalFileCopy(std::string src, std::string dst);

#endif  // SRC_D3ODIV_AGENT_OP_H_
