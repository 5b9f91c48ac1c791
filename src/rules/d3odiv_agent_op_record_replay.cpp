// The replay of one record and the one dispatch of its steps.
#include "d3odiv_agent_op_record_replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "bl_directory.h"
#include "bl_function.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_kept_access.h"
#include "d3odiv_agent_op_kept_checkpoints.h"
#include "d3odiv_agent_op_kept_snapshots.h"
#include "d3odiv_agent_op_lanfree.h"
#include "d3odiv_agent_op_name_hold.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "d3odiv_agent_op_copy_beside.h"
#include "d3odiv_agent_op_old_aside.h"
#include "d3odiv_agent_op_staged_swap.h"
#include "d3odiv_agent_op_swap_complete.h"
#include "d3odiv_agent_op_undo_made.h"
#include "d3odiv_agent_op_vm_set_aside.h"
#include "zo_log.h"

namespace {

using Journal = D3ODivRestoreJournal;
using Action = D3ODivStepAction;

// How long a replay looks out for a define that libvirtd still runs for a request that
// is gone (see LateDefine), and how often it looks.
const int kLateDefineSec = 10;
const int kLateDefineLookMs = 200;

// A create that failed on a taken name: what the older step recorded for it is someone
// else's (the undo meets this step first).
void NoteNotMade(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  replay.not_made.insert(step.fields);
}

std::mutex steps_lock;

// Every step a replay acts on, by kind and action. A kind not named here holds what the
// replay reads from the whole record: kScratch, kDomain, kRoot, kCompleted, and the
// swap's kStaged, kOldFile, kDefinition, kReplacedXml and kReplacing (D3ODivCompleteSwap,
// which reads kOldAside too).
// Null until installed at start-up: the steps of the request level's roads.
std::map<std::pair<Journal::Kind, Action>, D3ODivRecordStep>& Steps() {
  static std::map<std::pair<Journal::Kind, Action>, D3ODivRecordStep> steps = {
      {{Journal::kNotMade, Action::kUndo}, NoteNotMade},
      {{Journal::kHeld, Action::kUndo}, D3ODivNoteHeldVolume},
      {{Journal::kPoolVolume, Action::kUndo}, D3ODivNoteHeldVolume},
      {{Journal::kVolume, Action::kUndo}, D3ODivUndoVolume},
      {{Journal::kCreatedFile, Action::kUndo}, D3ODivUndoCreatedFile},
      {{Journal::kSecret, Action::kUndo}, D3ODivUndoSecret},
      {{Journal::kSetAside, Action::kUndo}, D3ODivUndoSetAside},
      {{Journal::kOldAside, Action::kUndo}, D3ODivUndoOldAside},
      {{Journal::kOldAside, Action::kFinish}, D3ODivFinishOldAside},
      {{Journal::kBeside, Action::kUndo}, D3ODivUndoBeside},
      {{Journal::kPartFile, Action::kUndo}, D3ODivUndoLanfreeFile},
      {{Journal::kFinalFile, Action::kUndo}, D3ODivUndoLanfreeFile},
      {{Journal::kMadeDir, Action::kUndo}, D3ODivUndoMadeDir},
      {{Journal::kAside, Action::kUndo}, D3ODivPutAsideBack},
      {{Journal::kAside, Action::kFinish}, D3ODivRemoveAside},
      {{Journal::kSnapshot, Action::kFinish}, D3ODivFinishSnapshots},
      {{Journal::kOldSnapshot, Action::kFinish}, D3ODivFinishSnapshots},
      {{Journal::kOldSnapshot, Action::kUndo}, D3ODivUndoOldSnapshots},
      {{Journal::kAccess, Action::kUndo}, D3ODivUndoAccess},
      {{Journal::kOldCheckpoint, Action::kUndo}, D3ODivUndoOldCheckpoints},
      {{Journal::kOldCheckpoint, Action::kFinish}, D3ODivFinishCheckpoints},
      {{Journal::kMove, Action::kUndo}, nullptr},        // mount recovery
      {{Journal::kRebase, Action::kUndo}, nullptr},      // mount recovery
      {{Journal::kOwner, Action::kUndo}, nullptr},       // mount recovery
      {{Journal::kPointDir, Action::kFinish}, nullptr},  // mount recovery
      {{Journal::kPoolFile, Action::kUndo}, nullptr},    // dedup backup
  };
  return steps;
}

// The one way a step is replayed: the request's own undo of its kind (own, may be null),
// else the registry's step for its kind and action. A kind the action does not concern
// is passed over; one whose step is not installed keeps the record.
void ReplayStep(D3ODivRecordReplay& replay, Action action, const D3ODivRecordLine& step,
                const D3ODivOwnSteps* own) {
  D3ODivRecordStep replay_step;
  if (own != nullptr && action == Action::kUndo) {
    const auto mine = own->find(step.kind);
    if (mine != own->end()) replay_step = mine->second;
  }
  if (!replay_step) {
    std::lock_guard<std::mutex> guard(steps_lock);
    const auto found = Steps().find({step.kind, action});
    if (found == Steps().end()) return;
    replay_step = found->second;
  }
  if (!replay_step) {
    replay.Later(std::string("no replay for step '") + static_cast<char>(step.kind) + "'");
    return;
  }
  replay_step(replay, step);
}

bool Has(const std::vector<D3ODivRecordLine>& lines, Journal::Kind kind) {
  return std::any_of(lines.begin(), lines.end(),
                     [kind](const D3ODivRecordLine& line) { return line.kind == kind; });
}

// The token a restore marked its define with (kDomain's second field): a domain of that
// UUID is the restore's own only while it carries it. "" for roads that make none and
// older records, and for a staged swap that deleted its old files (kReplacing alone),
// which is completed, never undone, once its VM went; one that set them aside is undone
// while the VM is defined without its mark (defined again as it was).
std::string RestoreTokenOf(const std::vector<D3ODivRecordLine>& lines) {
  std::string token;
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == Journal::kReplacing && r.at(1).empty()) return "";
    if (r.kind == Journal::kDomain) token = r.at(1);
  }
  return token;
}

