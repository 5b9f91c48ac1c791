// Source-side dedup backup (control code 16): the request, the pool mount and the copy
// road, which copies every chain file into the mounted pool, links the copies into a
// chain again and reverts the newest copy of each chain to the internal snapshot. The
// diff road lives in d3odiv_agent_op_dedup_diff.cpp.
#include "d3odiv_agent_op_dedup.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "bl_data_file.h"
#include "bl_directory.h"
#include "bl_log_manager.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_revert.h"
#include "d3odiv_common_qemu.h"
#include "rir_client_ctl.h"
#include "zo_common_error.h"
#include "zo_common_info.h"

// A macro, not a function, so that the file, line and function handed to CommonLog are those of
// the place that logs.
#define DEDUP_LOG(level, ...) \
  CommonLog(level, D3U_LOG, "", "", __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

const int kInfo = 2;
const int kWarn = 3;
const int kError = 4;

// Signed like the offsets and counts it is used with, so that comparisons and sums in the copy
// loop do not turn unsigned.
const int64_t kBlock = static_cast<int64_t>(D3ODIV_DATA_BLOCK_SIZE);
// The source's page cache is dropped in ranges a little over this size.
const int64_t kDropCacheLimit = 0x1FFFFFFF;

// A name that passes adds exactly one level when it is appended to a directory. The zero byte is
// tested because c_str() would end the path there: a name of "a", a zero byte and "b" would open
// "a".
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
         name.size() <= NAME_MAX;
}

// An empty result stands for every failure, a path that does not exist included, so callers must
// test for it before they compare prefixes.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

// Guards g_claimed_pools, which all requests of the process share; the constructor and the
// destructor of DedupPoolClaim both take it.
std::mutex g_claims_mutex;
std::set<std::string> g_claimed_pools;

}  // namespace

DedupPoolClaim::DedupPoolClaim(const std::string& mount_name) : _name(mount_name) {
  std::lock_guard<std::mutex> lock(g_claims_mutex);
  // insert reports false when the name is already in the set, so test and claim are one step under
  // the lock. The loser keeps _held false, and its destructor then leaves the holder's entry
  // alone.
  _held = g_claimed_pools.insert(_name).second;
}

DedupPoolClaim::~DedupPoolClaim() {
  if (!_held) return;
  std::lock_guard<std::mutex> lock(g_claims_mutex);
  g_claimed_pools.erase(_name);
}

// ---------------------------------------------------------------------------
// Pool files and layout.

bool DedupPoolFile::OpenTruncated(const std::string& path) {
  Close();
  // O_NOFOLLOW covers the last part of the path only; links in the directories before it are the
  // business of DedupPoolTaskDir. O_CLOEXEC keeps the descriptor out of programs this process
  // starts.
  _fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  return _fd >= 0;
}

bool DedupPoolFile::OpenRead(const std::string& path) {
  Close();
  _fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  // The type is taken from the open descriptor, not from the path, so the answer belongs to the
  // very file that is read afterwards. A directory also opens with O_RDONLY and is turned away
  // here.
  if (_fd >= 0 && (fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode))) Close();
  return _fd >= 0;
}

