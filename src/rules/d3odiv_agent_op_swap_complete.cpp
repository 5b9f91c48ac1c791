// The staged swap completed by the replay of its record.
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_swap_complete.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_copy_beside.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_host_inventory.h"
#include "d3odiv_agent_op_kept_access.h"
#include "d3odiv_agent_op_kept_checkpoints.h"
#include "d3odiv_agent_op_kept_snapshots.h"
#include "d3odiv_agent_op_old_aside.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "d3odiv_agent_op_staged_place.h"
#include "d3odiv_agent_op_staged_swap.h"
#include "zo_log.h"

namespace {

using Journal = D3ODivRestoreJournal;

// CompleteAsideSwap's steps, defined after it. How each restored disk takes its place.
enum How { kInPlace, kNamedBefore, kMove, kCopy };
bool ChooseTargets(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   D3ODivSavedDefinition& saved, const std::vector<std::string>& staged,
                   const std::vector<std::string>& staged_ids,
                   const std::map<std::string, std::pair<std::string, std::string>>& given,
                   const std::set<std::string>& old_ids, D3ODivHostInventory& others,
                   std::vector<How>& how, std::vector<std::string>& targets);
bool OtherDisksKept(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                    const D3ODivSavedDefinition& saved);
bool SetAsideAgain(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   const D3ODivSavedDefinition& saved, const std::vector<D3ODivOldAside>& asides,
                   D3ODivHostInventory& others);
void PlaceRestored(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   D3ODivSavedDefinition& saved, const std::vector<std::string>& staged,
                   const std::vector<std::string>& staged_ids, const std::vector<How>& how,
                   const std::vector<std::string>& targets, std::vector<std::string>* beside);
void RemoveOldChain(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                    const D3ODivSavedDefinition& saved, const std::vector<D3ODivOldAside>& asides,
                    D3ODivRequestInventory& inventory);

std::mutex filter_lock;
D3ODivDefinitionFilter definition_filter;

D3ODivDefinitionFilter CurrentFilter() {
  std::lock_guard<std::mutex> guard(filter_lock);
  return definition_filter;
}

// A staged volume placed by the replay, now or before the interruption.
void Place(R3IDizOreriInterface& intf, const std::string& staged, const std::string& final_path,
           D3ODivRecordReplay& replay) {
  struct stat st;
  if (lstat(staged.c_str(), &st) != 0 && errno == ENOENT &&
      lstat(final_path.c_str(), &st) == 0) {
    // Placed before the interruption, perhaps with libvirt still listing the staged name.
    D3ODivRefreshPoolOfPath(intf, final_path);
    return;
  }
  std::string why;
  if (D3ODivPlaceStagedVolume(intf, staged, final_path, &why)) {
    ++replay.volumes;
    return;
  }
  replay.Later("staged volume " + staged + " not placed: " + why);
}

// What the swap of replay.lines would overwrite or delete that is not what it recorded:
// a disk of the definition it defines that another domain names now (a disk the point
// lacks included), a file at a staged volume's place that is neither the replaced disk
// nor the staged volume, an old chain file made anew. "" when there is none. Records
// written before identities were recorded are checked by the other domains alone.
std::string TakenSinceTheSwap(R3IDizOreriInterface& intf, const D3ODivRecordReplay& replay,
                              const D3ODivSavedDefinition& saved) {
  std::string taken;
  const int other =
      saved.xml.empty() ? 0 : D3ODivDiskOfAnotherDomain(intf, saved.vm_uuid, saved.xml, &taken);
  if (other < 0) return "the other domains' disks cannot be read";
  if (other == 1) return "disk " + taken + " of vm " + saved.vm_uuid + " is another domain's now";
  // An old file's name may lead to a place the swap has filled already (the same name, or
  // another name of it): the staged volume found there is the swap's own.
  std::set<std::string> staged;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged && r.fields.size() >= 5 && !r.at(4).empty()) {
      staged.insert(r.at(4));
    }
  }
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged && r.fields.size() >= 5) {
      const std::string there = D3ODivIdentityOfPath(r.at(1));
      if (!there.empty() && there != r.at(3) && there != r.at(4)) {
        return "the file at " + r.at(1) + " is not the disk the restore replaces";
      }
      const std::string staged_now = D3ODivIdentityOfPath(r.at(0));
      if (!staged_now.empty() && !r.at(4).empty() && staged_now != r.at(4)) {
        return "staged volume " + r.at(0) + " is not the file the restore made";
      }
    }
    if (r.kind == Journal::kOldFile && r.fields.size() >= 2) {
      const std::string there = D3ODivIdentityOfPath(r.at(0));
      if (!there.empty() && there != r.at(1) && staged.count(there) == 0) {
        return "old chain file " + r.at(0) + " is not the file the restore recorded";
      }
    }
  }
  return "";
}

