// The operations that prepare and carry out a disk backup: the size, XML and
// disk-information queries (codes 2, 12 and 15) and the disk backup request (codes 13
// and 14), which streams the chain files over the request's connection or hands them to
// the LAN-free copy. Every operation stores the request's result in _error_code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bl_directory.h"
#include "bl_file.h"
#include "bl_log_manager.h"
#include "bl_util.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_lanfree.h"
#include "d3odiv_agent_op_lun_place.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_common.h"
#include "d3odiv_image_header.h"
#include "d3odiv_message.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// The previous full backup's directory (a checked path, or none), reached on its LUN as
// the point's directory is. One that is not there has no descriptor (every block is
// stored); anything else in its way (a link) fails the copy.
bool OpenPrevious(D3ODivLanfreeDir* prev) {
  if (prev->path.empty()) return true;
  D3ODivLunPlace lun;
  if (!lun.Open(prev->path)) return false;
  prev->fd = lun.OpenDir(lun.rel());
  if (prev->fd.ok() || errno == ENOENT) return true;
  ZO_LOG(Error, "previous full backup %s is no directory reached on the LUN without links, "
         "errno=%d", prev->path.c_str(), errno);
  return false;
}

// One VM-XML request at a time per temporary file in this process: a second request
// for the same VM waits instead of rewriting or deleting the file the first streams.
class TempXmlClaim {
 public:
  explicit TempXmlClaim(const std::string& path) : _path(path) {
    std::unique_lock<std::mutex> lock(_mutex);
    _released.wait(lock, [this] { return _busy.count(_path) == 0; });
    _busy.insert(_path);
  }
  ~TempXmlClaim() {
    std::lock_guard<std::mutex> lock(_mutex);
    _busy.erase(_path);
    _released.notify_all();
  }

 private:
  TempXmlClaim(const TempXmlClaim&);
  TempXmlClaim& operator=(const TempXmlClaim&);

  static std::mutex _mutex;
  static std::condition_variable _released;
  static std::set<std::string> _busy;
  std::string _path;
};

std::mutex TempXmlClaim::_mutex;
std::condition_variable TempXmlClaim::_released;
std::set<std::string> TempXmlClaim::_busy;

// Creates path as a new regular file of this request (mode 0640). Whatever lies there
// is unlinked first: it can only be left over from an earlier run, since the claim
// keeps this process's other requests away. The name itself is never followed.
bool CreateOwnFile(const std::string& path) {
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return false;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    return false;
  }
  close(fd);
  return true;
}

// True when every file of the chains is an image the restore roads accept: taken by the
// same header reader with the format reported for it, as the chain walk read it. A
// backup that could not be restored is refused here, with a line naming the file, its
// format and why, rather than acknowledged with 0 (other image formats, a qcow2 whose
// data lies in an external file the point would not carry, one marked corrupt).
bool PointWouldRestore(const std::string& vm_uuid, const D3ODivDiskChainList& chains) {
  for (const std::vector<D3ODivDisk>& chain : chains) {
    for (const D3ODivDisk& file : chain) {
      if (!file._header_refused.empty()) {
        ZO_LOG(Error, "backup of vm %s refused: disk file %s (format %s) could not be restored: %s",
               vm_uuid.c_str(), file._path.c_str(), file._disk_type.c_str(),
               file._header_refused.c_str());
        return false;
      }
    }
  }
  return true;
}

// 0 when a point of the chains could keep, and a restore find, every file under its own
// last path component. Otherwise 68, the code the LAN-free copy refuses the same clash
// with, after a line naming the shared name, both files and what to do: such a point
// would restore two disks from one file.
int PointKeepsEveryFile(const std::string& vm_uuid, const D3ODivDiskChainList& chains) {
  std::string files;
  const std::string clash = D3ODivPointNameClash(chains, false, false, &files);
  if (clash.empty()) return ZO_ERROR_SUCCESS;
  ZO_LOG(Error, "backup of vm %s refused: two files of its disks are both named %s (%s): "
         "rename one of them, then back up again", vm_uuid.c_str(), clash.c_str(),
         files.c_str());
  return ZO_ERROR_FLOP_ALREADY_EXIST;
}

// 0 when the chains make a point a restore takes; otherwise the code a disk backup (code
// 14) is refused with, after its line. The queries before a backup (codes 2 and 15) answer
// the same: a size or a listing of a VM that no backup takes is no answer.
int PointRefusal(const std::string& vm_uuid, const D3ODivDiskChainList& chains) {
  if (!PointWouldRestore(vm_uuid, chains)) return ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
  return PointKeepsEveryFile(vm_uuid, chains);
}

