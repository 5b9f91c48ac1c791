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
//
// Whatever a request does on the directory's file system runs as bounded work on its
// storage (the LUN's device once it is mounted): a LUN that hangs costs that request its
// deadline and answers its failure ("not mounted" for a check), and a further request
// on it answers at once.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <string>
#include <vector>

#include "bl_log_manager.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_restore_journal.h"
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

// A block device's storage, as D3ODivFindStorage names the mount of its file system.
std::string DeviceStorage(dev_t device) {
  return "storage " + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// The steps of a LUN request's bounded work: stopped once given up, a device found to
// mount is the storage the work is on from then, one that already hangs is left, and
// a format still running once given up is killed.
LunStepHooks BoundedLunSteps() {
  LunStepHooks hooks;
  hooks.device_found = [](dev_t device) { D3ODivWorkNowOn(DeviceStorage(device)); };
  hooks.goes_on = [] { return D3ODivWorkGoesOn(); };
  hooks.device_hangs = [](dev_t device) { return D3ODivStorageHangs(DeviceStorage(device)); };
  hooks.on_device = [](const std::function<bool()>& run) {
    return D3ODivRunProgramsOnStorage(D3ODivReplayTimeout(), run);
  };
  return hooks;
}

}  // namespace

bool R3IDizOreriOP::_RunOnLun(const std::string& dir, std::function<void()> work) {
  static const D3ODivHangLines kLunLines = {
      "[task_id=%d] LUN directory %s: its storage still does not answer an earlier request: "
      "the request fails",
      "[task_id=%d] LUN directory %s did not answer within %d s: the request fails, nothing "
      "was done on it",
      "[task_id=%d] LUN directory %s did not answer within %d s: the request fails"};
  return _RunOnStorageOf(dir, kLunLines, std::move(work));
}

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
    code = ZO_ERROR_VM_LANFREE_MOUNT_AGENT_LUN_FAILED;
    if (!LunPathIsAcceptable(args.mount_dir)) {
      ZO_LOG(Warn, "[task_id=%d] mount dir [%s] refused: no absolute path without . or ..",
             _task_id, args.mount_dir.c_str());
    } else {
      auto mounted = std::make_shared<bool>(false);
      if (_RunOnLun(args.mount_dir, [this, args, mounted]() mutable {
            *mounted = _MountLunWork(args);
          }) &&
          *mounted) {
        code = ZO_ERROR_SUCCESS;
      }
    }
  }
  ZAVIvidado ack;
  ack.FormatAckMsg(code);
  SendAck(ack);
}

bool R3IDizOreriOP::_MountLunWork(MountArgs& args) {
  if (d3odiv_access::TouchesPoolBase(args.mount_dir)) {
    ZO_LOG(Warn, "[task_id=%d] mount dir [%s] refused: the backup-pool base %s is the agent's",
           _task_id, args.mount_dir.c_str(), rir::bfsclientctl::kRirMountBase);
    return false;
  }
  if (!BelowRoots(args.mount_dir)) {
    ZO_LOG(Warn,
           "[task_id=%d] mount dir [%s] refused: not below a LunMountRoots directory (%s); "
           "set LunMountRoots to where the backup server mounts LUNs",
           _task_id, args.mount_dir.c_str(), RootsText().c_str());
    return false;
  }
  // The server names the target in colon form; the HBA records hold WWN text.
  args.target = FC_UTIL::convert_scsi_pool_fc_wwn(args.target);
  // Each directory the mount makes is recorded before it is made, and with its identity
  // once made; a failed mount removes them again, each only while it is still the empty
  // directory it made. A directory that was there, or that someone else made first, is
  // not the request's. What an interrupted mount left (its directories) is undone first,
  // or waited for where the replay at start-up is undoing it: a directory it made must
  // not go from under this mount.
  D3ODivReplayOwnRecords("lun");
  // Given up while a replay hung: its failure is answered, nothing more is made.
  if (!D3ODivWorkGoesOn()) return false;
  D3ODivRestoreJournal record;
  LunStepHooks hooks = BoundedLunSteps();
  hooks.making_dir = [&record](const std::string& path) {
    return (record.Open() || record.Begin("lun")) &&
           record.Record(D3ODivRestoreJournal::kMadeDir, path);
  };
  hooks.dir_made = [&record](const std::string& path, const struct stat* made) {
    return made != nullptr
               ? record.Record(D3ODivRestoreJournal::kMadeDir, path, D3ODivStatIdentity(*made))
               : record.Record(D3ODivRestoreJournal::kNotMade, path);
  };
  hooks.ended = [&record](bool mounted) {
    if (record.Open()) record.End(mounted);
  };
  // A device is formatted or mounted only when nothing of this host uses it.
  const bool mounted = MountFcLunToDir(args, d3odiv_access::HostStorage(zod_intf), hooks);
  if (record.Open()) record.End(mounted);
  return mounted;
}

