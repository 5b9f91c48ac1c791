// Whole-VM recovery (control code 6): a backup point restored over the VM it was taken
// from or as a new VM, its disk data received from the server or copied from a LUN.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>

#include "bl_data_file.h"
#include "bl_directory.h"
#include "bl_file.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_markup.h"
#include "bl_util.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_device_fill.h"
#include "d3odiv_agent_op_kept_access.h"
#include "d3odiv_image_header.h"
#include "d3odiv_record_stream.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_op_old_aside.h"
#include "d3odiv_agent_op_staged_place.h"
#include "d3odiv_agent_op_staged_swap.h"
#include "d3odiv_agent_op_swap_complete.h"
#include "d3odiv_agent_op_restored_mark.h"
#include "d3odiv_agent_op_vm_set_aside.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// The records of one stream written by writer, up to its end record; fill, when given,
// learns of each record written. Result codes as ReceiveFile's.
int WriteStream(int socket_fd, const std::string& file_path, D3ODivRestoreWriter* writer,
                D3ODivDeviceFill* fill) {
  // The next record arrives while this one is written.
  D3ODivRecordStream stream(socket_fd);
  for (;;) {
    uint64_t offset = 0, len = 0;
    const char* data = nullptr;
    const D3ODivRecordStream::Got got = stream.Next(&offset, &len, &data);
    if (got == D3ODivRecordStream::Got::kNoMemory) return ZO_ERROR_MEMORY_ALLOC_FAILED;
    if (got == D3ODivRecordStream::Got::kNoRecord) return ZO_ERROR_NETWORK_RECV_FAILED;
    if (got == D3ODivRecordStream::Got::kEnd) return ZO_ERROR_SUCCESS;
    if (got != D3ODivRecordStream::Got::kData) {
      ZO_LOG(Error, "recv data failed and file_path = %s", file_path.c_str());
      return ZO_ERROR_NETWORK_RECV_FAILED;
    }
    // A device written in place is asked right before its first byte.
    if (fill != nullptr && !fill->Begin()) return ZO_ERROR_FLOP_WRITE_FAILED;
    int code = stream.WriteTo(writer);
    if (code == ZO_ERROR_SUCCESS && fill != nullptr && !fill->Wrote(offset, len)) {
      code = ZO_ERROR_FLOP_WRITE_FAILED;
    }
    if (code == ZO_ERROR_FLOP_WRITE_FAILED) {
      // A local fault (a full file system, say), not the network's.
      ZO_LOG(Error, "write data failed and file_path = %s: %s", file_path.c_str(), strerror(errno));
    } else if (code == ZO_ERROR_STORAGE_NOT_ENOUGH) {
      ZO_LOG(Error, "no room for the rest of file_path = %s", file_path.c_str());
    } else if (code != ZO_ERROR_SUCCESS) {
      ZO_LOG(Error, "record refused, file_path = %s", file_path.c_str());
    }
    if (code != ZO_ERROR_SUCCESS) return code;
  }
}

}  // namespace