// The restore's own define has landed: 1 the domain is there (carrying token, when
// given), 0 not, -1 libvirt cannot tell.
int OwnDefine(R3IDizOreriInterface& intf, const std::string& domain, const std::string& token) {
  const int there = intf.HasDomain(domain);
  if (there != 1 || token.empty()) return there;
  std::string xml;
  if (!intf.GetVmXml(domain, xml, true)) return -1;
  return D3ODivRestoreTokenOf(xml) == token ? 1 : 0;
}

// A swap that set its old files aside and was killed before its request named its define
// (kDomain) is completed by a replay, which defines the saved definition, mark and all:
// its VM carrying that mark is the swap completed (a replay that could not remove every
// old file keeps the record). 1 so, 0 not, -1 libvirt cannot tell.
int ReplayedSwapDefined(R3IDizOreriInterface& intf, const std::vector<D3ODivRecordLine>& lines) {
  std::string vm_uuid, token;
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == Journal::kDomain) return 0;
    if (r.kind == Journal::kReplacing && !r.at(1).empty()) vm_uuid = r.at(0);
    if (r.kind == Journal::kDefinition) token = D3ODivRestoreTokenOf(r.at(0));
  }
  return vm_uuid.empty() || token.empty() ? 0 : OwnDefine(intf, vm_uuid, token);
}

// libvirtd runs a define it has read even when its client has died since: a request
// killed while its define was on the way has it done after the kill, and its client
// leaves libvirtd's list of clients at once, while the call still runs. A domain the
// record names and libvirt does not know yet is looked for again for a while: found,
// the restore completed (its define comes after every volume is whole); never found,
// its steps are undone. Undone at once, they would leave the late domain on volumes
// removed, or over the definition an undo has just defined again. Once per domain and
// process: such a define comes soon after its request died, and a record kept for a
// later retry would wait again at every retry. 1 found, 0 not, -1 libvirt cannot tell.
std::mutex late_lock;
std::set<std::string> late_looked;

