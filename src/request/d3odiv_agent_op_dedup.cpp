// Source-side dedup backup (control code 16): the request, the pool mount and the copy
// road, which copies every chain file into the mounted pool, links the copies into a
// chain again and reverts the newest copy of each chain to the internal snapshot. The
// diff road lives in d3odiv_agent_op_dedup_diff.cpp.
#include "d3odiv_agent_op_dedup.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bl_data_file.h"
#include "bl_directory.h"
#include "bl_file.h"
#include "bl_log_manager.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_revert.h"
#include "d3odiv_common_qemu.h"
#include "rir_client_ctl.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

const int64_t kBlock = static_cast<int64_t>(D3ODIV_DATA_BLOCK_SIZE);
// The source's page cache is dropped in ranges a little over this size.
const int64_t kDropCacheLimit = 0x1FFFFFFF;

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name.size() <= NAME_MAX;
}

// Notes what the replay of a pool-file step found; removed files counted.
void NotePoolFile(D3ODivRecordReplay& replay, const D3ODivRecordLine& step,
                  D3ODivStepReplay result) {
  replay.Note(result, &replay.files,
              "pool " + step.at(0) + " is not mounted by a request of " + step.at(1));
}

}  // namespace

const char kDedupNewName[] = "new";
const char kDedupTakenName[] = "taken";

DedupPoolClaim::DedupPoolClaim(const std::string& mount_name, const std::string& pool_uuid,
                               const std::string& vm_uuid, const std::string& time) {
  _held = _hold.Take({D3ODivDirHoldName(rir::bfsclientctl::kRirMountBase + mount_name),
                      D3ODivPoolDirHoldName(pool_uuid, std::string(D3ODIV_DEDUP_POOL_ROOT) +
                                                           vm_uuid + "/" + time)});
}

// ---------------------------------------------------------------------------
// Pool files and layout.

bool DedupPoolFile::CreateIn(int dir_fd, const std::string& name) {
  Close();
  _fd = openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
  return _fd >= 0;
}

bool DedupPoolFile::OpenReadIn(int dir_fd, const std::string& name) {
  Close();
  if (!IsPlainName(name)) return false;
  _fd = D3ODivOpenBeneath(dir_fd, name, O_RDONLY | O_NONBLOCK);
  struct stat st;
  if (_fd >= 0 && (fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode))) Close();
  return _fd >= 0;
}

