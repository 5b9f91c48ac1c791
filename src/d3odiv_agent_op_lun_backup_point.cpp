// LUN backup points: naming a backup point with its occupied size (control code 22)
// and deleting one (23). Both answer with their own code and leave the object's result
// code as it was. A path that is not a plain absolute path below "/", or that does not
// lie on a mounted LUN outside the storage pools' directories, is refused before
// anything is read or deleted.
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "bl_directory.h"
#include "bl_log_manager.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_common.h"
#include "vm_fc_manage.h"
#include "zo_common_error.h"
#include "zo_common_info.h"
#include "zo_filesys.h"

#define LUN_LOG(level, ...) \
  CommonLog(level, D3U_LOG, "", "", __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

const int kWarn = 3;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Backup points live on the LUN: the same rule as the LAN-free directories they were
// written to. *checked is the resolved path to read or delete.
bool OnLun(R3IDizOreriInterface* intf, const std::string& path, std::string* checked) {
  return LunPathIsAcceptable(path) && intf != nullptr &&
         d3odiv_access::MayUseLanfreeDir(*intf, path, checked);
}

}  // namespace

void R3IDizOreriOP::GetLunBackupPoint(ZAVIvidado* recv_msg) {
  std::string backup_dir;
  BackupType api_type = Z3OVIR;
  int code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  std::string backup_point;
  int64_t size = 0;
  if (recv_msg->ParseGetLunBackupPointMsg(backup_dir, api_type)) {
    std::string checked;
    if (!OnLun(zod_intf, backup_dir, &checked)) {
      LUN_LOG(kWarn, "[task_id=%d] backup dir [%s] refused", _task_id, backup_dir.c_str());
    } else {
      backup_dir = checked;
      code = ZO_ERROR_SUCCESS;
      if (api_type == Z3OVIR) {
        // Backups through the platform's API: each is a sub-directory, the newest wins.
        backup_point = GetAbsApiBackupDir(backup_dir);
        if (backup_point.empty()) code = ZO_ERROR_BP_FIND_BACKUP_DIR_FAILED;
      } else {
        backup_point = backup_dir;
      }
      uint64_t occupied = 0;
      if (!backup_point.empty() && GetPathRecursiveOccupyDiskSize(backup_point, occupied)) {
        size = static_cast<int64_t>(occupied);
      }
    }
  }
  ZAVIvidado ack;
  ack.FormatGetLunBackupPointAckMsg(code, backup_point, size);
  SendAck(ack);
}

void R3IDizOreriOP::DelLunBackupPoint(ZAVIvidado* recv_msg) {
  std::string backup_point;
  int code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  if (recv_msg->ParseDelLunBackupPointMsg(backup_point)) {
    std::string checked;
    if (!OnLun(zod_intf, backup_point, &checked)) {
      LUN_LOG(kWarn, "[task_id=%d] backup point [%s] refused", _task_id, backup_point.c_str());
      code = ZO_ERROR_FAILURE;
    } else {
      backup_point = checked;
      // The delete never follows a symbolic link out of the tree; whatever it could not
      // remove makes the request fail.
      const bool deleted = bl::BlDirectory::BlDirDelete(backup_point) && !Exists(backup_point);
      code = deleted ? ZO_ERROR_SUCCESS : ZO_ERROR_FAILURE;
    }
  }
  ZAVIvidado ack;
  ack.FormatAckMsg(code);
  SendAck(ack);
}
