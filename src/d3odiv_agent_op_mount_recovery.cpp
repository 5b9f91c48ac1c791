// Mount recovery: a new VM defined on a backup point's files after they were moved into
// the mount root and their chain rebased onto the moved names; and the parts that
// OS-mount recovery shares with it.
#include "d3odiv_agent_op_mount_recovery.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "bl_base64.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_markup.h"
#include "bl_time.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_common_qemu.h"
#include "zo_common_error.h"
#include "zo_common_info.h"
#include "zo_filesys.h"

// Carries out a mount recovery request and holds the helpers used on the way. DoMountRecoveryTask
// parses and checks the request, then under the process-wide lock starts the journal, reads the
// disk chains and hands over to MountRecoveryVm. That builds the domain XML first, because it
// settles the final name and UUID, then moves and rebases the files, gives the VM its own NVRAM
// and defines it. Steps that leave something behind are written to the journal beforehand, and
// D3ODivMountMoves keeps the list needed to undo the renames. A failed step becomes a result code,
// and the acknowledgement goes out in either case.
#define MOUNT_LOG(level, ...) \
  CommonLog(level, D3U_LOG, "", "", __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

// Uses lstat, so a symbolic link is not a regular file here even when its target is one; a missing
// path also gives false.
bool IsRegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Copies src to dst, which must not exist yet; dst is removed again when the copy fails.
bool CopyNewFile(const std::string& src, const std::string& dst) {
  // O_NOFOLLOW makes the open fail if the last component is a symbolic link, even one that
  // appeared after the caller's own check.
  const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  // With O_EXCL an existing dst fails here, so the unlink at the end can only remove a file that
  // this call created.
  const int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    close(in);
    return false;
  }
  char buffer[65536];
  bool ok = true;
  for (;;) {
    const ssize_t got = read(in, buffer, sizeof(buffer));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // write may take less than it was given: of 65536 bytes a first call may store 40000, and the
    // next then sends 25536 from offset 40000. A return of 0 counts as failure, since retrying it
    // could loop forever.
    for (ssize_t done = 0; done < got && ok;) {
      const ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      ok = put > 0;
      done += put > 0 ? put : 0;
    }
    if (!ok) break;
  }
  close(in);
  // Some file systems report a failed write only at close, so its result decides too whether the
  // copy is kept.
  if (close(out) != 0) ok = false;
  if (!ok) unlink(dst.c_str());
  return ok;
}

}  // namespace

