// Dedup diff backup: a source-side dedup request of task mode "diff" on an internal
// snapshot compares every chain file block by block with its copy in the previous full
// backup in the pool and writes only the changed blocks, as a diff file with its ".bit"
// bitmap (the format of the LAN-free diff), sending one record per block.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "bl_data_file.h"
#include "bl_directory.h"
#include "bl_file.h"
#include "bl_log_manager.h"
#include "bl_md5.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_dedup.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_op_revert.h"
#include "d3odiv_common_qemu.h"
#include "rir_client_ctl.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

const int64_t kBlock = static_cast<int64_t>(D3ODIV_DATA_BLOCK_SIZE);

// Whether the scratch directory can hold the largest newest file that is copied there
// (one at a time): 0, 200 when it cannot, 63 when its free space cannot be read.
int ScratchSpaceCode(const D3ODivDiskChainList& chains) {
  uint64_t needed = 0;
  for (const std::vector<D3ODivDisk>& chain : chains) {
    if (chain.empty() || !DedupRevertsNewest(chain[0], false)) continue;
    struct stat st;
    if (stat(chain[0]._path.c_str(), &st) != 0) continue;  // its open fails later
    needed = std::max(needed, static_cast<uint64_t>(st.st_size));
  }
  if (needed == 0) return ZO_ERROR_SUCCESS;
  const std::string base = d3odiv_access::RecoveryTempDir();
  int64_t free_size = 0;
  if (!bl::BlDirectory::BlDirGetStorageInfo(base, nullptr, &free_size)) {
    ZO_LOG(Error, "free space of scratch dir %s unknown", base.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  if (static_cast<uint64_t>(free_size) < needed) {
    ZO_LOG(Error, "scratch dir %s has %lld bytes free, the newest disk file needs %llu",
           base.c_str(), static_cast<long long>(free_size),
           static_cast<unsigned long long>(needed));
    return ZO_ERROR_STORAGE_NOT_ENOUGH;
  }
  return ZO_ERROR_SUCCESS;
}

// The VM's newest file moves on after the snapshot; the diff must hold the snapshot's
// state, as the full backup's copy does. So the diff is read from a scratch copy of the
// file, reverted the way the copy road reverts its pool copy. The scratch directory
// (below the settings' temp_path) is recorded before it is made, as interrupted work,
// and removed with this object; a start-up after a crash removes it.
class RevertedScratch {
 public:
  RevertedScratch() = default;
  ~RevertedScratch() { _record.Done(); }

  // 0, or 63 (copy), 302 (revert) or 240.
  int Make(const D3ODivDisk& newest, const std::string& snapshot) {
    const std::string base = d3odiv_access::RecoveryTempDir();
    if (_record.Begin("zo-dedup")) _dir = _record.MakeScratchDir(base, "zo-dedup");
    if (_dir.empty()) {
      ZO_LOG(Error, "create scratch dir in %s failed", base.c_str());
      return ZO_ERROR_FLOP_OPEN_FAILED;
    }
    _path = _dir + "/" + bl::BlDirectory::BlGetCurrentPath(newest._path);
    const int code = Copy(newest._path);
    if (code != ZO_ERROR_SUCCESS) return code;
    return D3ODivRevertCopy(_path, snapshot);
  }

  const std::string& path() const { return _path; }

 private:
  RevertedScratch(const RevertedScratch&);
  RevertedScratch& operator=(const RevertedScratch&);

  int Copy(const std::string& src_path) {
    std::unique_ptr<char[]> block(new (std::nothrow) char[D3ODIV_DATA_BLOCK_SIZE]);
    if (!block) return ZO_ERROR_MEMORY_ALLOC_FAILED;
    bl::BlDataFile src;
    DedupPoolFile dest;
    D3ODivFd dir(open(_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string why;
    const D3ODivFd disk = D3ODivOpenDiskFile(src_path, &why);
    if (!disk.ok() || !src.Open(bl::BlFile::BlFdPath(disk.get()), true, false, false) ||
        !dir.ok() || !dest.CreateIn(dir.get(), bl::BlDirectory::BlGetCurrentPath(_path))) {
      ZO_LOG(Error, "open file %s error (%s)", src_path.c_str(), why.c_str());
      return ZO_ERROR_FLOP_OPEN_FAILED;
    }
    int64_t offset = 0;
    for (;;) {
      int64_t count = 0;
      int64_t written = 0;
      if (!src.Read(block.get(), offset, kBlock, &count)) {
        ZO_LOG(Error, "read data failed: off=%llu", static_cast<unsigned long long>(offset));
        return ZO_ERROR_FLOP_READ_FAILED;
      }
      if (count == 0) return ZO_ERROR_SUCCESS;
      // A block copied is progress; a backup given up stops here.
      if (!D3ODivWorkGoesOn()) return ZO_ERROR_FLOP_READ_FAILED;
      if (!dest.Write(block.get(), offset, count, &written)) {
        ZO_LOG(Error, "write scratch copy %s failed", _path.c_str());
        return ZO_ERROR_FLOP_WRITE_FAILED;
      }
      offset += count;
    }
  }

  D3ODivRestoreJournal _record;
  std::string _dir;
  std::string _path;
};

}  // namespace

bool R3IDizOreriOP::SourceDedupDiffBackupVm(ZodSourceDedupInfo info,
                                            std::unordered_set<std::string>& backup_disks,
                                            std::shared_ptr<DedupPoolSession> pool) {
  ZO_LOG(Info, "start diff backup vm task and vm_uuid = %s", info.vm_uuid.c_str());
  D3ODivDiskChainList chains;
  int code = GetPointChains(info.vm_uuid, backup_disks, chains, false, true);
  ZAVIvidado ack;
  ack.FormatDownloadDiskAckMsg(code, chains);
  SendAck(ack);
  if (code == ZO_ERROR_SUCCESS) {
    code = _SourceDedupBounded(chains, info, pool, true);
    if (code != ZO_ERROR_SUCCESS) ZO_LOG(Error, "failed to exec source diff backup vm");
  }
  _error_code = static_cast<uint64_t>(code);
  ZO_LOG(Info, "end backup vm task and vm_uuid = %s,errno= %d", info.vm_uuid.c_str(), code);
  return code == ZO_ERROR_SUCCESS;
}

int R3IDizOreriOP::SourceDedupDiffBackupData(int socket_fd,
                                             D3ODivDiskChainList& disks_backing_chain,
                                             ZodSourceDedupInfo info, DedupPoolSession& pool) {
  // The scratch copies need their space before anything goes into the pool.
  const int space = ScratchSpaceCode(disks_backing_chain);
  if (space != ZO_ERROR_SUCCESS) return space;
  if (!pool.Mount(!disks_backing_chain.empty(), info.full_backup_timepoint)) {
    ZO_LOG(Error, "call rir mount failed");
    return ZO_ERROR_FAILURE;
  }
  const DedupTaskDir& task_dir = pool.task_dir();
  const DedupTaskDir& full_dir = pool.full_dir();

  // Every file needs its previous full copy: a missing one fails the request before
  // anything is written.
  int result = ZO_ERROR_SUCCESS;
  for (const std::vector<D3ODivDisk>& chain : disks_backing_chain) {
    for (const D3ODivDisk& disk : chain) {
      const std::string disk_name = bl::BlDirectory::BlGetCurrentPath(disk._path);
      DedupPoolFile probe;
      if (result == ZO_ERROR_SUCCESS &&
          (!full_dir.ok() || !probe.OpenReadIn(full_dir.fd(), disk_name))) {
        ZO_LOG(Error, "there are a new disk to be added :%s",
               (full_dir.path() + disk_name).c_str());
        result = ZO_ERROR_FAILURE;
      }
    }
  }
  if (result == ZO_ERROR_SUCCESS) {
    result = DedupCheckTaskDir(task_dir, disks_backing_chain);
  }

  DedupTempFiles& temps = pool.files();
  for (size_t d = 0; result == ZO_ERROR_SUCCESS && d < disks_backing_chain.size(); ++d) {
    const std::vector<D3ODivDisk>& chain = disks_backing_chain[d];
    for (size_t i = 0; i < chain.size(); ++i) {
      const D3ODivDisk& disk = chain[i];
      const std::string disk_name = bl::BlDirectory::BlGetCurrentPath(disk._path);
      const std::string full_write_disk_path = task_dir.path() + disk_name;
      const std::string full_point_path = full_dir.path() + disk_name;
      const std::string bit_path = full_write_disk_path + ".bit";
      ZO_LOG(Info, "create snapshot name: %s", info.snapshot_name.c_str());

      std::string source = disk._path;
      RevertedScratch scratch;
      if (i == 0 && DedupRevertsNewest(disk, false)) {
        const int code = scratch.Make(disk, info.snapshot_name);
        if (code != ZO_ERROR_SUCCESS) {
          result = code;
          break;
        }
        source = scratch.path();
      } else if (i == 0) {
        ZO_LOG(Warn, "%s is raw and holds no internal snapshot, compared as it is",
               disk._path.c_str());
      }

      // The diff and its bitmap are written under temporary names and get their final
      // names only once both are complete.
      bl::BlDataFile read_file;
      DedupPoolFile read_full_file;
      DedupPoolFile write_file;
      DedupPoolFile bit_file;
      std::string write_temp;
      std::string bit_temp;
      if (!read_file.Open(source, true, false, false)) {
        ZO_LOG(Error, "open file %s error", disk._path.c_str());
        result = ZO_ERROR_FLOP_OPEN_FAILED;
      } else if (!read_full_file.OpenReadIn(full_dir.fd(), disk_name)) {
        ZO_LOG(Error, "open file %s error", full_point_path.c_str());
        result = ZO_ERROR_FLOP_OPEN_FAILED;
      } else if (!temps.Create(task_dir, &write_file, &write_temp)) {
        ZO_LOG(Error, "open write file failed: %s", full_write_disk_path.c_str());
        result = ZO_ERROR_FLOP_OPEN_FAILED;
      } else if (!temps.Create(task_dir, &bit_file, &bit_temp)) {
        ZO_LOG(Error, "open bitmap file failed: %s", bit_path.c_str());
        result = ZO_ERROR_FLOP_OPEN_FAILED;
      }
      if (result == ZO_ERROR_FLOP_OPEN_FAILED) break;
      const int code =
          DoSourceDedupDiffBackup(socket_fd, read_file, read_full_file, write_file, bit_file);
      if (code != ZO_ERROR_SUCCESS) {
        result = code;
      } else if (result == ZO_ERROR_SUCCESS &&
                 (!temps.Commit(task_dir, bit_temp, disk_name + ".bit") ||
                  !temps.Commit(task_dir, write_temp, disk_name))) {
        // The bitmap first: a diff never stands under its final name without it.
        result = ZO_ERROR_FLOP_WRITE_FAILED;
      }
    }
  }
  if (result == ZO_ERROR_SUCCESS && !pool.Succeeded()) result = ZO_ERROR_FLOP_WRITE_FAILED;
  return result;
}

int R3IDizOreriOP::DoSourceDedupDiffBackup(int socket_fd, bl::BlDataFile& read_file,
                                           DedupPoolFile& read_full_file,
                                           DedupPoolFile& write_file, DedupPoolFile& bit_file) {
  std::unique_ptr<char[]> src_buffer(new (std::nothrow) char[D3ODIV_DATA_BLOCK_SIZE]);
  std::unique_ptr<char[]> dst_buffer(new (std::nothrow) char[D3ODIV_DATA_BLOCK_SIZE]);
  if (!src_buffer || !dst_buffer) {
    ZO_LOG(Error, "malloc for data block failed");
    return ZO_ERROR_MEMORY_ALLOC_FAILED;
  }
  int64_t write_offset = 0;
  int64_t bit_offset = 0;
  DedupBlockSteps steps;
  steps.judge = [&](const char* block, int64_t offset, int64_t count, int64_t* record_offset,
                    bool* kept) {
    // A previous copy that has ended compares as no data: the block counts as changed.
    int64_t full_count = 0;
    if (!read_full_file.Read(dst_buffer.get(), offset, kBlock, &full_count)) {
      ZO_LOG(Error, "read data failed: off=%llu", static_cast<unsigned long long>(offset));
      return static_cast<int>(ZO_ERROR_FLOP_READ_FAILED);
    }
    *kept = bl::BlMd5::GetDataMd5(block, static_cast<int>(count)) !=
            bl::BlMd5::GetDataMd5(dst_buffer.get(), static_cast<int>(full_count));
    // An unchanged block's record names offset 0.
    if (!*kept) *record_offset = 0;
    return static_cast<int>(ZO_ERROR_SUCCESS);
  };
  steps.keep = [&](const char* block, int64_t offset, int64_t count) {
    int64_t written = 0;
    if (!write_file.Write(block, write_offset, count, &written)) {
      ZO_LOG(Error, "write error,write_ret=%llu,readlen=%llu",
             static_cast<unsigned long long>(written), static_cast<unsigned long long>(count));
      return static_cast<int>(ZO_ERROR_FLOP_WRITE_FAILED);
    }
    write_offset += written;
    D3ODIV_Bitmap record;
    record.offset = static_cast<uint64_t>(offset);
    record.len = static_cast<uint64_t>(count);
    int64_t bit_written = 0;
    if (!bit_file.Write(reinterpret_cast<const char*>(&record), bit_offset, sizeof(record),
                        &bit_written)) {
      ZO_LOG(Error, "write bitmap error,bit_ret=%lld,bit_offset=%llu",
             static_cast<long long>(bit_written), static_cast<unsigned long long>(bit_offset));
      return static_cast<int>(ZO_ERROR_FLOP_WRITE_FAILED);
    }
    bit_offset += bit_written;
    return static_cast<int>(ZO_ERROR_SUCCESS);
  };
  steps.read_failed = [](int64_t offset, int64_t) {
    ZO_LOG(Error, "read data failed: off=%llu", static_cast<unsigned long long>(offset));
  };
  steps.send_failed = ZO_ERROR_FLOP_WRITE_FAILED;
  return DedupSendBlocks(socket_fd, read_file, src_buffer.get(), steps);
}