bool DedupPoolFile::Write(const char* data, int64_t offset, int64_t len, int64_t* written) {
  *written = 0;
  int64_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(_fd, data + done, static_cast<size_t>(len - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  *written = done;
  return len > 0;
}

bool DedupPoolFile::Read(char* data, int64_t offset, int64_t len, int64_t* read_len) {
  *read_len = 0;
  int64_t done = 0;
  while (done < len) {
    ssize_t n = pread(_fd, data + done, static_cast<size_t>(len - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += n;
  }
  *read_len = done;
  return true;
}

void DedupPoolFile::Close() {
  if (_fd >= 0) close(_fd);
  _fd = -1;
}

bool DedupTaskDir::Open(const std::string& mount_dir, const std::string& pool_uuid,
                        const std::string& vm_uuid, const std::string& time) {
  _fd.Reset();
  _pool_uuid = pool_uuid;
  _in_pool = std::string(D3ODIV_DEDUP_POOL_ROOT) + vm_uuid + "/" + time;
  _path = mount_dir + _in_pool + "/";
  if (!IsPlainName(vm_uuid) || !IsPlainName(time)) {
    ZO_LOG(Error, "pool dir %s: vm uuid and time must be plain names", _path.c_str());
    return false;
  }
  // The mount directory is the agent's own; below it everything is the pool's.
  D3ODivExportTree pool;
  if (!pool.Open(mount_dir)) return false;
  _fd = pool.OpenDir(_in_pool);
  if (!_fd.ok()) {
    ZO_LOG(Error, "pool dir %s is missing or outside the pool %s", _path.c_str(),
           mount_dir.c_str());
    return false;
  }
  return true;
}

bool DedupTempFiles::Record(const DedupTaskDir& dir, const std::string& name,
                            const std::string& identity) {
  if (!_record.Open()) {
    if (!_record.Begin("dedup")) {
      ZO_LOG(Error, "create record of interrupted work failed");
      return false;
    }
    // The request's own undo reaches its files through the directories it still holds.
    _record.SetOwnStep(D3ODivRestoreJournal::kPoolFile,
                       [this](D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
                         const auto found = step.fields.size() < 3
                                                ? _dirs.end()
                                                : _dirs.find({step.at(0), step.at(1)});
                         // The request knows which of its new names it made.
                         const bool not_made = step.at(3) == kDedupNewName &&
                                               _made.count(step.at(2)) == 0;
                         NotePoolFile(replay, step,
                                      not_made ? D3ODivStepReplay::kPassed
                                      : found == _dirs.end()
                                          ? D3ODivStepReplay::kLater
                                          : DedupRemovePoolFile(found->second, step,
                                                                replay.lines));
                       });
  }
  _dirs[{dir.pool_uuid(), dir.in_pool()}] = dir.fd();
  return _record.Record(D3ODivRestoreJournal::kPoolFile,
                        {dir.pool_uuid(), dir.in_pool(), name, identity});
}

bool DedupTempFiles::Create(const DedupTaskDir& dir, DedupPoolFile* file,
                            std::string* temp_name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint32_t random[2] = {0, 0};
    if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) break;
    char name[64];
    snprintf(name, sizeof(name), "%s%08x%08x", D3ODIV_DEDUP_TEMP_PREFIX, random[0], random[1]);
    // A name no one can know before it is recorded: what the create makes there is the
    // request's, even when it dies before the next line.
    if (!Record(dir, name, kDedupNewName)) return false;
    if (file->CreateIn(dir.fd(), name)) {
      // Known only now, and recorded before any data: the undo removes the name only
      // while it is this file.
      struct stat st;
      const std::string identity =
          fstat(file->fd(), &st) == 0 ? DedupPoolFileIdentity(st) : std::string();
      if (identity.empty() || !Record(dir, name, identity)) {
        if (D3ODivIsSameFile(file->fd(), dir.fd(), name)) unlinkat(dir.fd(), name, 0);
        file->Close();
        ZO_LOG(Error, "record of the temporary file %s%s failed", dir.path().c_str(), name);
        return false;
      }
      _made[name] = identity;
      *temp_name = name;
      return true;
    }
    const int err = errno;
    if (err != EEXIST) {
      ZO_LOG(Error, "create temporary file in %s failed, errno=%d", dir.path().c_str(), err);
      return false;
    }
    // Someone else's file: its name is marked so before another is tried.
    if (!Record(dir, name, kDedupTakenName)) return false;
  }
  ZO_LOG(Error, "create temporary file in %s failed: no new name to be had", dir.path().c_str());
  return false;
}

bool DedupTempFiles::Commit(const DedupTaskDir& dir, const std::string& temp_name,
                            const std::string& final_name) {
  // Recorded first: a request that ends before all its files have their final names
  // leaves none of them looking complete.
  const auto made = _made.find(temp_name);
  if (made == _made.end() || !Record(dir, final_name, made->second)) return false;
  // Never once the request answered: a backup given up leaves nothing complete.
  if (!D3ODivCommitStep([&] {
        return renameat(dir.fd(), temp_name.c_str(), dir.fd(), final_name.c_str()) == 0;
      })) {
    ZO_LOG(Error, "rename %s%s to %s failed, errno=%d", dir.path().c_str(), temp_name.c_str(),
           final_name.c_str(), errno);
    return false;
  }
  return true;
}

void DedupTempFiles::End(bool succeeded) {
  if (_record.Open()) _record.End(succeeded);
}

bool DedupTempFiles::Succeed() {
  // The last rename gave a final name; until this step the request may still answer a
  // failure, and then nothing of it stays.
  if (D3ODivCommitStep([this] {
        End(true);
        return true;
      }, true)) {
    return true;
  }
  End(false);
  return false;
}

std::string DedupPoolDirs::Make(bool log, const std::string& pool_uuid, int32_t task_id) {
  const std::string wanted = rir::bfsclientctl::ClientDirPath(log, pool_uuid, task_id);
  const std::string path = wanted.substr(0, wanted.size() - (wanted.empty() ? 0 : 1));
  struct stat st;
  const bool missing = !path.empty() && lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  if (missing && ((!_record.Open() && !_record.Begin("dedup")) ||
                  !_record.Record(D3ODivRestoreJournal::kMadeDir, path))) {
    ZO_LOG(Error, "record of the directory %s failed", path.c_str());
    return std::string();
  }
  bool made = false;
  const std::string dir = log ? rir::bfsclientctl::GetClientLogPath(pool_uuid, task_id, &made)
                              : rir::bfsclientctl::GetClientMountBasicDir(pool_uuid, task_id,
                                                                          &made);
  // Made meanwhile by someone else: not the request's to remove.
  if (missing && !made) _record.Record(D3ODivRestoreJournal::kNotMade, path);
  return dir;
}

void DedupPoolDirs::End() {
  if (_record.Open()) _record.Undo();
}

namespace {

// The task directories whose pool a request has mounted and whose interrupted files it
// is replaying now: pool UUID and directory below the mount, to the directory's
// descriptor (the request's own; a replay works on a duplicate).
std::mutex replay_dirs_lock;
std::map<std::pair<std::string, std::string>, int> replay_dirs;

// Opens dir's interrupted files to the replay for its lifetime.
class ReplayDirScope {
 public:
  explicit ReplayDirScope(const DedupTaskDir& dir) : _key(dir.pool_uuid(), dir.in_pool()) {
    std::lock_guard<std::mutex> guard(replay_dirs_lock);
    _added = replay_dirs.emplace(_key, dir.fd()).second;
  }
  ~ReplayDirScope() {
    std::lock_guard<std::mutex> guard(replay_dirs_lock);
    if (_added) replay_dirs.erase(_key);
  }

 private:
  ReplayDirScope(const ReplayDirScope&);
  ReplayDirScope& operator=(const ReplayDirScope&);

  std::pair<std::string, std::string> _key;
  bool _added = false;
};

}  // namespace

std::string DedupPoolFileIdentity(const struct stat& st) {
  return "ino:" + std::to_string(static_cast<unsigned long long>(st.st_ino));
}

namespace {

// Whether st is the file identity names: DedupPoolFileIdentity's, or an older agent's
// "<device>:<inode>", whose device a remount of the pool has changed: its inode counts.
bool IsRecordedPoolFile(const struct stat& st, const std::string& identity) {
  const size_t colon = identity.rfind(':');
  return colon != std::string::npos &&
         identity.substr(colon + 1) ==
             std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

D3ODivStepReplay DedupRemovePoolFile(int dir_fd, const D3ODivRecordLine& step,
                                     const std::vector<D3ODivRecordLine>& lines) {
  const std::string& name = step.at(2);
  if (step.fields.size() < 3 || !IsPlainName(name)) return D3ODivStepReplay::kPassed;
  const bool by_name = step.fields.size() == 3;  // an older agent's record
  const std::string& identity = step.at(3);
  if (identity == kDedupTakenName) return D3ODivStepReplay::kPassed;  // another's
  const bool intent = !by_name && (identity.empty() || identity == kDedupNewName);
  // What the create made, or that it found the name taken, is told by a later line of
  // the name: that line decides.
  const bool decided_later =
      intent && std::any_of(lines.begin(), lines.end(), [&](const D3ODivRecordLine& line) {
        return line.kind == step.kind && line.fields.size() > 3 && !line.at(3).empty() &&
               line.at(3) != kDedupNewName && line.at(0) == step.at(0) &&
               line.at(1) == step.at(1) && line.at(2) == name;
      });
  if (decided_later) return D3ODivStepReplay::kPassed;
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? D3ODivStepReplay::kPassed : D3ODivStepReplay::kLater;
  }
  if (!S_ISREG(st.st_mode)) return D3ODivStepReplay::kPassed;  // not the request's
  const bool own = by_name || identity == kDedupNewName ||
                   (!identity.empty() && IsRecordedPoolFile(st, identity));
  if (!own) {
    ZO_LOG(Warn, "%s in pool %s, %s is %s: kept", name.c_str(), step.at(0).c_str(),
           step.at(1).c_str(),
           identity.empty() ? "not known to be a file the interrupted backup made"
                            : "another file than the interrupted backup made");
    return D3ODivStepReplay::kPassed;
  }
  if (unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) {
    return D3ODivStepReplay::kDone;
  }
  ZO_LOG(Warn, "remove %s of pool %s, %s failed, errno=%d", name.c_str(), step.at(0).c_str(),
         step.at(1).c_str(), errno);
  return D3ODivStepReplay::kLater;
}

namespace {

// A file an interrupted request recorded in a task directory, removed while a request
// has that directory open to the replay; later otherwise.
D3ODivStepReplay RemoveRecordedPoolFile(const D3ODivRecordLine& step,
                                        const std::vector<D3ODivRecordLine>& lines) {
  const std::vector<std::string>& fields = step.fields;
  if (fields.size() < 3) return D3ODivStepReplay::kPassed;
  D3ODivFd dir;
  {
    std::lock_guard<std::mutex> guard(replay_dirs_lock);
    const auto found = replay_dirs.find({fields[0], fields[1]});
    if (found == replay_dirs.end()) return D3ODivStepReplay::kLater;
    dir = D3ODivFd(fcntl(found->second, F_DUPFD_CLOEXEC, 0));
  }
  return dir.ok() ? DedupRemovePoolFile(dir.get(), step, lines) : D3ODivStepReplay::kLater;
}

}  // namespace

void DedupInstallRecordSteps() {
  D3ODivSetRecordStep(D3ODivRestoreJournal::kPoolFile, D3ODivStepAction::kUndo,
                      [](D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
                        NotePoolFile(replay, step, RemoveRecordedPoolFile(step, replay.lines));
                      });
}

DedupPoolSession::DedupPoolSession(const ZodSourceDedupInfo& info)
    : _info(info),
      // One pool however its UUID is spelt.
      _claim(D3ODivUuidHoldKey(info.pool_uuid) + "_" + std::to_string(info.task_id),
             info.pool_uuid, info.vm_uuid, info.task_start_time) {
  if (!_claim.held()) {
    ZO_LOG(Error, "pool %s of task %d is in use by another request", info.pool_uuid.c_str(),
           info.task_id);
  }
}

DedupPoolSession::~DedupPoolSession() {
  // What a failure left under temporary names goes while the pool is still mounted.
  _files.End(false);
  _task_dir.Close();
  _full_dir.Close();
  if (!_mount_dir.empty() && rir::bfsclientctl::Umount(_mount_dir, false) != 0) {
    ZO_LOG(Error, "rir umount failed");
  }
  // After the unmount: a directory still mounted on is not removed.
  _dirs.End();
}

bool DedupPoolSession::Mount(bool open_dirs, const std::string& full_time) {
  // The daemon gets the port after the data port: both must be ports.
  if (_info.server_data_port < 0 || _info.server_data_port > 65534) {
    ZO_LOG(Error, "server data port %d is no port", _info.server_data_port);
    return false;
  }
  const std::string rir_mount_dir = _dirs.Make(false, _info.pool_uuid, _info.task_id);
  ZO_LOG(Info, "rir mount dir: %s", rir_mount_dir.c_str());
  if (rir_mount_dir.empty()) {
    ZO_LOG(Error, "rir mount dir is empty");
    return false;
  }
  rir::RirCLientMountInfo mount_info;
  mount_info._mount_dir = rir_mount_dir;
  mount_info._server_ip = _info.server_ip;
  mount_info._log_dir = _dirs.Make(true, _info.pool_uuid, _info.task_id);
  mount_info._server_data_port = _info.server_data_port + 1;
  mount_info._log_out_level = 2;
  mount_info._server_type = 2;
  if (rir::bfsclientctl::IsMounted(rir_mount_dir) != 0 &&
      rir::bfsclientctl::MountPool(mount_info) != 0) {
    ZO_LOG(Error, "rir mount dir failed");
    return false;
  }
  _mount_dir = rir_mount_dir;
  ZO_LOG(Info, "rir mount successfully:%s", _mount_dir.c_str());
  // The pool is the backup's second storage: work given up keeps requests off it too.
  D3ODivHangsAlsoAs(D3ODivStorageKeyOf(_mount_dir));
  if (!open_dirs) return true;
  if (_task_dir.Open(_mount_dir, _info.pool_uuid, _info.vm_uuid, _info.task_start_time)) {
    // An interrupted request of this task directory left files that only a mount of its
    // pool reaches: they go before anything is written.
    ReplayDirScope replay(_task_dir);
    D3ODivReplayOwnRecords("dedup");
  }
  // Given up while a replay hung: its failure is answered, nothing more is written.
  if (!D3ODivWorkGoesOn()) return false;
  if (!full_time.empty()) _full_dir.Open(_mount_dir, _info.pool_uuid, _info.vm_uuid, full_time);
  return true;
}

int DedupCheckTaskDir(const DedupTaskDir& task_dir, const D3ODivDiskChainList& chains) {
  if (chains.empty()) return ZO_ERROR_SUCCESS;
  if (!task_dir.ok()) {
    ZO_LOG(Error, "open write file failed: %s", task_dir.path().c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  std::string files;
  const std::string clash = D3ODivPointNameClash(chains, false, true, &files);
  if (!clash.empty()) {
    ZO_LOG(Error, "two disk files would both be stored as %s (%s): rename one of them, then "
           "back up again", clash.c_str(), files.c_str());
    return ZO_ERROR_FLOP_ALREADY_EXIST;
  }
  return ZO_ERROR_SUCCESS;
}

int DedupSendBlocks(int socket_fd, bl::BlDataFile& src, char* buffer,
                    const DedupBlockSteps& steps) {
  int64_t offset = 0;
  int64_t limit_cache_size = 0;
  int64_t drop_cache_offset = 0;
  for (;;) {
    int64_t count = 0;
    if (!src.Read(buffer, offset, kBlock, &count)) {
      steps.read_failed(offset, count);
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    limit_cache_size += count;
    if (steps.drop_cache &&
        (limit_cache_size > kDropCacheLimit || (count == 0 && limit_cache_size != 0))) {
      posix_fadvise(src.GetFileHandle(), drop_cache_offset, limit_cache_size,
                    POSIX_FADV_DONTNEED);
      drop_cache_offset += limit_cache_size;
      limit_cache_size = 0;
    }
    int64_t record_offset = offset;
    bool kept = true;
    if (count != 0) {
      const int code = steps.judge(buffer, offset, count, &record_offset, &kept);
      if (code != ZO_ERROR_SUCCESS) return code;
    }
    const TransmitStatus finish = count == 0 ? TRANSMITTED : TRANSMITTING;
    if (!SetSendDataInfo(socket_fd, static_cast<uint64_t>(record_offset),
                         static_cast<uint64_t>(count), finish)) {
      ZO_LOG(Error, "send data failed: off =%lld,read_len=%lld",
             static_cast<long long>(record_offset), static_cast<long long>(count));
      return steps.send_failed;
    }
    if (count == 0) return ZO_ERROR_SUCCESS;
    if (kept) {
      const int code = steps.keep(buffer, offset, count);
      if (code != ZO_ERROR_SUCCESS) return code;
    }
    offset += count;
  }
}

bool DedupRevertsNewest(const D3ODivDisk& newest, bool is_external) {
  return D3ODivRevertsNewestCopy(newest, is_external);
}

// ---------------------------------------------------------------------------
// The request.

bool R3IDizOreriOP::SourceDedupBackupVmDisk(ZAVIvidado* recv_msg) {
  ZodSourceDedupInfo info;
  std::unordered_set<std::string> backup_disks;
  D3ODivDiskChainList chains;
  int code = ZO_ERROR_SUCCESS;
  // Shared with the data phase, which may outlive this request when a disk's storage
  // hangs: the pool then goes when it ends.
  std::shared_ptr<DedupPoolSession> pool;
  if (!recv_msg->ParseSourceDedupBackupDiskMsg(info, backup_disks)) {
    ZO_LOG(Error, "[taskid=%d]parse source dedup backup failed ", _task_id);
    code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
    info = ZodSourceDedupInfo();  // keys read before the bad one count for nothing
  } else {
    pool.reset(new DedupPoolSession(info));
    if (!pool->claimed()) {
      // Refused in the acknowledgement: the pool and task are another request's.
      code = ZO_ERROR_VM_IS_RUNNING_BACKUP;
    } else if (info.task_mode == ZO_TM_DIFF && !info.is_external) {
      return SourceDedupDiffBackupVm(info, backup_disks, pool);
    } else {
      ZO_LOG(Info, "start Full backup vm task and vm_uuid = %s", info.vm_uuid.c_str());
      code = GetPointChains(info.vm_uuid, backup_disks, chains, info.is_external,
                            info.task_mode == ZO_TM_FULL);
    }
  }
  ZAVIvidado ack;
  ack.FormatDownloadDiskAckMsg(code, chains);
  SendAck(ack);
  const bool acked = code == ZO_ERROR_SUCCESS;
  if (acked) code = _SourceDedupBounded(chains, info, pool, false);
  _error_code = static_cast<uint64_t>(code);
  ZO_LOG(Info, "end backup vm task and vm_uuid = %s,errno= %d", info.vm_uuid.c_str(), code);
  return acked;
}

// ---------------------------------------------------------------------------
// The copy road.

namespace {

// Copies one chain file into the open pool file dest (named pool_path in log lines) with
// a record per block, each sent before the block is written, and the record {file size,
// 0, TRANSMITTED} at its end.
int CopyFileToPool(int socket_fd, char* buffer, const std::string& src_path, DedupPoolFile& dest,
                   const std::string& pool_path) {
  bl::BlDataFile src;
  // The source is only read, as the LAN stream reads a disk: through the descriptor of
  // what the rule reaches at its name (a disk file that vanished fails, and is not made).
  std::string why;
  const D3ODivFd disk = D3ODivOpenDiskFile(src_path, &why);
  if (!disk.ok() || !src.Open(bl::BlFile::BlFdPath(disk.get()), true, false, false)) {
    ZO_LOG(Error, "open write file failed: %s (%s)", src_path.c_str(), why.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  DedupBlockSteps steps;
  steps.judge = [](const char*, int64_t, int64_t, int64_t*, bool*) { return ZO_ERROR_SUCCESS; };
  steps.keep = [&](const char* block, int64_t offset, int64_t count) {
    int64_t written = 0;
    if (dest.Write(block, offset, count, &written)) return static_cast<int>(ZO_ERROR_SUCCESS);
    ZO_LOG(Error, "write data failed: write_ret =%lld,offset=%lld, path=%s",
           static_cast<long long>(written), static_cast<long long>(offset), pool_path.c_str());
    return static_cast<int>(ZO_ERROR_FLOP_WRITE_FAILED);
  };
  steps.read_failed = [&](int64_t offset, int64_t count) {
    ZO_LOG(Error, "read file failed : off =%lld,read_len=%lld, path=%s",
           static_cast<long long>(offset), static_cast<long long>(count), src_path.c_str());
  };
  steps.send_failed = ZO_ERROR_NETWORK_RECV_FAILED;
  steps.drop_cache = true;
  return DedupSendBlocks(socket_fd, src, buffer, steps);
}

// The copies of one chain in the pool, newest first, each open under its temporary name.
struct ChainCopy {
  std::unique_ptr<DedupPoolFile> file;
  std::string temp_name;
  std::string name;  // the final name: the disk file's base name
};

// Makes the copies of a complete chain what the pool keeps: the newest copy reverted to
// the internal snapshot (the copy alone, its backing name not followed), each newer copy
// naming the next copy by its final pool path, then every copy renamed to its final
// name, the oldest first. qemu-img gets each copy through its descriptor, never through
// a path in the pool. 0, or 302, 1050 or 66.
int FinishChain(const std::vector<D3ODivDisk>& chain, std::vector<ChainCopy>& copies,
                const DedupTaskDir& task_dir, DedupTempFiles& temps,
                const ZodSourceDedupInfo& info) {
  const D3ODivDisk& newest = chain.front();
  if (DedupRevertsNewest(newest, info.is_external)) {
    const int code =
        D3ODivRevertCopy(bl::BlFile::BlFdPath(copies[0].file->fd()), info.snapshot_name);
    if (code != ZO_ERROR_SUCCESS) return code;
  } else if (!info.is_external) {
    ZO_LOG(Warn, "%s is not qcow2 and holds no internal snapshot, stored as it is",
           newest._path.c_str());
  }
  for (size_t i = 1; i < copies.size(); ++i) {
    const std::string backing = task_dir.path() + copies[i].name;
    if (!D3ODivRunProgramsOnStorage(D3ODivReplayTimeout(), [&] {
          return RebaseBackingstore(backing, bl::BlFile::BlFdPath(copies[i - 1].file->fd()),
                                    chain[i]._disk_type);
        })) {
      ZO_LOG(Error, "rebase %s%s onto %s failed", task_dir.path().c_str(),
             copies[i - 1].name.c_str(), backing.c_str());
      return ZO_ERROR_VM_CREATE_BACKUP_FILE_FAILED;
    }
  }
  // Oldest first: a copy appears under its final name only after the file it names.
  for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
    if (!temps.Commit(task_dir, copy->temp_name, copy->name)) return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  return ZO_ERROR_SUCCESS;
}

}  // namespace

int R3IDizOreriOP::_SourceDedupBounded(const D3ODivDiskChainList& chains,
                                       const ZodSourceDedupInfo& info,
                                       std::shared_ptr<DedupPoolSession> pool, bool diff) {
  struct Phase {
    D3ODivDiskChainList chains;
    ZodSourceDedupInfo info;
    int code = ZO_ERROR_FLOP_READ_FAILED;
  };
  auto phase = std::make_shared<Phase>();
  phase->chains = chains;
  phase->info = info;
  std::vector<std::string> paths;
  for (const std::vector<D3ODivDisk>& chain : chains) {
    for (const D3ODivDisk& file : chain) paths.push_back(file._path);
  }
  const int socket_fd = _socket_fd;
  bool decided = false;
  if (_RunOnDiskStorage(paths, {}, phase, [phase, pool, socket_fd, diff] {
        phase->code =
            diff ? SourceDedupDiffBackupData(socket_fd, phase->chains, phase->info, *pool)
                 : SourceDedupBackupData(socket_fd, phase->chains, phase->info, *pool);
      }, &decided)) {
    return phase->code;
  }
  // Decided: every copy had its final name and the record ended (DedupTempFiles::Succeed).
  return decided ? ZO_ERROR_SUCCESS : ZO_ERROR_FLOP_READ_FAILED;
}

int R3IDizOreriOP::SourceDedupBackupData(int socket_fd, D3ODivDiskChainList& disks_backing_chain,
                                         ZodSourceDedupInfo& info, DedupPoolSession& pool) {
  if (!pool.Mount(!disks_backing_chain.empty())) return ZO_ERROR_FAILURE;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[D3ODIV_DATA_BLOCK_SIZE]);

  int result = ZO_ERROR_SUCCESS;
  const DedupTaskDir& task_dir = pool.task_dir();
  if (!buffer) {
    ZO_LOG(Error, "malloc for data block failed");
    result = ZO_ERROR_MEMORY_ALLOC_FAILED;
  } else {
    result = DedupCheckTaskDir(task_dir, disks_backing_chain);
  }

  DedupTempFiles& temps = pool.files();
  for (size_t d = 0; result == ZO_ERROR_SUCCESS && d < disks_backing_chain.size(); ++d) {
    const std::vector<D3ODivDisk>& chain = disks_backing_chain[d];
    ZO_LOG(Info, "create snapshot name: %s", info.snapshot_name.c_str());
    std::vector<ChainCopy> copies;
    for (const D3ODivDisk& disk : chain) {
      ChainCopy copy;
      copy.file.reset(new DedupPoolFile);
      copy.name = bl::BlDirectory::BlGetCurrentPath(disk._path);
      const std::string full_write_disk_path = task_dir.path() + copy.name;
      if (!temps.Create(task_dir, copy.file.get(), &copy.temp_name)) {
        ZO_LOG(Error, "open write file failed: %s", full_write_disk_path.c_str());
        result = ZO_ERROR_FLOP_OPEN_FAILED;
        break;
      }
      const int code =
          CopyFileToPool(socket_fd, buffer.get(), disk._path, *copy.file, full_write_disk_path);
      if (code == ZO_ERROR_FLOP_OPEN_FAILED) {
        result = code;
        break;
      }
      // A failed copy ends the request after its chain; the chain's other files still go.
      if (code != ZO_ERROR_SUCCESS) result = code;
      copies.push_back(std::move(copy));
    }
    if (result != ZO_ERROR_SUCCESS || chain.empty()) continue;
    result = FinishChain(chain, copies, task_dir, temps, info);
  }
  if (result == ZO_ERROR_SUCCESS && !pool.Succeeded()) result = ZO_ERROR_FLOP_WRITE_FAILED;
  return result;
}