int D3ODivReceiveIntoNewFile(int socket_fd, const std::string& file_path, uint64_t min_size,
                             uint64_t max_end, uint64_t data_budget, const std::string& through) {
  const std::string& opened = through.empty() ? file_path : through;
  // Every call on the volume may hang on network storage: each is bounded by the
  // request's work (D3ODivStorageCall).
  struct stat st;
  if (!D3ODivStorageCall(
          [&] { return stat(opened.c_str(), &st) == 0 && S_ISREG(st.st_mode); })) {
    if (errno == ETIMEDOUT) return ZO_ERROR_FLOP_WRITE_FAILED;
    return ReceiveFile(socket_fd, opened, max_end, data_budget);
  }
  ZO_LOG(Info, "Receive file file_path = %s", file_path.c_str());
  bl::BlDataFile file;
  // Closed as a call on the volume too, whatever the road out.
  std::unique_ptr<bl::BlDataFile, void (*)(bl::BlDataFile*)> closer(&file, [](bl::BlDataFile* f) {
    D3ODivStorageCall([f] {
      f->Close();
      return true;
    });
  });
  if (!D3ODivStorageCall([&] { return file.Open(opened, false, false, false); })) {
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  const int fd = file.GetFileHandle();
  // What the volume held when it was made is replaced whole by the stream, so that the
  // zero pages skipped below read as zeros.
  if (!D3ODivStorageCall([fd] { return bl::BlFile::BlDropContent(fd) >= 0; })) {
    ZO_LOG(Error, "write data failed and file_path = %s: %s", file_path.c_str(), strerror(errno));
    return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  D3ODivRestoreWriter writer(fd, true, max_end, data_budget);
  const int code = WriteStream(socket_fd, file_path, &writer, nullptr);
  if (code != ZO_ERROR_SUCCESS) return code;
  // The file ends where the stream ends, and never short of the size the disk had.
  const uint64_t length = std::max(writer.end(), min_size);
  if (length > static_cast<uint64_t>(INT64_MAX) || !D3ODivStorageCall([&] {
        return fstat(fd, &st) == 0 && (static_cast<uint64_t>(st.st_size) == length ||
                                       ftruncate(fd, static_cast<off_t>(length)) == 0);
      })) {
    ZO_LOG(Error, "write data failed and file_path = %s: %s", file_path.c_str(), strerror(errno));
    return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  return ZO_ERROR_SUCCESS;
}

int D3ODivReceiveOverDevice(int socket_fd, const std::string& device_path, uint64_t max_end,
                            uint64_t data_budget, const std::vector<std::string>& others,
                            D3ODivUnwritten* unwritten) {
  ZO_LOG(Info, "Receive file over the device %s", device_path.c_str());
  std::string why;
  int fd = -1;
  D3ODivStorageCall([&] { return (fd = D3ODivOpenDeviceAlone(device_path, &why)) >= 0; });
  // Closed as a call on the device: a close may write what is left in the page cache.
  const auto closer = [&fd] {
    if (fd >= 0) {
      D3ODivStorageCall([&fd] { return close(fd) == 0; });
    }
  };
  D3ODivDeviceFill fill;
  if (fd < 0 || !fill.Start(fd, &why, others)) {
    // Nothing written: the device was not taken.
    *unwritten = {device_path, why};
    closer();
    return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  // The device holds old data: a record's zero pages are zeroed too.
  D3ODivRestoreWriter writer(fd, false, max_end, data_budget);
  int code = WriteStream(socket_fd, device_path, &writer, &fill);
  if (code == ZO_ERROR_SUCCESS && !fill.Finish() && fill.InUse().empty()) {
    ZO_LOG(Error, "write data failed and file_path = %s: %s", device_path.c_str(),
           strerror(errno));
    code = ZO_ERROR_FLOP_WRITE_FAILED;
  }
  if (!fill.InUse().empty()) {
    *unwritten = {fill.InUseDevice().empty() ? device_path : fill.InUseDevice(), fill.InUse()};
    code = ZO_ERROR_FLOP_WRITE_FAILED;
  }
  closer();
  return code;
}

std::string D3ODivDomainElement(const std::string& text, const char* element) {
  bl::BlMarkup xml;
  if (!xml.SetDoc(text)) return "";
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem() || !xml.FindElem(element)) return "";
  return xml.GetData();
}

namespace {

// The mark a REBUILD's VM carries of the point it was made of (a code 7's mark always
// has a timestamp: never this one).
D3ODivMountRequest RebuildMark(const std::string& point_path, const std::string& vm_uuid) {
  D3ODivMountRequest mark;
  mark.root = point_path;
  mark.uuid = vm_uuid;
  return mark;
}

}  // namespace

void D3ODivInstallRestoreRecordSteps() {
  D3ODivSetDefinitionFilter([](R3IDizOreriInterface& intf, const D3ODivSavedDefinition& saved) {
    D3ODivLibvirtHostFacts host(intf);
    // Each disk as the request would have defined it: its format, and its chain ended.
    std::vector<D3ODivRestoredVolume> volumes;
    for (size_t i = 0; i < saved.paths.size() && i < saved.formats.size(); ++i) {
      volumes.push_back({saved.paths[i], saved.formats[i], {}});
    }
    const D3ODivDefineArgs args{volumes, false, "", saved.replaced_xml, saved.vm_uuid};
    // The filter takes no restore mark from a definition: the request's own, which the
    // agent's record holds, is taken out before and marked again after (a change the
    // request's own filter run did not make is not logged).
    const std::string token = D3ODivRestoreTokenOf(saved.xml);
    std::string filtered =
        D3ODivFilterDomainXml(D3ODivWithoutRestoreToken(saved.xml), args, host, nullptr);
    if (!filtered.empty() && !token.empty() && !D3ODivMarkRestoreToken(filtered, token)) {
      filtered.clear();
    }
    return filtered;
  });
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
    ZO_LOG(Error, "[task_id = %d]invalid vm uuid", _task_id);
    _error_code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
    return false;
  }
  // One form from here on: the records, scratch names and files named after the VM meet
  // those of earlier requests however this one spells its UUID.
  const std::string canonical_uuid = D3ODivCanonicalUuid(info.uuid);
  if (!canonical_uuid.empty()) info.uuid = canonical_uuid;
  if (info.mode == ORIGIN ? D3ODivHasControlChar(info.rcv_vm_name)
                          : !D3ODivIsNewVmName(info.rcv_vm_name)) {
    ZO_LOG(Error, "[task_id = %d]invalid vm name", _task_id);
    _error_code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
    return false;
  }
  // The VM it replaces or makes is the request's own until its record ends: a second
  // request on it is refused before it records or changes anything.
  if (!_journal.Hold({info.mode == ORIGIN ? D3ODivVmUuidHoldName(info.uuid)
                                          : D3ODivVmNameHoldName(info.rcv_vm_name)})) {
    ZO_LOG(Error, "[task_id = %d]vm %s is being restored by another request", _task_id,
           info.mode == ORIGIN ? info.uuid.c_str() : info.rcv_vm_name.c_str());
    _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
    ZAVIvidado ack;
    ack.FormatAckMsg(static_cast<int>(_error_code));
    SendAck(ack);
    return false;
  }
  // The rest works on the target pools, which may lie on network storage.
  return _RunOnPools(info);
}

void R3IDizOreriOP::_FullRecoveryWork(D3ODIV_RECOVERY_VMINFO& info) {
  {
    // What an earlier request left (of this VM, or with the volume names this one will
    // use) is finished or undone first; a replay of this VM's records that another
    // thread runs now is waited for as long as it goes on. Its steps are on the pools,
    // bounded each.
    D3ODivOnStorage on;
    D3ODivReplayRecords(zod_intf, D3ODIV_RECORD_DIR, info.uuid, false, true, info.mode == ORIGIN);
  }
  // A kept record of an earlier restore of the VM that takes its swap back may still do
  // so over the one this request would make: nothing is changed until it is settled.
  if (info.mode == ORIGIN && D3ODivWorkGoesOn() &&
      D3ODivOwnRecordsLeft(info.uuid, D3ODIV_RECORD_DIR) != 0) {
    ZO_LOG(Error, "[task_id = %d]vm %s: an earlier restore of it is not settled yet: the "
           "request fails", _task_id, info.uuid.c_str());
    _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
    _journal.Undo();  // nothing recorded: the VM's name is let go
    return;
  }
  const bool recorded = D3ODivWorkGoesOn() && _journal.Begin(info.uuid);
  const std::string recovery_dir =
      recorded ? _journal.MakeScratchDir(d3odiv_access::RecoveryTempDir(), info.uuid) : "";
  if (recovery_dir.empty()) {
    _error_code = recorded ? ZO_ERROR_DIROP_CREATE_FAILED : ZO_ERROR_FLOP_OPEN_FAILED;
    _journal.Undo();
    return;
  }
  ZO_LOG(Info, "[task_id = %d]start recovery vm task and recovery vm_name = %s", _task_id,
         info.rcv_vm_name.c_str());

  {
    // An exception half way (a library fault, an exhausted heap) is a failure like any
    // other: what the request made is undone before it answers.
    try {
      _RunRecovery(recovery_dir, info);
    } catch (const std::exception& e) {
      ZO_LOG(Error, "[task_id = %d]recovery ended by exception: %s", _task_id, e.what());
      _AbortRecovery();
    } catch (...) {
      ZO_LOG(Error, "[task_id = %d]recovery ended by exception", _task_id);
      _AbortRecovery();
    }
  }
  // Closed before the undo deletes what the request made: a network file system keeps a
  // removed file that is still open under a hidden name.
  _ReleaseAllHeld();
  ZO_LOG(Info, "end recovery vm task and recovery vm_name: %s, errcode=%d",
         info.rcv_vm_name.c_str(), static_cast<int>(_error_code));
  // Its disks have their access again: what an interrupted restore kept of it goes.
  if (_error_code == ZO_ERROR_SUCCESS && info.mode == ORIGIN) {
    D3ODivForgetKeptAccess(D3ODivKeptAccessDir(D3ODIV_RECORD_DIR), info.uuid);
  }
  // A failure's undo runs on a fresh libvirt connection; what it cannot finish now stays
  // recorded, and the scratch directory goes either way.
  _journal.End(_error_code == ZO_ERROR_SUCCESS);
}

namespace {

// What a code 6's work keeps beyond the request's wait: the operation object and a
// descriptor of the connection of its own, closed once the work and the request's
// thread both let it go.
struct KeptRecovery {
  std::shared_ptr<R3IDizOreriOP> op;
  int socket_fd;
  ~KeptRecovery() { close(socket_fd); }
};

}  // namespace

bool R3IDizOreriOP::_OnPools(const std::function<bool()>& step) {
  bool ok;
  {
    D3ODivOnStorage on;
    ok = step();
  }
  if (D3ODivWorkGoesOn()) return ok;
  if (_error_code == ZO_ERROR_SUCCESS) _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
  return false;
}

bool R3IDizOreriOP::_WorkOnPool(const D3ODivStoragePool& pool) {
  // The pool as what it is: whatever name a request gave it, one pool hangs once.
  const std::string key = D3ODivPoolKey(pool._pool_uuid);
  if (D3ODivStorageHangs(key)) {
    ZO_LOG(Error, "[task_id = %d]pool %s still does not answer an earlier request: the request "
           "fails", _task_id, pool._pool_name.c_str());
    _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
    return false;
  }
  // Other requests then do not ask that pool while this work hangs on it.
  D3ODivHangsAlsoAs(key);
  std::lock_guard<std::mutex> guard(_pool_lock);
  _pool_in_use = pool._pool_name;
  return true;
}

bool R3IDizOreriOP::_AcceptPoolPlace(const D3ODivStoragePool& pool) {
  if (!D3ODivPoolTypeIsFiles(pool._pool_type)) return true;
  bool refused = false;
  if (!_OnPools([&] {
        D3ODivHeldDir dir;
        refused = !D3ODivHoldPoolTarget(pool._path, &dir) && D3ODivRefusedByRule(errno);
        return true;
      })) {
    return false;
  }
  if (refused) _error_code = ZO_ERROR_STORAGE_POOL_GET_INFO_FAILED;
  return !refused;
}

bool R3IDizOreriOP::_RunOnPools(const D3ODIV_RECOVERY_VMINFO& info) {
  const auto answer = [this](int code) {
    ZAVIvidado ack;
    ack.FormatAckMsg(code);
    // Drained after it (DrainAfterAnswer): the server may still be sending.
    return SendAck(ack) && code == ZO_ERROR_SUCCESS;
  };
  // A new VM's pool is named by the request (told by its UUID where known: the work
  // learns it otherwise); an original VM's pools by its disks.
  const std::string label = info.mode == ORIGIN ? "the pools of vm " + info.uuid
                                                : "pool " + info.storage_pool;
  const std::string key =
      info.mode == ORIGIN ? label
                          : D3ODivPoolKey(R3IDizOreriInterface::KnownPoolUuid(info.storage_pool));
  if (info.mode != ORIGIN && !key.empty() && D3ODivStorageHangs(key)) {
    ZO_LOG(Error, "[task_id = %d]%s still does not answer an earlier request: the request "
           "fails", _task_id, label.c_str());
    _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
    return answer(ZO_ERROR_VM_DISK_IO_FAULT);
  }
  std::shared_ptr<R3IDizOreriOP> self = weak_from_this().lock();
  const int own_fd = self ? fcntl(_socket_fd, F_DUPFD_CLOEXEC, 0) : -1;
  std::shared_ptr<KeptRecovery> kept;
  if (own_fd >= 0) {
    kept.reset(new (std::nothrow) KeptRecovery{self, own_fd});
    if (!kept) close(own_fd);
  }
  if (!kept) {
    D3ODIV_RECOVERY_VMINFO work_info = info;
    _FullRecoveryWork(work_info);
    return answer(static_cast<int>(_error_code));
  }
  // The work reads and writes the connection through its own descriptor: the worker
  // closes the request's once it answered, and a work that hangs meanwhile must not
  // find that number given to another connection.
  const int answer_fd = _socket_fd;
  _socket_fd = own_fd;
  const int seconds = D3ODivReplayTimeout();
  // Every call of the work counts against the deadline but where it waits for
  // something bounded on its own (the peer's stream, libvirt, a program watched).
  const D3ODivWorkEnd end =
      D3ODivRunBounded(key, label, seconds, kept, [this, work_info = info]() mutable {
        _FullRecoveryWork(work_info);
      });
  if (end == D3ODivWorkEnd::kEnded) {
    _socket_fd = answer_fd;
    return answer(static_cast<int>(_error_code));
  }
  if (end == D3ODivWorkEnd::kThrew) {
    // Logged by the work's thread, which has ended; what it left is its record's to undo.
    _socket_fd = answer_fd;
    _error_code = ZO_ERROR_FAILURE;
    return answer(ZO_ERROR_FAILURE);
  }
  std::string pool;
  {
    std::lock_guard<std::mutex> guard(_pool_lock);
    pool = _pool_in_use.empty() ? label : "pool " + _pool_in_use;
  }
  // Answered on the work's descriptor, open while kept here; then shut, so that the
  // work, when its call returns, neither reads nor writes the connection.
  if (end == D3ODivWorkEnd::kDecided) {
    // The VM stands defined on its restored disks: what was cut short (the removal of
    // the files set aside) is its record's to finish, never to undo.
    ZO_LOG(Warn, "[task_id = %d]vm %s is restored, but %s did not answer within %d s after "
           "its define (or the work ended by an exception): the request succeeds, the vm "
           "is not started, and its old files go when the pool answers", _task_id,
           info.uuid.c_str(), pool.c_str(), seconds);
    _error_code = ZO_ERROR_SUCCESS;
    const bool done = answer(ZO_ERROR_SUCCESS);
    shutdown(own_fd, SHUT_RDWR);
    zod_intf->Release();
    return done;
  }
  ZO_LOG(Error, "[task_id = %d]%s did not answer within %d s: the request fails, its record "
         "undoes what it did once the pool answers", _task_id, pool.c_str(), seconds);
  _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
  answer(ZO_ERROR_VM_DISK_IO_FAULT);
  shutdown(own_fd, SHUT_RDWR);
  // The work, stuck, keeps no connection to libvirtd; its undo opens one of its own.
  zod_intf->Release();
  return false;
}

void R3IDizOreriOP::_RunRecovery(const std::string& recovery_dir, D3ODIV_RECOVERY_VMINFO& info) {
  // As the request names it: a REBUILD's VM is marked with it, and found by it again.
  _point_path = info.backup_point_path;
  if (info.is_external_snapshot) {
    if (info.transport_mode == SAN_MODE) {
      CopyAndRecovery(recovery_dir, info);
    } else {
      DownloadAndRecovery(recovery_dir, info);
    }
    return;
  }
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

void R3IDizOreriOP::_AbortRecovery() {
  // The restored VM stands defined: the restore is done. What the exception cut short
  // (the old files' removal, snapshots, checkpoints) its record finishes, never undoes.
  if (_restore_decided) {
    ZO_LOG(Warn, "[task_id = %d]vm %s is restored: its record finishes what the exception "
           "cut short; the vm is not started", _task_id, _replaced_vm.c_str());
    _journal.Keep();
    _error_code = ZO_ERROR_SUCCESS;
    return;
  }
  _error_code = ZO_ERROR_FAILURE;
  // The old VM is gone and the request answers a failure: its record takes the swap
  // back; one that cannot say so is left to start-up, which finishes the swap.
  if (_replacing && !_SwapGoesBack(_replaced_vm)) _journal.Keep();
}

bool R3IDizOreriOP::_SwapGoesBack(const std::string& vm_uuid) {
  if (!_replacing) return true;
  if (!_journal.Record(D3ODivRestoreJournal::kTakeBack, vm_uuid)) {
    ZO_LOG(Error, "[task_id = %d]vm %s: the swap's record cannot say it goes back", _task_id,
           vm_uuid.c_str());
    return false;
  }
  // Its answer says what the host holds: the undo waits for libvirtd, within the bound.
  _journal.WaitForLibvirt(D3ODivReplayTimeout());
  return true;
}

bool R3IDizOreriOP::_PrepareRecovery(const std::string& backup_dir, const std::string& recovery_dir,
                                     BackupVmInfo& recovery_vm_info, std::string& vm_xml) {
  const std::string info_path = recovery_dir + "/" + D3ODIV_BACKUP_VM_INFO_NAME;
  // The description holds a few KiB, the definition at most what libvirt passes: the
  // peer cannot make them grow past that.
  if (ReceiveFile(_socket_fd, info_path, D3ODIV_DESCRIPTION_MAX_BYTES) != ZO_ERROR_SUCCESS) {
    _error_code = ZO_ERROR_NETWORK_RECV_FAILED;
    return false;
  }
  vm_xml = recovery_dir + "/" + recovery_vm_info._vm_uuid + ".xml";
  const int code = ReceiveFile(_socket_fd, vm_xml, D3ODIV_DEFINITION_MAX_BYTES);
  if (code != ZO_ERROR_SUCCESS) {
    _error_code = static_cast<uint64_t>(code);
    return false;
  }
  if (!D3ODivReadBackupVmInfo(recovery_vm_info, info_path)) {
    _error_code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    return false;
  }
  D3ODivAppendBackupPointPaths(recovery_vm_info, backup_dir);
  // No backup point to apply would restore blank disks over the VM's own.
  if (recovery_vm_info._backup_chain.empty()) {
    ZO_LOG(Error, "[task_id = %d]the backup point names no backup directory", _task_id);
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
      ZO_LOG(Error, "[task_id = %d]invalid backup directory: %s", _task_id, dir.c_str());
      _error_code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
      return false;
    }
    if (recovery_vm_info._lanfree) dir = checked;
  }
  return true;
}

namespace {

std::vector<D3ODivDisk> AllFiles(const D3ODivDiskChainList& chains) {
  std::vector<D3ODivDisk> files;
  for (const std::vector<D3ODivDisk>& chain : chains) {
    files.insert(files.end(), chain.begin(), chain.end());
  }
  return files;
}

}  // namespace

bool R3IDizOreriOP::_CheckRecoverySources(const BackupVmInfo& recovery_vm_info) {
  const std::vector<std::string>& points = recovery_vm_info._backup_chain;
  if (!recovery_vm_info._lanfree || points.empty()) return true;
  // Every file from the first point; a second point's diff and bitmap for each top.
  std::vector<std::string> names, tops, diffs;
  for (const std::vector<D3ODivDisk>& chain : recovery_vm_info._disks_backing_chain) {
    for (size_t j = 0; j < chain.size(); ++j) {
      const std::string name = D3ODivPathLastComponent(chain[j]._path);
      names.push_back(name);
      if (j > 0) continue;
      tops.push_back(name);
      diffs.push_back(name + D3ODIV_LANFREE_BITMAP_SUFFIX);
    }
  }
  return _CheckLunSources({points[0]}, names) &&
         (points.size() < 2 ||
          (_CheckLunSources({points[1]}, tops) && _CheckLunSources({points[1]}, diffs)));
}

bool R3IDizOreriOP::_HoldVolumeNames(const std::vector<D3ODivDisk>& files,
                                     const D3ODivStoragePool* pool,
                                     const std::string& new_vm_name) {
  std::vector<std::string> names;
  for (const D3ODivDisk& file : files) {
    std::string path;
    if (pool != nullptr) {
      names.push_back(D3ODivVolumeHoldName(pool->_path + "/" + new_vm_name + "_" +
                                           D3ODivPathLastComponent(file._path)));
    } else if (D3ODivResolveOriginPath(file._path, &path)) {
      // A path that does not resolve is refused by the checks that follow.
      names.push_back(D3ODivVolumeHoldName(path));
      names.push_back(D3ODivVolumeHoldName(path + D3ODIV_STAGED_SUFFIX));
    }
  }
  if (_journal.Hold(names)) return true;
  ZO_LOG(Error, "[task_id = %d]a volume of the restore is being made by another request", _task_id);
  _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
  return false;
}

bool R3IDizOreriOP::OrignalFullRecoverVm(BackupVmInfo& recovery_vm_info,
                                         const std::string& backup_vm_config) {
  if (_error_code != ZO_ERROR_SUCCESS) return false;
  std::vector<std::string> restored;
  for (const std::vector<D3ODivDisk>& chain : recovery_vm_info._disks_backing_chain) {
    for (const D3ODivDisk& file : chain) restored.push_back(file._path);
  }
  // Everything that can be known beforehand is checked while the VM is still whole.
  const std::vector<D3ODivDisk> files = AllFiles(recovery_vm_info._disks_backing_chain);
  // The pools known to hold the VM's disks are the work's before its first look at them:
  // one that hangs then costs one request, whether this one or one before it hung there.
  for (const D3ODivDisk& file : files) {
    D3ODivStoragePool known;
    if (R3IDizOreriInterface::KnownPoolOfDir(D3ODivParentOf(file._path), &known) &&
        !_WorkOnPool(known)) {
      return false;
    }
  }
  // Every pool directory it touches is reached and held before anything changes: each
  // later step on a place or an old file goes through that descriptor.
  if (!_OnPools([&] {
        return _HoldOriginDirs(recovery_vm_info._disks_backing_chain,
                               recovery_vm_info._vm_uuid) &&
               _HoldVolumeNames(files, nullptr, "") &&
               _CheckRestoreTargets(recovery_vm_info._disks_backing_chain, nullptr, "",
                                    recovery_vm_info._vm_uuid) &&
               _FindInPlaceDisks(recovery_vm_info._disks_backing_chain,
                                 recovery_vm_info._vm_uuid) &&
               _ReadReplacedAccess(recovery_vm_info._vm_uuid,
                                   recovery_vm_info._disks_backing_chain);
      }) ||
      !_CheckRecoverySources(recovery_vm_info)) {
    return false;
  }
  // Partitions and logical volumes are written in place (none is deleted: it could not
  // be put back as it was). In file pools the new volumes are filled under staging
  // names beside the old ones, and the VM is only replaced once they are complete: an
  // interruption leaves either the VM as it was or the restored one.
  const bool in_place = !_in_place.empty();
  if (!in_place &&
      !_OnPools([&] { return _StageOriginVolumes(recovery_vm_info._disks_backing_chain); })) {
    return false;
  }
  const bool staged = !_staged_suffix.empty();
  // Disks the point does not hold keep their files and their place in the definition.
  std::string current_xml, current_form;
  // (A VM that no longer exists is no failure: it is defined anew.) Its disks that name
  // pool volumes are compared as the files they name.
  const bool exists = zod_intf->HasDomain(recovery_vm_info._vm_uuid) == 1 &&
                      zod_intf->GetVmXml(recovery_vm_info._vm_uuid, current_xml) &&
                      zod_intf->GetVmXml(recovery_vm_info._vm_uuid, current_form, true) &&
                      zod_intf->NameVolumeDisksAsFiles(current_xml, nullptr);
  // libvirt forgets a VM's snapshots with its definition; the images keep them. Read
  // and recorded right before the VM goes.
  std::vector<D3ODivVmSnapshot> snapshots;
  // A use that came after the check made while the VM ran, found once it stopped or
  // right before the first byte: nothing was written.
  const auto came_since = [&](const std::string& place, const std::string& why) {
    ZO_LOG(Error, "[task_id = %d]%s of vm %s cannot be written in place: %s; it came into "
           "use since its check before the stop: nothing was written", _task_id,
           place.c_str(), recovery_vm_info._vm_uuid.c_str(), why.c_str());
    _error_code = ZO_ERROR_FLOP_WRITE_FAILED;
    return false;
  };
  // Each device is written by its stream alone, once and whole (what the point does not
  // bring as zeros, as in a new volume): nothing of the host may use it. Asked while the
  // VM still runs, so that a refusal changes nothing, and again, holding the device
  // exclusively, once it is stopped.
  const auto devices_alone = [&](bool stopped) {
    for (const std::string& place : _in_place) {
      std::string why;
      if (_OnPools([&] {
            if (stopped) {
              const int fd = D3ODivOpenDeviceAlone(place, &why);
              return fd >= 0 && close(fd) == 0;
            }
            struct stat st;
            if (stat(place.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
              why = "it is no block device";
              return false;
            }
            const std::string user = D3ODivDeviceUser(st.st_rdev);
            if (!user.empty()) why = "it is in use: " + user;
            return user.empty();
          })) {
        continue;
      }
      if (stopped) return came_since(place, why);
      ZO_LOG(Error, "[task_id = %d]%s of vm %s cannot be written in place: %s; nothing was "
             "changed", _task_id, place.c_str(), recovery_vm_info._vm_uuid.c_str(),
             why.c_str());
      if (_error_code == ZO_ERROR_SUCCESS) _error_code = ZO_ERROR_FLOP_WRITE_FAILED;
      return false;
    }
    return true;
  };
  if (in_place && exists && !devices_alone(false)) return false;

  // A refusal after the stop leaves the VM as it found it: running again if it ran.
  int state = 0, reason = 0;
  const bool was_running =
      in_place && exists && zod_intf->GetVmState(recovery_vm_info._vm_uuid, &state, &reason) &&
      state == VIR_DOMAIN_RUNNING;
  if (in_place && (!exists || !zod_intf->StopVm(recovery_vm_info._vm_uuid))) {
    ZO_LOG(Error, "[task_id = %d]vm %s cannot be stopped to be restored in place: nothing was "
           "changed", _task_id, recovery_vm_info._vm_uuid.c_str());
    _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
    return false;
  }
  if (!in_place && !staged &&
      ((exists && (!_RecordOldSnapshots(recovery_vm_info._vm_uuid, &snapshots) ||
                   !_RecordOldCheckpoints(recovery_vm_info._vm_uuid))) ||
       !_DeleteReplacedVm(recovery_vm_info._vm_uuid, restored))) {
    return false;
  }
  // Nothing was written and the definition was never touched: running again if it ran.
  const auto start_again = [&] {
    if (was_running && !zod_intf->RunVm(recovery_vm_info._vm_uuid)) {
      ZO_LOG(Error, "[task_id = %d]vm %s was stopped to be restored in place and cannot be "
             "started again", _task_id, recovery_vm_info._vm_uuid.c_str());
    }
    return false;
  };
  if (in_place && !devices_alone(true)) return start_again();
  // No write from the first record on can be undone, and the VM keeps its definition
  // whatever follows.
  D3ODivStoragePool original;
  if (_error_code != ZO_ERROR_SUCCESS || !RecoverLibvirtBackupPoint(recovery_vm_info, original) ||
      !_FinishRestoredVolumes()) {
    ZO_LOG(Error, "[task_id = %d]reovery failed,vmuuid=%s", _task_id,
           recovery_vm_info._vm_uuid.c_str());
    // Asked again right before the first byte: refused then, nothing of the VM changed.
    if (in_place && _in_place_written == 0 && !_in_place_unwritten.why.empty()) {
      came_since(_in_place_unwritten.device, _in_place_unwritten.why);
      return start_again();
    }
    if (in_place) {
      ZO_LOG(Error, "[task_id = %d]vm %s keeps its definition, shut off: its disks written in "
             "place hold part of the backup; a retry restores them", _task_id,
             recovery_vm_info._vm_uuid.c_str());
    }
    return false;
  }
  // Defined again only on data that is complete.
  std::string xml = RebuildVmConfigForOrignalFullRecovery(
      backup_vm_config, recovery_vm_info._disks_backing_chain);
  if (exists && !xml.empty()) {
    xml = D3ODivKeepUnrestoredDisks(xml, current_xml, recovery_vm_info._disks_backing_chain);
  }
  // One filter run: what is saved for start-up is what is defined.
  const D3ODivDefineArgs define{D3ODivChainVolumes(recovery_vm_info._disks_backing_chain, ""),
                                false, "", current_xml, recovery_vm_info._vm_uuid};
  std::string filtered = xml.empty() ? "" : _FilterDefinition(xml, define);
  // This request's own mark on what it defines: a replay tells by it this define, should
  // it land late, from its undo's define of the VM as it was or from a retry's.
  const std::string token = D3ODivNewRestoreToken();
  // Each disk written in place keeps its type and source form.
  if (in_place && !filtered.empty()) {
    filtered = D3ODivKeepDiskForms(filtered, current_form, current_xml, _in_place);
  }
  if (filtered.empty() || !D3ODivMarkRestoreToken(filtered, token)) {
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
    return false;
  }
  if (in_place) return _DefineInPlace(recovery_vm_info._vm_uuid, filtered, token);
  // A disk that named a pool volume names it again where the file restored is that volume.
  _defined_xml = exists ? D3ODivKeepVolumeDisks(filtered, current_form, current_xml) : filtered;
  D3ODivStagedSwap swap;
  if (staged && ((exists && (!_RecordOldSnapshots(recovery_vm_info._vm_uuid, &snapshots) ||
                             !_RecordOldCheckpoints(recovery_vm_info._vm_uuid))) ||
                 !_ReplaceByStagedVolumes(recovery_vm_info, restored, filtered, current_xml,
                                          &swap))) {
    return false;
  }
  // Read from the restored images in their places.
  std::vector<D3ODivVmSnapshot> kept;
  if (!_RecordKeptSnapshots(recovery_vm_info._vm_uuid, snapshots, define, &kept) ||
      !_journal.Record(D3ODivRestoreJournal::kDomain, recovery_vm_info._vm_uuid, token) ||
      !_CommitDefine(_defined_xml, staged)) {
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
    // The VM as it was, on its old disks; what cannot be put back its record puts back.
    if (staged) _EndStagedSwap(swap, false);
    return false;
  }
  if (staged) _EndStagedSwap(swap, true);
  // Before the record ends and lets go of the VM: a watch pass never meets this define
  // with the watch of an earlier restore still there.
  D3ODivDropLateWatch(D3ODivLateDefineDir(D3ODIV_RECORD_DIR), recovery_vm_info._vm_uuid);
  if (!_RestoredWhileGoingOn(staged)) return true;
  _KeepSnapshots(recovery_vm_info._vm_uuid, kept, snapshots.size());
  _KeepCheckpoints(recovery_vm_info._vm_uuid);
  _journal.Done();
  if (!zod_intf->RebootVm(recovery_vm_info._vm_uuid)) {
    ZO_LOG(Warn, "[task_id = %d]restored vm %s not started", _task_id,
           recovery_vm_info._vm_uuid.c_str());
  }
  return true;
}

bool R3IDizOreriOP::_DefineInPlace(const std::string& vm_uuid, const std::string& filtered,
                                   const std::string& token) {
  // The VM stays defined throughout: a define that fails leaves its old definition,
  // on the same disks. Whether it landed is asked of libvirt, not read from the answer.
  if (!D3ODivCommitStep([&] { return zod_intf->CreateVm(filtered); })) {
    std::string now;
    if (!zod_intf->GetVmXml(vm_uuid, now, true) || D3ODivRestoreTokenOf(now) != token) {
      ZO_LOG(Error, "[task_id = %d]vm %s keeps its definition, shut off: its disks hold the "
             "backup, but the restored definition was not defined", _task_id, vm_uuid.c_str());
      _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
      return false;
    }
    ZO_LOG(Warn, "[task_id = %d]vm %s defined, though libvirt said otherwise", _task_id,
           vm_uuid.c_str());
  }
  D3ODivDropLateWatch(D3ODivLateDefineDir(D3ODIV_RECORD_DIR), vm_uuid);
  _journal.Done();
  if (!zod_intf->RebootVm(vm_uuid)) {
    ZO_LOG(Warn, "[task_id = %d]restored vm %s not started", _task_id, vm_uuid.c_str());
  }
  return true;
}

bool R3IDizOreriOP::_DeleteReplacedVm(const std::string& vm_uuid,
                                      const std::vector<std::string>& restored) {
  const int defined = zod_intf->HasDomain(vm_uuid);
  // Read while the VM is defined: its definition and the files that go, set aside
  // before the undefine. Whatever cuts the deletion or the restore short after it (a
  // failure, a kill, a file that will not go), the undo or the replay defines the VM
  // again from it, on what is left of those files, for a retry to restore.
  std::string xml;
  std::vector<std::string> old_files;
  const bool listed =
      defined == 0 ||
      (defined == 1 && zod_intf->GetVmXml(vm_uuid, xml, true) &&
       D3ODivReplacedChainFiles(*zod_intf, vm_uuid, restored, &old_files, nullptr,
                                &_inventory.For(*zod_intf, vm_uuid)));
  // Each goes through its directory as reached before the first change (one listed only
  // now is reached now, still before it), by what it is now: never by a path that a
  // name changed since could lead elsewhere.
  if (listed && !_HoldOriginPlaces(old_files, vm_uuid)) return false;
  std::vector<std::string> identities;
  for (const std::string& file : old_files) {
    identities.push_back(D3ODivOldFileIdentity(_journal.AsideDirs(), file));
  }
  std::string why;
  if (!listed || (defined == 1 && !_journal.SetAside(vm_uuid, xml, old_files)) ||
      !D3ODivCommitStep([&] { return zod_intf->DeleteVm(vm_uuid, nullptr); })) {
    _error_code = ZO_ERROR_VM_DELETE_VM_FAILED;
    return false;
  }
  if (!_OnPools([&] {
        return D3ODivDeleteOldFiles(*zod_intf, old_files, identities, _journal.AsideDirs(),
                                    &why);
      })) {
    ZO_LOG(Error, "[task_id = %d]the old chains of vm %s do not all go (%s): its record "
           "defines it again", _task_id, vm_uuid.c_str(), why.c_str());
    _error_code = ZO_ERROR_VM_DELETE_VM_FAILED;
    return false;
  }
  return true;
}

bool R3IDizOreriOP::_ReplaceByStagedVolumes(const BackupVmInfo& recovery_vm_info,
                                           const std::vector<std::string>& restored,
                                           const std::string& filtered,
                                           const std::string& current_xml,
                                           D3ODivStagedSwap* swap) {
  const std::string& vm_uuid = recovery_vm_info._vm_uuid;
  swap->vm_uuid = vm_uuid;
  std::vector<std::string> old_files;
  if (!_RecordStagedPlaces(recovery_vm_info, swap) ||
      !_RecordOldChain(restored, filtered, current_xml, swap, &old_files) ||
      !_StagedVolumesPlaceable(*swap)) {
    return false;
  }
  // Nothing of the old chain goes before all of it can: each file is moved aside under
  // a hidden name beside it while the VM is still defined, and put back should one
  // refuse (an immutable file, a read-only directory).
  if (!_SetOldChainAside(old_files, swap)) return false;
  if (!D3ODivCommitStep([&] { return zod_intf->DeleteVm(vm_uuid, nullptr); })) {
    const bool given_up = !D3ODivWorkGoesOn();
    const int there = given_up ? -1 : zod_intf->HasDomain(vm_uuid);
    // Not known to be still defined (the undefine may have landed, its reply lost): the
    // failure answered, no undo or replay completes the swap; its record takes it back.
    if (there < 0) {
      _replacing = true;
      _replaced_vm = vm_uuid;
    }
    if (given_up) {
      _SwapGoesBack(vm_uuid);
      _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
      return false;
    }
    if (there != 0) return _UndoStagedSwap(*swap, ZO_ERROR_VM_DELETE_VM_FAILED);
    ZO_LOG(Warn, "[task_id = %d]vm %s undefined, though libvirt said otherwise", _task_id,
           vm_uuid.c_str());
  }
  return _PlaceStagedVolumes(swap);
}

bool R3IDizOreriOP::_RecordStagedPlaces(const BackupVmInfo& recovery_vm_info,
                                        D3ODivStagedSwap* swap) {
  // What start-up needs to finish the swap: each staged volume and its place, and the
  // definition as it will be defined, all written before the VM goes.
  for (const std::vector<D3ODivDisk>& chain : recovery_vm_info._disks_backing_chain) {
    std::string final_path;
    if (chain.empty()) continue;
    const bool resolved = D3ODivResolveOriginPath(chain.back()._path, &final_path);
    const std::string staged = final_path + D3ODIV_STAGED_SUFFIX;
    // The volume made, whatever its name leads to now.
    std::string staged_identity = _HeldIdentity(staged);
    if (staged_identity.empty()) staged_identity = D3ODivIdentityOfPath(staged);
    if (!resolved ||
        !_journal.Record(D3ODivRestoreJournal::kStaged,
                         {staged, final_path, chain.back()._disk_type,
                          D3ODivIdentityOfPath(final_path), staged_identity})) {
      _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
      return false;
    }
    swap->places.push_back({staged, final_path, staged_identity});
  }
  return true;
}

bool R3IDizOreriOP::_RecordOldChain(const std::vector<std::string>& restored,
                                    const std::string& filtered, const std::string& current_xml,
                                    D3ODivStagedSwap* swap, std::vector<std::string>* old_files) {
  const std::string& vm_uuid = swap->vm_uuid;
  // The old chain files that go with the VM (none when it is not defined). What other
  // domains use is as the filter of that definition read it just before, after the
  // data stream: not as the checks before it did, since the stream gave the host minutes
  // to change (a domain defined on a base file meanwhile keeps it). Its definition as
  // libvirt holds it is what a failure defines again.
  const int defined = zod_intf->HasDomain(vm_uuid);
  const bool read =
      defined == 0 || (defined == 1 && zod_intf->GetVmXml(vm_uuid, swap->aside_xml, true));
  // A disk that lies under another name than the place it is restored to is replaced too.
  std::vector<std::string> replaced = restored;
  for (const std::string& disk : D3ODivDisksRestoredElsewhere(current_xml, filtered, restored)) {
    replaced.push_back(disk);
  }
  if (!read || filtered.empty() ||
      !D3ODivReplacedChainFiles(*zod_intf, vm_uuid, replaced, old_files, nullptr,
                                &_inventory.For(*zod_intf, vm_uuid))) {
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  // Set aside through the directories held before the first change (one listed only
  // now, a disk restored elsewhere, reached now, still before the VM goes).
  if (!_OnPools([&] { return _HoldOriginPlaces(*old_files, vm_uuid); })) return false;
  if (!_journal.SaveDefinition(filtered, current_xml,
                               _defined_xml == filtered ? "" : _defined_xml) ||
      !_journal.Record(D3ODivRestoreJournal::kReplacing, vm_uuid, "aside") ||
      (!swap->aside_xml.empty() && !_journal.SetAside(vm_uuid, swap->aside_xml, {}))) {
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  return true;
}

bool R3IDizOreriOP::_StagedVolumesPlaceable(const D3ODivStagedSwap& swap) {
  const std::string& vm_uuid = swap.vm_uuid;
  // The VM goes only when every new volume can take its place.
  if (!_HeldNamesHold()) return false;
  for (const D3ODivStagedSwap::Place& place : swap.places) {
    // Another domain may have been given the name of an empty place while the data came.
    if (_OnPools([&] {
          return D3ODivEmptyPlaceOfAnother(*zod_intf, _task_id, vm_uuid, place.final,
                                           &_inventory.For(*zod_intf, vm_uuid));
        })) {
      _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
      return false;
    }
    if (!_OnPools([&] { return D3ODivStagedVolumePlaceable(place.staged, place.final); })) {
      ZO_LOG(Error, "[task_id = %d]staged volume %s cannot take the place of %s: vm %s kept",
             _task_id, place.staged.c_str(), place.final.c_str(), vm_uuid.c_str());
      _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
      return false;
    }
  }
  return true;
}

bool R3IDizOreriOP::_UndoStagedSwap(const D3ODivStagedSwap& swap, uint64_t code) {
  _SwapGoesBack(swap.vm_uuid);
  std::string why;
  D3ODivAsideDirs& dirs = _journal.AsideDirs();
  if (!_OnPools([&] { return D3ODivUndoStagedSwap(*zod_intf, swap, dirs, &why); })) {
    ZO_LOG(Error, "[task_id = %d]vm %s not put back as it was: %s; its record puts it back",
           _task_id, swap.vm_uuid.c_str(), why.c_str());
  }
  _error_code = code;
  return false;
}

bool R3IDizOreriOP::_SetOldChainAside(const std::vector<std::string>& old_files,
                                      D3ODivStagedSwap* swap) {
  const std::string& vm_uuid = swap->vm_uuid;
  for (const std::string& file : old_files) {
    D3ODivOldAside old = D3ODivNewOldAside(file);
    if (old.identity.empty()) continue;  // missing already
    int err = -1;
    // Its directory's identity is recorded once made, before the file moves into it: a
    // replay finds it by that, whatever its name has become.
    const auto made = [&](const std::string& dir_identity) {
      old.dir_identity = dir_identity;
      return _journal.Record(D3ODivRestoreJournal::kOldAside, D3ODivAsideDirFields(old));
    };
    const bool moved =
        _journal.Record(D3ODivRestoreJournal::kOldAside, D3ODivOldAsideFields(old)) &&
        _OnPools([&] {
          err = D3ODivSetOldFileAside(old, _journal.AsideDirs(), made);
          return err == 0;
        });
    // Moved, even where the work was given up meanwhile: put back with the others.
    if (err == 0) swap->asides.push_back(old);
    if (!moved) {
      const bool recorded = err >= 0 && err != ECANCELED;
      ZO_LOG(Error, "[task_id = %d]old chain file %s of vm %s cannot be set aside (%s): vm "
             "kept as it was", _task_id, file.c_str(), vm_uuid.c_str(),
             !recorded ? "not recorded" : err > 0 ? strerror(err) : "the pool did not answer");
      return _UndoStagedSwap(*swap, ZO_ERROR_VM_DISK_RECOVERY_FAILED);
    }
  }
  return true;
}

bool R3IDizOreriOP::_PlaceStagedVolumes(D3ODivStagedSwap* swap) {
  // An exception from here on leaves the swap to its record.
  _replacing = true;
  _replaced_vm = swap->vm_uuid;
  for (D3ODivStagedSwap::Place& place : swap->places) {
    std::string why;
    // Moved only while its name still leads to the volume made: what another put there
    // would take the VM's disk's place.
    if (!_HeldNamesHold()) {
      place.identity.clear();  // not the request's: the undo leaves it where it is
      return _UndoStagedSwap(*swap, ZO_ERROR_VM_DISK_RECOVERY_FAILED);
    }
    if (!_OnPools([&] {
          return D3ODivCommitStep([&] {
            return D3ODivPlaceStagedVolume(*zod_intf, place.staged, place.final, &why, true);
          });
        })) {
      ZO_LOG(Error, "[task_id = %d]move %s to %s failed: %s", _task_id, place.staged.c_str(),
             place.final.c_str(), why.c_str());
      return _UndoStagedSwap(*swap, ZO_ERROR_VM_DISK_RECOVERY_FAILED);
    }
    _HeldMovedTo(place.staged, place.final);
    if (!_HeldNamesHold()) {
      // Swapped between the look and the move: what was moved goes back under the
      // staging name it came from, so that the old disk can take its place again.
      std::string back;
      if (!_OnPools([&] { return D3ODivMoveBackMisplaced(place.final, place.staged, &back); })) {
        ZO_LOG(Error, "[task_id = %d]%s", _task_id, back.c_str());
      }
      place.identity.clear();
      return _UndoStagedSwap(*swap, ZO_ERROR_VM_DISK_RECOVERY_FAILED);
    }
    // In the same step as its name: root's alone before, the VM's own from now on. A
    // kill in between leaves it to the replay, which gives it what the record holds.
    for (const D3ODivHeldVolume& held : _held_volumes) {
      if (held.name == place.final && !_GiveReplacedAccess(held, place.final)) {
        return _UndoStagedSwap(*swap, ZO_ERROR_VM_DISK_RECOVERY_FAILED);
      }
    }
  }
  return true;
}

bool R3IDizOreriOP::_RestoredWhileGoingOn(bool staged) {
  if (!staged || D3ODivWorkGoesOn()) return true;
  // Answered once the define decided it: the rest (old files, snapshots) is its record's,
  // which the replay finishes on a libvirt connection of its own.
  _journal.Keep();
  _error_code = ZO_ERROR_SUCCESS;
  return false;
}

void R3IDizOreriOP::_EndStagedSwap(const D3ODivStagedSwap& swap, bool defined) {
  if (!defined) {
    _SwapGoesBack(swap.vm_uuid);
    std::string why;
    D3ODivAsideDirs& dirs = _journal.AsideDirs();
    if (_OnPools([&] { return D3ODivUndoStagedSwap(*zod_intf, swap, dirs, &why); })) {
      ZO_LOG(Warn, "[task_id = %d]vm %s defined again as it was, on its old disks",
             _task_id, swap.vm_uuid.c_str());
    } else {
      ZO_LOG(Error, "[task_id = %d]vm %s not put back as it was: %s; its record puts it "
             "back", _task_id, swap.vm_uuid.c_str(), why.c_str());
    }
    return;
  }
  // The old chain goes only now, with the restored VM defined; what another domain was
  // defined on meanwhile is that domain's. What is left is the record's to finish and
  // to say (Done): one that will not go keeps it.
  _inventory.Forget();
  for (const D3ODivOldAside& old : swap.asides) {
    std::string why;
    _OnPools([&] {
      D3ODivRemoveOldAside(zod_intf, swap.vm_uuid, old, _journal.AsideDirs(), &why,
                           &_inventory.For(*zod_intf, swap.vm_uuid));
      return true;
    });
  }
}

bool R3IDizOreriOP::FullRecoveryVm(BackupVmInfo& recovery_vm_info,
                                   const std::string& backup_vm_config, const std::string& vswitch,
                                   const std::string& pool) {
  D3ODivStoragePool storage_pool;
  if (!zod_intf->GetTargetPoolInfo(pool, storage_pool)) {
    _error_code = ZO_ERROR_STORAGE_POOL_GET_INFO_FAILED;
    return false;
  }
  if (_error_code != ZO_ERROR_SUCCESS) return false;
  const std::string& new_name = recovery_vm_info._new_vm_name;
  const std::string prefix = D3ODivNewVolumePrefix(storage_pool._path, new_name);
  D3ODivDefineArgs define{D3ODivChainVolumes(recovery_vm_info._disks_backing_chain, prefix), true,
                          "", "", ""};
  define.point_uuid = recovery_vm_info._vm_uuid;
  // The server asks again for a restore whose answer it never got (killed once its
  // define was sent, the VM completed since): the VM made then is the answer, while it
  // is still what that restore made.
  if (!_point_path.empty()) {
    bool found = false;
    if (!_FindRestoredBefore(recovery_vm_info, define, &found)) return false;
    if (found) return true;
  }
  std::string saved_xml;
  if (!_CheckBeforeStream(recovery_vm_info, backup_vm_config, storage_pool, prefix, &saved_xml)) {
    return false;
  }
  _new_vm_uuid = bl::BlFunction::BlGenerateUUID();
  if (!RecoverLibvirtBackupPoint(recovery_vm_info, storage_pool) || !_FinishRestoredVolumes()) {
    ZO_LOG(Error, "[task_id = %d]reovery failed,vmuuid=%s", _task_id,
           recovery_vm_info._vm_uuid.c_str());
    return false;
  }
  return _DefineFullRecovery(recovery_vm_info, backup_vm_config, vswitch, storage_pool, saved_xml,
                             define);
}

bool R3IDizOreriOP::_MarkRebuild(std::string& text, const std::string& vm_uuid,
                                 const std::string& volumes) {
  return _point_path.empty() ||
         D3ODivMarkRestoredFrom(text, RebuildMark(_point_path, vm_uuid), volumes);
}

bool R3IDizOreriOP::_FindRestoredBefore(const BackupVmInfo& recovery_vm_info,
                                        const D3ODivDefineArgs& define, bool* found) {
  const std::string& new_name = recovery_vm_info._new_vm_name;
  std::vector<std::string> recorded;
  const std::vector<std::string> marked = D3ODivVmsMarkedFrom(
      *zod_intf, RebuildMark(_point_path, recovery_vm_info._vm_uuid), &recorded);
  for (size_t i = 0; i < marked.size() && i < recorded.size(); ++i) {
    std::string text;
    if (!zod_intf->GetVmXml(marked[i], text, true) ||
        D3ODivDomainElement(text, "name") != new_name) {
      continue;
    }
    // The volumes lie on the pool's storage: looked at as every step there is.
    std::string why;
    if (!_OnPools([&] {
          why = D3ODivNotAsRestored(*zod_intf, marked[i], text, recorded[i], define.volumes);
          return true;
        })) {
      return false;
    }
    if (why.empty()) {
      ZO_LOG(Info, "[task_id = %d]backup point %s was restored before as vm %s (%s)", _task_id,
             _point_path.c_str(), marked[i].c_str(), new_name.c_str());
      *found = true;
      return true;
    }
    ZO_LOG(Info, "[task_id = %d]vm %s (%s) was made of backup point %s, but %s: not the "
           "answer to this request", _task_id, marked[i].c_str(), new_name.c_str(),
           _point_path.c_str(), why.c_str());
  }
  return true;
}

bool R3IDizOreriOP::_CheckBeforeStream(BackupVmInfo& recovery_vm_info,
                                       const std::string& backup_vm_config,
                                       D3ODivStoragePool& storage_pool, const std::string& prefix,
                                       std::string* saved_xml) {
  const std::string& new_name = recovery_vm_info._new_vm_name;
  // What can be known before the data stream is refused before it.
  if (zod_intf->CheckSameName(new_name)) {
    ZO_LOG(Error, "[task_id = %d]a domain named %s exists already: nothing was changed",
           _task_id, new_name.c_str());
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
    return false;
  }
  bl::BlMarkup saved;
  *saved_xml =
      D3ODivLoadDescription(saved, backup_vm_config, D3ODIV_DEFINITION_MAX_BYTES) ? saved.GetDoc()
                                                                                  : "";
  if (!_CheckSecretsCopyable(*saved_xml, recovery_vm_info._disks_backing_chain, prefix, new_name)) {
    return false;
  }
  if (!_WorkOnPool(storage_pool) || !_AcceptPoolPlace(storage_pool)) return false;
  if (!_OnPools([&] {
        return _HoldVolumeNames(AllFiles(recovery_vm_info._disks_backing_chain), &storage_pool,
                                recovery_vm_info._new_vm_name) &&
               _CheckRestoreTargets(recovery_vm_info._disks_backing_chain, &storage_pool,
                                    recovery_vm_info._new_vm_name, "");
      }) ||
      !_CheckRecoverySources(recovery_vm_info)) {
    return false;
  }
  return true;
}

bool R3IDizOreriOP::_DefineFullRecovery(BackupVmInfo& recovery_vm_info,
                                        const std::string& backup_vm_config,
                                        const std::string& vswitch,
                                        const D3ODivStoragePool& storage_pool,
                                        std::string& saved_xml, D3ODivDefineArgs& define) {
  // Defined only now, on data that is complete.
  D3ODivNewVmXmlArgs args;
  args.pool_path = storage_pool._path;
  args.pool_is_block = D3ODivPoolTypeIsBlock(storage_pool._pool_type);
  args.new_vm_uuid = _new_vm_uuid;
  args.new_vm_name = recovery_vm_info._new_vm_name;
  args.vswitch = vswitch;
  // The new VM's own NVRAM file, a copy of the source's when that is one of libvirt's
  // variables files; otherwise libvirt makes one from the firmware's template.
  // The new domain's own mark: a replay tells by it this define, should it land after
  // the undo, from any other domain given that UUID since.
  const std::string token = D3ODivNewRestoreToken();
  if (token.empty() || !_journal.Record(D3ODivRestoreJournal::kDomain, _new_vm_uuid, token) ||
      !_journal.Record(D3ODivRestoreJournal::kCreatedFile,
                       d3odiv_access::OwnNvramFile(_new_vm_uuid))) {
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
    return false;
  }
  // A copy that fails fails the request: fresh variables would lose the source's boot
  // entries without a word.
  const bool nvram_made = D3ODivOwnNvram(
      saved_xml, _new_vm_uuid, d3odiv_access::VmNvramFiles(*zod_intf, recovery_vm_info._vm_uuid),
      args.nvram_path);
  std::string xml =
      nvram_made ? RebuildVmConfigForFullRecovery(backup_vm_config,
                                                  recovery_vm_info._disks_backing_chain, args)
                 : "";
  // Marked with its point and what its volumes are now, complete, so that the server's
  // retry of a request whose answer it lost finds it, and can tell it unchanged.
  std::string states;
  if (!_OnPools([&] {
        states = D3ODivVolumeStates(define.volumes);
        return true;
      })) {
    return false;
  }
  const auto mark = [&](std::string& text) {
    return _MarkRebuild(text, recovery_vm_info._vm_uuid, states);
  };
  define.nvram_copy = args.nvram_path;
  define.vm_uuid = _new_vm_uuid;
  if (nvram_made && !xml.empty()) _CopyOwnSecrets(saved_xml, xml, define);
  if (!nvram_made) {
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
  } else if (xml.empty()) {
    _error_code = ZO_ERROR_CONFIG_INVALID;
  } else if (!_DefineRestoredVm(xml, define, token, mark)) {
    _error_code = ZO_ERROR_VM_CREATE_VM_FAILED;
  }
  // A failure's NVRAM copy and volumes go with the record's undo.
  if (_error_code != ZO_ERROR_SUCCESS) return false;
  _journal.Done();
  return true;
}

bool R3IDizOreriOP::RecoverLibvirtBackupPoint(BackupVmInfo& recovery_vm_info,
                                              const D3ODivStoragePool& storage_pool) {
  for (const std::vector<D3ODivDisk>& chain : recovery_vm_info._disks_backing_chain) {
    std::vector<std::string> volumes, formats;
    for (size_t j = 0; j < chain.size(); ++j) {
      D3ODivDisk disk = chain[j];
      const std::string disk_name = D3ODivPathLastComponent(disk._path);
      // In a pool of files the agent makes the volume itself, allocated as the point's
      // file was (CreateRootDisk); a stream's zero pages stay holes. The pool's room for
      // the described allocation was checked, and the writes keep the reserve and the
      // data budget.
      if (!CreateRootDisk(disk, storage_pool, "", recovery_vm_info._new_vm_name)) {
        if (_error_code == ZO_ERROR_SUCCESS) _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
        return false;
      }
      volumes.push_back(disk._path);
      formats.push_back(disk._disk_type);
      // A raw file is the disk itself: it is never shorter than the disk's capacity,
      // and no file takes more than its bounds allow.
      const D3ODivWriteBounds bounds = D3ODivBoundsOf(chain[j]);
      const uint64_t min_size = disk._disk_type == "raw" ? bounds.max_end : 0;
      // Written and read through the volume's descriptor, never its name; the name is
      // looked at again only to see that it still leads there.
      const std::string held = _HeldPath(disk._path);
      if (!_RecoverOneNodeOfDiskChain(recovery_vm_info, disk_name, disk._path, j == 0,
                                      min_size, bounds) ||
          !_OnPools([&] {
            return _CheckRestoredImage(held, disk._disk_type, j + 1 == chain.size(),
                                       recovery_vm_info._lanfree);
          })) {
        return false;
      }
      if (!_HeldNamesHold()) {
        if (recovery_vm_info._lanfree) SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
        return false;
      }
    }
    if (!_RebaseBackingChain(volumes, formats)) return false;
    _error_code = ZO_ERROR_SUCCESS;
  }
  if (recovery_vm_info._lanfree) {
    SetSendDataInfo(_socket_fd, 0, 0, TRANSMITTED);
  }
  return true;
}

bool R3IDizOreriOP::_CheckRestoredImage(const std::string& path, const std::string& format,
                                        bool is_base, bool lanfree) {
  std::string why;
  D3ODivImageHeader header;
  // The path is the volume libvirt made or a file of the request's own directory.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  bool ok = fd >= 0 && D3ODivInspectImage(fd, format, &header, &why);
  if (fd < 0) why = std::string("cannot open it: ") + strerror(errno);
  if (fd >= 0) close(fd);
  if (ok && !is_base && header.format != "qcow2") {
    ok = false;
    why = "a file above its chain's base must be qcow2";
  }
  if (ok && is_base && !header.backing_file.empty()) {
    ok = false;
    why = "the chain's base names a backing file";
  }
  if (ok) return true;
  ZO_LOG(Error, "[task_id = %d]image %s (%s) refused: %s", _task_id, path.c_str(), format.c_str(),
         why.c_str());
  _error_code = ZO_ERROR_FLOP_OPEN_FAILED;
  if (lanfree) SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
  return false;
}

bool R3IDizOreriOP::_OpenLunSource(const std::string& dir, const std::string& name,
                                   D3ODivLunFile* file) {
  if (file->Open(_lun_dirs.Hold(dir), dir, name) == ZO_ERROR_SUCCESS) return true;
  _error_code = ZO_ERROR_FLOP_OPEN_FAILED;
  SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
  return false;
}

bool R3IDizOreriOP::_CopyRecoveryFile(const std::string& src, const std::string& dest,
                                      uint64_t min_size, const D3ODivWriteBounds& bounds,
                                      bool in_place) {
  D3ODivInPlaceCopy device{_in_place, {}};
  _error_code = static_cast<uint64_t>(D3ODivLanfreeRestoreCopy(
      _socket_fd, src, dest, bounds.max_end, bounds.data, nullptr, in_place ? &device : nullptr));
  if (!device.unwritten.why.empty()) _in_place_unwritten = device.unwritten;
  if (_error_code == ZO_ERROR_SUCCESS) {
    // The copy ends where the source ends; a raw volume keeps its whole capacity, as
    // on the stream road.
    struct stat st;
    if (min_size > 0 && min_size <= static_cast<uint64_t>(INT64_MAX) &&
        stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) < min_size &&
        truncate(dest.c_str(), static_cast<off_t>(min_size)) != 0) {
      ZO_LOG(Error, "extend %s to %llu failed, errno=%d", dest.c_str(),
             static_cast<unsigned long long>(min_size), errno);
      _error_code = ZO_ERROR_FLOP_WRITE_FAILED;
      return false;
    }
    return true;
  }
  // A source that cannot be opened, or that brings more than its disk may hold, sent no
  // record yet: the server still learns that the copy failed, as for a failed write.
  if (_error_code == ZO_ERROR_FLOP_OPEN_FAILED) {
    SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
  }
  return false;
}

bool R3IDizOreriOP::_RecoverOneNodeOfDiskChain(BackupVmInfo& recovery_vm_info,
                                               const std::string& disk_name,
                                               const std::string& recovery_disk_path,
                                               bool has_diff_data, uint64_t min_size,
                                               const D3ODivWriteBounds& bounds) {
  const std::vector<std::string>& points = recovery_vm_info._backup_chain;
  // The volume made, through its descriptor; its name only in the log.
  const std::string held = _HeldPath(recovery_disk_path);
  const bool in_place =
      std::find(_in_place.begin(), _in_place.end(), recovery_disk_path) != _in_place.end();
  for (size_t k = 0; k < points.size(); ++k) {
    const std::string source = points[k] + "/" + disk_name;
    if (recovery_vm_info._lanfree) {
      // Read through the descriptors opened and checked here, never the names again.
      D3ODivLunFile file, bitmap;
      const std::string bitmap_name = disk_name + D3ODIV_LANFREE_BITMAP_SUFFIX;
      if ((k < 2 && !_OpenLunSource(points[k], disk_name, &file)) ||
          (k == 1 && !_OpenLunSource(points[1], bitmap_name, &bitmap))) {
        return false;
      }
      struct stat st;
      if (k == 0 && (stat(file.Path().c_str(), &st) != 0 ||
                     static_cast<uint64_t>(st.st_size) > bounds.max_end)) {
        ZO_LOG(Error, "backup file %s/%s is longer than its disk may be (%llu)", points[k].c_str(),
               disk_name.c_str(), static_cast<unsigned long long>(bounds.max_end));
        _error_code = ZO_ERROR_FLOP_OPEN_FAILED;
        SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
        return false;
      }
      if (k == 0 && !_CopyRecoveryFile(file.Path(), held, min_size, bounds, in_place)) {
        ZO_LOG(Error, "recover disk failed: %s", recovery_disk_path.c_str());
        return false;
      }
      if (k == 1) {
        const int code = D3ODivMergeDiffFile(_socket_fd, file.Path(), bitmap.Path(),
                                             held, nullptr, bounds.max_end,
                                             bounds.data);
        if (code != ZO_ERROR_SUCCESS) {
          _error_code = static_cast<uint64_t>(code);
          ZO_LOG(Error, "recover disk failed: %s", recovery_disk_path.c_str());
          return false;
        }
      }
    } else {
      ZO_LOG(Info, "Download disk %s to %s", source.c_str(), recovery_disk_path.c_str());
      // The first stream fills the new volume, or the device in place; later ones overlay
      // only their blocks.
      int code;
      if (k > 0) {
        code = ReceiveFile(_socket_fd, held, bounds.max_end, bounds.data);
      } else if (in_place) {
        code = D3ODivReceiveOverDevice(_socket_fd, recovery_disk_path, bounds.max_end,
                                       bounds.data, _in_place, &_in_place_unwritten);
      } else {
        code = D3ODivReceiveIntoNewFile(_socket_fd, recovery_disk_path, min_size,
                                        bounds.max_end, bounds.data, held);
      }
      if (code != ZO_ERROR_SUCCESS) {
        _error_code = D3ODivStreamFailureCode(code);
        ZO_LOG(Error, "recover disk failed: %s%s", recovery_disk_path.c_str(),
               code == ZO_ERROR_FLOP_WRITE_FAILED ? " (a local write failed)" : "");
        return false;
      }
    }
    // From here on, a refusal of another device finds this one written.
    if (k == 0 && in_place) ++_in_place_written;
    if (!has_diff_data) break;
  }
  return true;
}
