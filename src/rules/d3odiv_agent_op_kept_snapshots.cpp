// The snapshots of a VM an ORIGIN restore replaces: chosen, recorded and defined again.
#include "d3odiv_agent_op_kept_snapshots.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

#include "bl_markup.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_op_swap_complete.h"
#include "d3odiv_common.h"
#include "d3odiv_image_header.h"
#include "zo_log.h"

namespace {

using Journal = D3ODivRestoreJournal;

// The snapshots of vm_uuid that lines of kind hold, in their order: kOldSnapshot's as
// libvirt held them, kSnapshot's as the request chose them (its line of the UUID alone,
// which says they were defined again, is none).
std::vector<D3ODivVmSnapshot> SnapshotsOf(const std::vector<D3ODivRecordLine>& lines,
                                          Journal::Kind kind, const std::string& vm_uuid) {
  std::vector<D3ODivVmSnapshot> snapshots;
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == kind && r.fields.size() >= 3 && r.at(0) == vm_uuid) {
      snapshots.push_back({r.at(1), r.at(2), r.at(3) == "current"});
    }
  }
  return snapshots;
}

// The parent a snapshot's description names ("" none).
std::string ParentOf(const std::string& xml) {
  bl::BlMarkup doc;
  if (!doc.SetDoc(xml)) return "";
  doc.ResetPos();
  if (!doc.FindElem("domainsnapshot") || !doc.IntoElem() || !doc.FindElem("parent") ||
      !doc.IntoElem() || !doc.FindElem("name")) {
    return "";
  }
  return doc.GetData();
}

bool Has(const std::vector<D3ODivRecordLine>& lines, Journal::Kind kind, size_t fields,
         const std::string& vm_uuid) {
  return std::any_of(lines.begin(), lines.end(), [&](const D3ODivRecordLine& r) {
    return r.kind == kind && (fields == 0 || r.fields.size() == fields) &&
           (vm_uuid.empty() || r.at(0) == vm_uuid);
  });
}

}  // namespace

bool D3ODivImageSnapshotsAt(const std::string& path, std::vector<std::string>* names,
                             std::string* why) {
  // Reached as any disk file is: a link or a device put on its way leads nowhere.
  std::string refused;
  const D3ODivFd fd = D3ODivOpenDiskFile(path, &refused);
  if (!fd.ok()) {
    *why = "cannot open it: " + refused;
    return false;
  }
  return D3ODivImageSnapshotNames(fd.get(), names, why);
}

std::string D3ODivNearestKept(const std::string& name,
                              const std::map<std::string, std::string>& gone) {
  std::set<std::string> seen;
  for (std::string at = name; !at.empty() && seen.insert(at).second;) {
    const auto it = gone.find(at);
    if (it == gone.end()) return at;
    at = it->second;
  }
  return "";
}

std::vector<D3ODivVmSnapshot> D3ODivSnapshotsKept(const std::string& vm_uuid,
                                                  const std::vector<D3ODivVmSnapshot>& listed,
                                                  const D3ODivDefineArgs& define,
                                                  D3ODivHostFacts& host,
                                                  const D3ODivImageSnapshotReader& read,
                                                  const std::string& log_prefix) {
  std::vector<D3ODivVmSnapshot> kept;
  // Snapshots not kept, by name, with the parent each had: their children hang below
  // the nearest one that is.
  std::map<std::string, std::string> gone;
  std::string current;
  for (const D3ODivVmSnapshot& snapshot : listed) {
    if (snapshot.current) current = snapshot.name;
    const D3ODivKeptSnapshot filtered = D3ODivFilterSnapshotXml(snapshot.xml, define, host, gone);
    std::string why = filtered.why;
    for (size_t i = 0; why.empty() && i < filtered.images.size(); ++i) {
      const std::string& path = filtered.images[i].second;
      std::vector<std::string> names;
      std::string unread;
      if (!read(path, &names, &unread)) {
        why = "the snapshots of " + path + " cannot be read (" + unread + ")";
      } else if (std::find(names.begin(), names.end(), snapshot.name) == names.end()) {
        why = "the restored image " + path + " of disk " + filtered.images[i].first +
              " does not hold it";
      }
    }
    if (why.empty()) {
      kept.push_back({snapshot.name, filtered.xml, false});
      continue;
    }
    ZO_LOG(Warn, "%svm %s: snapshot %s not kept: %s", log_prefix.c_str(), vm_uuid.c_str(),
           snapshot.name.c_str(), why.c_str());
    gone[snapshot.name] = filtered.parent;
  }
  // A current snapshot taken after the point is not in its images: the VM stands where
  // the point left it, below the nearest snapshot it kept, so that one is current, and
  // the next snapshot taken becomes its child.
  const std::string now = D3ODivNearestKept(current, gone);
  for (D3ODivVmSnapshot& snapshot : kept) snapshot.current = snapshot.name == now;
  if (!current.empty() && now != current) {
    ZO_LOG(Info, "%svm %s: snapshot %s current in place of %s, which is not kept",
           log_prefix.c_str(), vm_uuid.c_str(), now.empty() ? "(none)" : now.c_str(),
           current.c_str());
  }
  return kept;
}