int LateDefine(R3IDizOreriInterface& intf, const std::string& domain, const std::string& token) {
  {
    std::lock_guard<std::mutex> guard(late_lock);
    if (!late_looked.insert(domain).second) return 0;
  }
  ZO_LOG(Info, "domain %s of an interrupted restore is not defined yet: looked for again for %d s",
         domain.c_str(), kLateDefineSec);
  const D3ODivOffStorage off;  // libvirt's time, with bounds of its own
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kLateDefineSec);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kLateDefineLookMs));
    const int there = OwnDefine(intf, domain, token);
    if (there < 0) {
      std::lock_guard<std::mutex> guard(late_lock);
      late_looked.erase(domain);  // looked for again at the next retry
    }
    if (there != 0 || std::chrono::steady_clock::now() >= end) return there;
  }
}

// The domain of an undone restore that libvirt defined since: removed, its files and
// NVRAM copy left to the undo (which removed them or will).
bool RemoveLateDomain(R3IDizOreriInterface& intf, const std::string& domain) {
  // A restore of that UUID running now decides its definition: looked at again later.
  D3ODivNameHold hold;
  if (!hold.Take({D3ODivVmUuidHoldName(domain)})) return false;
  const D3ODivOffStorage off;
  if (!intf.DeleteVm(domain, nullptr)) return false;
  ZO_LOG(Warn, "domain %s of an undone restore was defined after its undo: removed",
         domain.c_str());
  return true;
}

// The watch of a domain whose restore the replay undoes: "" when it has none (its
// request's own undo, a restore over an existing VM that made no token). A watch holds
// the restore's token, then the definition it set aside ("" for a new domain, or a VM
// not defined before); a new domain's watch from a record without a token is empty.
std::string LateWatchOf(const D3ODivRecordReplay& replay, const std::string& token) {
  if (replay.watch_dir.empty()) return "";
  if (!token.empty()) {
    const std::string uuid = D3ODivCanonicalUuid(replay.domain);
    return uuid.empty() ? "" : replay.watch_dir + "/" + uuid;
  }
  if (!D3ODivIsPlainComponent(replay.domain) || !Has(replay.lines, Journal::kCreatedFile)) {
    return "";
  }
  return replay.watch_dir + "/" + replay.domain;
}

// What the watch of lines holds (see LateWatchOf).
std::string WatchText(const std::vector<D3ODivRecordLine>& lines, const std::string& token) {
  if (token.empty()) return "";
  std::string aside;
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == Journal::kSetAside) aside = r.at(1);
  }
  return token + "\n" + aside;
}

// The largest watch read back: a definition set aside is far smaller.
const off_t kMaxWatchBytes = 16 << 20;

// The watch's text; false when it cannot be read (or is no watch of the agent's).
bool ReadWatch(const std::string& watch, std::string* text) {
  return D3ODivReadFileWhole(watch, kMaxWatchBytes, text);
}

// A watch's text split: the token ("" for a new domain's watch) and the definition to
// define again ("" none: the late domain is removed).
void SplitWatch(const std::string& text, std::string* token, std::string* aside) {
  const size_t end = text.find('\n');
  *token = text.substr(0, end);
  *aside = end == std::string::npos ? "" : text.substr(end + 1);
}

// Written whole, then renamed: a watch of the same UUID that an older undo left is
// replaced only by a complete one.
bool MakeLateWatch(const std::string& watch, const std::string& text) {
  return D3ODivMakeRecordDir(D3ODivParentOf(watch)) && D3ODivWriteFileWhole(watch, text);
}

// A file of the watch directory, by name, with its last change.
struct WatchEntry {
  std::string name;
  struct timespec changed;
};

std::vector<WatchEntry> WatchEntries(const std::string& watch_dir) {
  std::vector<WatchEntry> entries;
  bl::BlDirectory::BlDirForEach(watch_dir, [&](const char* name, unsigned char) {
    struct stat st;
    if (lstat((watch_dir + "/" + name).c_str(), &st) == 0) entries.push_back({name, st.st_mtim});
    return true;
  });
  return entries;
}

