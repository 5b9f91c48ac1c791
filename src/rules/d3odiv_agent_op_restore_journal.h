// The record of interrupted work: what a restore (codes 6, 7, 9), a LAN-free backup or a
// dedup backup is about to change on the host, written and flushed before each step, so
// that the agent can finish or undo work that a crash, a kill or a failure cut short.
//
// One record file per request, in a root-only directory that no request writes
// (D3ODIV_RECORD_DIR, made 0700): one record per line, "<kind> <hex field>[ <hex field>]",
// each appended and flushed before the step it names is taken. A request removes its
// record only when it completed, or when the undo of what it made succeeded; otherwise
// the record stays and is replayed (D3ODivReplayRecords) at start-up, before a new
// restore, and from a background retry while records are pending (libvirtd down, a pool
// inactive, a LUN or export not mounted).
//
// The record in parts: this file's class is one request's record; the line format is in
// d3odiv_agent_op_record_format, the files and their directory in
// d3odiv_agent_op_record_storage, the replay of one record and the one dispatch of its
// steps in d3odiv_agent_op_record_replay, who replays which record when in
// d3odiv_agent_op_record_schedule.cpp, and each road's steps beside its code.
#ifndef SRC_D3ODIV_AGENT_OP_RESTORE_JOURNAL_H_
#define SRC_D3ODIV_AGENT_OP_RESTORE_JOURNAL_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "d3odiv_agent_op_aside_dirs.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_name_hold.h"

class D3ODivRecordReplay;
struct D3ODivRecordLine;
class R3IDizOreriInterface;

// Replays one recorded step (d3odiv_agent_op_record_replay.h): reads what it needs of
// the record from replay, and says there what it did or why the record stays.
using D3ODivRecordStep =
    std::function<void(D3ODivRecordReplay& replay, const D3ODivRecordLine& step)>;

// Where records live; made 0700 (and its parent, when missing) by the agent.
#define D3ODIV_RECORD_DIR "/var/lib/zo/records"

// kVolume's fourth field: the volume gets its name only once its identity is recorded.
#define D3ODIV_VOLUME_NAMED_LATER "named"

