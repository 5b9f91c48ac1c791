// Operations whose work this build does not carry yet. Each refuses its request in the
// shape of its own acknowledgement with ZO_ERROR_FAILURE, never success, and keeps that
// code as the request's result, so the result line reads "execution failed". The file
// that implements an operation removes its entry here.
#include "bl_log_manager.h"
#include "d3odiv_agent_op.h"
#include "zo_common_error.h"
#include "zo_common_info.h"

namespace {

// Logs the refusal, stores the failure and sends the acknowledgement ack holds.
bool RefuseNotBuilt(R3IDizOreriOP& op, ZAVIvidado& ack, const char* operation) {
  CommonLog(4, D3U_LOG, "", "", __FILE__, __LINE__, operation,
            "[task_id=%d] %s is not available in this build", op._task_id, operation);
  op.SendAck(ack);
  op.SetErrorCode(ZO_ERROR_FAILURE);
  return false;
}

const D3ODivDiskChainList kNoChains;

}  // namespace

bool R3IDizOreriOP::SourceDedupBackupVmDisk(ZAVIvidado* /*recv_msg*/) {
  ZAVIvidado ack;
  ack.FormatDownloadDiskAckMsg(ZO_ERROR_FAILURE, kNoChains);
  return RefuseNotBuilt(*this, ack, __FUNCTION__);
}

bool R3IDizOreriOP::SourceDedupDiffBackupVm(ZodSourceDedupInfo /*info*/,
                                            std::unordered_set<std::string>& /*backup_disks*/) {
  ZAVIvidado ack;
  ack.FormatDownloadDiskAckMsg(ZO_ERROR_FAILURE, kNoChains);
  return RefuseNotBuilt(*this, ack, __FUNCTION__);
}

void R3IDizOreriOP::GetWwn() {
  ZAVIvidado ack;
  ack.FormatGetWwnAckMsg(ZO_ERROR_FAILURE, std::vector<std::string>());
  RefuseNotBuilt(*this, ack, __FUNCTION__);
}

void R3IDizOreriOP::MountLun(ZAVIvidado* /*recv_msg*/) {
  ZAVIvidado ack;
  ack.FormatAckMsg(ZO_ERROR_FAILURE);
  RefuseNotBuilt(*this, ack, __FUNCTION__);
}

void R3IDizOreriOP::UnmountLun(ZAVIvidado* /*recv_msg*/) {
  ZAVIvidado ack;
  ack.FormatAckMsg(ZO_ERROR_FAILURE);
  RefuseNotBuilt(*this, ack, __FUNCTION__);
}

void R3IDizOreriOP::CheckLunMounted(ZAVIvidado* /*recv_msg*/) {
  ZAVIvidado ack;
  ack.FormatCheckLunAckMsg(ZO_ERROR_FAILURE, 0);
  RefuseNotBuilt(*this, ack, __FUNCTION__);
}

void R3IDizOreriOP::GetLunBackupPoint(ZAVIvidado* /*recv_msg*/) {
  ZAVIvidado ack;
  ack.FormatGetLunBackupPointAckMsg(ZO_ERROR_FAILURE, "", 0);
  RefuseNotBuilt(*this, ack, __FUNCTION__);
}

void R3IDizOreriOP::DelLunBackupPoint(ZAVIvidado* /*recv_msg*/) {
  ZAVIvidado ack;
  ack.FormatAckMsg(ZO_ERROR_FAILURE);
  RefuseNotBuilt(*this, ack, __FUNCTION__);
}
