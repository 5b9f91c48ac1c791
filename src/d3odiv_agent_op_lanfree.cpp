// LAN-free backup copies and diff files; see d3odiv_agent_op_lanfree.h.
#include "d3odiv_agent_op_lanfree.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "bl_data_file.h"
#include "bl_directory.h"
#include "bl_log_manager.h"
#include "bl_time.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_revert.h"
#include "d3odiv_common_qemu.h"
#include "zo_common_error.h"
#include "zo_common_info.h"
#include "zo_filesys.h"

namespace {

#define LANFREE_LOG(level, func, ...) \
  CommonLog(level, D3U_LOG, "", "", __FILE__, __LINE__, func, __VA_ARGS__)

const int kDebug = 1;
const int kInfo = 2;
const int kWarn = 3;
const int kError = 4;

const int64_t kBlock = static_cast<int64_t>(D3ODIV_LANFREE_BLOCK_SIZE);

int64_t Now(const D3ODivMsClock& now_ms) {
  if (now_ms) return now_ms();
  return bl::BlTime::Now(bl::BlTime::REALTIME).ToMilliSeconds();
}

std::unique_ptr<char[]> NewBlock() {
  return std::unique_ptr<char[]>(new (std::nothrow) char[D3ODIV_LANFREE_BLOCK_SIZE]);
}

// Files written from offset 0 as a whole must not keep the tail of an older, longer
// file. Only regular files are cut: a block device has a fixed size, and a file that
// is also the source (a copy onto itself) must keep its data.
bool CutToEmpty(bl::BlDataFile& file, bl::BlDataFile* source) {
  struct stat st;
  if (fstat(file.GetFileHandle(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  if (source != nullptr) {
    struct stat src;
    if (fstat(source->GetFileHandle(), &src) == 0 &&
        src.st_dev == st.st_dev && src.st_ino == st.st_ino) {
      return true;
    }
  }
  return ftruncate(file.GetFileHandle(), 0) == 0;
}

// Lower-case hexadecimal MD5 of the bytes, "%02x" per byte; empty when it cannot be
// computed.
std::string BlockMd5(const char* data, int64_t len) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(data, static_cast<size_t>(len), digest, &digest_len, EVP_md5(), nullptr) != 1) {
    return std::string();
  }
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < digest_len; ++i) {
    snprintf(pair, sizeof(pair), "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The four files of one diff generation and the write positions in the two outputs.
class DiffWriter {
 public:
  DiffWriter(const std::string& diff_path, const std::string& bitmap_path)
      : _diff_path(diff_path), _bitmap_path(bitmap_path) {}

  bool Open() {
    return _diff.Open(_diff_path, false, false, false) && CutToEmpty(_diff, nullptr) &&
           _bitmap.Open(_bitmap_path, false, false, false) && CutToEmpty(_bitmap, nullptr);
  }

  // Appends one block of the backup file read at `offset`; the code of the failure.
  int Store(const char* data, int64_t offset, int64_t len) {
    int64_t written = 0;
    if (len <= 0 || !_diff.Write(data, _diff_pos, len, &written) || written <= 0) {
      LANFREE_LOG(kError, "_GenerateDiffBackupFile", "write error %s", _diff_path.c_str());
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    D3ODIV_Bitmap record;
    record.offset = static_cast<uint64_t>(offset);
    record.len = static_cast<uint64_t>(written);
    int64_t record_written = 0;
    if (!_bitmap.Write(reinterpret_cast<const char*>(&record), _bitmap_pos, sizeof(record),
                       &record_written) ||
        record_written <= 0) {
      LANFREE_LOG(kError, "_GenerateDiffBackupFile", "write bitmap error %s",
                  _bitmap_path.c_str());
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    _diff_pos += written;
    _bitmap_pos += static_cast<int64_t>(sizeof(record));
    return ZO_ERROR_SUCCESS;
  }

  void Close() {
    _diff.Close();
    _bitmap.Close();
  }

 private:
  std::string _diff_path;
  std::string _bitmap_path;
  bl::BlDataFile _diff;
  bl::BlDataFile _bitmap;
  int64_t _diff_pos = 0;
  int64_t _bitmap_pos = 0;
};

// One chain file that a LAN-free backup copies; newest marks the chain's first file.
struct ChainFile {
  const D3ODivDisk* disk;
  bool newest;
};

// The chain files that one LAN-free backup copies, in copy order.
std::vector<ChainFile> FilesToCopy(const D3ODivDiskChainList& disk_chains, bool makes_diffs) {
  std::vector<ChainFile> files;
  for (const std::vector<D3ODivDisk>& chain : disk_chains) {
    for (const D3ODivDisk& disk : chain) {
      files.push_back({&disk, &disk == &chain.front()});
      // A diff stands for the whole chain: older files are not copied.
      if (makes_diffs) break;
    }
  }
  return files;
}

// Every file of the backup lives in one directory, named by base name alone: two
// files whose names meet would overwrite each other. Returns the first clash, or "".
std::string NameClash(const std::vector<ChainFile>& files, bool makes_diffs) {
  std::set<std::string> names;
  if (makes_diffs) names.insert(D3ODIV_LANFREE_DIFF_NAME);
  for (const ChainFile& file : files) {
    std::string name = D3ODivLanfreeBaseName(file.disk->_path);
    if (!names.insert(name).second) return name;
    if (makes_diffs && !names.insert(name + D3ODIV_LANFREE_BITMAP_SUFFIX).second) {
      return name + D3ODIV_LANFREE_BITMAP_SUFFIX;
    }
  }
  return std::string();
}

}  // namespace

std::string D3ODivLanfreeBaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
  size_t slash = path.rfind('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

int D3ODivLanfreeCopyFile(int socket_fd, const std::string& src_file,
                          const std::string& dest_file, const D3ODivMsClock& now_ms) {
  const char* const func = "_CopyBackupFile";
  LANFREE_LOG(kInfo, func, "copy file %s to %s", src_file.c_str(), dest_file.c_str());
  bl::BlDirectory::BlDirCreate(bl::BlDirectory::BlGetParentPath(dest_file));

  // The source first, read-only: a disk that vanished must fail the copy, and must not
  // cost the destination its old content.
  bl::BlDataFile src;
  bl::BlDataFile dest;
  if (!src.Open(src_file, true, false, false) || !dest.Open(dest_file, false, false, false) ||
      !CutToEmpty(dest, &src)) {
    LANFREE_LOG(kError, func, "open file failed,file=%s", dest_file.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  std::unique_ptr<char[]> block = NewBlock();
  if (!block) {
    LANFREE_LOG(kError, func, "malloc for data block failed, file=%s", src_file.c_str());
    return ZO_ERROR_MEMORY_ALLOC_FAILED;
  }

  int64_t offset = 0;
  uint64_t processed = 0;
  int64_t last = Now(now_ms);
  for (;;) {
    int64_t read_len = 0;
    if (!src.Read(block.get(), offset, kBlock, &read_len)) {
      LANFREE_LOG(kError, func, "Read data failed, offset= %llu,file=%s",
                  static_cast<unsigned long long>(offset), src_file.c_str());
      SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    if (read_len == 0) return ZO_ERROR_SUCCESS;

    int64_t written = 0;
    if (!dest.Write(block.get(), offset, read_len, &written) || written != read_len) {
      LANFREE_LOG(kError, func, "write data failed, offset= %llu,file=%s",
                  static_cast<unsigned long long>(offset), dest_file.c_str());
      SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    offset += read_len;
    processed += static_cast<uint64_t>(read_len);

    int64_t now = Now(now_ms);
    if (now - last > D3ODIV_LANFREE_PROGRESS_MS) {
      if (!SetSendDataInfo(socket_fd, static_cast<uint64_t>(offset), processed, TRANSMITTING)) {
        LANFREE_LOG(kError, func, "Send msg error.");
        return ZO_ERROR_NETWORK_SEND_FAILED;
      }
      processed = 0;
      last = now;
    }
  }
}

int D3ODivLanfreeDiffFile(const std::string& full_backup_file, const std::string& backup_file,
                          const std::string& diff_file, const std::string& bitmap_file) {
  const char* const func = "_GenerateDiffBackupFile";
  LANFREE_LOG(kInfo, func, "Generate diff backup file between %s and %s",
              full_backup_file.c_str(), backup_file.c_str());

  // The previous full backup is only read. When it lacks this file, every block of the
  // backup file differs from "nothing" and is stored.
  struct stat full_st;
  bool has_full = stat(full_backup_file.c_str(), &full_st) == 0;
  bool full_missing = !has_full && errno == ENOENT;
  bl::BlDataFile full;
  bl::BlDataFile backup;
  DiffWriter writer(diff_file, bitmap_file);
  if (!(has_full ? full.Open(full_backup_file, true, false, false) : full_missing) ||
      !backup.Open(backup_file, true, false, false) || !writer.Open()) {
    LANFREE_LOG(kError, func, "open files failed, full=%s, backup=%s, diff=%s, bitmap=%s",
                full_backup_file.c_str(), backup_file.c_str(), diff_file.c_str(),
                bitmap_file.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  if (full_missing) {
    LANFREE_LOG(kWarn, func, "full backup file %s missing, every block is stored",
                full_backup_file.c_str());
  }
  std::unique_ptr<char[]> full_block = NewBlock();
  std::unique_ptr<char[]> new_block = NewBlock();
  if (!full_block || !new_block) {
    LANFREE_LOG(kError, func, "malloc for data block failed, file=%s", backup_file.c_str());
    return ZO_ERROR_MEMORY_ALLOC_FAILED;
  }

  int64_t pos = 0;
  // Comparison phase: while the full backup has data, store the blocks that differ.
  for (;;) {
    int64_t full_len = 0;
    if (has_full && !full.Read(full_block.get(), pos, kBlock, &full_len)) {
      LANFREE_LOG(kError, func, "Read data failed");
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    if (full_len == 0) {
      LANFREE_LOG(kInfo, func, "Read finish %s", full_backup_file.c_str());
      break;
    }
    int64_t new_len = 0;
    if (!backup.Read(new_block.get(), pos, kBlock, &new_len)) {
      LANFREE_LOG(kError, func, "Read data failed");
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    // A digest that cannot be computed never makes a block count as unchanged.
    std::string full_md5 = BlockMd5(full_block.get(), full_len);
    if (!full_md5.empty() && full_md5 == BlockMd5(new_block.get(), new_len)) {
      pos += full_len;
      continue;
    }
    // A backup file that ends where the full backup still has data would store an
    // empty block: a shorter file cannot be expressed as a diff, so this fails.
    int code = writer.Store(new_block.get(), pos, new_len);
    if (code != ZO_ERROR_SUCCESS) return code;
    pos += new_len;
  }
  // Tail phase: everything beyond the full backup's end is new.
  for (;;) {
    int64_t new_len = 0;
    if (!backup.Read(new_block.get(), pos, kBlock, &new_len)) {
      LANFREE_LOG(kError, func, "Read data failed");
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    if (new_len == 0) break;
    int code = writer.Store(new_block.get(), pos, new_len);
    if (code != ZO_ERROR_SUCCESS) return code;
    pos += new_len;
  }

  full.Close();
  backup.Close();
  writer.Close();
  if (!Move(diff_file, backup_file)) {
    LANFREE_LOG(kError, func, "move %s to %s failed", diff_file.c_str(), backup_file.c_str());
    return ZO_ERROR_VM_CREATE_BACKUP_FILE_FAILED;
  }
  return ZO_ERROR_SUCCESS;
}

uint64_t D3ODivLanfreeBackup(int socket_fd, const D3ODivDiskChainList& disk_chains,
                             const std::string& snapshot_name,
                             const std::string& lanfree_backup_dir,
                             const std::string& prev_full_backup_dir, bool external_snap,
                             uint64_t& error_code, const D3ODivMsClock& now_ms) {
  const char* const func = "_DoLanfreeBackup";
  const bool makes_diffs = !external_snap && !prev_full_backup_dir.empty();
  TransmitStatus closing = TRANSMITTED;

  std::vector<ChainFile> files = FilesToCopy(disk_chains, makes_diffs);
  std::string clash = NameClash(files, makes_diffs);
  if (!clash.empty()) {
    LANFREE_LOG(kError, func, "two files of the backup would both be named %s in %s",
                clash.c_str(), lanfree_backup_dir.c_str());
    error_code = ZO_ERROR_FLOP_ALREADY_EXIST;
    files.clear();
    closing = TRANS_FAILED;
  }

  for (const ChainFile& file : files) {
    const D3ODivDisk* disk = file.disk;
    std::string name = D3ODivLanfreeBaseName(disk->_path);
    std::string backup_file = lanfree_backup_dir + "/" + name;
    int code = D3ODivLanfreeCopyFile(socket_fd, disk->_path, backup_file, now_ms);
    error_code = static_cast<uint64_t>(code);
    if (code != ZO_ERROR_SUCCESS) {
      closing = TRANS_FAILED;
      break;
    }
    // An internal snapshot lives in the chain's newest file only; the backing files
    // are read-only and their copies stay byte copies.
    if (external_snap || !file.newest) continue;

    code = D3ODivRevertCopy(disk->_path, backup_file, snapshot_name);
    if (code != ZO_ERROR_SUCCESS) {
      LANFREE_LOG(kError, func, "revert %s to snapshot %s failed", backup_file.c_str(),
                  snapshot_name.c_str());
      error_code = static_cast<uint64_t>(code);
      closing = TRANS_FAILED;
      break;
    }
    if (!makes_diffs) continue;

    code = D3ODivLanfreeDiffFile(prev_full_backup_dir + "/" + name, backup_file,
                                 lanfree_backup_dir + "/" + D3ODIV_LANFREE_DIFF_NAME,
                                 backup_file + D3ODIV_LANFREE_BITMAP_SUFFIX);
    error_code = static_cast<uint64_t>(code);
    if (code != ZO_ERROR_SUCCESS) {
      closing = TRANS_FAILED;
      break;
    }
  }

  LANFREE_LOG(kDebug, func, "lanfree backup to %s ends with %d, error_code = %llu",
              lanfree_backup_dir.c_str(), static_cast<int>(closing),
              static_cast<unsigned long long>(error_code));
  SetSendDataInfo(socket_fd, 0, 0, closing);
  return error_code;
}

int R3IDizOreriOP::_DoLanfreeBackup(D3ODivDiskChainList& disks_backing_chain,
                                    const std::string& snapshot_name,
                                    const std::string& lanfree_backup_dir,
                                    const std::string& prev_full_backup_dir, bool external_snap) {
  return static_cast<int>(D3ODivLanfreeBackup(_socket_fd, disks_backing_chain, snapshot_name,
                                              lanfree_backup_dir, prev_full_backup_dir,
                                              external_snap, _error_code));
}

bool R3IDizOreriOP::_CopyBackupFile(std::string src_file, std::string dest_file) {
  _error_code = static_cast<uint64_t>(D3ODivLanfreeCopyFile(_socket_fd, src_file, dest_file));
  return _error_code == ZO_ERROR_SUCCESS;
}

bool R3IDizOreriOP::_GenerateDiffBackupFile(std::string full_backup_file, std::string backup_file,
                                            std::string diff_file, std::string bitmap_file) {
  int code = D3ODivLanfreeDiffFile(full_backup_file, backup_file, diff_file, bitmap_file);
  if (code != ZO_ERROR_SUCCESS) _error_code = static_cast<uint64_t>(code);
  return code == ZO_ERROR_SUCCESS;
}