// A staged volume's new name when its place is another's now: beside it, visible, with
// "restored" and the time in it before the extension ("base.img" ->
// "base.restored-1765843200.img"), so that an operator sees which file it is.
std::string RestoredNameFor(const std::string& final_path, int attempt) {
  const std::string name = D3ODivPathLastComponent(final_path);
  const size_t dot = name.rfind('.');
  const bool ext = dot != std::string::npos && dot > 0;
  std::string mark = ".restored-" + std::to_string(static_cast<long long>(time(nullptr)));
  if (attempt > 0) mark += "-" + std::to_string(attempt);
  return D3ODivParentOf(final_path) + "/" + (ext ? name.substr(0, dot) : name) + mark +
         (ext ? name.substr(dot) : "");
}

// Rewrites each file disk source of xml that resolves to from into to; false when the
// document is no domain.
bool RenameDiskSource(std::string* xml, const std::string& from, const std::string& to) {
  bl::BlMarkup doc;
  if (!doc.SetDoc(*xml)) return false;
  doc.ResetPos();
  if (!doc.FindElem("domain") || !doc.IntoElem() || !doc.FindElem("devices") ||
      !doc.IntoElem()) {
    return false;
  }
  while (doc.FindElem("disk")) {
    if (!doc.IntoElem()) continue;
    if (doc.FindElem("source")) {
      std::string resolved;
      const std::string file = doc.GetAttrib("file");
      if (!file.empty() && (file == from || (D3ODivResolveOriginPath(file, &resolved) &&
                                             resolved == from))) {
        doc.SetAttrib("file", to.c_str());
      }
    }
    doc.OutOfElem();
  }
  *xml = doc.GetDoc();
  return true;
}

// Defines the swap's saved definition, through the one gate for definitions at start-up
// too (the record was written by the agent, but what it holds came from a backup
// point), and marks the replay completed; false, with the record kept, when it fails.
bool DefineSaved(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                 const D3ODivSavedDefinition& saved, const D3ODivDefinitionFilter& filter) {
  std::string filtered = saved.xml.empty() ? "" : filter(intf, saved);
  // Each disk that named a pool volume of the file restored, as the request defined it.
  if (!filtered.empty() && !saved.defined.empty()) {
    filtered = D3ODivKeepVolumeDisks(filtered, saved.defined, saved.recorded);
  }
  if (filtered.empty() || !intf.CreateVm(filtered)) {
    ZO_LOG(Error, "define the restored vm failed");
    replay.Later("the restored vm is not defined");
    return false;
  }
  replay.completed = true;
  return true;
}

// A free name beside final for its restored disk (RestoredNameFor): nothing there, and
// no other domain names it; "" when none is found.
std::string NewNameBeside(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                          const std::string& final_path, D3ODivHostInventory* others) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = RestoredNameFor(final_path, attempt);
    std::string user;
    if (D3ODivIdentityOfPath(name).empty() &&
        D3ODivOtherDomainOfFile(intf, vm_uuid, name, &user, others) != 1) {
      return name;
    }
  }
  return "";
}

// Each restored disk in its place (or under its new name beside it) that is still the
// staged volume takes the access its place's file had, as the request gives it with
// its name: a kill between the two leaves it root's. A copy took it from the disk it
// copied. A file system that refuses it leaves the disk root's, with a line: the VM is
// defined all the same.
void GiveAccess(D3ODivRecordReplay& replay, const std::string& vm_uuid,
                const std::vector<std::string>& places, const std::vector<std::string>& targets,
                const std::vector<std::string>& staged_ids) {
  for (size_t i = 0; i < places.size() && i < targets.size() && i < staged_ids.size(); ++i) {
    if (staged_ids[i].empty() || D3ODivIdentityOfPath(targets[i]) != staged_ids[i]) continue;
    const std::string why =
        D3ODivGiveRecordedAccess(replay.lines, places[i], targets[i], staged_ids[i]);
    if (!why.empty()) {
      ZO_LOG(Warn, "vm %s: restored disk %s does not take the owner and mode of the disk "
             "it replaces: %s", vm_uuid.c_str(), targets[i].c_str(), why.c_str());
    }
  }
}