// Past kD3ODivMaxLateWatches files, the oldest go, each with a line: a host where defines
// are lost again and again keeps the pass's cost bounded, at the price of the oldest
// watch, whose define is the least likely to land still.
void DropOldestWatches(const std::string& watch_dir, std::vector<WatchEntry>* entries) {
  if (entries->size() <= kD3ODivMaxLateWatches) return;
  std::sort(entries->begin(), entries->end(), [](const WatchEntry& a, const WatchEntry& b) {
    return std::tie(a.changed.tv_sec, a.changed.tv_nsec, a.name) <
           std::tie(b.changed.tv_sec, b.changed.tv_nsec, b.name);
  });
  const size_t over = entries->size() - kD3ODivMaxLateWatches;
  for (size_t i = 0; i < over; ++i) {
    const std::string& name = (*entries)[i].name;
    const std::string path = watch_dir + "/" + name;
    bl::BlDirectory::BlDirDelete(path);
    D3ODivForgetRecordKept(path);
    ZO_LOG(Warn, "more than %zu late defines watched for: the oldest watch, of domain %s, "
           "dropped", kD3ODivMaxLateWatches, name.substr(0, name.find('.')).c_str());
  }
  entries->erase(entries->begin(), entries->begin() + over);
  D3ODivSyncDir(watch_dir);
}

// A watch as the pass reads it.
struct Watched {
  std::string path;
  std::string uuid;   // the watched UUID, canonical
  std::string token;  // "" a new domain's watch
  std::string aside;  // the definition to define again, "" none
};

// A watch the pass cannot read is renamed out of its way, kept for whoever looks.
void PutWatchAside(const std::string& watch, const char* why) {
  const std::string aside = watch + ".unreadable";
  if (rename(watch.c_str(), aside.c_str()) != 0) {
    ZO_LOG(Error, "watch %s for a late define cannot be read (%s) nor put aside: %s",
           watch.c_str(), why, strerror(errno));
    return;
  }
  ZO_LOG(Warn, "watch %s for a late define cannot be read (%s): kept aside as %s",
         watch.c_str(), why, aside.c_str());
}

// The watch of this undo is there already: the undo began before.
bool Undoing(const std::string& watch, const std::string& token) {
  std::string text, watched, aside;
  if (watch.empty() || !ReadWatch(watch, &text)) return false;
  SplitWatch(text, &watched, &aside);
  return watched == token;
}

// The define of a restore (its token in the definition) that landed after the replay's
// undo: the VM is defined again as it was (aside), or removed when it was not defined
// before (a new domain). A domain of that UUID without the token (the undo's own define,
// a retry's, an operator's) is left alone: the late define may still replace it. True
// when the watch is done.
bool LateMarkedDefine(R3IDizOreriInterface& intf, const std::string& uuid,
                      const std::string& token, const std::string& aside,
                      const std::string& watch) {
  {
    const D3ODivOffStorage off;  // libvirt's time; the other domains' chains are bounded
    if (OwnDefine(intf, uuid, token) != 1) return false;
  }
  if (aside.empty()) return RemoveLateDomain(intf, uuid);
  // A restore of that VM running now decides its definition: looked at again later.
  D3ODivNameHold hold;
  if (!hold.Take({D3ODivVmUuidHoldName(uuid)})) return false;
  std::string taken;
  switch (D3ODivDefineAsideAgain(intf, uuid, aside, &taken)) {
    case D3ODivAsideAgain::kDefined:
      ZO_LOG(Warn, "vm %s was defined by an interrupted restore after its undo: defined again "
             "as it was", uuid.c_str());
      return true;
    case D3ODivAsideAgain::kDiskTaken:
      D3ODivLogRecordKept(watch, "vm " + uuid + " was defined by an interrupted restore after "
                          "its undo and its disk " + taken + " is another domain's now");
      return false;
    case D3ODivAsideAgain::kUnknown:
      D3ODivLogRecordKept(watch, "vm " + uuid + " was defined by an interrupted restore after "
                          "its undo and the other domains' disks cannot be read");
      return false;
    case D3ODivAsideAgain::kFailed:
      break;
  }
  D3ODivLogRecordKept(watch, "vm " + uuid + " was defined by an interrupted restore after its "
                      "undo and is not defined again as it was");
  return false;
}

// Scratch directories go on every end: nothing in them is needed to finish or undo.
void RemoveScratchDirs(D3ODivRecordReplay& replay, const std::vector<std::string>& scratch) {
  for (const std::string& dir : scratch) {
    if (!D3ODivRemoveScratchDir(dir)) replay.Later("scratch directory " + dir + " not removed");
  }
}