class D3ODivRestoreJournal {
 public:
  // The kinds of step, each stored as its letter (d3odiv_agent_op_record_format.h);
  // which road writes which: docs/architecture.md, "Record letters by road".
  enum Kind : char {
    kScratch = 'T',      // a scratch directory of the request (removed on every end)
    kDomain = 'D',       // the UUID of the domain the restore defines at its end[, the
                         // token a restore marks that definition with]
    kVolume = 'V',       // a volume about to be made: pool UUID, volume name, its path,
                         // "named" (the request gives a volume its name only once the
                         // volume's identity is recorded: kHeld, kPoolVolume). Older
                         // records: the time of the intent in seconds, or no more
                         // fields; what their volume's name leads to is left unless an
                         // identity names it
    kNotMade = 'Z',      // that volume was not made (its name was taken): pool UUID, name;
                         // or that directory (made by someone else meanwhile): path
    kCreatedFile = 'N',  // an NVRAM copy made for the new domain
    kRoot = 'R',         // the export root that every move stays within
    kMove = 'M',         // a file moved: from path, to path, file identity
    kRebase = 'B',       // an image about to be rebased: path, old backing format and
                         // name ("" each: none), file identity
    kOwner = 'W',        // a moved file about to be given to qemu's user: path, old
                         // owner "uid:gid", old mode (octal), file identity
    kPointDir = 'G',     // the backup point directory below the root: relative path,
                         // identity; deleted once the domain is defined
    kStaged = 'S',       // a complete staged volume, the place it takes[, its format,
                         // the identity of the file at that place ("" none), the
                         // staged volume's identity]
    kOldFile = 'O',      // a file of the replaced VM's chain, deleted when the swap
                         // completes[, its identity]
    kDefinition = 'X',   // the definition the swap ends with (filtered again when used)[,
                         // the same as defined: each disk that named a pool volume of
                         // the file restored in that form again]
    kReplacedXml = 'Y',  // the replaced VM's definition, whose unrestored disks may stay
    kReplacing = 'U',    // the VM of that UUID is being replaced by the staged volumes[,
                         // "aside": its old files are set aside first (kOldAside), and
                         // the swap can be undone until its VM is defined]
    kOldAside = 'L',     // an old chain file about to be set aside into a directory of
                         // the agent's own beside it: path, "<dir>/.zo-old-<random>/
                         // <name>", identity, "dir"; once that directory is made, before
                         // the file moves, a second line: the same and the directory's
                         // identity (a replay finds it by that, whatever its name). It is
                         // made under its name above <dir> where only root changes names
                         // there, and moved into <dir> after that line. Put
                         // back by the undo, removed (with that directory) once the
                         // restored VM is defined. Older records: four fields (found by
                         // name), or three, a hidden name in its directory
    kPartFile = 'P',     // a LAN-free temporary file: directory, name
    kFinalFile = 'F',    // a LAN-free file about to get its final name: directory, name
    kMadeDir = 'C',      // a LAN-free, dedup or LUN mount directory about to be made:
                         // path[, its identity once made, on a second line] (undone when
                         // empty, and only while it is that directory)
    kAside = 'A',        // a LAN-free file about to be moved aside before its name is
                         // taken: directory, name, aside name (put back by the undo)
    kCompleted = 'K',    // the work completed: only what was moved aside is left to remove
    kSetAside = 'H',     // a VM about to be undefined before its old disks go: its UUID,
                         // its definition as libvirt held it, then each old file the
                         // deletion takes and its identity ("" when it was missing)
    kPoolFile = 'Q',     // a dedup backup's file about to be made or renamed in a pool:
                         // pool UUID, task directory below the pool's mount, name, the
                         // file's identity (its inode: the pool's device changes with
                         // each mount). Before a new random name is created exclusively
                         // "new" (the file there is the request's), then a second line
                         // with its identity once made, before any data, or "taken" when
                         // the name was someone else's. Removed by the undo once the
                         // pool is mounted again, only while the name is still that
                         // file. Older agents' lines: three fields (by name), "" before
                         // the create, "<device>:<inode>" identities
    kSecret = 'E',       // a secret about to be defined for a new volume: its UUID
    kBeside = 'I',       // a restored disk whose place another domain names, about to
                         // take a new name beside it (written by the replay): the place,
                         // the new name, the identity of the file that takes it (the
                         // staged volume, or a copy of the one placed). A copy made
                         // under that name (no file without a name there) has lines
                         // with a fourth field "part" first: before its exclusive
                         // create (identity ""), then with its identity before any
                         // data; the replay removes it while its name still leads to
                         // that file, until a line of three fields says it is whole
    kHeld = 'J',         // a file volume made and held, before it has its name and any
                         // data: pool UUID, volume name, path, identity[, the random
                         // name it was made under where the file system makes no file
                         // without a name; before that name is made, a line with the
                         // identity ""]. Its kVolume removes only a file of that
                         // identity, at the volume's name or at the random one (older
                         // records: written once the volume had its name)
    kPoolVolume = 'v',   // a volume of block storage libvirt made for the request: pool
                         // UUID, volume name, its path, libvirt's key of it; its kVolume
                         // removes only the volume of that key
    kSnapshot = 's',     // a snapshot of the replaced VM to define again on the restored
                         // one, parents first, before its define: the VM's UUID, the
                         // snapshot's name, its description as filtered, "current" when
                         // it is the current one ("" not); a line of the UUID alone once
                         // they were all defined again (by the request or a replay)
    kOldSnapshot = 'o',  // a snapshot of the VM as libvirt held it, parents first, before
                         // an ORIGIN undefines the VM: its UUID, the snapshot's name, its
                         // description, "current" when it was the current one ("" not);
                         // defined again as it was by the undo, kept where the restored
                         // images hold it once a replay defines the restored VM
    kOldCheckpoint = 'c',  // a checkpoint of the VM as libvirt held it, parents first,
                           // before an ORIGIN undefines the VM: its UUID, the
                           // checkpoint's name, its description; defined again as it
                           // was by the undo, kept where the restored VM's images hold
                           // its bitmaps once the restored VM is defined; a line of the
                           // UUID alone once that was tried (by the request or a replay)
    kAccess = 'a',       // the access of a restored disk's place over the original VM,
                         // read before anything changed: the VM's UUID, the place,
                         // "<uid>:<gid>", the mode (octal)[, its ACL as the kernel keeps
                         // it]; given to the restored disk by a replay that completes the
                         // swap, kept for a retry by an undo that finds no file there
    kTakeBack = 'b',     // a swap whose VM went is to be taken back, never completed: its
                         // request failed (and answers so) after the undefine: the VM's
                         // UUID. A define of the restore that landed is undone, the old
                         // files put back and the VM defined again as it was
  };

