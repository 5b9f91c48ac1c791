// The checkpoints of a VM an ORIGIN restore replaces: recorded, kept, defined again.
#include "d3odiv_agent_op_kept_checkpoints.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "bl_markup.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_kept_snapshots.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_common.h"
#include "d3odiv_image_header.h"
#include "zo_log.h"

namespace {

using Journal = D3ODivRestoreJournal;

// One disk of a checkpoint: the disk it names, whether it has a bitmap, and its name.
struct CheckpointDisk {
  // Either the disk's target or the file it names: NotKept matches it against both.
  std::string name;
  bool bitmap = true;
  std::string bitmap_name;
};

// A checkpoint's description as its kept form needs it.
struct Checkpoint {
  std::string name, description, parent, time;
  std::vector<CheckpointDisk> disks;
};

// The text of the child element of that name at the cursor's level ("" none).
std::string ChildText(bl::BlMarkup& xml, const char* name) {
  // The search starts over at the first sibling, so callers may ask for children in an order other
  // than the document's.
  xml.ResetMainPos();
  return xml.FindElem(name) ? xml.GetData() : "";
}

// Fills out from a checkpoint's XML. The name has to be read before the disks, since a disk that
// names no bitmap takes the checkpoint's. On false, out may be partly filled: text that doesn't
// parse leaves every field empty, its parent included.
bool ParseCheckpoint(const std::string& text, Checkpoint* out) {
  bl::BlMarkup xml;
  if (!xml.SetDoc(text)) return false;
  xml.ResetPos();
  if (!xml.FindElem("domaincheckpoint") || !xml.IntoElem()) return false;
  out->name = ChildText(xml, "name");
  out->description = ChildText(xml, "description");
  out->time = ChildText(xml, "creationTime");
  xml.ResetMainPos();
  if (xml.FindElem("parent") && xml.IntoElem()) {
    out->parent = ChildText(xml, "name");
    // Back to the children of domaincheckpoint, or the search for disks below would run inside
    // parent.
    xml.OutOfElem();
  }
  xml.ResetMainPos();
  if (xml.FindElem("disks") && xml.IntoElem()) {
    while (xml.FindElem("disk")) {
      CheckpointDisk disk;
      disk.name = xml.GetAttrib("name");
      // libvirt's defaults: a bitmap, named as the checkpoint.
      disk.bitmap = xml.GetAttrib("checkpoint") != "no";
      disk.bitmap_name = xml.GetAttrib("bitmap");
      // For a checkpoint cp1, a disk vda without a bitmap attribute is looked up in its image as
      // cp1.
      if (disk.bitmap_name.empty()) disk.bitmap_name = out->name;
      out->disks.push_back(disk);
    }
    xml.OutOfElem();
  }
  // A description without a name counts as unreadable: there would be nothing to define it by, and
  // no default for its bitmaps.
  return !out->name.empty();
}

// The kept form: what is safe and what libvirt needs to define it again; the domain it
// saved is left out.
std::string KeptText(const Checkpoint& c, const std::string& parent) {
  // The parent comes as an argument, not from c.parent, because the recorded one may itself have
  // been dropped; the caller passes the nearest ancestor that is kept.
  bl::BlMarkup xml;
  xml.AddElem("domaincheckpoint");
  xml.IntoElem();
  xml.AddElem("name", c.name);
  if (!c.description.empty()) xml.AddElem("description", c.description);
  // With no ancestor left, the element is omitted and the checkpoint becomes a root.
  if (!parent.empty()) {
    xml.AddElem("parent");
    xml.IntoElem();
    xml.AddElem("name", parent);
    xml.OutOfElem();
  }
  if (!c.time.empty()) xml.AddElem("creationTime", c.time);
  xml.AddElem("disks");
  xml.IntoElem();
  for (const CheckpointDisk& disk : c.disks) {
    xml.AddElem("disk");
    xml.SetAttrib("name", disk.name);
    // Both cases are written out, since a disk without the attribute would be read as having a
    // bitmap; one the checkpoint left out must stay left out.
    xml.SetAttrib("checkpoint", disk.bitmap ? "bitmap" : "no");
    if (disk.bitmap) xml.SetAttrib("bitmap", disk.bitmap_name);
  }
  xml.OutOfElem();
  xml.OutOfElem();
  return xml.GetDoc();
}

// Why checkpoint c is not kept on a VM of those disks; "" when it is.
std::string NotKept(const Checkpoint& c,
                    const std::vector<std::pair<std::string, std::string>>& disks,
                    const D3ODivImageBitmapReader& read) {
  // The first disk that fails decides for the whole checkpoint. One with no disks, or with none
  // that has a bitmap, passes without an image being read.
  for (const CheckpointDisk& disk : c.disks) {
    if (!disk.bitmap) continue;
    const auto found = std::find_if(disks.begin(), disks.end(), [&](const auto& d) {
      return d.first == disk.name || d.second == disk.name;
    });
    if (found == disks.end()) return "the vm has no disk " + disk.name;
    std::vector<std::string> names;
    std::string why;
    if (!read(found->second, &names, &why)) {
      return "the bitmaps of " + found->second + " cannot be read (" + why + ")";
    }
    if (std::find(names.begin(), names.end(), disk.bitmap_name) == names.end()) {
      return "the image " + found->second + " of disk " + found->first +
             " holds no bitmap " + disk.bitmap_name;
    }
  }
  return "";
}

// Each disk (device disk) of a definition named as files: target -> the file it names.
std::vector<std::pair<std::string, std::string>> DefinedDisks(const std::string& text) {
  // Text that isn't a domain with devices gives an empty list; every checkpoint with a bitmap is
  // then turned down by NotKept as naming a disk the VM lacks.
  std::vector<std::pair<std::string, std::string>> disks;
  bl::BlMarkup xml;
  if (!xml.SetDoc(text)) return disks;
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem() || !xml.FindElem("devices") ||
      !xml.IntoElem()) {
    return disks;
  }
  while (xml.FindElem("disk")) {
    const std::string device = xml.GetAttrib("device");
    // A missing device attribute means disk in libvirt, so only other kinds, such as cdrom or
    // floppy, are passed over.
    if (!device.empty() && device != "disk") continue;
    std::string target, source;
    // The child cursor is reset before each search, so target and source are found whichever comes
    // first.
    xml.ResetChildPos();
    if (xml.FindChildElem("target")) target = xml.GetChildAttrib("dev");
    xml.ResetChildPos();
    if (xml.FindChildElem("source")) {
      // A block disk names its path in dev, a file disk in file. A source with neither, such as a
      // network one, stays empty and the disk is left out below.
      source = xml.GetChildAttrib(xml.GetAttrib("type") == "block" ? "dev" : "file");
    }
    if (!target.empty() && !source.empty()) disks.emplace_back(target, source);
  }
  return disks;
}