// Not const: on success root may have been rewritten, so paths such as PointDir() must be built
// after this call.
bool D3ODivMountRequest::Valid() {
  if (!D3ODivIsCleanAbsolutePath(root) || D3ODivHasControlChar(root) ||
      !D3ODivIsPlainComponent(uuid) || !D3ODivIsPlainComponent(timestamp) ||
      !D3ODivIsNewVmName(name) || D3ODivHasControlChar(vswitch)) {
    return false;
  }
  // Resolved once; every later path starts from the resolved root.
  char resolved[PATH_MAX];
  // A root that cannot be resolved is kept as given and still passes. The loop below then trims
  // it: "/mnt/a//" becomes "/mnt/a", while "/" stays.
  if (realpath(root.c_str(), resolved) != nullptr) {
    root = resolved;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return true;
}

bool BeginMountJournal(D3ODivRestoreJournal& journal, const D3ODivMountRequest& request) {
  std::string temp = GetVmRecoveryTmpPath();
  if (temp.empty()) temp = "/tmp";
  // The root is recorded only once the journal has begun, and before the caller can record a move.
  // If either step fails the recovery does not start.
  return journal.BeginIn(temp, request.uuid) &&
         journal.Record(D3ODivRestoreJournal::kRoot, request.root);
}

std::mutex& D3ODivMountRecoveryLock() {
  // A function-local static is initialised once even when threads race here, and all callers get
  // the same mutex.
  static std::mutex lock;
  return lock;
}

std::string D3ODivMountFinalName(R3IDizOreriInterface& intf, const std::string& requested) {
  if (!intf.CheckSameName(requested)) return requested;
  // The stamp's blank turns into "_" because the name also becomes part of file names: "web" with
  // the stamp "D T" gives "web_D_T".
  std::string stamp = bl::BlTime::Now(bl::BlTime::REALTIME).ToMilliDateTime();
  const size_t blank = stamp.find(' ');
  if (blank != std::string::npos) stamp[blank] = '_';
  return requested + "_" + stamp;
}

bool D3ODivMountMoves::Move(const std::string& from, const std::string& to) {
  // Two disk chains may share a backing file. The second request for it finds the source already
  // gone, so without this check it would be refused as not a regular file.
  for (const auto& moved : _moved) {
    if (moved.first == from && moved.second == to) return true;
  }
  struct stat st;
  if (!IsRegularFile(from)) {
    MOUNT_LOG(4, "move %s to %s refused: not a regular file", from.c_str(), to.c_str());
    return false;
  }
  // rename(2) replaces what it finds: a file of that name may be another VM's disk.
  if (lstat(to.c_str(), &st) == 0 || errno != ENOENT) {
    MOUNT_LOG(4, "move %s to %s refused: the target exists", from.c_str(), to.c_str());
    return false;
  }
  // Recorded before the rename, so an interruption between the two leaves an entry for a move that
  // did not happen, not a moved file that nobody knows of.
  if (_journal != nullptr && !_journal->Record(D3ODivRestoreJournal::kMove, from, to)) return false;
  if (rename(from.c_str(), to.c_str()) != 0) {
    MOUNT_LOG(4, "move %s to %s failed, err:%d", from.c_str(), to.c_str(), errno);
    return false;
  }
  MOUNT_LOG(1, "exec = mv %s %s", from.c_str(), to.c_str());
  // Added only after the rename succeeded, so MoveBack does not try to return a file that never
  // left.
  _moved.emplace_back(from, to);
  return true;
}

// A rename that fails is logged and the rest still go back. The list is emptied either way, so a
// second call does nothing.
void D3ODivMountMoves::MoveBack() {
  for (auto it = _moved.rbegin(); it != _moved.rend(); ++it) {
    if (rename(it->second.c_str(), it->first.c_str()) != 0) {
      MOUNT_LOG(4, "move %s back to %s failed, err:%d", it->second.c_str(), it->first.c_str(),
                errno);
    }
  }
  _moved.clear();
}

bool D3ODivOwnNvram(std::string& domain_xml, const std::string& new_vm_uuid,
                    const std::vector<std::string>& source_files, std::string& created_file) {
  created_file.clear();
  bl::BlMarkup xml;
  if (!xml.SetDoc(domain_xml)) return false;
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem() || !xml.FindElem("os") || !xml.IntoElem() ||
      !xml.FindElem("nvram")) {
    // Without an nvram element there is no file to share: the XML stays as it was and created_file
    // stays empty.
    return true;
  }
  const std::string source = xml.GetData();
  const std::string dir = std::string(D3ODIV_NVRAM_DIR) + "/";
  // Only the source VM's own variables file is copied: the saved XML comes from
  // storage, and another path would hand a host file or another VM's variables over.
  const bool own =
      std::find(source_files.begin(), source_files.end(), source) != source_files.end();
  // The prefix test must come before substr, which throws when source is shorter than dir. The
  // single-component test then refuses names in deeper directories, such as dir + "x/a.fd".
  if (own && source.compare(0, dir.size(), dir) == 0 &&
      D3ODivIsSingleComponent(source.substr(dir.size())) && IsRegularFile(source)) {
    // MountRecoveryVm records this same path in the journal beforehand; change both together.
    const std::string copy = dir + new_vm_uuid + "_VARS.fd";
    if (!CopyNewFile(source, copy)) {
      MOUNT_LOG(4, "copy nvram %s to %s failed, err:%d", source.c_str(), copy.c_str(), errno);
      return false;
    }
    created_file = copy;
    xml.SetData(copy);
  } else {
    xml.RemoveElem();
  }
  domain_xml = xml.GetDoc();
  return true;
}

// ---------------------------------------------------------------------------
// The operation.