// A disk file a code 13 or 14 names, and a LAN-free directory, are checked on their
// storage (the checks resolve, stat and open them there).
const R3IDizOreriOP::D3ODivHangLines kDiskFileLines = {
    "[task_id = %d]disk file %s: its storage still does not answer an earlier request: the "
    "request fails",
    "[task_id = %d]disk file %s did not answer within %d s: the request fails",
    "[task_id = %d]disk file %s did not answer within %d s: the request fails, nothing is "
    "sent"};
const R3IDizOreriOP::D3ODivHangLines kLanfreeDirLines = {
    "[task_id = %d]LAN-free directory %s: its storage still does not answer an earlier "
    "request: the request fails",
    "[task_id = %d]LAN-free directory %s did not answer within %d s: the request fails",
    "[task_id = %d]LAN-free directory %s did not answer within %d s: the request fails, "
    "nothing is written"};

// Streams the files (path, offset to start from) in order; 0 or the first failing
// file's code. Each is read through the descriptor D3ODivOpenDiskFile gives: never through a
// directory someone else can swap for a link.
int TransmitFiles(int socket_fd, const std::vector<std::pair<std::string, uint64_t>>& files) {
  for (const auto& file : files) {
    std::string why;
    const D3ODivFd fd = D3ODivOpenDiskFile(file.first, &why);
    if (!fd.ok()) {
      ZO_LOG(Error, "open file %s failed: %s", file.first.c_str(), why.c_str());
      SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
      return ZO_ERROR_FLOP_OPEN_FAILED;
    }
    // The stream's own lines name the descriptor's path: this one ties it to the disk.
    const std::string through = bl::BlFile::BlFdPath(fd.get());
    ZO_LOG(Info, "stream %s as %s", file.first.c_str(), through.c_str());
    const int ret = TransmitFile(socket_fd, through, file.second);
    if (ret != ZO_ERROR_SUCCESS) return ret;
  }
  return ZO_ERROR_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Size, XML and disk-information queries.

bool R3IDizOreriOP::GetBackupTotalSize(ZAVIvidado* recv_msg) {
  std::string uuid;
  std::unordered_set<std::string> backup_disks;
  int code = ZO_ERROR_SUCCESS;
  int64_t total_size = 0;
  int64_t real_total_size = 0;
  bool raw_format = false;
  if (!recv_msg->ParseGetBackupSizeMsg(uuid, backup_disks)) {
    code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  } else {
    ZO_LOG(Info, "start to get backup vm size and vm  = %s", uuid.c_str());
    D3ODivDiskChainList chains;
    if (!zod_intf->GetDisksAndBackingChain(uuid, backup_disks, chains, false, true)) {
      code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    } else {
      // Refused as code 14 refuses: nothing counted.
      code = PointRefusal(uuid, chains);
      if (code == ZO_ERROR_SUCCESS) code = _ReadRefusal(uuid, chains);
      if (code != ZO_ERROR_SUCCESS) chains.clear();
      for (const std::vector<D3ODivDisk>& chain : chains) {
        if (chain.empty()) continue;
        total_size += bl::BlUtil::BlStringToNum<int64_t>(chain.front()._capacity);
        raw_format = raw_format || chain.front()._disk_type == "raw";
        for (const D3ODivDisk& file : chain) {
          real_total_size += bl::BlUtil::BlStringToNum<int64_t>(file._allocation);
        }
      }
    }
  }
  ZO_LOG(Info, "[task_id = %d]vmuuid = %s, vm_size = %lld, error_code = %d", _task_id, uuid.c_str(),
         static_cast<long long>(total_size), code);
  ZAVIvidado ack;
  ack.FormatGetBackupSizeAckMsg(code, static_cast<uint64_t>(total_size), raw_format,
                                static_cast<uint64_t>(real_total_size));
  SendAck(ack);
  if (code != ZO_ERROR_SUCCESS) {
    _error_code = code;
  }
  return code == ZO_ERROR_SUCCESS;
}

bool R3IDizOreriOP::SaveVmXML(ZAVIvidado* recv_msg) {
  std::string vm_uuid;
  std::unordered_set<std::string> backup_disks;
  std::string path;
  int code = ZO_ERROR_SUCCESS;
  bool created = false;
  std::unique_ptr<TempXmlClaim> claim;
  if (!recv_msg->ParseSaveVmXMLMsg(vm_uuid, backup_disks)) {
    ZO_LOG(Error, "failed to parse vm xml and vm_uuid = %s", vm_uuid.c_str());
    code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  } else {
    ZO_LOG(Info, "start save vm configure xml and vm_uuid = %s", vm_uuid.c_str());
    // The file is named after libvirt's own string of the VM it finds: vm_uuid may
    // come in any form libvirt's lookup takes, and none of it reaches a file name.
    std::string canonical_uuid;
    if (zod_intf->GetDomainUuid(vm_uuid, canonical_uuid)) {
      path = "/tmp/" + canonical_uuid + ".xml";
      claim.reset(new TempXmlClaim(path));
      created = CreateOwnFile(path);
    }
    if (!created || !zod_intf->SaveVmXML(canonical_uuid, backup_disks, path)) {
      ZO_LOG(Error, "failed to save vm xml and vm_uuid = %s, path= %s", vm_uuid.c_str(),
             path.c_str());
      code = ZO_ERROR_VM_SAVE_CONF_INFO_FAILED;
    }
  }
  ZO_LOG(Info, "end save vm configure xml and vm_uuid = %s, errorno= %d", vm_uuid.c_str(), code);
  ZAVIvidado ack;
  ack.FormatSaveVmXMLAckMsg(code);
  SendAck(ack);

  // The stream follows the acknowledgement in every case: the saved file, an empty
  // stream after a failed save, a lone failure record after a parse failure.
  int stream_code = ZO_ERROR_SUCCESS;
  if (code == ZO_ERROR_SUCCESS) {
    stream_code = TransmitFile(_socket_fd, path, 0);
  } else if (code == ZO_ERROR_VM_SAVE_CONF_INFO_FAILED) {
    if (!SetSendDataInfo(_socket_fd, 0, 0, TRANSMITTED)) {
      stream_code = ZO_ERROR_NETWORK_SEND_FAILED;
    }
  } else if (!SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED)) {
    stream_code = ZO_ERROR_NETWORK_SEND_FAILED;
  }
  if (created) {
    bl::BlFile::BlFileDelete(path);
  }
  _error_code = code != ZO_ERROR_SUCCESS ? code : stream_code;
  return _error_code == ZO_ERROR_SUCCESS;
}