std::vector<D3ODivVmCheckpoint> CheckpointsOf(const std::vector<D3ODivRecordLine>& lines,
                                              const std::string& vm_uuid) {
  std::vector<D3ODivVmCheckpoint> checkpoints;
  for (const D3ODivRecordLine& r : lines) {
    // The fields counted here tell a recorded checkpoint (UUID, name, XML) from the line of the
    // UUID alone, which marks the keeping as done. The order of the record is preserved, so
    // parents recorded first stay first.
    if (r.kind == Journal::kOldCheckpoint && r.fields.size() >= 3 && r.at(0) == vm_uuid) {
      checkpoints.push_back({r.at(1), r.at(2)});
    }
  }
  return checkpoints;
}

}  // namespace

bool D3ODivImageBitmapsAt(const std::string& path, std::vector<std::string>* names,
                          std::string* why) {
  // Reached as any disk file is: a link or a device put on its way leads nowhere.
  std::string refused;
  const D3ODivFd fd = D3ODivOpenDiskFile(path, &refused);
  if (!fd.ok()) {
    *why = "cannot open it: " + refused;
    return false;
  }
  return D3ODivImageBitmapNames(fd.get(), names, why);
}

std::vector<D3ODivVmCheckpoint> D3ODivCheckpointsKept(
    const std::string& vm_uuid, const std::vector<D3ODivVmCheckpoint>& listed,
    const std::vector<std::pair<std::string, std::string>>& disks,
    const D3ODivImageBitmapReader& read, const std::string& log_prefix) {
  std::vector<D3ODivVmCheckpoint> kept;
  // Checkpoints not kept, by name, with their parents: a child hangs below the nearest
  // one that is.
  std::map<std::string, std::string> gone;
  // Parents must come before their children: a child's nearest kept ancestor is looked up in gone,
  // which holds only the checkpoints already turned down.
  for (const D3ODivVmCheckpoint& listed_one : listed) {
    Checkpoint c;
    std::string why = ParseCheckpoint(listed_one.xml, &c) ? NotKept(c, disks, read)
                                                          : "its description cannot be read";
    if (why.empty()) {
      // With a chain A, B, C where B is not kept, gone maps B to A, so C, whose parent is B, is
      // written with parent A.
      kept.push_back({c.name, KeptText(c, D3ODivNearestKept(c.parent, gone))});
      continue;
    }
    ZO_LOG(Warn, "%svm %s: checkpoint %s not kept: %s", log_prefix.c_str(), vm_uuid.c_str(),
           listed_one.name.c_str(), why.c_str());
    // When the description didn't parse, the parent is empty and the children of this checkpoint
    // become roots.
    gone[listed_one.name] = c.parent;
  }
  return kept;
}