// The swap of a record whose old files were set aside (see D3ODivCompleteSwap).
void CompleteAsideSwap(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                       D3ODivSavedDefinition& saved, const std::vector<std::string>& staged,
                       const D3ODivDefinitionFilter& filter) {
  std::vector<std::string> staged_ids;
  std::vector<D3ODivOldAside> asides;
  std::set<std::string> old_ids;
  // A new name a replay cut short gave a restored disk: place -> (name, identity there).
  std::map<std::string, std::pair<std::string, std::string>> given;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged) staged_ids.push_back(r.at(4));
    if (r.kind == Journal::kOldAside && !D3ODivIsAsideDirLine(r)) {
      asides.push_back(D3ODivOldAsideOf(r, replay.lines));
      old_ids.insert(asides.back().identity);
    }
    if (r.kind == Journal::kBeside && !D3ODivIsPartialBeside(r)) {
      given[r.at(0)] = {r.at(1), r.at(2)};
    }
  }
  // A copy a kill cut short goes before anything else: the copy is made again.
  for (const D3ODivRecordLine& r : replay.lines) {
    if (!D3ODivRemovePartialCopy(replay, r)) return;
  }
  // A swapped staging name is never placed, nor the VM defined on it (the replay takes
  // such a swap back: D3ODivTakeBackSwap).
  const std::string swapped = D3ODivSwappedStagedName(replay.lines);
  if (!swapped.empty()) {
    replay.Later("staged volume " + swapped + " is not the file the restore made: "
                 "nothing of the swap done");
    return;
  }
  D3ODivRequestInventory inventory;
  D3ODivHostInventory& others = inventory.For(intf, saved.vm_uuid);
  std::vector<How> how;
  std::vector<std::string> targets;
  if (!ChooseTargets(intf, replay, saved, staged, staged_ids, given, old_ids, others, how,
                     targets) ||
      !OtherDisksKept(intf, replay, saved) ||
      !SetAsideAgain(intf, replay, saved, asides, others)) {
    return;
  }
  const std::vector<std::string> places = saved.paths;
  std::vector<std::string> beside;
  PlaceRestored(intf, replay, saved, staged, staged_ids, how, targets, &beside);
  if (!replay.later.empty()) return;
  GiveAccess(replay, saved.vm_uuid, places, saved.paths, staged_ids);
  if (!DefineSaved(intf, replay, saved, filter)) return;
  // Said once it is so: the VM is defined on the disks given new names.
  for (const std::string& line : beside) ZO_LOG(Warn, "%s", line.c_str());
  D3ODivKeepOldSnapshots(replay, saved);
  D3ODivKeepOldCheckpoints(replay, saved.vm_uuid);
  RemoveOldChain(intf, replay, saved, asides, inventory);
}

bool ChooseTargets(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   D3ODivSavedDefinition& saved, const std::vector<std::string>& staged,
                   const std::vector<std::string>& staged_ids,
                   const std::map<std::string, std::pair<std::string, std::string>>& given,
                   const std::set<std::string>& old_ids, D3ODivHostInventory& others,
                   std::vector<How>& how, std::vector<std::string>& targets) {
  const std::vector<std::string>& finals = saved.paths;
  // Each restored disk's place: free, its old file (put back by an undo that could not
  // define the VM again), or the staged volume placed before; anything else, or a name
  // another domain uses or may use now, is someone else's: the disk takes a new name,
  // the staged volume moved there, or the one placed before copied (it is that domain's
  // disk now). A new name given before that holds the restored disk is kept.
  how.assign(finals.size(), kInPlace);
  targets = finals;
  for (size_t i = 0; i < finals.size() && i < staged_ids.size(); ++i) {
    const auto before = given.find(finals[i]);
    if (before != given.end() && !before->second.second.empty() &&
        D3ODivIdentityOfPath(before->second.first) == before->second.second) {
      how[i] = kNamedBefore;
      targets[i] = before->second.first;
    } else {
      const std::string there = D3ODivIdentityOfPath(finals[i]);
      const bool placed = !there.empty() && there == staged_ids[i];
      std::string user;
      if (!there.empty() && !placed && old_ids.count(there) == 0) {
        how[i] = kMove;
      } else if (D3ODivOtherDomainOfFile(intf, saved.vm_uuid, finals[i], &user, &others) != 0) {
        how[i] = placed ? kCopy : kMove;
      } else {
        continue;
      }
      targets[i] = NewNameBeside(intf, saved.vm_uuid, finals[i], &others);
    }
    if (targets[i].empty() || !RenameDiskSource(&saved.xml, finals[i], targets[i])) {
      replay.Later("no new name for the restored disk " + staged[i] + ": nothing of the swap done");
      return false;
    }
  }
  return true;
}