bool R3IDizOreriOP::GetVMDiskInfo(ZAVIvidado* recv_msg) {
  std::string vm_uuid;
  std::unordered_set<std::string> backup_disks;
  D3ODivDiskChainList chains;
  int code = ZO_ERROR_SUCCESS;
  if (!recv_msg->ParseGetVmDiskInfoMsg(vm_uuid, backup_disks)) {
    ZO_LOG(Error, "[taskid=%d]parse vm disk failed, vmuuid = %s ", _task_id, vm_uuid.c_str());
    code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
  } else if (!zod_intf->GetDisksAndBackingChain(vm_uuid, backup_disks, chains, false, true)) {
    ZO_LOG(Error, "[taskid=%d]get disk property failed, vmuuid = %s ", _task_id, vm_uuid.c_str());
    code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
  } else {
    // Refused as code 14 refuses: no chain listed.
    code = PointRefusal(vm_uuid, chains);
    if (code == ZO_ERROR_SUCCESS) code = _ReadRefusal(vm_uuid, chains);
    if (code != ZO_ERROR_SUCCESS) chains.clear();
  }
  ZAVIvidado ack;
  ack.FormatDownloadDiskAckMsg(code, chains);
  SendAck(ack);
  _error_code = code;
  return code == ZO_ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Disk backup.

int R3IDizOreriOP::GetPointChains(const std::string& vm_uuid,
                                  const std::unordered_set<std::string>& backup_disks,
                                  D3ODivDiskChainList& chains, bool external_snap, bool is_full,
                                  std::string* read) {
  // The definition the disks were read from, read once.
  std::string own;
  std::string& definition = read != nullptr ? *read : own;
  if (!zod_intf->GetDisksAndBackingChain(vm_uuid, backup_disks, chains, external_snap, is_full,
                                         &definition)) {
    ZO_LOG(Error, "[taskid=%d]get disk property failed, vmuuid = %s ", _task_id, vm_uuid.c_str());
    chains.clear();
    return ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
  }
  int refused = PointRefusal(vm_uuid, chains);
  if (refused == ZO_ERROR_SUCCESS) refused = _ReadRefusal(vm_uuid, chains);
  if (refused != ZO_ERROR_SUCCESS) {
    chains.clear();
    return refused;
  }
  // Refused here, before the acknowledgement: a point whose definition no restore could
  // define again is no backup, and the LAN-free copy would only fail after answering 0.
  if (definition.size() > D3ODIV_BACKUP_DEFINITION_MAX_BYTES) {
    ZO_LOG(Error, "backup of vm %s refused: its domain definition holds %zu bytes: %s",
           vm_uuid.c_str(), definition.size(),
           D3ODivDefinitionOverBound(D3ODIV_BACKUP_DEFINITION_MAX_BYTES).c_str());
    chains.clear();
    return ZO_ERROR_VM_GET_VM_CONF_INFO_FAILED;
  }
  return ZO_ERROR_SUCCESS;
}

bool R3IDizOreriOP::DoBackupVmDisk(ZAVIvidado* recv_msg) {
  std::string vm_uuid;
  std::string snapshot_name;
  int transport_mode = 0;
  std::string lanfree_backup_dir;
  std::string prev_full_backup_dir;
  bool external_snap = false;
  DiskDownlodMsg disk_msg;
  bool is_full = false;
  std::unordered_set<std::string> backup_disks;
  D3ODivDiskChainList chains;
  std::string definition;
  int code = ZO_ERROR_SUCCESS;

  if (!recv_msg->ParseDownloadDiskMsg(vm_uuid, snapshot_name, transport_mode, lanfree_backup_dir,
                                      prev_full_backup_dir, external_snap, disk_msg, is_full,
                                      backup_disks)) {
    ZO_LOG(Error, "[taskid=%d]parse vm disk failed, vmuuid = %s ", _task_id, vm_uuid.c_str());
    code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
    // A refused message may have filled some keys before the bad one: none counts.
    snapshot_name.clear();
    transport_mode = 0;
    lanfree_backup_dir.clear();
    prev_full_backup_dir.clear();
    external_snap = false;
    disk_msg = DiskDownlodMsg();
    is_full = false;
    backup_disks.clear();
  } else if (disk_msg.download_type == TRANS_DISK) {
    ZO_LOG(Info, "[taskid=%d]backup disk[%s] offset[%ld] ", _task_id, disk_msg.disk_path.c_str(),
           static_cast<long>(disk_msg.offset));
    // Only a VM disk file is streamed, and the checked file rather than the raw text.
    std::string disk_file;
    if (!_CheckedOnStorage(disk_msg.disk_path, kDiskFileLines, d3odiv_access::MayReadDiskFile,
                           &disk_file)) {
      SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
      _error_code = ZO_ERROR_FLOP_OPEN_FAILED;
      return false;
    }
    _error_code = _TransmitBounded({{disk_file, disk_msg.offset}});
    return _error_code == ZO_ERROR_SUCCESS;
  } else {
    ZO_LOG(Info, "[taskid=%d]start backup vm task and vm_uuid = %s ", _task_id, vm_uuid.c_str());
    code = GetPointChains(vm_uuid, backup_disks, chains, external_snap, is_full, &definition);
  }

  ZAVIvidado ack;
  ack.FormatDownloadDiskAckMsg(code, chains);
  SendAck(ack);

  if (disk_msg.download_type == GET_DISKS) {
    if (code != ZO_ERROR_SUCCESS) {
      _error_code = code;
    } else {
      ZO_LOG(Info, "get vm disks backing chain success. ");
    }
    return code == ZO_ERROR_SUCCESS;
  }

  // A LAN request never writes to the LUN. A LAN-free one makes its point with the copy,
  // on the checked path, its definition file named after libvirt's own string of the VM
  // whatever form vm_uuid came in.
  std::string backup_dir;
  std::string prev_dir;
  std::string canonical_uuid;
  if (code != ZO_ERROR_SUCCESS) {
    _error_code = code;
  } else if (transport_mode != SAN_MODE) {
    _error_code = TransmitDataToServer(chains, is_full);
  } else if (!_CheckedOnStorage(lanfree_backup_dir, kLanfreeDirLines,
                                d3odiv_access::MayUseLanfreeDir, &backup_dir) ||
             (!prev_full_backup_dir.empty() &&
              !_CheckedOnStorage(prev_full_backup_dir, kLanfreeDirLines,
                                 d3odiv_access::MayUseLanfreeDir, &prev_dir)) ||
             !zod_intf->GetDomainUuid(vm_uuid, canonical_uuid)) {
    _error_code = ZO_ERROR_VM_SAVE_CONF_INFO_FAILED;
    // The server waits for the copy's records after the acknowledgement.
    SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
  } else {
    _error_code = _LanfreeCopyBounded({chains, snapshot_name, backup_dir, prev_dir,
                                       external_snap, canonical_uuid, backup_disks,
                                       std::move(definition)});
  }
  ZO_LOG(Info, "[taskid=%d]end backup vm task and vm_uuid = %s ", _task_id, vm_uuid.c_str());
  return _error_code == ZO_ERROR_SUCCESS;
}

int R3IDizOreriOP::_ReadRefusal(const std::string& vm_uuid, const D3ODivDiskChainList& chains) {
  struct Looked {
    std::vector<std::string> files;
    std::string refused, why;
  };
  auto looked = std::make_shared<Looked>();
  for (const std::vector<D3ODivDisk>& chain : chains) {
    for (const D3ODivDisk& file : chain) looked->files.push_back(file._path);
  }
  if (looked->files.empty()) return ZO_ERROR_SUCCESS;
  if (!_RunOnDiskStorage(looked->files, {}, looked, [looked] {
        for (const std::string& path : looked->files) {
          std::string why;
          if (D3ODivOpenDiskFile(path, &why).ok()) continue;
          looked->refused = path;
          looked->why = why;
          return;
        }
      })) {
    return ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
  }
  if (looked->refused.empty()) return ZO_ERROR_SUCCESS;
  ZO_LOG(Error, "backup of vm %s refused: disk file %s is not read: %s", vm_uuid.c_str(),
         looked->refused.c_str(), looked->why.c_str());
  return ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
}

int R3IDizOreriOP::TransmitDataToServer(D3ODivDiskChainList& disks_backing_chain,
                                        bool is_full_backup) {
  std::vector<std::pair<std::string, uint64_t>> files;
  for (const std::vector<D3ODivDisk>& chain : disks_backing_chain) {
    const size_t count = is_full_backup ? chain.size() : std::min<size_t>(chain.size(), 1);
    for (size_t i = 0; i < count; ++i) files.push_back({chain[i]._path, 0});
  }
  return _TransmitBounded(files);
}

int R3IDizOreriOP::_TransmitBounded(
    const std::vector<std::pair<std::string, uint64_t>>& files) {
  struct Stream {
    std::vector<std::pair<std::string, uint64_t>> files;
    int code = ZO_ERROR_FLOP_READ_FAILED;
  };
  auto stream = std::make_shared<Stream>();
  stream->files = files;
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.first);
  const int socket_fd = _socket_fd;
  if (_RunOnDiskStorage(paths, {}, stream, [stream, socket_fd] {
        stream->code = TransmitFiles(socket_fd, stream->files);
      })) {
    return stream->code;
  }
  // The server waits for the stream's end: a disk that could not be read.
  SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
  return ZO_ERROR_FLOP_READ_FAILED;
}