std::vector<D3ODivVmCheckpoint> D3ODivCheckpointsWithinBound(
    const std::string& vm_uuid, const std::vector<D3ODivVmCheckpoint>& listed,
    const std::string& log_prefix) {
  std::vector<D3ODivVmCheckpoint> within;
  uint64_t bytes = 0;
  std::string dropped;
  for (const D3ODivVmCheckpoint& checkpoint : listed) {
    bytes += checkpoint.xml.size();
    // A total equal to the bound still fits. Once one is dropped, all after it are too, however
    // small: were the bound 100, sizes 60, 50 and 10 would keep only the first. A later one might
    // descend from the dropped one.
    if (!dropped.empty() || bytes > D3ODIV_DEFINITION_MAX_BYTES) {
      dropped += (dropped.empty() ? "" : ", ") + checkpoint.name;
      continue;
    }
    within.push_back(checkpoint);
  }
  if (!dropped.empty()) {
    ZO_LOG(Warn, "%svm %s: checkpoints not kept, their descriptions past %llu bytes with "
           "those before them: %s", log_prefix.c_str(), vm_uuid.c_str(),
           static_cast<unsigned long long>(D3ODIV_DEFINITION_MAX_BYTES), dropped.c_str());
  }
  return within;
}

int D3ODivKeepCheckpoints(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                          const std::vector<D3ODivVmCheckpoint>& listed,
                          const std::string& log_prefix, const D3ODivImageBitmapReader& read) {
  if (listed.empty()) return 0;
  std::string text;
  // Volume disks are turned into files in text first, because DefinedDisks reads only file and dev
  // sources and would miss them.
  if (!intf.GetVmXml(vm_uuid, text, true) || !intf.NameVolumeDisksAsFiles(text, nullptr)) {
    ZO_LOG(Warn, "%svm %s: its definition cannot be read: none of its %zu checkpoints kept",
           log_prefix.c_str(), vm_uuid.c_str(), listed.size());
    return 0;
  }
  int defined = 0;
  // They are defined in the order kept, parents first, so a child's parent is put to libvirt
  // before the child that names it.
  for (const D3ODivVmCheckpoint& checkpoint :
       D3ODivCheckpointsKept(vm_uuid, listed, DefinedDisks(text), read, log_prefix)) {
    std::string why;
    if (!intf.RedefineCheckpoint(vm_uuid, checkpoint.xml, &why)) {
      ZO_LOG(Warn, "%svm %s: checkpoint %s not kept: libvirt refused it: %s",
             log_prefix.c_str(), vm_uuid.c_str(), checkpoint.name.c_str(), why.c_str());
      continue;
    }
    ++defined;
  }
  ZO_LOG(Info, "%svm %s: %d of its %zu checkpoints kept", log_prefix.c_str(), vm_uuid.c_str(),
         defined, listed.size());
  return defined;
}