bool OtherDisksKept(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                    const D3ODivSavedDefinition& saved) {
  // The definition's other disks (those the point lacks) stay as they were: none may be
  // another domain's now.
  std::string taken;
  const int other =
      saved.xml.empty() ? 0 : D3ODivDiskOfAnotherDomain(intf, saved.vm_uuid, saved.xml, &taken);
  if (other != 0) {
    const std::string why = other < 0 ? "the other domains' disks cannot be read"
                                      : "disk " + taken + " of vm " + saved.vm_uuid +
                                            " is another domain's now";
    ZO_LOG(Error, "the swap of vm %s is not completed: %s", saved.vm_uuid.c_str(), why.c_str());
    replay.Later(why + ": nothing of the swap done");
    return false;
  }
  return true;
}

bool SetAsideAgain(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   const D3ODivSavedDefinition& saved, const std::vector<D3ODivOldAside>& asides,
                   D3ODivHostInventory& others) {
  // Old files an undo put back go aside again.
  for (const D3ODivOldAside& old : asides) {
    if (old.identity.empty() || D3ODivIdentityOfPath(old.path) != old.identity ||
        D3ODivAsideIdentity(old, replay.aside_dirs) == old.identity) {
      continue;
    }
    // One another domain took meanwhile stays where it is, and is not removed.
    std::string user;
    const int used = D3ODivOtherDomainOfFile(intf, saved.vm_uuid, old.path, &user, &others);
    if (used < 0) {
      replay.Later("the other domains' disks cannot be read");
      return false;
    }
    if (used == 1) continue;
    const auto made = [&](const std::string& dir_identity) {
      D3ODivOldAside again = old;
      again.dir_identity = dir_identity;
      return replay.Record(Journal::kOldAside, D3ODivAsideDirFields(again));
    };
    const int err = D3ODivSetOldFileAside(old, replay.aside_dirs, made);
    if (err != 0) {
      replay.Later("old chain file " + old.path + " not set aside again, err:" +
                   std::to_string(err));
      return false;
    }
  }
  return true;
}

void PlaceRestored(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   D3ODivSavedDefinition& saved, const std::vector<std::string>& staged,
                   const std::vector<std::string>& staged_ids, const std::vector<How>& how,
                   const std::vector<std::string>& targets, std::vector<std::string>* beside) {
  std::vector<std::string>& finals = saved.paths;
  for (size_t i = 0; i < finals.size(); ++i) {
    std::string why;
    if (how[i] == kInPlace) {
      if (D3ODivIdentityOfPath(finals[i]) == staged_ids[i] &&
          D3ODivIdentityOfPath(staged[i]).empty()) {
        D3ODivRefreshPoolOfPath(intf, finals[i]);
      } else if (D3ODivPlaceStagedVolume(intf, staged[i], finals[i], &why, true)) {
        ++replay.volumes;
      } else {
        replay.Later("staged volume " + staged[i] + " not placed: " + why);
      }
      continue;
    }
    if (how[i] == kMove) {
      const int err = !replay.Record(Journal::kBeside, {finals[i], targets[i], staged_ids[i]})
                          ? -1
                          : D3ODivMoveInPoolDirs(staged[i], targets[i]);
      if (err != 0) {
        why = err < 0 ? "cannot be recorded" : "err:" + std::to_string(err);
        replay.Later("staged volume " + staged[i] + " not moved to " + targets[i] + ", " + why);
        continue;
      }
    } else if (how[i] == kCopy) {
      why = D3ODivCopyBeside(replay, finals[i], staged_ids[i], targets[i]);
      if (!why.empty()) {
        replay.Later("restored disk " + finals[i] + ", another domain's now, not copied: " + why);
        continue;
      }
    }
    D3ODivRefreshPoolOfPath(intf, targets[i]);
    if (how[i] != kNamedBefore) ++replay.volumes;
    beside->push_back("vm " + saved.vm_uuid + ": " + finals[i] +
                      ", the place of its restored disk, is another's now: the vm is defined on " +
                      (how[i] == kCopy ? "a copy of its restored disk" : "its restored disk") +
                      " under the new name " + targets[i]);
    finals[i] = targets[i];
  }
}