int R3IDizOreriOP::_LanfreeCopyBounded(const LanfreeCopy& request) {
  struct Copy {
    LanfreeCopy request;
    uint64_t code = ZO_ERROR_FLOP_READ_FAILED;
  };
  auto copy = std::make_shared<Copy>();
  copy->request = request;
  std::vector<std::string> paths;
  for (const std::vector<D3ODivDisk>& chain : request.chains) {
    for (const D3ODivDisk& file : chain) paths.push_back(file._path);
  }
  std::vector<std::string> writes = {request.backup_dir};
  if (!request.prev_dir.empty()) writes.push_back(request.prev_dir);
  const int socket_fd = _socket_fd;
  // Used only in steps that run before the answer: work given up never reaches it.
  R3IDizOreriInterface* const intf = zod_intf;
  if (_RunOnDiskStorage(paths, writes, copy, [copy, socket_fd, intf] {
        const LanfreeCopy& r = copy->request;
        // The directory and the definition file are recorded before they are made, when
        // they are new: a failure, or the start-up after a crash, removes them with the
        // copies (never what was there before).
        D3ODivRestoreJournal record;
        // libvirt's part alone is a step before the answer; the file is written after,
        // on the LUN, within the deadline.
        std::string definition;
        // Both directories are reached from the LUN's held mount directory, by
        // descriptor: a directory on the LUN swapped for a link meanwhile stops the copy,
        // it never leads it off the LUN.
        D3ODivLunPlace lun;
        D3ODivLanfreeDir point{r.backup_dir, D3ODivFd()};
        D3ODivLanfreeDir prev{r.prev_dir, D3ODivFd()};
        // A second backup into the same point is refused while this one runs.
        if (!record.Hold({D3ODivDirHoldName(r.backup_dir)}) || !record.Begin("lanfree") ||
            !lun.Open(r.backup_dir) || !OpenPrevious(&prev) ||
            !D3ODivCommitStep([&] {
              return intf->BackupVmXML(r.vm_uuid, r.backup_disks, &definition,
                                       &r.definition);
            }) ||
            !D3ODivLanfreeMakeDir(lun.fd(), lun.root(), lun.rel(), record, &point.fd) ||
            !D3ODivLanfreeWriteFile(point, r.vm_uuid + ".xml", record,
                                    [&](const std::string& path) {
                                      return D3ODivWriteVmXML(definition, path);
                                    })) {
          copy->code = ZO_ERROR_VM_SAVE_CONF_INFO_FAILED;
          record.Undo();
          SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
          return;
        }
        uint64_t code = ZO_ERROR_SUCCESS;
        D3ODivLanfreeBackup(socket_fd, r.chains, r.snapshot_name, point, prev, r.external_snap,
                            code, nullptr, D3ODIV_RECORD_DIR, &record);
        record.End(code == ZO_ERROR_SUCCESS);  // ended already by the copy, when it ran
        copy->code = code;
      })) {
    return static_cast<int>(copy->code);
  }
  SetSendDataInfo(_socket_fd, 0, 0, TRANS_FAILED);
  return ZO_ERROR_FLOP_READ_FAILED;
}