// CheckpointsOf reads the name and the XML back by these positions, and needs all three fields to
// take the line for a checkpoint.
std::vector<std::string> D3ODivCheckpointFields(const std::string& vm_uuid,
                                                const D3ODivVmCheckpoint& checkpoint) {
  return {vm_uuid, checkpoint.name, checkpoint.xml};
}

void D3ODivKeepOldCheckpoints(D3ODivRecordReplay& replay, const std::string& vm_uuid) {
  const std::vector<D3ODivRecordLine>& lines = replay.lines;
  // Two guards: checkpoints_done stops a second try within this replay, and the line of the UUID
  // alone stops one in a later replay. The UUID goes into the set even when the function then
  // returns early.
  if (vm_uuid.empty() || !replay.checkpoints_done.insert(vm_uuid).second ||
      std::any_of(lines.begin(), lines.end(), [&](const D3ODivRecordLine& r) {
        return r.kind == Journal::kOldCheckpoint && r.fields.size() == 1 && r.at(0) == vm_uuid;
      })) {
    return;
  }
  const std::vector<D3ODivVmCheckpoint> listed = CheckpointsOf(lines, vm_uuid);
  if (listed.empty()) return;
  if (replay.intf == nullptr) {
    // No line of the UUID alone is recorded on this path, so a later replay can still keep them.
    replay.Later("no libvirt connection");
    return;
  }
  D3ODivKeepCheckpoints(*replay.intf, vm_uuid, listed, "");
  // Tried once: a later replay of the record (an old file that stays) defines none again.
  replay.Record(Journal::kOldCheckpoint, {vm_uuid});
}

// Runs for a line of any length, as only the UUID is used; further lines of the same VM end at the
// checkpoints_done test.
void D3ODivFinishCheckpoints(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  D3ODivKeepOldCheckpoints(replay, step.at(0));
}

void D3ODivUndoOldCheckpoints(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  const std::string& vm_uuid = step.at(0);
  // The field count is tested before the insert, so a line of the UUID alone doesn't use up the
  // VM's one turn. The first full line then handles all the VM's checkpoints, and the others
  // return here.
  if (step.fields.size() < 3 || !replay.checkpoints_done.insert(vm_uuid).second) return;
  R3IDizOreriInterface* intf = replay.intf;
  // No connection is treated like an unanswered query: neither shows that the VM is absent, so the
  // step is put off instead of dropped.
  const int there = intf == nullptr ? -1 : intf->HasDomain(vm_uuid);
  if (there < 0) {
    replay.Later("libvirt cannot tell whether vm " + vm_uuid + " is defined");
    return;
  }
  // Not defined: nothing to define them on (its own undo, newer, said why it stays).
  if (there == 0) return;
  std::vector<D3ODivVmCheckpoint> now;
  if (!intf->ListCheckpoints(vm_uuid, &now)) {
    replay.Later("the checkpoints of vm " + vm_uuid + " cannot be listed");
    return;
  }
  std::set<std::string> has;
  for (const D3ODivVmCheckpoint& checkpoint : now) has.insert(checkpoint.name);
  int defined = 0;
  const std::vector<D3ODivVmCheckpoint> listed = CheckpointsOf(replay.lines, vm_uuid);
  for (const D3ODivVmCheckpoint& checkpoint : listed) {
    // A name already present is left as it is, which covers a VM that was never undefined and an
    // undo that ran before.
    if (has.count(checkpoint.name) != 0) continue;
    std::string why;
    // The recorded XML goes in unchanged, with its own parent and saved domain and no look at the
    // bitmaps, unlike the kept form for a restored VM.
    if (intf->RedefineCheckpoint(vm_uuid, checkpoint.xml, &why)) {
      ++defined;
    } else {
      ZO_LOG(Warn, "vm %s: checkpoint %s not defined again as it was: libvirt refused it: %s",
             vm_uuid.c_str(), checkpoint.name.c_str(), why.c_str());
    }
  }
  // Checkpoints that were still there are not counted: with 5 recorded and 3 present, defining the
  // other two logs 2 of 5.
  if (defined > 0) {
    ZO_LOG(Warn, "vm %s: %d of its %zu checkpoints defined again as they were",
           vm_uuid.c_str(), defined, listed.size());
  }
}
