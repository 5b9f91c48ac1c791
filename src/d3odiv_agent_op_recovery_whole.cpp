// Whole-VM recovery (control code 6): a backup point restored over the VM it was taken
// from or as a new VM, its disk data received from the server or copied from a LUN.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>

#include "bl_data_file.h"
#include "bl_directory.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_recovery.h"
#include "zo_common_error.h"
#include "zo_common_info.h"

#define RCV_LOG(level, ...) \
  CommonLog(level, D3U_LOG, "", "", __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

const int kRecoveryDirAttempts = 5;

bool IsZero(const char* data, uint64_t len) {
  for (uint64_t i = 0; i < len; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// Where a new VM's NVRAM file goes: beside the source's, named after the new VM's UUID.
std::string NewNvramPath(const std::string& source_nvram, const std::string& new_vm_uuid) {
  return bl::BlDirectory::BlGetParentPath(source_nvram) + "/" + new_vm_uuid + "_VARS.fd";
}

// temp + "/" + uuid + "#" + seconds, made new for this request: a second recovery of
// the same VM within the same second waits for the next second rather than share (and
// then delete) the first one's directory. A failure to make it is left to the receives
// that follow.
std::string MakeRecoveryDir(const std::string& temp, const std::string& uuid) {
  bl::BlDirectory::BlDirCreate(temp);
  std::string dir;
  for (int attempt = 0; attempt < kRecoveryDirAttempts; ++attempt) {
    dir = temp + "/" + uuid + "#" + std::to_string(static_cast<long long>(time(nullptr)));
    if (mkdir(dir.c_str(), 0750) == 0 || errno != EEXIST) break;
    bl::BlFunction::BlMSleep(1000);
  }
  return dir;
}

}  // namespace

int D3ODivReceiveIntoNewFile(int socket_fd, const std::string& file_path) {
  struct stat st;
  if (stat(file_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ReceiveFile(socket_fd, file_path);
  }
  RCV_LOG(2, "Receive file file_path = %s", file_path.c_str());
  bl::BlDataFile file;
  if (!file.Open(file_path, false, false, false)) return ZO_ERROR_FLOP_OPEN_FAILED;
  // What the volume held when it was made is replaced whole by the stream.
  if (ftruncate(file.GetFileHandle(), 0) != 0) return ZO_ERROR_FLOP_WRITE_FAILED;
  std::unique_ptr<char[]> block(new (std::nothrow) char[D3ODIV_DATA_BLOCK_SIZE]);
  if (!block) return ZO_ERROR_MEMORY_ALLOC_FAILED;
  uint64_t end = 0;
  for (;;) {
    uint64_t offset = 0, len = 0;
    TransmitStatus finish = TRANSMITTING;
    if (!GetSendDataInfo(socket_fd, offset, len, finish)) return ZO_ERROR_NETWORK_RECV_FAILED;
    if (finish == TRANSMITTED) break;
    if (len == 0 || len > D3ODIV_DATA_BLOCK_SIZE || offset > INT64_MAX - len ||
        D3ODivRecvAll(socket_fd, block.get(), len) != 0) {
      RCV_LOG(4, "recv data failed and file_path = %s", file_path.c_str());
      return ZO_ERROR_NETWORK_RECV_FAILED;
    }
    end = std::max(end, offset + len);
    // All-zero blocks stay holes: they read as zeros and take no space.
    if (IsZero(block.get(), len)) continue;
    int64_t written = 0;
    if (!file.Write(block.get(), static_cast<int64_t>(offset), static_cast<int64_t>(len), &written)) {
      RCV_LOG(4, "write data failed and file_path = %s", file_path.c_str());
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
  }
  if (fstat(file.GetFileHandle(), &st) != 0 ||
      (static_cast<uint64_t>(st.st_size) < end &&
       ftruncate(file.GetFileHandle(), static_cast<off_t>(end)) != 0)) {
    return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  return ZO_ERROR_SUCCESS;
}

bool R3IDizOreriOP::DoFullRecoveryTask(ZAVIvidado* recv_msg) {
  D3ODIV_RECOVERY_VMINFO info;
  if (!recv_msg->ParseWholeVMRecoveryMsg(_task_id, info)) {
    _error_code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
    return false;
  }
  // The UUID names the scratch directory and a file in it; a new VM's name prefixes
  // the file names of its volumes. Both are refused before anything is written.
  if (!D3ODivIsPlainComponent(info.uuid) || info.uuid.size() > 64) {
    RCV_LOG(4, "[task_id = %d]invalid vm uuid", _task_id);
    _error_code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
    return false;
  }
  if (info.mode == ORIGIN ? D3ODivHasControlChar(info.rcv_vm_name)
                          : !D3ODivIsNewVmName(info.rcv_vm_name)) {
    RCV_LOG(4, "[task_id = %d]invalid vm name", _task_id);
    _error_code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
    return false;
  }
  std::string temp = GetVmRecoveryTmpPath();
  if (temp.empty()) temp = "/tmp";
  const std::string recovery_dir = MakeRecoveryDir(temp, info.uuid);
  RCV_LOG(2, "[task_id = %d]start recovery vm task and recovery vm_name = %s", _task_id,
          info.rcv_vm_name.c_str());

  if (info.is_external_snapshot) {
    if (info.transport_mode == SAN_MODE) {
      CopyAndRecovery(recovery_dir, info);
    } else {
      DownloadAndRecovery(recovery_dir, info);
    }
  } else {
    BackupVmInfo vm_info;
    vm_info._vm_uuid = info.uuid;
    vm_info._new_vm_name = info.rcv_vm_name;
    vm_info._mode = info.mode;
    std::string vm_xml;
    _PrepareRecovery(info.backup_point_path, recovery_dir, vm_info, vm_xml);
    if (info.mode != ORIGIN) {
      FullRecoveryVm(vm_info, vm_xml, info.dest_network_info, info.storage_pool);
    } else {
      OrignalFullRecoverVm(vm_info, vm_xml);
    }
  }
  RCV_LOG(2, "end recovery vm task and recovery vm_name: %s, errcode=%d", info.rcv_vm_name.c_str(),
          static_cast<int>(_error_code));
  bl::BlDirectory::BlDirDelete(recovery_dir);
  ZAVIvidado ack;
  ack.FormatAckMsg(static_cast<int>(_error_code));
  return SendAck(ack) && _error_code == ZO_ERROR_SUCCESS;
}

bool R3IDizOreriOP::_PrepareRecovery(const std::string& backup_dir, const std::string& recovery_dir,
                                     BackupVmInfo& recovery_vm_info, std::string& vm_xml) {
  const std::string info_path = recovery_dir + "/" + D3ODIV_BACKUP_VM_INFO_NAME;
  if (ReceiveFile(_socket_fd, info_path) != ZO_ERROR_SUCCESS) {
    _error_code = ZO_ERROR_NETWORK_RECV_FAILED;
    return false;
  }
  vm_xml = recovery_dir + "/" + recovery_vm_info._vm_uuid + ".xml";
  const int code = ReceiveFile(_socket_fd, vm_xml);
  if (code != ZO_ERROR_SUCCESS) {
    _error_code = static_cast<uint64_t>(code);
    return false;
  }
  if (!GetRecoveryVmInfo(recovery_vm_info, info_path)) {
    _error_code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    return false;
  }
  GetAllBackupPointPath(recovery_vm_info, backup_dir);
  // No backup point to apply would restore blank disks over the VM's own.
  if (recovery_vm_info._backup_chain.empty()) {
    RCV_LOG(4, "[task_id = %d]the backup point names no backup directory", _task_id);
    _error_code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    return false;
  }
  // LAN-free points are read from these directories on the host: only from the LUN,
  // through the resolved path that was checked.
  for (std::string& dir : recovery_vm_info._backup_chain) {
    std::string checked;
    if (recovery_vm_info._lanfree &&
        (!D3ODivIsCleanAbsolutePath(dir) ||
         !d3odiv_access::MayUseLanfreeDir(*zod_intf, dir, &checked))) {
      RCV_LOG(4, "[task_id = %d]invalid backup directory: %s", _task_id, dir.c_str());
      _error_code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
      return false;
    }
    if (recovery_vm_info._lanfree) dir = checked;
  }
  return true;
}

void R3IDizOreriOP::_RollBackRecovery(const std::string& new_vm_uuid) {
  if (_create_vm) {
    SafeDeleteVMAndDisk(new_vm_uuid, _created_disks);
  }
  // Also in place of the original VM: no half-filled volume of this request stays.
  ClearCreatedDisk();
}

bool R3IDizOreriOP::OrignalFullRecoverVm(BackupVmInfo& recovery_vm_info,
                                         const std::string& backup_vm_config) {
  if (_error_code != ZO_ERROR_SUCCESS) return false;
  std::vector<std::string> restored;
  for (const std::vector<D3ODivDisk>& chain : recovery_vm_info._disks_backing_chain) {
    for (const D3ODivDisk& file : chain) restored.push_back(file._path);
  }
  // Disks the point does not hold keep their files and their place in the definition.
  std::string current_xml;
  const bool exists = zod_intf->GetVmXml(recovery_vm_info._vm_uuid, current_xml);
  if (!zod_intf->DeleteVm(recovery_vm_info._vm_uuid, true, &restored, false)) {
    _error_code = ZO_ERROR_VM_DELETE_VM_FAILED;
    return false;
  }
  std::string xml = RebuildVmConfigForOrignalFullRecovery(
      backup_vm_config, recovery_vm_info._disks_backing_chain);
  if (exists && !xml.empty()) {
    xml = D3ODivKeepUnrestoredDisks(xml, current_xml, recovery_vm_info._disks_backing_chain);
  }
  if (xml.empty() || !zod_intf->CreateVm(xml)) {
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
    return false;
  }
  D3ODivStoragePool original;
  if (!RecoverLibvirtBackupPoint(recovery_vm_info, original, _new_vm_uuid)) {
    RCV_LOG(4, "[task_id = %d]reovery failed,vmuuid=%s", _task_id,
            recovery_vm_info._vm_uuid.c_str());
    return false;
  }
  if (!zod_intf->RebootVm(recovery_vm_info._vm_uuid)) {
    RCV_LOG(3, "[task_id = %d]restored vm %s not started", _task_id,
            recovery_vm_info._vm_uuid.c_str());
  }
  return true;
}

bool R3IDizOreriOP::FullRecoveryVm(BackupVmInfo& recovery_vm_info,
                                   const std::string& backup_vm_config, const std::string& vswitch,
                                   const std::string& pool) {
  const int64_t total = GetRecoveryTaskSize(recovery_vm_info);
  D3ODivStoragePool storage_pool;
  if (!zod_intf->GetStoragePoolInfoByName(pool, storage_pool)) {
    _error_code = ZO_ERROR_STORAGE_POOL_GET_INFO_FAILED;
    return false;
  }
  if (total > storage_pool._available) {
    _error_code = ZO_ERROR_STORAGE_NOT_ENOUGH;
    return false;
  }
  if (_error_code != ZO_ERROR_SUCCESS) return false;
  _new_vm_uuid = bl::BlFunction::BlGenerateUUID();

  D3ODivNewVmXmlArgs args;
  args.pool_path = storage_pool._path;
  args.pool_is_block = D3ODivPoolTypeIsBlock(storage_pool._pool_type);
  args.new_vm_uuid = _new_vm_uuid;
  args.new_vm_name = recovery_vm_info._new_vm_name;
  args.vswitch = vswitch;
  // The new VM's own NVRAM file, a copy of the source's while that exists; otherwise
  // libvirt makes one from the firmware's template under the new VM's name.
  bl::BlMarkup saved;
  const std::string source_nvram =
      saved.Load(backup_vm_config) ? D3ODivDomainXmlNvram(saved.GetDoc()) : "";
  std::error_code ec;
  if (!source_nvram.empty() && std::filesystem::is_regular_file(source_nvram, ec)) {
    args.nvram_path = NewNvramPath(source_nvram, _new_vm_uuid);
    if (!std::filesystem::copy_file(source_nvram, args.nvram_path, ec)) {
      RCV_LOG(3, "copy nvram %s failed: %s", source_nvram.c_str(), ec.message().c_str());
      args.nvram_path.clear();
    }
  }
  const std::string xml = RebuildVmConfigForFullRecovery(
      backup_vm_config, recovery_vm_info._disks_backing_chain, args);
  if (xml.empty()) {
    _error_code = ZO_ERROR_CONFIG_INVALID;
  } else if (!zod_intf->CreateVm(xml)) {
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
  }
  if (_error_code != ZO_ERROR_SUCCESS) {
    if (!args.nvram_path.empty()) std::filesystem::remove(args.nvram_path, ec);
    return false;
  }
  _create_vm = true;
  if (!RecoverLibvirtBackupPoint(recovery_vm_info, storage_pool, _new_vm_uuid)) {
    RCV_LOG(4, "[task_id = %d]reovery failed,vmuuid=%s", _task_id,
            recovery_vm_info._vm_uuid.c_str());
    return false;
  }
  return true;
}

bool R3IDizOreriOP::RecoverLibvirtBackupPoint(BackupVmInfo& recovery_vm_info,
                                              const D3ODivStoragePool& storage_pool,
                                              const std::string& new_vm_uuid) {
  for (const std::vector<D3ODivDisk>& chain : recovery_vm_info._disks_backing_chain) {
    std::vector<std::string> volumes, formats;
    for (size_t j = 0; j < chain.size(); ++j) {
      D3ODivDisk disk = chain[j];
      const std::string disk_name = D3ODivPathLastComponent(disk._path);
      if (!CreateRootDisk(disk, storage_pool, "", recovery_vm_info._new_vm_name)) {
        _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
        _RollBackRecovery(new_vm_uuid);
        return false;
      }
      _created_disks.push_back(disk._path);
      volumes.push_back(disk._path);
      formats.push_back(disk._disk_type);
      if (!_RecoverOneNodeOfDiskChain(recovery_vm_info, disk_name, disk._path, j == 0)) {
        _RollBackRecovery(new_vm_uuid);
        return false;
      }
    }
    if (!_RebaseBackingChain(volumes, formats)) {
      _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
      _RollBackRecovery(new_vm_uuid);
      return false;
    }
    _error_code = ZO_ERROR_SUCCESS;
  }
  if (recovery_vm_info._lanfree) {
    SetSendDataInfo(_socket_fd, 0, 0, TRANSMITTED);
  }
  return true;
}

bool R3IDizOreriOP::_CopyRecoveryFile(const std::string& src, const std::string& dest) {
  if (_CopyBackupFile(src, dest)) return true;
  // A source that cannot be opened sent no record yet: the server still learns that the
  // copy failed, as it does for a failed read or write.
  if (_error_code == ZO_ERROR_FLOP_OPEN_FAILED) {
    SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
  }
  return false;
}

bool R3IDizOreriOP::_RecoverOneNodeOfDiskChain(BackupVmInfo& recovery_vm_info,
                                               const std::string& disk_name,
                                               const std::string& recovery_disk_path,
                                               bool has_diff_data) {
  const std::vector<std::string>& points = recovery_vm_info._backup_chain;
  for (size_t k = 0; k < points.size(); ++k) {
    const std::string source = points[k] + "/" + disk_name;
    if (recovery_vm_info._lanfree) {
      if (k == 0 && !_CopyRecoveryFile(source, recovery_disk_path)) {
        RCV_LOG(4, "recover disk failed: %s", recovery_disk_path.c_str());
        return false;
      }
      if (k == 1 && !_RecoverDiffBackupFile(source, points[1] + "/" + disk_name +
                                                        D3ODIV_LANFREE_BITMAP_SUFFIX,
                                            recovery_disk_path)) {
        RCV_LOG(4, "recover disk failed: %s", recovery_disk_path.c_str());
        return false;
      }
    } else {
      RCV_LOG(2, "Download disk %s to %s", source.c_str(), recovery_disk_path.c_str());
      // The first stream fills the new volume; later ones overlay only their blocks.
      const int code = k == 0 ? D3ODivReceiveIntoNewFile(_socket_fd, recovery_disk_path)
                              : ReceiveFile(_socket_fd, recovery_disk_path);
      if (code != ZO_ERROR_SUCCESS) {
        RCV_LOG(4, "recover disk failed: %s", recovery_disk_path.c_str());
        _error_code = ZO_ERROR_NETWORK_RECV_FAILED;
        return false;
      }
    }
    if (!has_diff_data) break;
  }
  return true;
}