bool R3IDizOreriOP::_CheckedOnStorage(const std::string& path, const D3ODivHangLines& lines,
                                      D3ODivPathCheck check, std::string* checked) {
  auto out = std::make_shared<std::string>();
  if (!_RunOnStorageOf(path, lines, [this, path, check, out] {
        std::string resolved;
        if (zod_intf != nullptr && check(*zod_intf, path, &resolved)) *out = resolved;
      })) {
    return false;
  }
  // Work given up may still write out: it is read only after an end.
  *checked = *out;
  return !checked->empty();
}

bool R3IDizOreriOP::_RunOnDiskStorage(const std::vector<std::string>& reads,
                                      const std::vector<std::string>& writes,
                                      std::shared_ptr<void> keep, std::function<void()> work,
                                      bool* decided) {
  const int seconds = D3ODivReplayTimeout();
  std::vector<std::string> keys;
  std::string label;
  std::vector<std::string> paths = reads;
  paths.insert(paths.end(), writes.begin(), writes.end());
  for (const std::string& path : paths) {
    std::string key;
    switch (D3ODivFindStorage(path, seconds, &key)) {
      case D3ODivStorageFound::kHangs:
        ZO_LOG(Error, "[task_id = %d]%s: its storage still does not answer an earlier request",
               _task_id, path.c_str());
        return false;
      case D3ODivStorageFound::kOverran:
        ZO_LOG(Error, "[task_id = %d]%s: its storage did not answer within %d s", _task_id,
               path.c_str(), seconds);
        return false;
      case D3ODivStorageFound::kNoPath:
        continue;
      case D3ODivStorageFound::kFound:
        break;
    }
    if (label.empty()) label = path;
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
  // One piece of work, on the first storage; a hang of any of them gives it up and
  // keeps further requests off every one.
  const std::string key = keys.empty() ? std::string() : keys.front();
  const std::vector<std::string> also(keys.size() > 1 ? keys.begin() + 1 : keys.end(),
                                      keys.end());
  D3ODivOffStorage off;  // bounded on its own
  const D3ODivWorkEnd end =
      D3ODivRunBounded(key, label, seconds, std::move(keep), [also, work = std::move(work)] {
        for (const std::string& other : also) D3ODivHangsAlsoAs(other);
        work();
      });
  return _TookWorkEnd(
      end, decided,
      [&] {
        // Given up after the deadline, or ended by an exception (logged by its thread).
        ZO_LOG(Error, "[task_id = %d]work on the backup's files stopped once the backup was "
               "complete (no answer within %d s, or an exception): it succeeds, what was to "
               "follow is not done", _task_id, seconds);
      },
      [&] {
        ZO_LOG(Error, "[task_id = %d]the backup's files did not answer within %d s: the "
               "request fails, nothing more is sent or kept", _task_id, seconds);
      });
}