bool R3IDizOreriOP::DoMountRecoveryTask(ZAVIvidado* recv_msg) {
  D3ODivMountRequest request;
  bool power_on = false;
  std::string new_vm_uuid;
  // This is the code the server gets. The finer code that MountRecoveryVm leaves in _error_code is
  // overwritten with it further down.
  int result = ZO_ERROR_SUCCESS;
  if (!recv_msg->ParseMountRecoveryMsg(request.root, request.uuid, request.timestamp,
                                       request.name, request.vswitch, power_on)) {
    result = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  } else if (!request.Valid()) {
    MOUNT_LOG(4, "[task_id = %d]refused mount recovery: root, uuid, timestamp or vm name "
              "is not a plain path", _task_id);
    result = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  } else {
    MOUNT_LOG(2, "[task_id = %d]start mount recovery vm task and vm_name = %s", _task_id,
              request.name.c_str());
    // Held from the start of the journal through the power-on attempt, so the choice of a free
    // name and the definition that takes it are one step for other recoveries. It is released
    // before the acknowledgement is sent.
    std::lock_guard<std::mutex> guard(D3ODivMountRecoveryLock());
    BackupVmInfo vm_info;
    if (!BeginMountJournal(_journal, request)) {
      result = ZO_ERROR_VM_RECOVER_FULL_DATA_FAILED;
    } else if (!GetRecoveryVmInfo(vm_info, request.PointDir() + "/" + D3ODIV_BACKUP_VM_INFO_NAME)) {
      result = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    } else if (!MountRecoveryVm(request, vm_info, new_vm_uuid)) {
      result = ZO_ERROR_VM_RECOVER_FULL_DATA_FAILED;
    } else if (power_on && !zod_intf->RebootVm(new_vm_uuid)) {
      // By now the VM is defined and owns its files, so a failed start is only logged and the
      // result stays ZO_ERROR_SUCCESS.
      MOUNT_LOG(4, "Power on vm [%s] failed.\n", request.name.c_str());
    }
  }
  // Reached by refused requests as well, so Done() has to cope with a journal that was never
  // begun.
  _journal.Done();
  // The end line and the result line carry the code the server gets; the step that
  // failed has logged its own reason.
  _error_code = result;
  MOUNT_LOG(2, "[task_id = %d]end mount recovery vm task and recovery vm_name: %s, errcode=%d",
            _task_id, request.name.c_str(), static_cast<int>(_error_code));
  ZAVIvidado ack;
  // new_vm_uuid can be set even on failure, because it is generated before the files are moved;
  // result tells whether the VM exists. The return value reports only whether the acknowledgement
  // was sent.
  ack.FormatMountRecoveryAckMsg(result, new_vm_uuid);
  return SendAck(ack);
}

