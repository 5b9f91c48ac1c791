// LUN backup points: naming a backup point with its occupied size (control code 22)
// and deleting one (23). Both answer with their own code and leave the object's result
// code as it was. A path that is not a plain absolute path below "/", or that does not
// lie on a mounted LUN outside the storage pools' directories, is neither read nor
// deleted: code 22 answers it as a directory it cannot read (360, whatever the
// api_type), code 23 as a failed deletion. Code 22 also reads the LUN's mount point
// itself; code 23 never deletes it. A path that names nothing has nothing to delete: 0.
// Replies name the point as the server did; the resolved path stays inside. Both reach
// the directory from the LUN's held mount directory by descriptor (D3ODivLunPlace):
// code 22 measures it there, code 23 deletes it from its held parent. A directory on the
// way that its owner swaps for a link never leads either off the LUN.
//
// Both run on the LUN as bounded work on its storage (R3IDizOreriOP::_RunOnLun): a LUN
// that hangs answers 360 or a failed deletion within the deadline, and a delete given
// up removes nothing more.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bl_directory.h"
#include "bl_log_manager.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_lun_place.h"
#include "d3odiv_common.h"
#include "vm_fc_manage.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_filesys.h"
#include "zo_log.h"

namespace {

// A plain absolute path at which nothing lies (a part on the way missing included).
bool NamesNothing(const std::string& path) {
  struct stat st;
  return LunPathIsAcceptable(path) && lstat(path.c_str(), &st) != 0 &&
         (errno == ENOENT || errno == ENOTDIR);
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
    code = ZO_ERROR_BP_FIND_BACKUP_DIR_FAILED;
    struct Found {
      int code = ZO_ERROR_BP_FIND_BACKUP_DIR_FAILED;
      std::string backup_point;
      int64_t size = 0;
    };
    auto found = std::make_shared<Found>();
    if (!LunPathIsAcceptable(backup_dir) || zod_intf == nullptr) {
      ZO_LOG(Warn, "[task_id=%d] backup dir [%s] refused", _task_id, backup_dir.c_str());
    } else if (_RunOnLun(backup_dir, [this, backup_dir, api_type, found] {
                 _FindLunBackupPoint(backup_dir, api_type, &found->code, &found->backup_point,
                                     &found->size);
               })) {
      code = found->code;
      backup_point = found->backup_point;
      size = found->size;
    }
  }
  ZAVIvidado ack;
  ack.FormatGetLunBackupPointAckMsg(code, backup_point, size);
  SendAck(ack);
}

void R3IDizOreriOP::_FindLunBackupPoint(const std::string& backup_dir, BackupType api_type,
                                        int* code, std::string* backup_point, int64_t* size) {
  *code = ZO_ERROR_SUCCESS;
  // The LUN's mount point itself is a directory of backup points too.
  std::string checked;
  D3ODivLunDirs lun;
  const int dir_fd =
      d3odiv_access::MayReadLunDir(*zod_intf, backup_dir, &checked) ? lun.Hold(checked) : -1;
  D3ODivFd newest_fd;
  int measured = -1;  // the point's descriptor, -1 when there is none to measure
  if (dir_fd < 0) {
    // Whatever the api_type, a directory off the LUN is one that cannot be read.
    ZO_LOG(Warn, "[task_id=%d] backup dir [%s] refused", _task_id, backup_dir.c_str());
    *code = ZO_ERROR_BP_FIND_BACKUP_DIR_FAILED;
  } else if (api_type == Z3OVIR) {
    // Backups through the platform's API: each is a sub-directory, the newest wins.
    const std::string newest = GetAbsApiBackupDirAt(dir_fd, checked);
    if (newest.empty()) {
      *code = ZO_ERROR_BP_FIND_BACKUP_DIR_FAILED;
    } else {
      const std::string name = bl::BlDirectory::BlGetCurrentPath(newest);
      newest_fd = D3ODivFd(D3ODivOpenBeneath(dir_fd, name, O_RDONLY | O_DIRECTORY));
      measured = newest_fd.get();
      *backup_point = backup_dir + "/" + name;
    }
  } else {
    *backup_point = backup_dir;
    measured = dir_fd;
  }
  uint64_t occupied = 0;
  if (measured >= 0 && GetDirRecursiveOccupyDiskSizeAt(measured, checked, occupied)) {
    *size = static_cast<int64_t>(occupied);
  }
}

void R3IDizOreriOP::DelLunBackupPoint(ZAVIvidado* recv_msg) {
  std::string backup_point;
  int code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  if (recv_msg->ParseDelLunBackupPointMsg(backup_point)) {
    code = ZO_ERROR_FAILURE;
    auto result = std::make_shared<int>(ZO_ERROR_FAILURE);
    if (_RunOnLun(backup_point, [this, backup_point, result] {
          *result = _DeleteLunBackupPoint(backup_point);
        })) {
      code = *result;
    }
  }
  ZAVIvidado ack;
  ack.FormatAckMsg(code);
  SendAck(ack);
}

int R3IDizOreriOP::_DeleteLunBackupPoint(const std::string& backup_point) {
  std::string checked;
  if (NamesNothing(backup_point)) return ZO_ERROR_SUCCESS;
  if (!OnLun(zod_intf, backup_point, &checked)) {
    ZO_LOG(Warn, "[task_id=%d] backup point [%s] refused", _task_id, backup_point.c_str());
    return ZO_ERROR_FAILURE;
  }
  // A directory on the way swapped for a link stops the delete (ELOOP). The LUN's mount
  // point itself is never deleted.
  D3ODivLunPlace lun;
  if (!lun.Open(checked) || lun.rel().empty()) return ZO_ERROR_FAILURE;
  const std::string name = D3ODivRelName(lun.rel());
  const D3ODivFd parent = lun.OpenDir(D3ODivRelParent(lun.rel()));
  if (!parent.ok()) {
    // Gone meanwhile: nothing left to delete.
    if (errno == ENOENT) return ZO_ERROR_SUCCESS;
    ZO_LOG(Warn, "[task_id=%d] backup point [%s] refused: %s is not reached on the LUN "
           "without links, errno=%d", _task_id, backup_point.c_str(), checked.c_str(), errno);
    return ZO_ERROR_FAILURE;
  }
  // The delete never follows a symbolic link out of the tree and refuses a tree that
  // holds a mount point; whatever it could not remove makes the request fail. Given up,
  // it removes nothing more.
  struct stat st;
  const bool deleted =
      bl::BlDirectory::BlDirDeleteAt(parent.get(), name, [] { return D3ODivWorkGoesOn(); }) &&
      fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  return deleted ? ZO_ERROR_SUCCESS : ZO_ERROR_FAILURE;
}