std::vector<D3ODivVmSnapshot> D3ODivSnapshotsWithinBound(
    const std::string& vm_uuid, const std::vector<D3ODivVmSnapshot>& listed,
    const std::string& log_prefix) {
  std::vector<D3ODivVmSnapshot> within;
  uint64_t bytes = 0;
  // Those past the bound, with their parents; and the first one past it on, every one
  // after it too: what is kept holds each one's ancestors.
  std::map<std::string, std::string> gone;
  std::string dropped, current;
  for (const D3ODivVmSnapshot& snapshot : listed) {
    if (snapshot.current) current = snapshot.name;
    bytes += snapshot.xml.size();
    if (!gone.empty() || bytes > D3ODIV_DEFINITION_MAX_BYTES) {
      gone[snapshot.name] = ParentOf(snapshot.xml);
      dropped += (dropped.empty() ? "" : ", ") + snapshot.name;
      continue;
    }
    within.push_back(snapshot);
  }
  if (gone.empty()) return within;
  // Worded without a word the log drops whole lines for ("pass" among them).
  ZO_LOG(Warn, "%svm %s: snapshots not kept, their descriptions past %llu bytes with those "
         "before them: %s", log_prefix.c_str(), vm_uuid.c_str(),
         static_cast<unsigned long long>(D3ODIV_DEFINITION_MAX_BYTES), dropped.c_str());
  // The current one among them: the VM stands below its nearest kept ancestor.
  if (gone.count(current) != 0) {
    const std::string now = D3ODivNearestKept(current, gone);
    for (D3ODivVmSnapshot& snapshot : within) snapshot.current = snapshot.name == now;
    ZO_LOG(Info, "%svm %s: snapshot %s current in place of %s, which is not kept",
           log_prefix.c_str(), vm_uuid.c_str(), now.empty() ? "(none)" : now.c_str(),
           current.c_str());
  }
  return within;
}

std::vector<std::string> D3ODivSnapshotFields(const std::string& vm_uuid,
                                              const D3ODivVmSnapshot& snapshot) {
  return {vm_uuid, snapshot.name, snapshot.xml, snapshot.current ? "current" : ""};
}

