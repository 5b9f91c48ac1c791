// Reverting a copy of a chain's newest file; see d3odiv_agent_op_revert.h.
#include "d3odiv_agent_op_revert.h"

#include "bl_log_manager.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_common_qemu.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

bool D3ODivRevertsNewestCopy(const D3ODivDisk& newest, bool external_snap) {
  return !external_snap && newest._disk_type == "qcow2";
}

int D3ODivRevertCopy(const std::string& copy, const std::string& snapshot) {
  // qemu-img works on the copy's storage: within a backup's bounded work a run that
  // stands still there counts as a call that hangs.
  if (!D3ODivRunProgramsOnStorage(D3ODivReplayTimeout(),
                                  [&] { return RevertToInternalSnapshot(copy, snapshot); })) {
    ZO_LOG(Error, "revert to internal snapshot failed and disk = %s", copy.c_str());
    return ZO_ERROR_SNAPSHOT_REVERT_FAILED;
  }
  return ZO_ERROR_SUCCESS;
}