  D3ODivRestoreJournal() = default;
  ~D3ODivRestoreJournal();
  D3ODivRestoreJournal(const D3ODivRestoreJournal&) = delete;
  D3ODivRestoreJournal& operator=(const D3ODivRestoreJournal&) = delete;

  // Starts the record of one request in dir (made where missing), its name starting
  // with tag; false when it cannot be made there.
  bool Begin(const std::string& tag, const std::string& dir = D3ODIV_RECORD_DIR);
  // Makes a new scratch directory below temp, "<tag>#<seconds>-<random>", mode 0700,
  // recorded before it is made; "" when none could be made. A name someone else made
  // first is never used. temp is reached by D3ODivHeldDir::OpenOwn (made where missing,
  // refused where others than root could rename the scratch directory: logged as
  // "temp_path <dir> refused: <why>").
  std::string MakeScratchDir(const std::string& temp, const std::string& tag);
  // Appends and flushes one record; true at once while no record is open (nothing to
  // undo is recorded outside a request).
  bool Record(Kind kind, const std::string& first, const std::string& second = "");
  bool Record(Kind kind, const std::vector<std::string>& fields);
  // Records the definition the swap ends with and the one it replaces; defined, when
  // not empty: what the request defines of xml (its volume disks in their form).
  bool SaveDefinition(const std::string& xml, const std::string& replaced_xml = "",
                      const std::string& defined = "");
  // The request completed: its scratch directories and the files it moved aside go
  // (once the record says it completed), then the record; one that cannot go yet keeps
  // the record, completed, for the replay.
  void Done();
  // The request failed: what it recorded is undone (or the swap completed) the way
  // start-up does it, on a fresh libvirt connection; the record goes only when that was
  // whole, and stays for a later retry otherwise. True when nothing is left.
  bool Undo();
  // Done() when succeeded, else Undo().
  void End(bool succeeded);
  // A failure after the request's VM went (kTakeBack recorded): its answer follows the
  // undo, so the undo waits for libvirtd (restarting, say) and tries again, for at most
  // seconds, before the record is left to the replay.
  void WaitForLibvirt(int seconds) { _wait_libvirt_sec = seconds; }
  // The request's define failed with its libvirt connection lost: libvirtd may still
  // run it. Undo() then leaves a watch, as start-up's replay does, so that a define
  // landing after the undo is put right.
  void WatchLateDefine() { _watch_late = true; }
  bool Open() const { return _fd >= 0; }
  // Holds names (D3ODivNameHold) for the request until its record ends (Done, Undo,
  // Keep); also before Begin. False when another request holds one of them.
  bool Hold(const std::vector<std::string>& names) { return _held.Take(names); }
  // Records the definition of the VM vm_uuid before it is undefined and its old_files
  // deleted: while none of them went, the undo defines the VM again from it.
  bool SetAside(const std::string& vm_uuid, const std::string& xml,
                const std::vector<std::string>& old_files);
  // Records the intent to make the volume name at path in that pool. Its undo removes
  // only what an identity recorded after it names (kHeld, kPoolVolume), and after
  // MarkNotMade nothing at that name.
  bool RecordVolume(const std::string& pool_uuid, const std::string& name,
                    const std::string& path);
  // The create recorded last for that pool and name failed because the name was taken:
  // the volume there is someone else's.
  bool MarkNotMade(const std::string& pool_uuid, const std::string& name);
  // The restore can neither be finished nor undone by the request (its old VM is gone
  // and its staged volumes are the only copy of the data): the record stays for the
  // replay to finish. Done(), Undo() and End() are then no-ops.
  void Keep();
  // The request's own undo of its steps of kind, used by its Undo() in place of the one
  // the registry holds for every replay: a road that still holds what a step changed (a
  // moved file's descriptor) puts it back where a replay from paths must refuse. Null
  // removes it.
  void SetOwnStep(Kind kind, D3ODivRecordStep step);
  using OwnSteps = std::map<Kind, D3ODivRecordStep>;
  // The aside directories the request takes (d3odiv_agent_op_old_aside.h): held until
  // its record ends (Done, Undo, Keep), whose own passes use them too, then let go.
  D3ODivAsideDirs& AsideDirs() { return _aside_dirs; }

