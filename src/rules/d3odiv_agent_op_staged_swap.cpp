// A staged swap taken back, by its request or by the replay of its record.
#include "d3odiv_agent_op_staged_swap.h"

#include <string>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_staged_place.h"
#include "d3odiv_agent_op_vm_set_aside.h"
#include "zo_log.h"

namespace {

using Journal = D3ODivRestoreJournal;

// Whether a new name a replay gave the restored disk of staged (kBeside) holds it.
bool NamedBeside(const std::vector<D3ODivRecordLine>& lines, const D3ODivRecordLine& staged) {
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == Journal::kBeside && r.at(0) == staged.at(1) &&
        D3ODivIdentityOfPath(r.at(1)) == staged.at(4)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool D3ODivUndoStagedSwap(R3IDizOreriInterface& intf, const D3ODivStagedSwap& swap,
                          D3ODivAsideDirs& dirs, std::string* why) {
  std::string first;
  const auto failed = [&first](const std::string& reason) {
    if (first.empty()) first = reason;
  };
  for (auto p = swap.places.rbegin(); p != swap.places.rend(); ++p) {
    const bool placed = !p->identity.empty() && D3ODivIdentityOfPath(p->staged) != p->identity;
    if (!placed) continue;
    if (D3ODivIdentityOfPath(p->final) != p->identity) {
      // Moved away by someone who may write in its directory: left wherever it is now,
      // and the VM still goes back to its old files.
      ZO_LOG(Warn, "restored volume %s of vm %s is neither staged nor placed: left where "
             "it is", p->staged.c_str(), swap.vm_uuid.c_str());
      continue;
    }
    const int err = D3ODivMoveInPoolDirs(p->final, p->staged);
    if (err != 0) {
      failed("restored volume " + p->final + " not moved back, err:" + std::to_string(err));
      continue;
    }
    D3ODivRefreshPoolOfPath(intf, p->final);
  }
  for (auto old = swap.asides.rbegin(); old != swap.asides.rend(); ++old) {
    std::string reason;
    if (!D3ODivPutOldFileBack(&intf, swap.vm_uuid, *old, dirs, &reason)) {
      failed(reason);
    } else {
      D3ODivRefreshPoolOfPath(intf, old->path);
    }
  }
  if (first.empty() && !swap.aside_xml.empty() && intf.HasDomain(swap.vm_uuid) != 1) {
    std::string taken;
    switch (D3ODivDefineAsideAgain(intf, swap.vm_uuid, swap.aside_xml, &taken)) {
      case D3ODivAsideAgain::kDefined:
        break;
      case D3ODivAsideAgain::kDiskTaken:
        failed("vm " + swap.vm_uuid + " not defined again: its disk " + taken +
               " is another domain's now");
        break;
      case D3ODivAsideAgain::kUnknown:
        failed("vm " + swap.vm_uuid + " not defined again: the other domains' disks cannot "
               "be read");
        break;
      case D3ODivAsideAgain::kFailed:
        failed("vm " + swap.vm_uuid + " not defined again");
        break;
    }
  }
  if (first.empty()) return true;
  *why = first;
  return false;
}

std::string D3ODivSwappedStagedName(const std::vector<D3ODivRecordLine>& lines) {
  bool aside = false;
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == Journal::kReplacing) aside = !r.at(1).empty();
  }
  for (const D3ODivRecordLine& r : lines) {
    if (!aside || r.kind != Journal::kStaged || r.at(4).empty()) continue;
    const std::string now = D3ODivIdentityOfPath(r.at(0));
    if (!now.empty() && now != r.at(4)) return r.at(0);
    // Gone from its staging name, its place and any new name a replay gave it beside
    // (someone who may write in its directory moved it): nothing is left to place.
    if (now.empty() && D3ODivIdentityOfPath(r.at(1)) != r.at(4) && !NamedBeside(lines, r)) {
      return r.at(0);
    }
  }
  return "";
}

void D3ODivTakeBackSwap(D3ODivRecordReplay& replay, const std::string& reason) {
  D3ODivStagedSwap swap;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kReplacing) swap.vm_uuid = r.at(0);
    if (r.kind == Journal::kSetAside && r.at(0) == swap.vm_uuid) swap.aside_xml = r.at(1);
    if (r.kind != Journal::kStaged) continue;
    // Only a volume in its place moves back; one still staged, or gone with its swapped
    // name, is the volumes' undo to settle, and the swapped file stays where it is.
    D3ODivStagedSwap::Place place{r.at(0), r.at(1), r.at(4)};
    if (D3ODivIdentityOfPath(place.final) != place.identity) place.identity.clear();
    swap.places.push_back(place);
  }
  swap.asides = D3ODivOldAsidesOf(replay.lines);
  std::string why;
  if (replay.intf == nullptr) {
    replay.Later("no libvirt connection");
  } else if (!D3ODivUndoStagedSwap(*replay.intf, swap, replay.aside_dirs, &why)) {
    replay.Later(reason + ", and the swap is not taken back: " + why);
  } else {
    ZO_LOG(Warn, "vm %s: %s: the swap is taken back, the vm as it was on its old disks",
           swap.vm_uuid.c_str(), reason.c_str());
  }
}