// pwrite may store less than it was asked to, so the loop goes on behind what is done: with len 10
// and a first call that stores 6, the second writes 4 bytes at offset + 6. A failure halfway
// leaves those bytes in the file but reports *written as 0.
bool DedupPoolFile::Write(const char* data, int64_t offset, int64_t len, int64_t* written) {
  *written = 0;
  int64_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(_fd, data + done, static_cast<size_t>(len - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as a failure too: without progress the loop would never end.
    if (n <= 0) return false;
    done += n;
  }
  *written = done;
  // A length of 0 gives false although nothing went wrong, so callers must not pass an empty
  // block. CopyFileToPool returns at the end of the file before it gets here.
  return len > 0;
}

bool DedupPoolFile::Read(char* data, int64_t offset, int64_t len, int64_t* read_len) {
  *read_len = 0;
  int64_t done = 0;
  while (done < len) {
    ssize_t n = pread(_fd, data + done, static_cast<size_t>(len - done), offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The end of the file is no error: the result is true with what was read so far, and *read_len
    // is 0 when offset is at or behind the end.
    if (n == 0) break;
    done += n;
  }
  *read_len = done;
  return true;
}

void DedupPoolFile::Close() {
  if (_fd >= 0) close(_fd);
  // With -1 a second Close, such as the destructor's, does nothing; the old number may by then
  // belong to another open file.
  _fd = -1;
}

std::string DedupPoolTaskDir(const std::string& mount_dir, const std::string& vm_uuid,
                             const std::string& time) {
  // The pool root starts without a slash, so mount_dir must end in one. The path is put together
  // before the names are checked only so that the log can show it.
  const std::string dir = mount_dir + D3ODIV_DEDUP_POOL_ROOT + vm_uuid + "/" + time + "/";
  if (!IsPlainName(vm_uuid) || !IsPlainName(time)) {
    DEDUP_LOG(kError, "pool dir %s: vm uuid and time must be plain names", dir.c_str());
    return std::string();
  }
  // A link in the pool must not lead the writes out of it.
  const std::string pool = RealPath(mount_dir);
  const std::string resolved = RealPath(dir);
  // The prefix is compared with its closing slash: for the pool /mnt/pool the directory
  // /mnt/pool2/x must not count as inside.
  if (pool.empty() || resolved.empty() || resolved.compare(0, pool.size() + 1, pool + "/") != 0 ||
      !bl::BlDirectory::BlDirIsExist(resolved)) {
    DEDUP_LOG(kError, "pool dir %s is missing or outside the pool %s", dir.c_str(),
              mount_dir.c_str());
    return std::string();
  }
  return dir;
}

std::string DedupNameClash(const D3ODivDiskChainList& chains) {
  std::set<std::string> names;
  for (const std::vector<D3ODivDisk>& chain : chains) {
    for (const D3ODivDisk& disk : chain) {
      const std::string name = bl::BlDirectory::BlGetCurrentPath(disk._path);
      if (!names.insert(name).second || !names.insert(name + ".bit").second) return name;
    }
  }
  return std::string();
}

int DedupCheckTaskDir(const std::string& task_dir, const std::string& wanted_dir,
                      const D3ODivDiskChainList& chains) {
  // Comes before the test of task_dir, as a missing directory matters only when there is something
  // to store in it.
  if (chains.empty()) return ZO_ERROR_SUCCESS;
  if (task_dir.empty()) {
    DEDUP_LOG(kError, "open write file failed: %s", wanted_dir.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  const std::string clash = DedupNameClash(chains);
  if (!clash.empty()) {
    DEDUP_LOG(kError, "two disk files would both be stored as %s", clash.c_str());
    return ZO_ERROR_FLOP_ALREADY_EXIST;
  }
  return ZO_ERROR_SUCCESS;
}

bool DedupRevertsNewest(const D3ODivDisk& newest, bool is_external) {
  return D3ODivRevertsNewestCopy(newest, is_external);
}

// ---------------------------------------------------------------------------
// The request.

bool R3IDizOreriOP::SourceDedupBackupVmDisk(ZAVIvidado* recv_msg) {
  // The answer carries the chain list and goes out before any data; SourceDedupBackupData then
  // sends its block records on the same socket. The return value says only whether the request was
  // accepted with a success code. How the copying ended is found in _error_code.
  ZodSourceDedupInfo info;
  std::unordered_set<std::string> backup_disks;
  D3ODivDiskChainList chains;
  int code = ZO_ERROR_SUCCESS;
  if (!recv_msg->ParseSourceDedupBackupDiskMsg(info, backup_disks)) {
    DEDUP_LOG(kError, "[taskid=%d]parse source dedup backup failed ", _task_id);
    code = ZO_ERROR_HA_CLIENT_UNKOWN_MESSAGE;
    info = ZodSourceDedupInfo();  // keys read before the bad one count for nothing
  } else if (info.task_mode == ZO_TM_DIFF && !info.is_external) {
    // The diff road sends its own answer, hence the early return. A diff on an external snapshot
    // stays on this road, with the last argument of GetDisksAndBackingChain false.
    return SourceDedupDiffBackupVm(info, backup_disks);
  } else {
    DEDUP_LOG(kInfo, "start Full backup vm task and vm_uuid = %s", info.vm_uuid.c_str());
    if (!zod_intf->GetDisksAndBackingChain(info.vm_uuid, backup_disks, chains, info.is_external,
                                           info.task_mode == ZO_TM_FULL)) {
      code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    }
  }
  ZAVIvidado ack;
  ack.FormatDownloadDiskAckMsg(code, chains);
  SendAck(ack);
  const bool acked = code == ZO_ERROR_SUCCESS;
  if (acked) code = SourceDedupBackupData(chains, info);
  _error_code = static_cast<uint64_t>(code);
  DEDUP_LOG(kInfo, "end backup vm task and vm_uuid = %s,errno= %d", info.vm_uuid.c_str(), code);
  return acked;
}

// mount_dir is set on success only. The highest data port allowed is 65534 because the daemon gets
// that port plus one, which makes 65535, the last port there is.
bool R3IDizOreriOP::CallRirMountAPI(ZodSourceDedupInfo info, std::string& mount_dir) {
  // The daemon gets the port after the data port: both must be ports.
  if (info.server_data_port < 0 || info.server_data_port > 65534) {
    DEDUP_LOG(kError, "server data port %d is no port", info.server_data_port);
    return false;
  }
  const std::string rir_mount_dir =
      rir::bfsclientctl::GetClientMountBasicDir(info.pool_uuid, info.task_id);
  DEDUP_LOG(kInfo, "rir mount dir: %s", rir_mount_dir.c_str());
  if (rir_mount_dir.empty()) {
    DEDUP_LOG(kError, "rir mount dir is empty");
    return false;
  }
  rir::RirCLientMountInfo mount_info;
  mount_info._mount_dir = rir_mount_dir;
  mount_info._server_ip = info.server_ip;
  mount_info._log_dir = rir::bfsclientctl::GetClientLogPath(info.pool_uuid, info.task_id);
  mount_info._server_data_port = info.server_data_port + 1;
  mount_info._log_out_level = 2;
  mount_info._server_type = 2;
  // IsMounted returns 0 for a pool that is already mounted; MountPool is then skipped and the
  // existing mount used.
  if (rir::bfsclientctl::IsMounted(rir_mount_dir) != 0 &&
      rir::bfsclientctl::MountPool(mount_info) != 0) {
    DEDUP_LOG(kError, "rir mount dir failed");
    // Only empty directories go: a pool mounted late makes rmdir fail and stays.
    rmdir(rir_mount_dir.c_str());
    if (!mount_info._log_dir.empty()) rmdir(mount_info._log_dir.c_str());
    return false;
  }
  mount_dir = rir_mount_dir;
  return true;
}

// ---------------------------------------------------------------------------
// The copy road.

namespace {

// Copies one chain file into the pool with a record per block, each sent before the
// block is written, and the record {file size, 0, TRANSMITTED} at its end.
int CopyFileToPool(int socket_fd, char* buffer, const std::string& src_path,
                   const std::string& pool_path) {
  bl::BlDataFile src;
  DedupPoolFile dest;
  // The source is only read: a disk file that vanished fails, and is not created.
  if (!src.Open(src_path, true, false, false)) {
    DEDUP_LOG(kError, "open write file failed: %s", src_path.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  if (!dest.OpenTruncated(pool_path)) {
    DEDUP_LOG(kError, "open write file failed: %s", pool_path.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  int64_t offset = 0;
  // Bytes read since the last drop; drop_cache_offset is where that range starts. Together they
  // cover the file without gaps, one range after the other.
  int64_t limit_cache_size = 0;
  int64_t drop_cache_offset = 0;
  for (;;) {
    int64_t count = 0;
    if (!src.Read(buffer, offset, kBlock, &count)) {
      DEDUP_LOG(kError, "read file failed : off =%lld,read_len=%lld, path=%s",
                static_cast<long long>(offset), static_cast<long long>(count), src_path.c_str());
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    limit_cache_size += count;
    // Drops once 0x20000000 bytes (512 MiB) or more have gathered, and once more at the end for
    // the rest. An empty file has nothing gathered and skips the call.
    if (limit_cache_size > kDropCacheLimit || (count == 0 && limit_cache_size != 0)) {
      posix_fadvise(src.GetFileHandle(), drop_cache_offset, limit_cache_size,
                    POSIX_FADV_DONTNEED);
      drop_cache_offset += limit_cache_size;
      limit_cache_size = 0;
    }
    const TransmitStatus finish = count == 0 ? TRANSMITTED : TRANSMITTING;
    // At the end offset is the sum of all counts, hence the file size. An empty file sends just
    // the one record {0, 0, TRANSMITTED}.
    if (!SetSendDataInfo(socket_fd, static_cast<uint64_t>(offset), static_cast<uint64_t>(count),
                         finish)) {
      DEDUP_LOG(kError, "send data failed: off =%lld,read_len=%lld",
                static_cast<long long>(offset), static_cast<long long>(count));
      return ZO_ERROR_NETWORK_RECV_FAILED;
    }
    if (count == 0) return ZO_ERROR_SUCCESS;
    int64_t written = 0;
    if (!dest.Write(buffer, offset, count, &written)) {
      DEDUP_LOG(kError, "write data failed: write_ret =%lld,offset=%lld, path=%s",
                static_cast<long long>(written), static_cast<long long>(offset),
                pool_path.c_str());
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    offset += count;
  }
}

}  // namespace

int R3IDizOreriOP::SourceDedupBackupData(D3ODivDiskChainList& disks_backing_chain,
                                         ZodSourceDedupInfo& info) {
  // Declared first so that it is released last, after the unmount at the end; otherwise a second
  // request could take over a pool that is about to be unmounted.
  DedupPoolClaim claim(info.pool_uuid + "_" + std::to_string(info.task_id));
  if (!claim.held()) {
    DEDUP_LOG(kError, "pool %s of task %d is in use by another request", info.pool_uuid.c_str(),
              info.task_id);
    return ZO_ERROR_FAILURE;
  }
  std::string rir_mount_dir;
  if (!CallRirMountAPI(info, rir_mount_dir)) return ZO_ERROR_FAILURE;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[D3ODIV_DATA_BLOCK_SIZE]);
  DEDUP_LOG(kInfo, "rir mount successfully:%s", rir_mount_dir.c_str());

  // From here on the pool is mounted: failures are kept in result and run down to Umount, so an
  // early return would leave the mount behind. That is also why the buffer is allocated without
  // exceptions and tested here.
  int result = ZO_ERROR_SUCCESS;
  const std::string task_dir = DedupPoolTaskDir(rir_mount_dir, info.vm_uuid, info.task_start_time);
  if (!buffer) {
    DEDUP_LOG(kError, "malloc for data block failed");
    result = ZO_ERROR_MEMORY_ALLOC_FAILED;
  } else {
    result = DedupCheckTaskDir(
        task_dir,
        rir_mount_dir + D3ODIV_DEDUP_POOL_ROOT + info.vm_uuid + "/" + info.task_start_time + "/",
        disks_backing_chain);
  }

  for (size_t d = 0; result == ZO_ERROR_SUCCESS && d < disks_backing_chain.size(); ++d) {
    const std::vector<D3ODivDisk>& chain = disks_backing_chain[d];
    DEDUP_LOG(kInfo, "create snapshot name: %s", info.snapshot_name.c_str());
    std::string backing_file;  // the pool copy of the newer file
    // The chain runs from the newest file to the base. For files c, b, a the copy of c is rebased
    // onto that of b, then the copy of b onto that of a, as the copies still name backing files at
    // their source paths.
    for (const D3ODivDisk& disk : chain) {
      const std::string full_write_disk_path =
          task_dir + bl::BlDirectory::BlGetCurrentPath(disk._path);
      const int code = CopyFileToPool(_socket_fd, buffer.get(), disk._path, full_write_disk_path);
      // A file that could not be opened has no usable copy to rebase onto, so the chain ends here.
      // Other failures are remembered while the rest of the chain is still copied, and a later
      // success does not clear them.
      if (code == ZO_ERROR_FLOP_OPEN_FAILED) {
        result = code;
        break;
      }
      if (code != ZO_ERROR_SUCCESS) result = code;
      // The newer copy names this copy as its backing file.
      if (!backing_file.empty() &&
          !RebaseBackingstore(full_write_disk_path, backing_file, disk._disk_type)) {
        DEDUP_LOG(kError, "rebase %s onto %s failed", backing_file.c_str(),
                  full_write_disk_path.c_str());
        result = ZO_ERROR_VM_CREATE_BACKUP_FILE_FAILED;
      }
      backing_file = full_write_disk_path;
    }
    // A failed chain is not reverted, and the loop condition then ends the whole copy. An empty
    // chain has no front() to look at.
    if (result != ZO_ERROR_SUCCESS || chain.empty()) continue;

    // An internal snapshot lives in the chain's newest file only: its copy is reverted,
    // the copies of the read-only backing files stay byte copies.
    const D3ODivDisk& newest = chain.front();
    const std::string newest_copy = task_dir + bl::BlDirectory::BlGetCurrentPath(newest._path);
    if (!DedupRevertsNewest(newest, info.is_external)) {
      if (!info.is_external) {
        DEDUP_LOG(kWarn, "%s is not qcow2 and holds no internal snapshot, stored as it is",
                  newest._path.c_str());
      }
      continue;
    }
    result = D3ODivRevertCopy(newest_copy, info.snapshot_name);
  }

  buffer.reset();
  // A failed unmount is logged but leaves the result as it is, for the copies have already been
  // made.
  if (rir::bfsclientctl::Umount(rir_mount_dir) != 0) {
    DEDUP_LOG(kError, "rir umount failed");
  }
  return result;
}
