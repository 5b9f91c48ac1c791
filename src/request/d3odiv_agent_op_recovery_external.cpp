// Whole-VM recovery of backup points taken through external snapshots: point 0 holds
// every disk's whole chain, each later point overlays on files of earlier points. Each
// disk becomes one flat volume, then the VM is defined (over the original or as new).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "bl_data_file.h"
#include "bl_directory.h"
#include "bl_file.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_op_staged_swap.h"
#include "d3odiv_agent_op_restored_mark.h"
#include "d3odiv_common_qemu.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

int LocalFileCopy(std::string src, std::string dst) {
  bl::BlDataFile in, out;
  // The source is only read: a missing one is a failure, never an empty copy.
  if (!in.Open(src, true, false, false)) {
    ZO_LOG(Error, "open file failed,file=%s", src.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  if (!out.Open(dst, false, false, false)) {
    ZO_LOG(Error, "open file failed,file=%s", dst.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  D3ODivBlock buffer = D3ODivNewBlock();
  if (!buffer) return ZO_ERROR_MEMORY_ALLOC_FAILED;
  for (int64_t offset = 0;;) {
    int64_t got = 0;
    if (!in.Read(buffer.get(), offset, D3ODIV_DATA_BLOCK_SIZE, &got)) {
      ZO_LOG(Error, "Read data failed, offset= %llu,file=%s",
             static_cast<unsigned long long>(offset), src.c_str());
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    if (got == 0) {
      // Written in place and cut to the copy's length at the end, never emptied
      // first: ext4 flushes a file truncated to 0 inside close().
      struct stat st;
      const bool cut = fstat(out.GetFileHandle(), &st) == 0 &&
                       (!S_ISREG(st.st_mode) || st.st_size == offset ||
                        ftruncate(out.GetFileHandle(), offset) == 0);
      return cut ? ZO_ERROR_SUCCESS : ZO_ERROR_FLOP_WRITE_FAILED;
    }
    if (!D3ODivWriteAt(out.GetFileHandle(), buffer.get(), static_cast<uint64_t>(offset),
                       static_cast<uint64_t>(got))) {
      ZO_LOG(Error, "write data failed, offset= %llu,file=%s",
             static_cast<unsigned long long>(offset), dst.c_str());
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    offset += got;
  }
}

bool R3IDizOreriOP::FullRecoveryV7(const std::string& backup_vm_config,
                                   const std::string& new_vm_name, const std::string& vswitch,
                                   const D3ODivStoragePool& storage_pool, bool isOrigin,
                                   const D3ODivDiskChainList& chains,
                                   const std::string& current_xml,
                                   const std::string& point_uuid,
                                   const std::string& current_form) {
  std::string xml;
  if (isOrigin) {
    xml = RebuildVmConfigForOrignalFullRecovery(backup_vm_config, chains);
    if (!xml.empty() && !current_xml.empty()) {
      xml = D3ODivKeepUnrestoredDisks(xml, current_xml, chains);
    }
  } else {
    _new_vm_uuid = bl::BlFunction::BlGenerateUUID();
    D3ODivNewVmXmlArgs args;
    args.pool_path = storage_pool._path;
    args.pool_is_block = D3ODivPoolTypeIsBlock(storage_pool._pool_type);
    args.new_vm_uuid = _new_vm_uuid;
    args.new_vm_name = new_vm_name;
    args.vswitch = vswitch;
    xml = RebuildVmConfigForFullRecovery(backup_vm_config, chains, args);
  }
  if (xml.empty()) {
    _error_code = ZO_ERROR_CONFIG_INVALID;
    return false;
  }
  // One filter run: what is saved for start-up is what is defined.
  D3ODivDefineArgs define{
      D3ODivChainVolumes(chains, isOrigin ? "" : D3ODivNewVolumePrefix(storage_pool._path,
                                                                       new_vm_name)),
      !isOrigin, "", current_xml, _new_vm_uuid};
  if (!isOrigin) define.point_uuid = point_uuid;
  std::string filtered = _FilterDefinition(xml, define);
  const bool staged = isOrigin && !_staged_suffix.empty();
  // This request's own mark on what it defines: a replay tells by it this define, should
  // it land late, from its undo's define of the VM as it was or from a retry's.
  const std::string token = D3ODivNewRestoreToken();
  // A new VM is marked with its point and its volumes as they are now, complete, so that
  // the server's retry of a request whose answer it lost finds it.
  std::string states;
  if (!isOrigin && !_OnPools([&] {
        states = D3ODivVolumeStates(define.volumes);
        return true;
      })) {
    return false;
  }
  if (filtered.empty() || token.empty() || !D3ODivMarkRestoreToken(filtered, token) ||
      (!isOrigin && !_MarkRebuild(filtered, point_uuid, states))) {
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
    return false;
  }
  // A disk that named a pool volume names it again where the file restored is that volume.
  _defined_xml = isOrigin && !current_form.empty()
                     ? D3ODivKeepVolumeDisks(filtered, current_form, current_xml)
                     : filtered;
  D3ODivStagedSwap swap;
  if (staged) {
    BackupVmInfo replaced;
    replaced._vm_uuid = _new_vm_uuid;
    replaced._disks_backing_chain = chains;
    std::vector<std::string> restored;
    for (const std::vector<D3ODivDisk>& chain : chains) {
      for (const D3ODivDisk& file : chain) restored.push_back(file._path);
    }
    if ((zod_intf->HasDomain(_new_vm_uuid) == 1 &&
         (!_RecordOldSnapshots(_new_vm_uuid, &_old_snapshots) ||
          !_RecordOldCheckpoints(_new_vm_uuid))) ||
        !_ReplaceByStagedVolumes(replaced, restored, filtered, current_xml, &swap)) {
      return false;
    }
  }
  // The snapshots the restored images hold, read from them in their places (a flattened
  // chain holds none: each one dropped is named in a line).
  std::vector<D3ODivVmSnapshot> kept;
  // Defined as a step that commits: never after the request answered a failure, and
  // watched when its libvirt connection is lost while libvirtd may still run it.
  if (!_RecordKeptSnapshots(_new_vm_uuid, _old_snapshots, define, &kept) ||
      !_journal.Record(D3ODivRestoreJournal::kDomain, _new_vm_uuid, token) ||
      !_CommitDefine(_defined_xml, staged)) {
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
    // The VM as it was, on its old disks; what cannot be put back its record puts back.
    if (staged) _EndStagedSwap(swap, false);
    return false;
  }
  if (staged) _EndStagedSwap(swap, true);
  // This definition supersedes a late define an earlier restore of the VM is watched for.
  if (isOrigin) D3ODivDropLateWatch(D3ODivLateDefineDir(D3ODIV_RECORD_DIR), _new_vm_uuid);
  if (!_RestoredWhileGoingOn(staged)) return true;
  if (isOrigin) {
    _KeepSnapshots(_new_vm_uuid, kept, _old_snapshots.size());
    _KeepCheckpoints(_new_vm_uuid);
  }
  _journal.Done();
  _error_code = ZO_ERROR_SUCCESS;
  return true;
}

namespace {

// LAN-free points are read only from the LUN: *dir becomes the resolved path that was
// checked.
bool OnLun(R3IDizOreriInterface& intf, std::string* dir) {
  std::string checked;
  if (!D3ODivIsCleanAbsolutePath(*dir) || !d3odiv_access::MayUseLanfreeDir(intf, *dir, &checked)) {
    return false;
  }
  *dir = checked;
  return true;
}

}  // namespace

namespace {
// Below the request's scratch directory: the point's files.
const char kPointFilesDir[] = "point-files";
}  // namespace

// What one external-snapshot recovery carries from point to point.
struct D3ODivExternalRecovery {
  std::string dir;                       // D, the recovery directory
  std::string info_path;                 // where each point's description is received
  D3ODivStoragePool pool;                // the target pool; empty UUID: the original place
  std::string current_xml;               // ORIGIN: the VM's definition before the restore
  std::string current_form;              // and its stored one, volume references as named
  D3ODivDiskChainList full_chains;       // point 0's chains, base _path = the new volume
  D3ODivDiskChainList original_chains;   // every point's files per disk, point 0's base last
  bool made_before = false;              // REBUILD: the VM an earlier request made of the
                                         // point is the answer (nothing more is done)
};

namespace {

// "/" + name, where name is one file name.
bool IsSlashName(const std::string& text) {
  return text.size() > 1 && text[0] == '/' && D3ODivIsSingleComponent(text.substr(1));
}

// The format the descriptions give for the file of that name; "" when none does. Never
// probed from the file: a raw disk's first bytes are the guest's to choose.
std::string KnownFormat(const D3ODivExternalRecovery& state, const std::string& name) {
  for (const std::vector<D3ODivDisk>& chain : state.original_chains) {
    for (const D3ODivDisk& file : chain) {
      if (D3ODivPathLastComponent(file._path) == name) return file._disk_type;
    }
  }
  return "";
}

// Opens the domain XML of a LAN-free point in the point's directory on the LUN, held in
// dirs: a result code. A directory without it holds no definition to restore (261), nor
// does one larger than a definition may be; one that cannot be reached, 63. Nothing is
// created on the LUN.
int OpenDomainXml(R3IDizOreriInterface& intf, D3ODivLunDirs& dirs, D3ODIV_RECOVERY_VMINFO& info,
                  D3ODivLunFile* file) {
  if (!OnLun(intf, &info.backup_point_path)) return ZO_ERROR_FLOP_OPEN_FAILED;
  const std::string name = info.uuid + ".xml";
  const std::string source = info.backup_point_path + "/" + name;
  const int dir_fd = dirs.Hold(info.backup_point_path);
  struct stat st;
  if (dir_fd >= 0 && D3ODivIsSingleComponent(name) &&
      fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    ZO_LOG(Error, "no domain xml in the backup point: %s", source.c_str());
    return ZO_ERROR_CONFIG_INVALID;
  }
  // Read through the descriptor checked here: no link, FIFO or file of another mount.
  if (file->Open(dir_fd, info.backup_point_path, name) != ZO_ERROR_SUCCESS) {
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  struct stat opened;
  if (stat(file->Path().c_str(), &opened) != 0 ||
      static_cast<uint64_t>(opened.st_size) > D3ODIV_DEFINITION_MAX_BYTES) {
    ZO_LOG(Error, "domain xml %s is larger than a definition may be (%s): refused", source.c_str(),
           D3ODivDefinitionOverBound().c_str());
    return ZO_ERROR_CONFIG_INVALID;
  }
  return ZO_ERROR_SUCCESS;
}

// The domain XML of a LAN-free point, from the LUN into D: a result code (see above).
int CopyDomainXml(R3IDizOreriInterface& intf, D3ODivLunDirs& dirs, D3ODIV_RECOVERY_VMINFO& info,
                  const std::string& xml_path) {
  D3ODivLunFile file;
  const int code = OpenDomainXml(intf, dirs, info, &file);
  return code != ZO_ERROR_SUCCESS ? code : LocalFileCopy(file.Path(), xml_path);
}

// Per disk: the files of every point, point 0's base (original path) last.
void RememberPoint(const BackupVmInfo& point, size_t k, D3ODivExternalRecovery* state) {
  for (size_t i = 0; i < point._disks_backing_chain.size(); ++i) {
    if (k == 0) {
      state->original_chains.push_back(point._disks_backing_chain[i]);
    } else if (i < state->original_chains.size()) {
      auto& all = state->original_chains[i];
      all.insert(all.begin(), point._disks_backing_chain[i].begin(),
                 point._disks_backing_chain[i].end());
    }
  }
}

// Every scratch file of point 0 committed down into its base volume, top first.
// The commits write the pool's volumes: bounded by their progress there.
bool FlattenFullChains(const D3ODivExternalRecovery& state) {
  return D3ODivRunProgramsOnStorage(D3ODivReplayTimeout(), [&] {
    for (const std::vector<D3ODivDisk>& chain : state.full_chains) {
      for (size_t j = 0; j + 1 < chain.size(); ++j) {
        const std::string scratch = state.dir + "/" + D3ODivPathLastComponent(chain[j]._path);
        if (!ExecQemuArgv({"qemu-img", "commit", "-q", "-f", chain[j]._disk_type, scratch})) {
          return false;
        }
        bl::BlFile::BlFileDelete(scratch);
      }
    }
    return true;
  });
}

}  // namespace

// Handles point k (its chains in `point`): creates and fills the base volumes of point 0,
// places every other file in D and merges later overlays down. Sets the result code.
bool R3IDizOreriOP::_RecoverExternalPoint(size_t k, BackupVmInfo& point,
                                          D3ODivExternalRecovery* state_ptr,
                                          const D3ODivStoragePool& pool,
                                          const std::string& new_vm_name, bool copy) {
  D3ODivExternalRecovery& state = *state_ptr;
  if (copy && (point._backup_chain.empty() || !OnLun(*zod_intf, &point._backup_chain.back()))) {
    ZO_LOG(Error, "backup point %zu names no usable directory", k);
    _error_code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    return false;
  }
  for (std::vector<D3ODivDisk>& chain : point._disks_backing_chain) {
    for (size_t j = 0; j < chain.size(); ++j) {
      D3ODivDisk& disk = chain[j];
      const D3ODivDisk described = disk;
      // The point's file names become names in the data directory: only plain names,
      // and never one that is there already (O_EXCL below, and the link's own check).
      const std::string plain = D3ODivPathLastComponent(disk._path);
      const std::string name = "/" + plain;
      const std::string scratch = state.dir + name;
      struct stat st;
      if (!D3ODivIsPlainComponent(plain) || lstat(scratch.c_str(), &st) == 0 ||
          errno != ENOENT) {
        ZO_LOG(Error, "backup point %zu: file name %s refused", k, plain.c_str());
        _error_code = ZO_ERROR_FLOP_OPEN_FAILED;
        if (copy) SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
        return false;
      }
      std::string target = scratch;
      if (k == 0 && j + 1 == chain.size()) {
        if (!CreateRootDisk(disk, pool, scratch, new_vm_name)) {
          if (_error_code == ZO_ERROR_SUCCESS) _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
          return false;
        }
        target = disk._path;
      } else {
        const int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600);
        if (fd < 0) {
          ZO_LOG(Error, "create %s failed, errno=%d", scratch.c_str(), errno);
          _error_code = ZO_ERROR_FLOP_OPEN_FAILED;
          if (copy) SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
          return false;
        }
        close(fd);
      }
      // The same bounds as the stream road: a raw base keeps its whole capacity (libvirt
      // made it that long) and no file takes more than its description allows.
      const D3ODivWriteBounds bounds = D3ODivBoundsOf(described);
      const uint64_t min_size = described._disk_type == "raw" ? bounds.max_end : 0;
      // A volume is written, read and named in headers through its descriptor, never
      // its name.
      const std::string through = _HeldPath(target);
      if (copy) {
        D3ODivLunFile source;
        if (!_OpenLunSource(point._backup_chain.back(), plain, &source)) return false;
        if (stat(source.Path().c_str(), &st) != 0 ||
            static_cast<uint64_t>(st.st_size) > bounds.max_end) {
          ZO_LOG(Error, "backup file %s is longer than its disk may be (%llu)", plain.c_str(),
                 static_cast<unsigned long long>(bounds.max_end));
          _error_code = ZO_ERROR_FLOP_OPEN_FAILED;
          SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
          return false;
        }
        if (!_CopyRecoveryFile(source.Path(), through, target == scratch ? 0 : min_size,
                               bounds)) {
          return false;
        }
      } else {
        const int code =
            target == scratch
                ? ReceiveFile(_socket_fd, target, bounds.max_end, bounds.data)
                : D3ODivReceiveIntoNewFile(_socket_fd, target, min_size, bounds.max_end,
                                           bounds.data, through);
        if (code != ZO_ERROR_SUCCESS) {
          _error_code = D3ODivStreamFailureCode(code);
          ZO_LOG(Error, "receive %s failed%s", target.c_str(),
                 code == ZO_ERROR_FLOP_WRITE_FAILED ? " (a local write failed)" : "");
          return false;
        }
      }
      // Read by the agent before any rebase or commit opens it; only point 0's base
      // stands alone, every other file is an overlay.
      if (!_CheckRestoredImage(through, disk._disk_type, k == 0 && j + 1 == chain.size(),
                               copy)) {
        return false;
      }
      if (!_HeldNamesHold()) {
        if (copy) SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
        return false;
      }
      if (k == 0 && j > 0) {
        const std::string above =
            ReadLinkFile(state.dir + "/" + D3ODivPathLastComponent(chain[j - 1]._path));
        if (!D3ODivRunProgramsOnStorage(D3ODivReplayTimeout(), [&] {
              return RebaseBackingstore(through, above, disk._disk_type);
            })) {
          _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
          return false;
        }
      }
      if (k > 0) {
        // The overlay names the file it was taken on; that file lies in D (or behind
        // the link to its volume) and takes the overlay's data.
        if (!IsSlashName(disk._backing_store)) {
          ZO_LOG(Error, "Invalid backing store: %s\n", disk._backing_store.c_str());
          _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
          return false;
        }
        const std::string backing = ReadLinkFile(state.dir + disk._backing_store);
        const std::string backing_format = KnownFormat(state, disk._backing_store.substr(1));
        // The commit writes the file behind the link, a volume in the pool.
        if (backing_format.empty() ||
            !D3ODivRunProgramsOnStorage(D3ODivReplayTimeout(), [&] {
              return RebaseBackingstore(backing, scratch, backing_format) &&
                     ExecQemuArgv({"qemu-img", "commit", "-q", "-f", disk._disk_type, scratch});
            })) {
          _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
          return false;
        }
        bl::BlFile::BlFileDelete(scratch);
      }
    }
  }
  if (k == 0) state.full_chains = point._disks_backing_chain;
  return true;
}

bool R3IDizOreriOP::_CheckExternalPointCount(D3ODIV_RECOVERY_VMINFO& info, bool copy) {
  const int64_t count = info.vm_size;
  // The count is checked before anything is read: a count the request cannot hold
  // would have the agent wait for streams it then refuses.
  if (count < 1) {
    ZO_LOG(Error, "bkpoint_storage_num %lld: no backup point to restore",
           static_cast<long long>(count));
    _error_code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    return false;
  }
  if (!copy) return true;
  // LAN-free: the named point lies on the LUN beside the VM's other points, one
  // directory each; a count above theirs names points that are not there.
  if (!OnLun(*zod_intf, &info.backup_point_path)) {
    ZO_LOG(Error, "backup point %s is not on a LUN", info.backup_point_path.c_str());
    _error_code = ZO_ERROR_FLOP_OPEN_FAILED;
    return false;
  }
  std::vector<std::string> dirs;
  const int parent_fd = _lun_dirs.Hold(bl::BlDirectory::BlGetParentPath(info.backup_point_path));
  if (parent_fd < 0 || !bl::BlDirectory::BlDirGetSubDirsAt(parent_fd, &dirs) ||
      static_cast<uint64_t>(count) > dirs.size()) {
    ZO_LOG(Error, "bkpoint_storage_num %lld: more than the %zu backup points beside %s",
           static_cast<long long>(count), dirs.size(), info.backup_point_path.c_str());
    _error_code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    return false;
  }
  return true;
}

bool R3IDizOreriOP::_ReadExternalPoint(const std::string& info_path, BackupVmInfo& point) {
  if (ReceiveFile(_socket_fd, info_path, D3ODIV_DESCRIPTION_MAX_BYTES) != ZO_ERROR_SUCCESS) {
    _error_code = ZO_ERROR_NETWORK_RECV_FAILED;
    return false;
  }
  const bool read = D3ODivReadBackupVmInfo(point, info_path);
  bl::BlFile::BlFileDelete(info_path);
  if (!read) {
    _error_code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    return false;
  }
  return true;
}

// Point 0 names the disks the recovery replaces; the original VM goes only then, once
// every volume's place is free and (copying) every file to read is on the LUN.
bool R3IDizOreriOP::_PrepareExternalPoints(const D3ODIV_RECOVERY_VMINFO& info,
                                           const BackupVmInfo& first,
                                           std::vector<BackupVmInfo>& lun_points,
                                           D3ODivExternalRecovery* state) {
  // Each disk becomes one flat volume at its base's place: nothing is collapsed there.
  D3ODivDiskChainList bases;
  for (const auto& chain : first._disks_backing_chain) {
    if (!chain.empty()) bases.push_back({chain.back()});
  }
  if (info.mode != ORIGIN && !zod_intf->GetTargetPoolInfo(info.storage_pool, state->pool)) {
    ZO_LOG(Error, "Get pool faiied, pool[%s].\n", info.storage_pool.c_str());
    _error_code = ZO_ERROR_STORAGE_POOL_GET_INFO_FAILED;
    return false;
  }
  // The server asks again for a restore whose answer it never got (killed at its define,
  // the VM completed since): answered by the VM made then, as on the stream's road.
  if (info.mode != ORIGIN && !_point_path.empty()) {
    BackupVmInfo made;
    made._vm_uuid = info.uuid;
    made._new_vm_name = info.rcv_vm_name;
    const D3ODivDefineArgs define{
        D3ODivChainVolumes(bases, D3ODivNewVolumePrefix(state->pool._path, info.rcv_vm_name)),
        true, "", "", ""};
    if (!_FindRestoredBefore(made, define, &state->made_before)) return false;
    if (state->made_before) return true;
  }
  if (info.mode != ORIGIN && !_AcceptPoolPlace(state->pool)) return false;
  // Over the original VM every pool directory it touches is held before anything
  // changes (_HoldOriginDirs).
  if (info.mode == ORIGIN && !_OnPools([&] {
        return _HoldOriginDirs(first._disks_backing_chain, info.uuid);
      })) {
    return false;
  }
  if (!_CheckRestoreTargets(bases, info.mode == ORIGIN ? nullptr : &state->pool,
                            info.rcv_vm_name, info.mode == ORIGIN ? info.uuid : "")) {
    return false;
  }
  // A partition or logical volume is never deleted to be made again (it could not be put
  // back as it was), and this road writes none in place.
  if (info.mode == ORIGIN && !_FindInPlaceDisks(bases, info.uuid)) return false;
  if (!_in_place.empty()) {
    ZO_LOG(Error, "[task_id = %d]vm %s is not restored over its disks in pools of volumes from "
           "points of external snapshots: nothing was changed; a restore as a new vm (REBUILD) "
           "into a dir, fs or logical pool works", _task_id, info.uuid.c_str());
    _in_place.clear();
    _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
    return false;
  }
  for (BackupVmInfo& point : lun_points) {
    std::vector<std::string> names;
    for (const auto& chain : point._disks_backing_chain) {
      for (const D3ODivDisk& file : chain) names.push_back(D3ODivPathLastComponent(file._path));
    }
    if (point._backup_chain.empty() || !OnLun(*zod_intf, &point._backup_chain.back())) {
      ZO_LOG(Error, "backup point names no usable directory");
      _error_code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
      return false;
    }
    if (!_CheckLunSources({point._backup_chain.back()}, names)) return false;
  }
  if (info.mode == ORIGIN) {
    std::vector<std::string> restored;
    for (const auto& chain : first._disks_backing_chain) {
      for (const D3ODivDisk& file : chain) restored.push_back(file._path);
    }
    // Its disks that name pool volumes, as the files the restore compares and replaces.
    if (zod_intf->GetVmXml(info.uuid, state->current_xml)) {
      zod_intf->NameVolumeDisksAsFiles(state->current_xml, nullptr);
      zod_intf->GetVmXml(info.uuid, state->current_form, true);
    }
    if (!_OnPools([&] { return _ReadReplacedAccess(info.uuid, first._disks_backing_chain); })) {
      return false;
    }
    // In file pools the VM stays until its new volumes are complete.
    if (!_StageOriginVolumes(bases)) return false;
    if (!_staged_suffix.empty()) return true;
    // The VM goes now, before the copies: the domain XML it is defined again from must
    // be there to be read.
    D3ODIV_RECOVERY_VMINFO checked = info;
    D3ODivLunFile xml;
    const int code =
        lun_points.empty() ? ZO_ERROR_SUCCESS : OpenDomainXml(*zod_intf, _lun_dirs, checked, &xml);
    if (code != ZO_ERROR_SUCCESS) {
      _error_code = static_cast<uint64_t>(code);
      return false;
    }
    if ((zod_intf->HasDomain(info.uuid) == 1 &&
         (!_RecordOldSnapshots(info.uuid, &_old_snapshots) ||
          !_RecordOldCheckpoints(info.uuid))) ||
        !_DeleteReplacedVm(info.uuid, restored)) {
      return false;
    }
  }
  return true;
}

// LAN-free: every point's description first, so that every file is checked on the LUN
// before the original VM goes; then each point's files copied from the LUN.
bool R3IDizOreriOP::_CopyExternalPoints(const D3ODIV_RECOVERY_VMINFO& info,
                                        D3ODivExternalRecovery* state) {
  std::vector<BackupVmInfo> points;
  for (int64_t k = 0; k < info.vm_size; ++k) {
    points.emplace_back();
    if (!_ReadExternalPoint(state->info_path, points.back())) return false;
  }
  if (!_PrepareExternalPoints(info, points[0], points, state)) return false;
  if (state->made_before) {
    SetSendDataInfo(_socket_fd, 0, 0, TRANSMITTED);
    return true;
  }
  for (size_t k = 0; k < points.size(); ++k) {
    RememberPoint(points[k], k, state);
    if (!_RecoverExternalPoint(k, points[k], state, state->pool, info.rcv_vm_name, true)) {
      return false;
    }
  }
  SetSendDataInfo(_socket_fd, 0, 0, TRANSMITTED);
  return true;
}

// Streamed: each point's description, then its files, one point after the other.
bool R3IDizOreriOP::_ReceiveExternalPoints(const D3ODIV_RECOVERY_VMINFO& info,
                                           D3ODivExternalRecovery* state) {
  std::vector<BackupVmInfo> no_lun_points;
  for (int64_t k = 0; k < info.vm_size; ++k) {
    BackupVmInfo point;
    if (!_ReadExternalPoint(state->info_path, point)) {
      return false;
    }
    if (k == 0 && !_PrepareExternalPoints(info, point, no_lun_points, state)) return false;
    if (state->made_before) return true;
    RememberPoint(point, static_cast<size_t>(k), state);
    if (!_RecoverExternalPoint(static_cast<size_t>(k), point, state, state->pool,
                               info.rcv_vm_name, false)) {
      return false;
    }
  }
  return true;
}

bool R3IDizOreriOP::_RecoverExternalPoints(const std::string& recoveryTmpDir,
                                           D3ODIV_RECOVERY_VMINFO& info, bool copy) {
  if (!_CheckExternalPointCount(info, copy)) return false;
  D3ODivExternalRecovery state;
  // The point's files are received under their own names into a directory of their
  // own, where no file of the agent lives (journal, description, domain XML).
  state.dir = recoveryTmpDir + "/" + kPointFilesDir;
  if (mkdir(state.dir.c_str(), 0700) != 0) {
    ZO_LOG(Error, "create %s failed, errno=%d", state.dir.c_str(), errno);
    _error_code = ZO_ERROR_DIROP_CREATE_FAILED;
    return false;
  }
  state.info_path = recoveryTmpDir + "/" + D3ODIV_BACKUP_VM_INFO_NAME;
  if (!(copy ? _CopyExternalPoints(info, &state) : _ReceiveExternalPoints(info, &state))) {
    return false;
  }
  if (state.made_before) {
    _error_code = ZO_ERROR_SUCCESS;
    return true;
  }
  if (!FlattenFullChains(state)) {
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  if (!_FinishRestoredVolumes()) return false;
  const std::string xml_path = recoveryTmpDir + "/" + info.uuid + ".xml";
  const int code =
      !copy ? ReceiveFile(_socket_fd, xml_path, D3ODIV_DEFINITION_MAX_BYTES)
            : CopyDomainXml(*zod_intf, _lun_dirs, info, xml_path);
  if (code != ZO_ERROR_SUCCESS) {
    _error_code = static_cast<uint64_t>(code);
    return false;
  }
  _new_vm_uuid = info.uuid;
  return FullRecoveryV7(xml_path, info.rcv_vm_name, info.dest_network_info, state.pool,
                        info.mode == ORIGIN, state.original_chains, state.current_xml,
                        info.uuid, state.current_form);
}

bool R3IDizOreriOP::DownloadAndRecovery(const std::string& recoveryTmpDir,
                                        D3ODIV_RECOVERY_VMINFO& info) {
  return _RecoverExternalPoints(recoveryTmpDir, info, false);
}

bool R3IDizOreriOP::CopyAndRecovery(const std::string& recoveryTmpDir,
                                    D3ODIV_RECOVERY_VMINFO& info) {
  return _RecoverExternalPoints(recoveryTmpDir, info, true);
}
