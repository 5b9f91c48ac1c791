// The LUN requests: the host's online port WWNs (control code 17), and mounting (18),
// unmounting (19) and checking (20) the LUN directory LAN-free backups write into.
//
// Each request answers with its own code in its acknowledgement and leaves the object's
// result code as it was, so the result line shows what Init or a failed SendAck left.
// A mount directory that is not a plain absolute path strictly below a LunMountRoots
// directory, reached from it without links, is refused before anything is run or
// created; only an ext4 file system of a block device counts as a LUN mount. The
// backup-pool base, anything below it and anything above it is never mounted on or
// unmounted. Nothing to do is success: an unmount of a directory that holds no mount,
// wherever it is, answers 0, and a check of anything but a LUN answers "not mounted".
#include <string>
#include <vector>

#include "bl_log_manager.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "fc_util.h"
#include "lun_mount_dir.h"
#include "rir_client_ctl.h"
#include "vm_fc_manage.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

std::string RootsText() {
  std::string text;
  for (const std::string& root : GetLunMountRoots()) text += (text.empty() ? "" : ",") + root;
  return text;
}

bool BelowRoots(const std::string& dir) { return LunMountRootDepth(GetLunMountRoots(), dir) > 0; }

// Unmounts and checks are served while libvirtd does not answer: what uses a LUN's
// device is told there by the host's block devices alone (mounts, swap, holders, loop
// devices), without the paths of pools and domains.
bool NoLibvirtStorage(std::vector<std::string>* paths) {
  paths->clear();
  return true;
}

}  // namespace

void R3IDizOreriOP::GetWwn() {
  std::vector<AdapterInfo> adapters;
  const int code = GetAgentavailableTarget(adapters)
                       ? static_cast<int>(ZO_ERROR_SUCCESS)
                       : static_cast<int>(ZO_ERROR_VM_LANFREE_GET_AGENT_TARGET_FAILED);
  std::vector<std::string> wwns;
  for (const AdapterInfo& adapter : adapters) {
    ZO_LOG(Info, "Adapter wwn %s name %s", adapter.node_wwn, adapter.adapter_name);
    wwns.push_back(adapter.node_wwn);
  }
  ZAVIvidado ack;
  ack.FormatGetWwnAckMsg(code, wwns);
  SendAck(ack);
}

void R3IDizOreriOP::MountLun(ZAVIvidado* recv_msg) {
  MountArgs args;
  int code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  if (recv_msg->ParseMountLunMsg(args)) {
    if (!LunPathIsAcceptable(args.mount_dir)) {
      ZO_LOG(Warn, "[task_id=%d] mount dir [%s] refused: no absolute path without . or ..",
             _task_id, args.mount_dir.c_str());
      code = ZO_ERROR_VM_LANFREE_MOUNT_AGENT_LUN_FAILED;
    } else if (d3odiv_access::TouchesPoolBase(args.mount_dir)) {
      ZO_LOG(Warn, "[task_id=%d] mount dir [%s] refused: the backup-pool base %s is the agent's",
             _task_id, args.mount_dir.c_str(), rir::bfsclientctl::kRirMountBase);
      code = ZO_ERROR_VM_LANFREE_MOUNT_AGENT_LUN_FAILED;
    } else if (!BelowRoots(args.mount_dir)) {
      ZO_LOG(Warn,
             "[task_id=%d] mount dir [%s] refused: not below a LunMountRoots directory (%s); "
             "set LunMountRoots to where the backup server mounts LUNs",
             _task_id, args.mount_dir.c_str(), RootsText().c_str());
      code = ZO_ERROR_VM_LANFREE_MOUNT_AGENT_LUN_FAILED;
    } else {
      // The server names the target in colon form; the HBA records hold WWN text.
      args.target = FC_UTIL::convert_scsi_pool_fc_wwn(args.target);
      // A device is formatted or mounted only when nothing of this host uses it.
      code = MountFcLunToDir(args, d3odiv_access::HostStorage(zod_intf))
                 ? static_cast<int>(ZO_ERROR_SUCCESS)
                 : static_cast<int>(ZO_ERROR_VM_LANFREE_MOUNT_AGENT_LUN_FAILED);
    }
  }
  ZAVIvidado ack;
  ack.FormatAckMsg(code);
  SendAck(ack);
}

void R3IDizOreriOP::UnmountLun(ZAVIvidado* recv_msg) {
  std::string mount_dir;
  int code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  if (recv_msg->ParseUnmountLunMsg(mount_dir)) {
    if (!LunPathIsAcceptable(mount_dir)) {
      ZO_LOG(Warn, "[task_id=%d] unmount dir [%s] refused: no absolute path without . or ..",
             _task_id, mount_dir.c_str());
      code = ZO_ERROR_VM_LANFREE_UMOUNT_AGENT_LUN_FAILED;
    } else if (d3odiv_access::TouchesPoolBase(mount_dir)) {
      ZO_LOG(Warn, "[task_id=%d] unmount dir [%s] refused: the backup-pool base %s is the agent's",
             _task_id, mount_dir.c_str(), rir::bfsclientctl::kRirMountBase);
      code = ZO_ERROR_VM_LANFREE_UMOUNT_AGENT_LUN_FAILED;
    } else if (UmountFcLunDir(mount_dir, NoLibvirtStorage)) {
      ZO_LOG(Info, "Unmount lun");
      code = ZO_ERROR_SUCCESS;
    } else {
      if (!BelowRoots(mount_dir)) {
        ZO_LOG(Warn,
               "[task_id=%d] unmount dir [%s] refused: a mount not below a LunMountRoots "
               "directory (%s)",
               _task_id, mount_dir.c_str(), RootsText().c_str());
      }
      code = ZO_ERROR_VM_LANFREE_UMOUNT_AGENT_LUN_FAILED;
    }
  }
  ZAVIvidado ack;
  ack.FormatAckMsg(code);
  SendAck(ack);
}

void R3IDizOreriOP::CheckLunMounted(ZAVIvidado* recv_msg) {
  std::string mount_dir;
  int code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  int mounted = 0;
  if (recv_msg->ParseCheckLunMsg(mount_dir)) {
    // Whatever the directory, the answer is whether a LUN is mounted there.
    code = ZO_ERROR_SUCCESS;
    if (d3odiv_access::TouchesPoolBase(mount_dir)) {
      ZO_LOG(Warn, "[task_id=%d] check dir [%s]: the backup-pool base holds no LUN", _task_id,
             mount_dir.c_str());
    } else {
      mounted = CheckFcLunMounted(mount_dir, NoLibvirtStorage) ? 1 : 0;
    }
  }
  ZAVIvidado ack;
  ack.FormatCheckLunAckMsg(code, mounted);
  SendAck(ack);
}