// Finishes or undoes what the record says, newest step first; replay.later is empty
// when nothing is left to do.
void Replay(D3ODivRecordReplay& replay, const D3ODivOwnSteps* own) {
  const std::vector<D3ODivRecordLine>& lines = replay.lines;
  std::vector<std::string> scratch;
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == Journal::kScratch) scratch.push_back(r.at(0));
  }
  if (Has(lines, Journal::kCompleted)) {
    // Every new file is in place: only the old ones moved aside are left to go, and the
    // scratch directories (a replay that completed the work may have been cut short
    // before it removed them).
    D3ODivFinishRecord(replay);
    replay.completed = true;
    RemoveScratchDirs(replay, scratch);
    return;
  }
  std::string replaced;
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == Journal::kDomain) replay.domain = r.at(0);
    if (r.kind == Journal::kRoot) replay.root = r.at(0);
    if (r.kind == Journal::kReplacing) replaced = r.at(0);
  }
  R3IDizOreriInterface* intf = replay.intf;
  const std::string token = RestoreTokenOf(lines);
  int defined = replay.domain.empty() ? 0
                : intf == nullptr     ? -1
                                      : OwnDefine(*intf, replay.domain, token);
  // An undo begun before (it is watched for) is the replay's: a domain defined since
  // is the late define of the request, never a restore completed.
  const std::string watch = LateWatchOf(replay, token);
  const bool undoing = Undoing(watch, token);
  if (defined == 1 && undoing) {
    // A late define that carries its token is the watch pass's to put right.
    if (token.empty() && !RemoveLateDomain(*intf, replay.domain)) {
      replay.Later("domain " + replay.domain + " defined after its undo is not removed");
      return;
    }
    defined = 0;
  }
  // A request's own undo follows its define's answer: nothing of it is left in libvirtd.
  if (defined == 0 && !replay.domain.empty() && own == nullptr && !undoing) {
    defined = LateDefine(*intf, replay.domain, token);
  }
  // A swap whose request answered a failure after its VM went is taken back, never
  // completed: a define of its restore that landed all the same goes first.
  const bool take_back = Has(lines, Journal::kTakeBack);
  if (take_back && defined == 1 && !token.empty()) {
    // The request's own undo, or a retry replaying its own record, holds the VM's name
    // itself.
    bool removed;
    if (own != nullptr || replay.vm_held) {
      const D3ODivOffStorage off;
      removed = intf->DeleteVm(replay.domain, nullptr);
    } else {
      removed = RemoveLateDomain(*intf, replay.domain);
    }
    if (!removed) {
      replay.Later("domain " + replay.domain + " of a restore that answered a failure is "
                   "not undefined");
      return;
    }
    ZO_LOG(Warn, "domain %s of a restore that answered a failure was defined all the same: "
           "undefined, the vm goes back to what it was", replay.domain.c_str());
    defined = 0;
  }
  const int replaced_there =
      replaced.empty() ? 1 : intf == nullptr ? -1 : intf->HasDomain(replaced);
  if (defined == 0 && replaced_there == 1 && !replaced.empty() && replay.domain.empty()) {
    defined = ReplayedSwapDefined(*intf, lines);
  }
  // A swap whose staging name leads to another file now is never completed on it: taken
  // back instead, then undone as any other (the volumes made that are still theirs go).
  const std::string swapped =
      defined == 0 && replaced_there == 0 ? D3ODivSwappedStagedName(lines) : "";
  if (defined < 0 || replaced_there < 0) {
    replay.Later("libvirt cannot tell whether the domain is defined");
    return;
  }
  if (defined == 1) {
    replay.completed = true;
    // A mount recovery cut short between its define and its point's delete.
    D3ODivFinishRecord(replay);
    // A swap's old file that stays is removed by a later replay whatever is defined
    // meanwhile (a retry of the restore makes its own mark).
    if (!replay.later.empty() && Has(lines, Journal::kOldAside)) {
      replay.Record(Journal::kCompleted, {""});
    }
  } else if (replaced_there == 0 && swapped.empty() && !take_back) {
    D3ODivCompleteSwap(replay);
  } else if (!watch.empty() && !undoing && !MakeLateWatch(watch, WatchText(lines, token))) {
    // Watched before anything is undone: a define landing later is found and removed.
    replay.Later("no watch for a late define of domain " + replay.domain + " can be made");
  } else {
    // Newest first, and no further than the first step that cannot be undone now: an
    // older step undone before it (a file moved back with its header still rewritten)
    // would leave that step nothing to find.
    if (!swapped.empty()) {
      D3ODivTakeBackSwap(replay, "staged volume " + swapped + " is not the file the restore "
                         "made");
    } else if (take_back && replaced_there == 0) {
      D3ODivTakeBackSwap(replay, "its request answered a failure");
    }
    for (auto r = lines.rbegin(); r != lines.rend() && replay.later.empty(); ++r) {
      ReplayStep(replay, Action::kUndo, *r, own);
    }
  }
  RemoveScratchDirs(replay, scratch);
}