void R3IDizOreriOP::UnmountLun(ZAVIvidado* recv_msg) {
  std::string mount_dir;
  int code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  if (recv_msg->ParseUnmountLunMsg(mount_dir)) {
    code = ZO_ERROR_VM_LANFREE_UMOUNT_AGENT_LUN_FAILED;
    if (!LunPathIsAcceptable(mount_dir)) {
      ZO_LOG(Warn, "[task_id=%d] unmount dir [%s] refused: no absolute path without . or ..",
             _task_id, mount_dir.c_str());
    } else {
      auto unmounted = std::make_shared<bool>(false);
      if (_RunOnLun(mount_dir, [this, mount_dir, unmounted] {
            *unmounted = _UnmountLunWork(mount_dir);
          }) &&
          *unmounted) {
        code = ZO_ERROR_SUCCESS;
      }
    }
  }
  ZAVIvidado ack;
  ack.FormatAckMsg(code);
  SendAck(ack);
}

bool R3IDizOreriOP::_UnmountLunWork(const std::string& mount_dir) {
  if (d3odiv_access::TouchesPoolBase(mount_dir)) {
    ZO_LOG(Warn, "[task_id=%d] unmount dir [%s] refused: the backup-pool base %s is the agent's",
           _task_id, mount_dir.c_str(), rir::bfsclientctl::kRirMountBase);
    return false;
  }
  if (UmountFcLunDir(mount_dir, NoLibvirtStorage, BoundedLunSteps())) {
    ZO_LOG(Info, "Unmount lun");
    return true;
  }
  if (!BelowRoots(mount_dir)) {
    ZO_LOG(Warn,
           "[task_id=%d] unmount dir [%s] refused: a mount not below a LunMountRoots "
           "directory (%s)",
           _task_id, mount_dir.c_str(), RootsText().c_str());
  }
  return false;
}

void R3IDizOreriOP::CheckLunMounted(ZAVIvidado* recv_msg) {
  std::string mount_dir;
  int code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  int mounted = 0;
  if (recv_msg->ParseCheckLunMsg(mount_dir)) {
    // Whatever the directory, the answer is whether a usable LUN is mounted there: one
    // that does not answer is none.
    code = ZO_ERROR_SUCCESS;
    auto found = std::make_shared<bool>(false);
    if (_RunOnLun(mount_dir, [this, mount_dir, found] {
          if (d3odiv_access::TouchesPoolBase(mount_dir)) {
            ZO_LOG(Warn, "[task_id=%d] check dir [%s]: the backup-pool base holds no LUN",
                   _task_id, mount_dir.c_str());
            return;
          }
          *found = CheckFcLunMounted(mount_dir, NoLibvirtStorage, BoundedLunSteps());
        }) &&
        *found) {
      mounted = 1;
    }
  }
  ZAVIvidado ack;
  ack.FormatCheckLunAckMsg(code, mounted);
  SendAck(ack);
}
