// The request's side of the checks a whole-VM recovery makes before it touches anything:
// the request-free checks of d3odiv_agent_op_restore_check.cpp, their codes stored in
// the request, and a refused LUN source answered on the socket.
#include <utility>

#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "zo_common_error_codes.h"

// Each check returns true to let the recovery go on; three of them translate a free function's
// result code, keeping any code but ZO_ERROR_SUCCESS in _error_code and returning false. Those
// functions also get pointers to _origin_pools, _staged_suffix and _in_place, so their findings
// outlive the call.
bool R3IDizOreriOP::_CheckLunSources(const std::vector<std::string>& dirs,
                                     const std::vector<std::string>& names) {
  for (const std::string& dir : dirs) {
    for (const std::string& name : names) {
      D3ODivLunFile file;
      // Every directory is tried with every name, so 2 directories and 3 names mean up to 6 opens;
      // the first failure ends both loops, and an empty list passes.
      if (!_OpenLunSource(dir, name, &file)) return false;
    }
  }
  return true;
}

bool R3IDizOreriOP::_CheckRestoreTargets(const D3ODivDiskChainList& chains,
                                         const D3ODivStoragePool* pool,
                                         const std::string& new_vm_name,
                                         const std::string& replaced_vm_uuid) {
  // The inventory is looked up only when a VM is replaced; an empty UUID passes null instead.
  const int code = D3ODivCheckRestoreTargets(
      *zod_intf, _task_id, chains, pool, new_vm_name, replaced_vm_uuid, true,
      replaced_vm_uuid.empty() ? nullptr : &_inventory.For(*zod_intf, replaced_vm_uuid),
      &_origin_pools);
  if (code == ZO_ERROR_SUCCESS) return true;
  _error_code = code;
  return false;
}

bool R3IDizOreriOP::_StageOriginVolumes(D3ODivDiskChainList chains) {
  // The by-value chains are moved on, so they must not be read after this call.
  const int code =
      D3ODivStageOriginVolumes(*zod_intf, _task_id, std::move(chains), _journal.AsideDirs(),
                               &_staged_suffix);
  if (code == ZO_ERROR_SUCCESS) return true;
  _error_code = code;
  return false;
}

bool R3IDizOreriOP::_FindInPlaceDisks(const D3ODivDiskChainList& chains,
                                      const std::string& vm_uuid) {
  const int code = D3ODivOriginInPlace(*zod_intf, _task_id, chains, vm_uuid, &_in_place);
  if (code == ZO_ERROR_SUCCESS) return true;
  _error_code = code;
  return false;
}