 private:
  void Close();

  int _fd = -1;
  bool _watch_late = false;
  int _wait_libvirt_sec = 0;
  std::string _path;
  D3ODivNameHold _held;
  OwnSteps _own_steps;
  D3ODivAsideDirs _aside_dirs;
};

// A request's own undo steps, by kind.
using D3ODivOwnSteps = D3ODivRestoreJournal::OwnSteps;

// Replays every record in dir that no running request holds: a restore whose domain is
// defined completed (only its scratch directories go); a restore over the original VM
// interrupted after the VM went is completed (staged volumes placed, the old chain
// files deleted, the saved definition filtered and defined); anything else is undone,
// newest step first. intf may be null (no libvirt connection): records that need
// libvirt are then kept. A record is removed only when every step is finished; one
// line is logged per record removed, one per record kept (once per process).
// Records another thread replays at that moment are passed over, except a request's own
// (named after own_tag, the tag its Begin gets), which are waited for: as long as that
// replay goes on where both run as bounded work (D3ODivFollowing), else for a bounded
// time. Every command a replay runs has a time limit (D3ODivSetReplayTimeout): a record
// whose replay met one that did not end in time is kept, and logged; from then on only
// a replay with retry_stalled (the background retry) or its own request's tries it again,
// so that a hung export delays no other request. With pass_exports (a request's), the
// records of other requests on an export are passed over as well: that export may hang;
// the background retry replays them. With vm_held the caller holds the VM its tag names
// (D3ODivVmUuidHoldName): a replay of its own records acts on that VM under its hold.
// Returns the number of records removed. Run as bounded work
// (d3odiv_agent_op_bounded_work.h), each record is a step: once given up, the replay
// stops before the next one.
int D3ODivReplayRecords(R3IDizOreriInterface* intf, const std::string& dir = D3ODIV_RECORD_DIR,
                        const std::string& own_tag = "", bool retry_stalled = false,
                        bool pass_exports = false, bool vm_held = false);

// At start-up, before any request can run: removes the records of dir that hold no
// step, each with its line. Such a record's request was cut short between the record's
// link and its first step: nothing to undo. (Once requests run, an empty record may be
// one a request is about to lock: D3ODivReplayRecords passes over it while it is new.)
// Returns the number removed.
int D3ODivRemoveRecordsCutShort(const std::string& dir = D3ODIV_RECORD_DIR);

// D3ODivSetReplayTimeout, D3ODivReplayTimeout: d3odiv_agent_op_bounded_work.h.

// Replays only the records named after tag (the tag their Begin got) that no running
// request holds, without libvirt, waiting (a bounded time) for those another thread
// replays: a request that has just made what they need reachable (a pool mounted) has
// them replayed before it goes on. A record whose replay by another thread was given up
// on its storage is passed over: the tag names no pool or LUN, and that storage may be
// another request's. Returns the number of records removed.
int D3ODivReplayOwnRecords(const std::string& tag, const std::string& dir = D3ODIV_RECORD_DIR);

// The number of records in dir (0 when it cannot be read).
int D3ODivPendingRecords(const std::string& dir = D3ODIV_RECORD_DIR);

// The number of records named after tag left in dir that no running request holds (those
// another thread replays now included) and that take a swap back (kTakeBack, or cannot be
// read); -1 when dir cannot be read.
int D3ODivOwnRecordsLeft(const std::string& tag, const std::string& dir = D3ODIV_RECORD_DIR);

// Judges the settings' temp_path as a request that needs it would (made where missing),
// on its storage with the request's bound; logs "temp_path <dir> refused: <why>" when it
// is refused. For the start, so that the operator hears of it before a restore fails.
void D3ODivJudgeTempPath();

#endif  // SRC_D3ODIV_AGENT_OP_RESTORE_JOURNAL_H_