// Records already said to be kept, with the reason said.
std::mutex kept_lock;
std::map<std::string, std::string> kept_logged;

}  // namespace

std::string D3ODivLateDefineDir(const std::string& record_dir) {
  return D3ODivParentOf(record_dir) + "/undone";
}

bool D3ODivLateDomainsWatched(const std::string& watch_dir) {
  bool watched = false;
  bl::BlDirectory::BlDirForEach(watch_dir, [&](const char* name, unsigned char) {
    watched = std::strchr(name, '.') == nullptr;
    return !watched;
  });
  return watched;
}

void D3ODivRemoveLateDomains(R3IDizOreriInterface* intf, const std::string& watch_dir) {
  struct stat st;
  if (lstat(watch_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !D3ODivOnlyOursToWrite(st)) {
    return;
  }
  std::vector<WatchEntry> entries = WatchEntries(watch_dir);
  DropOldestWatches(watch_dir, &entries);
  // What each watch says, read before libvirt is asked: a watch that says nothing the
  // pass can act on is kept aside, out of every later pass.
  std::vector<Watched> watched;
  for (const WatchEntry& entry : entries) {
    // A name with a dot is a watch still being written, or one kept aside.
    if (entry.name.find('.') != std::string::npos) continue;
    Watched one;
    one.path = watch_dir + "/" + entry.name;
    one.uuid = D3ODivCanonicalUuid(entry.name);
    std::string text;
    if (one.uuid.empty() || !ReadWatch(one.path, &text)) {
      PutWatchAside(one.path, "not a watch of the agent");
      continue;
    }
    SplitWatch(text, &one.token, &one.aside);
    if (!one.token.empty() && !D3ODivIsRestoreToken(one.token)) {
      PutWatchAside(one.path, "it holds no mark the agent writes");
      continue;
    }
    watched.push_back(std::move(one));
  }
  if (intf == nullptr || watched.empty()) return;
  // One listing for every watch: only a UUID libvirt has a domain of is looked at.
  std::unordered_set<std::string> defined;
  {
    const D3ODivOffStorage off;
    if (!intf->ListDomainUuids(defined)) return;
  }
  for (const Watched& one : watched) {
    if (defined.count(one.uuid) == 0) continue;
    // A watch without a token (a new domain's, made before tokens) owns any domain of
    // its UUID: the agent made that UUID for the restore.
    const bool done = one.token.empty()
                          ? RemoveLateDomain(*intf, one.uuid)
                          : LateMarkedDefine(*intf, one.uuid, one.token, one.aside, one.path);
    if (done) {
      unlink(one.path.c_str());
      D3ODivForgetRecordKept(one.path);
    }
  }
}

void D3ODivDropLateWatch(const std::string& watch_dir, const std::string& vm_uuid) {
  const std::string uuid = D3ODivCanonicalUuid(vm_uuid);
  if (!uuid.empty() && unlink((watch_dir + "/" + uuid).c_str()) == 0) {
    D3ODivSyncDir(watch_dir);
  }
}

void D3ODivRecordReplay::Note(D3ODivStepReplay result, int* done, const std::string& why) {
  if (result == D3ODivStepReplay::kDone && done != nullptr) ++*done;
  if (result == D3ODivStepReplay::kLater) Later(why);
}

bool D3ODivRecordReplay::Record(D3ODivRestoreJournal::Kind kind,
                                const std::vector<std::string>& fields) {
  return record_fd >= 0 && D3ODivAppendRecordLine(record_fd, D3ODivRecordLineText(kind, fields));
}

void D3ODivSetRecordStep(D3ODivRestoreJournal::Kind kind, D3ODivStepAction action,
                         D3ODivRecordStep step) {
  std::lock_guard<std::mutex> guard(steps_lock);
  Steps()[{kind, action}] = std::move(step);
}

void D3ODivFinishRecord(D3ODivRecordReplay& replay) {
  for (const D3ODivRecordLine& r : replay.lines) ReplayStep(replay, Action::kFinish, r, nullptr);
}

bool D3ODivReplayRecord(D3ODivRecordReplay& replay, const D3ODivOwnSteps* own) {
  const int limit_sec = D3ODivReplayTimeout();
  bl::BlFunction::CommandTimeLimit limit(limit_sec);
  Replay(replay, own);
  if (!limit.Expired()) return false;
  replay.later =
      "a command of its replay did not end within " + std::to_string(limit_sec) + " s";
  return true;
}

bool D3ODivRemoveScratchDir(const std::string& dir) {
  struct stat st;
  if (!D3ODivIsCleanAbsolutePath(dir)) return true;  // never one of the agent's
  // Its directory reached as when it was made; the tree deleted from that descriptor.
  D3ODivHeldDir base;
  std::string why;
  const std::string name = D3ODivPathLastComponent(dir);
  if (!base.Open(D3ODivParentOf(dir), &why)) {
    if (errno == ENOENT) return true;
    ZO_LOG(Warn, "scratch directory %s left: %s", dir.c_str(), why.c_str());
    return true;
  }
  if (fstatat(base.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode) || !D3ODivOnlyOursToWrite(st)) return true;  // not touched
  return bl::BlDirectory::BlDirDeleteAt(base.fd(), name);
}

void D3ODivLogRecordRemoved(const std::string& name, const D3ODivRecordReplay& replay) {
  bool lanfree = false, restore = false, dedup = false;
  std::string dir;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kPoolFile) {
      lanfree = true;
      dedup = true;
      dir = "pool " + r.at(0) + ", " + r.at(1);
    } else if (r.kind == Journal::kPartFile || r.kind == Journal::kFinalFile ||
               r.kind == Journal::kMadeDir || r.kind == Journal::kAside) {
      lanfree = true;
      dedup = dedup || D3ODivLanfreeDirInPool(r.at(0));
      if (r.kind != Journal::kMadeDir || dir.empty()) dir = r.at(0);
    } else if (r.kind != Journal::kScratch && r.kind != Journal::kCompleted) {
      // (kCompleted ends a LAN-free backup and a swap whose old files were set aside alike.)
      restore = true;
    }
  }
  const char* kind = dedup ? "dedup" : "LAN-free";
  if (replay.lines.empty()) {
    ZO_LOG(Info, "interrupted work %s cleaned: cut short before its first step", name.c_str());
  } else if (name.compare(0, 4, "lun.") == 0) {
    // A code 18 that made its mount directory (Begin's tag "lun").
    ZO_LOG(Info, "interrupted LUN mount on %s: the directories it made removed while empty",
           dir.c_str());
  } else if (lanfree && replay.completed) {
    ZO_LOG(Info, "interrupted %s backup in %s: completed, the files it replaced removed", kind,
           dir.c_str());
  } else if (lanfree) {
    ZO_LOG(Info, "interrupted %s backup in %s: %d temporary files removed, %d files put back", kind,
           dir.c_str(), replay.files, replay.restored);
  } else if (restore) {
    ZO_LOG(Info, "interrupted restore %s cleaned: %s, %d volumes, %d files moved back",
           name.c_str(), replay.completed ? "completed" : "undone", replay.volumes, replay.moves);
  } else {
    ZO_LOG(Info, "interrupted work %s cleaned: scratch directory removed", name.c_str());
  }
}

void D3ODivLogRecordKept(const std::string& path, const std::string& why) {
  std::lock_guard<std::mutex> guard(kept_lock);
  auto it = kept_logged.find(path);
  if (it == kept_logged.end() || it->second != why) {
    kept_logged[path] = why;
    ZO_LOG(Warn, "interrupted work %s kept for a later retry: %s", path.c_str(), why.c_str());
  }
}

void D3ODivForgetRecordKept(const std::string& path) {
  std::lock_guard<std::mutex> guard(kept_lock);
  kept_logged.erase(path);
}

