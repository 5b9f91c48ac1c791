// A VM set aside before its old disks go, and defined again by the undo.
#include "d3odiv_agent_op_vm_set_aside.h"

#include <string>
#include <vector>

#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_staged_place.h"
#include "zo_log.h"

std::vector<std::string> D3ODivSetAsideFields(const std::string& vm_uuid, const std::string& xml,
                                              const std::vector<std::string>& old_files) {
  std::vector<std::string> fields{vm_uuid, xml};
  for (const std::string& path : old_files) {
    fields.push_back(path);
    fields.push_back(D3ODivIdentityOfPath(path));
  }
  return fields;
}

bool D3ODivSetAsideFilesKept(const std::vector<std::string>& fields) {
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    if (D3ODivIdentityOfPath(fields[i]) != fields[i + 1]) return false;
  }
  return true;
}

D3ODivAsideAgain D3ODivDefineAsideAgain(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                                        const std::string& xml, std::string* taken) {
  const int other = D3ODivDiskOfAnotherDomain(intf, vm_uuid, xml, taken);
  if (other < 0) return D3ODivAsideAgain::kUnknown;
  if (other == 1) return D3ODivAsideAgain::kDiskTaken;
  return intf.CreateVm(xml) ? D3ODivAsideAgain::kDefined : D3ODivAsideAgain::kFailed;
}

// A VM undefined on the road that deletes its old chain first: defined again from its
// own definition, set aside before the undefine, on whatever is left of its old disks
// (the new volumes made at their paths are undone before: steps go newest first), so
// that no interruption leaves it undefined and a retry finds it to restore. Never on a
// disk another domain names now: the record, the only copy of the definition, then stays
// and says why.
void D3ODivUndoSetAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& set_aside) {
  R3IDizOreriInterface* intf = replay.intf;
  const std::string& vm_uuid = set_aside.at(0);
  const int there = intf == nullptr ? -1 : intf->HasDomain(vm_uuid);
  std::string taken;
  const D3ODivAsideAgain again =
      there == 0 ? D3ODivDefineAsideAgain(*intf, vm_uuid, set_aside.at(1), &taken)
                 : D3ODivAsideAgain::kDefined;
  if (there < 0) {
    replay.Later("libvirt cannot tell whether vm " + vm_uuid + " is defined");
  } else if (there == 1) {
    return;  // never undefined, or defined again before
  } else if (again == D3ODivAsideAgain::kUnknown) {
    replay.Later("vm " + vm_uuid + " is undefined and the other domains' disks cannot be read");
  } else if (again == D3ODivAsideAgain::kDiskTaken) {
    replay.Later("vm " + vm_uuid + " is undefined and its disk " + taken +
                 " is another domain's now");
  } else if (again == D3ODivAsideAgain::kFailed) {
    replay.Later("vm " + vm_uuid + " undefined and not defined again");
  } else if (D3ODivSetAsideFilesKept(set_aside.fields)) {
    ZO_LOG(Warn, "vm %s defined again as it was: its old disks were not deleted",
           vm_uuid.c_str());
  } else {
    ZO_LOG(Warn,
           "vm %s defined again as it was, on what is left of its old disks: a retry of the "
           "restore completes it",
           vm_uuid.c_str());
  }
}