bool R3IDizOreriOP::MountRecoveryVm(D3ODivMountRequest request, BackupVmInfo vm_info,
                                    std::string& new_vm_uuid) {
  _error_code = ZO_ERROR_SUCCESS;
  std::string vm_name = request.name;
  // Only reads files, so a failure here leaves nothing to undo. It may change vm_name, which is
  // why the prefixes below use that and not request.name.
  std::string vm_xml =
      RebuildVmConfigForMountRecocery(request.PointDir() + "/" + request.uuid + ".xml", request,
                                      vm_info._disks_backing_chain, vm_name, new_vm_uuid);
  if (vm_xml.empty()) {
    _error_code = ZO_ERROR_CONFIG_INVALID;
    MOUNT_LOG(4, "[task_id = %d]Init vm xml failed, vmname=%s", _task_id, request.name.c_str());
    return false;
  }
  // The destructor does not undo anything: a failing path after the first move has to call
  // MoveBack itself.
  D3ODivMountMoves moves(&_journal);
  const std::string own_nvram = std::string(D3ODIV_NVRAM_DIR) + "/" + new_vm_uuid + "_VARS.fd";
  if (!_journal.Record(D3ODivRestoreJournal::kDomain, new_vm_uuid) ||
      !_journal.Record(D3ODivRestoreJournal::kCreatedFile, own_nvram)) {
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  // With root /mnt/r and the VM name web, /mnt/r/{uuid}/{ts}/a.img becomes /mnt/r/web_a.img. On
  // failure the callee has already moved the files back.
  if (!PrepareDoMountRecovery(vm_info, request.PointDir() + "/",
                              request.root + "/" + vm_name + "_", moves)) {
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  std::string nvram_copy;
  if (!D3ODivOwnNvram(vm_xml, new_vm_uuid, d3odiv_access::VmNvramFiles(*zod_intf, request.uuid),
                      nvram_copy) ||
      !_DefineRestoredVm(vm_xml, {D3ODivChainVolumes(vm_info._disks_backing_chain,
                                                     request.root + "/" + vm_name + "_", true),
                                  true, nvram_copy, "", new_vm_uuid})) {
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
    // The name is filled in only after a complete copy, so when the copy itself failed there is
    // nothing to delete here.
    if (!nvram_copy.empty()) unlink(nvram_copy.c_str());
    moves.MoveBack();
    return false;
  }
  // From here the files belong to the defined VM. What remains in the point directory is deleted,
  // and a failure to do so does not fail the recovery.
  moves.Keep();
  DirDelete(request.PointDir());
  return true;
}

bool R3IDizOreriOP::PrepareDoMountRecovery(BackupVmInfo& vm_info, const std::string& old_prefix,
                                           const std::string& new_prefix,
                                           D3ODivMountMoves& moves) {
  // Chains run from the top file down to the base. For [s2, s1, base], s2 is rebased onto s1 once
  // s1 has moved, then s1 onto base; base itself is not rebased. image starts empty for each
  // chain, so disks are not linked to one another.
  for (const std::vector<D3ODivDisk>& chain : vm_info._disks_backing_chain) {
    std::string image;  // the newer file, which names the one at hand as its backing file
    for (const D3ODivDisk& file : chain) {
      // Only the file name of the recorded path counts, as the file is looked up in the point
      // directory.
      const std::string name = D3ODivPathLastComponent(file._path);
      const std::string moved = new_prefix + name;
      if (!moves.Move(old_prefix + name, moved)) {
        moves.MoveBack();
        return false;
      }
      // Only the header changes: the image names its backing file at its new path.
      if (!image.empty() && !RebaseBackingstore(moved, image, file._disk_type)) {
        MOUNT_LOG(4, "rebase %s onto %s failed", image.c_str(), moved.c_str());
        moves.MoveBack();
        return false;
      }
      image = moved;
    }
  }
  return true;
}

std::string R3IDizOreriOP::RebuildVmConfigForMountRecocery(const std::string& vm_xml_path,
                                                           const D3ODivMountRequest& request,
                                                           const D3ODivDiskChainList& chains,
                                                           std::string& vm_name,
                                                           std::string& new_vm_uuid) {
  bl::BlMarkup xml;
  if (!xml.Load(vm_xml_path)) {
    MOUNT_LOG(4, "Load xml file failed, xml file: %s", vm_xml_path.c_str());
    return "";
  }
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem() || !xml.FindElem("name")) {
    MOUNT_LOG(4, "domain not found");
    return "";
  }
  // Must be settled before the disk loop, whose paths contain the name.
  vm_name = D3ODivMountFinalName(*zod_intf, request.name);
  xml.SetData(vm_name);
  // Without a uuid element libvirt would choose one that the server never learns.
  if (!xml.FindElem("uuid")) {
    MOUNT_LOG(4, "uuid not found");
    return "";
  }
  new_vm_uuid = bl::BlFunction::BlGenerateUUID();
  xml.SetData(new_vm_uuid);
  // The title is optional, unlike name, uuid and devices, whose absence ends the rebuild with an
  // empty string.
  if (xml.FindElem("title")) {
    xml.SetData(bl::BlBase64::Encode(vm_name.data(), static_cast<int>(vm_name.size())));
  }
  if (!xml.FindElem("devices")) {
    MOUNT_LOG(4, "devices not found");
    return "";
  }
  xml.IntoElem();
  // A disk's position can identify its chain only when the counts agree: with three data disks and
  // two chains, index 1 need not mean the same disk in both.
  const bool by_position = D3ODivCountDataDisks(xml.GetDoc()) == chains.size();
  size_t index = 0;
  while (xml.FindElem("disk")) {
    const std::string device = xml.GetAttrib("device");
    if (device.empty()) {
      MOUNT_LOG(4, "device not found");
      return "";
    }
    // Skipped before index advances, so index counts data disks only: for disk, cdrom, disk the
    // two data disks get 0 and 1.
    if (device != "disk") continue;
    // The disk runs on the top file of the chain it holds, with that file's format. A
    // disk that the backup point does not hold would name a file that is not there.
    const std::vector<D3ODivDisk>* chain = D3ODivChainOfDisk(xml, chains, index++, by_position);
    if (chain == nullptr) {
      MOUNT_LOG(4, "disk not in the backup point: %s", xml.GetSubDoc().c_str());
      return "";
    }
    const std::string file = D3ODivPathLastComponent(chain->front()._path);
    // This path must match the target that PrepareDoMountRecovery moves the file to, or the VM
    // would be defined on a file that does not exist.
    if (!D3ODivPointDiskAt(xml, request.root + "/" + vm_name + "_" + file,
                           chain->front()._disk_type, false)) {
      MOUNT_LOG(4, "source not found");
      return "";
    }
  }
  D3ODivBridgeInterfaces(xml, request.vswitch);
  return xml.GetDoc();
}