void D3ODivKeepOldSnapshots(D3ODivRecordReplay& replay, const D3ODivSavedDefinition& saved) {
  const std::string& vm_uuid = saved.vm_uuid;
  const std::vector<D3ODivRecordLine>& lines = replay.lines;
  if (vm_uuid.empty() || !replay.snapshots_done.insert(vm_uuid).second ||
      Has(lines, Journal::kSnapshot, 1, vm_uuid)) {
    return;
  }
  const std::vector<D3ODivVmSnapshot> listed = SnapshotsOf(lines, Journal::kOldSnapshot, vm_uuid);
  std::vector<D3ODivVmSnapshot> kept = SnapshotsOf(lines, Journal::kSnapshot, vm_uuid);
  if (listed.empty() && kept.empty()) return;
  if (replay.intf == nullptr) {
    replay.Later("no libvirt connection");
    return;
  }
  // The request chose them before it named its define; a swap the replay completed is
  // chosen now, on the disks it was defined on.
  if (!Has(lines, Journal::kDomain, 0, "")) {
    D3ODivLibvirtHostFacts host(*replay.intf);
    std::vector<D3ODivRestoredVolume> volumes;
    for (size_t i = 0; i < saved.paths.size() && i < saved.formats.size(); ++i) {
      volumes.push_back({saved.paths[i], saved.formats[i], {}});
    }
    const D3ODivDefineArgs define{volumes, false, "", saved.replaced_xml, vm_uuid};
    kept = D3ODivSnapshotsKept(vm_uuid, listed, define, host, D3ODivImageSnapshotsAt, "");
  }
  int defined = 0;
  for (const D3ODivVmSnapshot& snapshot : kept) {
    std::string why;
    if (!replay.intf->RedefineSnapshot(vm_uuid, snapshot.xml, snapshot.current, &why)) {
      ZO_LOG(Warn, "vm %s: snapshot %s not kept: libvirt refused it: %s", vm_uuid.c_str(),
             snapshot.name.c_str(), why.c_str());
      continue;
    }
    ++defined;
    ZO_LOG(Info, "vm %s: snapshot %s of its interrupted restore defined again", vm_uuid.c_str(),
           snapshot.name.c_str());
  }
  // Tried once: a later replay of the record (an old file that stays) defines none again.
  replay.Record(Journal::kSnapshot, {vm_uuid});
  ZO_LOG(Info, "vm %s: %d of its %zu snapshots kept", vm_uuid.c_str(), defined,
         listed.empty() ? kept.size() : listed.size());
}

void D3ODivFinishSnapshots(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  // The restored disks as the replay that defined the VM placed them: where another
  // domain had taken a place, under the new name it gave the disk.
  D3ODivSavedDefinition saved;
  saved.vm_uuid = step.at(0);
  std::map<std::string, std::string> renamed;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged) {
      saved.paths.push_back(r.at(1));
      saved.formats.push_back(r.at(2));
    }
    if (r.kind == Journal::kReplacedXml) saved.replaced_xml = r.at(0);
    // (A copy made under a new name is whole once a line of three fields says so.)
    if (r.kind == Journal::kBeside && r.fields.size() == 3) renamed[r.at(0)] = r.at(1);
  }
  for (std::string& path : saved.paths) {
    const auto it = renamed.find(path);
    if (it != renamed.end()) path = it->second;
  }
  D3ODivKeepOldSnapshots(replay, saved);
}

void D3ODivUndoOldSnapshots(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  const std::string& vm_uuid = step.at(0);
  if (!replay.snapshots_done.insert(vm_uuid).second) return;
  R3IDizOreriInterface* intf = replay.intf;
  const int there = intf == nullptr ? -1 : intf->HasDomain(vm_uuid);
  std::vector<D3ODivVmSnapshot> now;
  if (there < 0) {
    replay.Later("libvirt cannot tell whether vm " + vm_uuid + " is defined");
    return;
  }
  // Not defined: nothing to define them on (its own undo, newer, said why it stays).
  if (there == 0) return;
  if (!intf->ListSnapshots(vm_uuid, &now)) {
    replay.Later("the snapshots of vm " + vm_uuid + " cannot be listed");
    return;
  }
  // Those it has kept their place: the VM was not undefined, or they were defined again.
  std::set<std::string> has;
  bool has_current = false;
  for (const D3ODivVmSnapshot& snapshot : now) {
    has.insert(snapshot.name);
    has_current = has_current || snapshot.current;
  }
  int defined = 0;
  const std::vector<D3ODivVmSnapshot> listed =
      SnapshotsOf(replay.lines, Journal::kOldSnapshot, vm_uuid);
  for (const D3ODivVmSnapshot& snapshot : listed) {
    if (has.count(snapshot.name) != 0) continue;
    std::string why;
    if (intf->RedefineSnapshot(vm_uuid, snapshot.xml, snapshot.current && !has_current, &why)) {
      ++defined;
    } else {
      ZO_LOG(Warn, "vm %s: snapshot %s not defined again as it was: libvirt refused it: %s",
             vm_uuid.c_str(), snapshot.name.c_str(), why.c_str());
    }
  }
  if (defined > 0) {
    ZO_LOG(Warn, "vm %s: %d of its %zu snapshots defined again as they were", vm_uuid.c_str(),
           defined, listed.size());
  }
}