void RemoveOldChain(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                    const D3ODivSavedDefinition& saved, const std::vector<D3ODivOldAside>& asides,
                    D3ODivRequestInventory& inventory) {
  // The old chain goes only now. One another domain uses now is that domain's; one that
  // will not go keeps the record, marked completed: whatever is defined later, its
  // replay only removes what is left (a kill before the mark: the VM carries the swap's).
  replay.Record(Journal::kCompleted, {""});
  inventory.Forget();
  for (const D3ODivOldAside& old : asides) {
    std::string why;
    const D3ODivAsideEnd end =
        D3ODivRemoveOldAside(&intf, saved.vm_uuid, old, replay.aside_dirs, &why,
                             &inventory.For(intf, saved.vm_uuid));
    if (end == D3ODivAsideEnd::kLeft) {
      ZO_LOG(Warn, "vm %s: old chain file %s left: %s", saved.vm_uuid.c_str(),
             old.aside.c_str(), why.c_str());
    } else if (end == D3ODivAsideEnd::kKept) {
      replay.Later("old chain file " + old.aside + " not removed: " + why);
    }
  }
}

}  // namespace

void D3ODivSetDefinitionFilter(D3ODivDefinitionFilter filter) {
  std::lock_guard<std::mutex> guard(filter_lock);
  definition_filter = std::move(filter);
}

void D3ODivCompleteSwap(D3ODivRecordReplay& replay) {
  R3IDizOreriInterface& intf = *replay.intf;
  D3ODivSavedDefinition saved;
  std::vector<std::string>& finals = saved.paths;
  std::vector<std::string> staged;
  bool set_aside = false;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged) {
      staged.push_back(r.at(0));
      finals.push_back(r.at(1));
      saved.formats.push_back(r.at(2));
    }
    if (r.kind == Journal::kDefinition) {
      saved.xml = saved.recorded = r.at(0);
      saved.defined = r.at(1);
    }
    if (r.kind == Journal::kReplacedXml) saved.replaced_xml = r.at(0);
    if (r.kind == Journal::kReplacing) {
      saved.vm_uuid = r.at(0);
      set_aside = !r.at(1).empty();
    }
  }
  if (set_aside) {
    const D3ODivDefinitionFilter filter = CurrentFilter();
    if (!filter) {
      replay.Later("no filter for the saved definition");
      return;
    }
    CompleteAsideSwap(intf, replay, saved, staged, filter);
    return;
  }
  // Checked before anything moves: what another domain took or someone made meanwhile
  // is kept, and so is the record, until an operator settles it.
  const std::string taken = TakenSinceTheSwap(intf, replay, saved);
  if (!taken.empty()) {
    ZO_LOG(Error, "the swap of vm %s is not completed: %s", saved.vm_uuid.c_str(), taken.c_str());
    replay.Later(taken + ": nothing of the swap done");
    return;
  }
  for (size_t i = 0; i < staged.size(); ++i) Place(intf, staged[i], finals[i], replay);
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind != Journal::kOldFile) continue;
    const std::string& old = r.at(0);
    struct stat st;
    // What is there now is the recorded old file or not touched: the definition may name
    // a place by another name (a link to the pool's directory), and the volume just
    // placed there is then found under the old file's name.
    if (std::find(finals.begin(), finals.end(), old) != finals.end() ||
        std::find(staged.begin(), staged.end(), old) != staged.end() ||
        !D3ODivIsCleanAbsolutePath(old) || lstat(old.c_str(), &st) != 0 ||
        (r.fields.size() >= 2 && D3ODivStatIdentity(st) != r.at(1))) {
      continue;
    }
    if (!intf.IsStorageVolume(old)) {
      ZO_LOG(Warn, "old chain file %s is no pool volume: left", old.c_str());
    } else if (!intf.DeleteVolume(old)) {
      replay.Later("old chain file " + old + " not deleted");
    }
  }
  if (!replay.later.empty()) return;
  const D3ODivDefinitionFilter filter = CurrentFilter();
  if (!filter) {
    replay.Later("no filter for the saved definition");
    return;
  }
  DefineSaved(intf, replay, saved, filter);
}
