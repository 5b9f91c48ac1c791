// LAN-free backup copies and diff files; see d3odiv_agent_op_lanfree.h.
#include "d3odiv_agent_op_lanfree.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <vector>

#include "bl_data_file.h"
#include "bl_directory.h"
#include "bl_file.h"
#include "bl_log_manager.h"
#include "bl_time.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_backup_point.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_device_fill.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_op_revert.h"
#include "d3odiv_common_qemu.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_filesys.h"
#include "zo_log.h"

namespace {

const int64_t kBlock = static_cast<int64_t>(D3ODIV_LANFREE_BLOCK_SIZE);

int64_t Now(const D3ODivMsClock& now_ms) {
  if (now_ms) return now_ms();
  return bl::BlTime::Now(bl::BlTime::REALTIME).ToMilliSeconds();
}

// A file written from offset 0 as a whole ends with exactly what was written: an older,
// longer content loses its tail. It is cut after the writes, never emptied before them:
// ext4 flushes a file that was truncated to 0 inside close(), which costs more than the
// copy. Only regular files are cut: a block device has a fixed size.
bool CutToLength(int fd, uint64_t length) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) == length) return true;
  return ftruncate(fd, static_cast<off_t>(length)) == 0;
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
    return _diff.Open(_diff_path, false, false, false) &&
           _bitmap.Open(_bitmap_path, false, false, false);
  }

  // Appends one block of the backup file read at `offset`; the code of the failure.
  int Store(const char* data, int64_t offset, int64_t len) {
    if (len <= 0 || !D3ODivWriteAt(_diff.GetFileHandle(), data, _diff_pos,
                                   static_cast<uint64_t>(len))) {
      ZO_LOG_AS("_GenerateDiffBackupFile", Error, "write error %s", _diff_path.c_str());
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    D3ODIV_Bitmap record;
    record.offset = static_cast<uint64_t>(offset);
    record.len = static_cast<uint64_t>(len);
    if (!D3ODivWriteAt(_bitmap.GetFileHandle(), reinterpret_cast<const char*>(&record),
                       _bitmap_pos, sizeof(record))) {
      ZO_LOG_AS("_GenerateDiffBackupFile", Error, "write bitmap error %s", _bitmap_path.c_str());
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    _diff_pos += static_cast<uint64_t>(len);
    _bitmap_pos += sizeof(record);
    return ZO_ERROR_SUCCESS;
  }

  // Cuts both files to what was written (an older, longer file loses its tail) and
  // closes them; false when a cut failed.
  bool Finish() {
    const bool cut = CutToLength(_diff.GetFileHandle(), _diff_pos) &&
                     CutToLength(_bitmap.GetFileHandle(), _bitmap_pos);
    _diff.Close();
    _bitmap.Close();
    return cut;
  }

 private:
  std::string _diff_path;
  std::string _bitmap_path;
  bl::BlDataFile _diff;
  bl::BlDataFile _bitmap;
  uint64_t _diff_pos = 0;
  uint64_t _bitmap_pos = 0;
};

// A new temporary name of a LAN-free directory: the prefix and 16 hex digits.
std::string NewTempName() {
  // Concurrent backups draw from one source: a std::random_device is not safe to call
  // from two threads at once.
  static std::mutex random_lock;
  static std::random_device random;
  unsigned high = 0;
  unsigned low = 0;
  {
    std::lock_guard<std::mutex> guard(random_lock);
    high = static_cast<unsigned>(random());
    low = static_cast<unsigned>(random());
  }
  char name[64];
  snprintf(name, sizeof(name), "%s%08x%08x", D3ODIV_LANFREE_TEMP_PREFIX, high, low);
  return name;
}

// A new file name of the directory dir_fd, made and opened to be written; -1 with errno
// (EEXIST when the name is taken: nothing there is ever opened).
int CreateAt(int dir_fd, const std::string& name) {
  return openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
}

// Renames from to to, both names of the directory dir_fd; false with errno. The system
// call itself, whatever the flags (the library turns flags 0 into another call).
bool Rename(int dir_fd, const std::string& from, const std::string& to, unsigned flags) {
  return syscall(SYS_renameat2, dir_fd, from.c_str(), dir_fd, to.c_str(), flags) == 0;
}

// Writes what the file (or directory) open at fd holds through to its storage; false
// with errno. A LUN whose path died takes writes into memory without a word: a file gets
// its final name only once it is on the LUN, and its wait for a LUN that hangs is the
// work's.
bool SyncToStorage(int fd) { return fdatasync(fd) == 0; }

// Gives the complete file temp of the LAN-free directory dir (held at dir_fd), open at
// temp_fd, its final name. An older file of that name is first moved aside under a new
// temporary name, recorded before the move: the undo puts it back, the record's end
// removes it, so an interrupted backup leaves either the old file or the new one under
// the name. A directory of that name is not replaced (the rename fails). Every rename
// is between names of the held directory: whatever becomes of its path meanwhile,
// nothing outside it is renamed.
bool PutInPlace(D3ODivRestoreJournal& record, const std::string& dir, int dir_fd, int temp_fd,
                const std::string& temp, const std::string& name) {
  const std::string temp_path = dir + "/" + temp;
  if (!SyncToStorage(temp_fd)) {
    ZO_LOG_AS("_DoLanfreeBackup", Error, "write %s to its storage failed, errno=%d",
              temp_path.c_str(), errno);
    return false;
  }
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    bool moved = false;
    for (int attempt = 0; !moved && attempt < 8; ++attempt) {
      const std::string aside = NewTempName();
      if (!record.Record(D3ODivRestoreJournal::kAside, {dir, name, aside})) return false;
      moved = Rename(dir_fd, name, aside, RENAME_NOREPLACE);
      if (!moved && errno != EEXIST) break;
    }
    if (!moved) {
      ZO_LOG_AS("_DoLanfreeBackup", Error, "move %s/%s aside failed, errno=%d", dir.c_str(),
                name.c_str(), errno);
      return false;
    }
  }
  if (!record.Record(D3ODivRestoreJournal::kFinalFile, dir, name)) return false;
  // Only the file this backup wrote gets the name, not one put at its temporary name.
  const bool ours = D3ODivIsSameFile(temp_fd, dir_fd, temp);
  if (!ours) errno = ESTALE;
  if (!ours || !D3ODivCommitStep([&] {
        return Rename(dir_fd, temp, name, 0);
      })) {
    ZO_LOG_AS("_DoLanfreeBackup", Error, "rename %s to %s failed, errno=%d", temp_path.c_str(),
              name.c_str(), errno);
    return false;
  }
  return true;
}

// The files of one LAN-free backup: each is written under a temporary name in the
// backup's directory and renamed when complete, so that the directory never holds a
// half file under a final name. Every name is recorded before the file is made, and
// every final name before the rename, in a record of interrupted work: a failure, or a
// start-up after a crash, removes them (D3ODivReplayRecords). Succeeded() drops the
// record; without it the destructor undoes what the backup made.
class TempFiles {
 public:
  TempFiles(const D3ODivLanfreeDir& dir, const std::string& record_dir,
            D3ODivRestoreJournal* record)
      : _dir(dir.path),
        _dir_fd(dir.fd.get()),
        _record_dir(record_dir.empty() ? D3ODIV_RECORD_DIR : record_dir),
        _record(record ? *record : _own_record) {}
  ~TempFiles() { _record.Undo(); }

  // Creates a new, empty temporary file in the directory, held by *file, its name in
  // *name; false when it cannot be recorded or made.
  bool Create(std::string* name, D3ODivFd* file) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      *name = NewTempName();
      if (!Record(D3ODivRestoreJournal::kPartFile, *name)) return false;
      file->Reset(CreateAt(_dir_fd, *name));
      if (file->ok()) return true;
      if (errno != EEXIST) break;
    }
    ZO_LOG_AS("_CopyBackupFile", Error, "create temporary file in %s failed, errno=%d",
              _dir.c_str(), errno);
    return false;
  }

  // Gives the complete temporary file name, open at fd, its final name in the directory.
  bool Commit(int fd, const std::string& name, const std::string& final_name) {
    return Opened() && PutInPlace(_record, _dir, _dir_fd, fd, name, final_name);
  }

  // Every file is complete under its final name: what they replaced goes, then the
  // record.
  void Succeeded() { _record.Done(); }

 private:
  TempFiles(const TempFiles&);
  TempFiles& operator=(const TempFiles&);

  // The record, made on first use.
  bool Opened() {
    if (!_record.Open() && !_record.Begin("lanfree", _record_dir)) {
      ZO_LOG_AS("_DoLanfreeBackup", Error, "create record in %s failed", _record_dir.c_str());
      return false;
    }
    return true;
  }

  // Records a name of the directory; on the disk before the step it names is taken.
  bool Record(D3ODivRestoreJournal::Kind kind, const std::string& name) {
    return Opened() && _record.Record(kind, _dir, name);
  }

  std::string _dir;
  int _dir_fd;
  std::string _record_dir;
  // The caller's record when it has one, else one of the backup's own.
  D3ODivRestoreJournal _own_record;
  D3ODivRestoreJournal& _record;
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

}  // namespace

std::string D3ODivLanfreeBaseName(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
  size_t slash = path.rfind('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

namespace {

// Copies the open source into the open destination descriptor in 2 MiB blocks from
// offset 0, sending progress records; *copied is the length copied. The codes of
// D3ODivLanfreeCopyFile.
// With a writer, blocks go through it (a restore's bounds; 63 past them, no record sent).
int CopyBlocks(int socket_fd, bl::BlDataFile& src, int dest_fd, const std::string& src_file,
               const std::string& dest_file, const D3ODivMsClock& now_ms, uint64_t* copied,
               D3ODivRestoreWriter* writer = nullptr, D3ODivDeviceFill* fill = nullptr) {
  const char* const func = "_CopyBackupFile";
  D3ODivBlock block = D3ODivNewBlock();
  if (!block) {
    ZO_LOG_AS(func, Error, "malloc for data block failed, file=%s", src_file.c_str());
    return ZO_ERROR_MEMORY_ALLOC_FAILED;
  }
  int64_t offset = 0;
  uint64_t processed = 0;
  int64_t last = Now(now_ms);
  for (;;) {
    int64_t read_len = 0;
    if (!src.Read(block.get(), offset, kBlock, &read_len)) {
      ZO_LOG_AS(func, Error, "Read data failed, offset= %llu,file=%s",
                static_cast<unsigned long long>(offset), src_file.c_str());
      SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    if (read_len == 0) {
      *copied = static_cast<uint64_t>(offset);
      return ZO_ERROR_SUCCESS;
    }
    // A device written in place is asked right before its first byte.
    if (fill != nullptr && !fill->Begin()) {
      SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    int written =
        writer != nullptr
            ? writer->Write(block.get(), static_cast<uint64_t>(offset),
                            static_cast<uint64_t>(read_len))
            : (D3ODivWriteAt(dest_fd, block.get(), static_cast<uint64_t>(offset),
                             static_cast<uint64_t>(read_len))
                   ? ZO_ERROR_SUCCESS
                   : ZO_ERROR_FLOP_WRITE_FAILED);
    if (written == ZO_ERROR_SUCCESS && fill != nullptr &&
        !fill->Wrote(static_cast<uint64_t>(offset), static_cast<uint64_t>(read_len))) {
      written = ZO_ERROR_FLOP_WRITE_FAILED;
    }
    if (written == ZO_ERROR_FLOP_OPEN_FAILED) {
      ZO_LOG_AS(func, Error, "file %s brings more than its disk may hold", src_file.c_str());
      return written;
    }
    if (written == ZO_ERROR_STORAGE_NOT_ENOUGH) {
      ZO_LOG_AS(func, Error, "no room for the rest of %s", dest_file.c_str());
      SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
      return written;
    }
    if (written != ZO_ERROR_SUCCESS) {
      ZO_LOG_AS(func, Error, "write data failed, offset= %llu,file=%s: %s",
                static_cast<unsigned long long>(offset), dest_file.c_str(), strerror(errno));
      SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    if (writer == nullptr) {
      // Write-behind: the block goes to the storage while the next one is read, and the
      // one before is waited for. No wait on the storage is longer than two blocks', and
      // the sync before the file's final name finds little left to write.
      sync_file_range(dest_fd, offset, read_len, SYNC_FILE_RANGE_WRITE);
      if (offset > 0) {
        sync_file_range(dest_fd, offset - kBlock, kBlock,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                            SYNC_FILE_RANGE_WAIT_AFTER);
      }
    }
    offset += read_len;
    processed += static_cast<uint64_t>(read_len);
    // A block copied is progress of bounded work; work given up stops here.
    if (!D3ODivWorkGoesOn()) {
      ZO_LOG_AS(func, Error, "copy of %s given up at offset %llu", src_file.c_str(),
                static_cast<unsigned long long>(offset));
      return ZO_ERROR_FLOP_READ_FAILED;
    }

    int64_t now = Now(now_ms);
    if (now - last > D3ODIV_LANFREE_PROGRESS_MS) {
      if (!SetSendDataInfo(socket_fd, static_cast<uint64_t>(offset), processed, TRANSMITTING)) {
        ZO_LOG_AS(func, Error, "Send msg error.");
        return ZO_ERROR_NETWORK_SEND_FAILED;
      }
      processed = 0;
      last = now;
    }
  }
}

// Copies src_file into a new temporary file of temps that becomes dest_file when
// complete; its name in *temp, and in *held the descriptor it was made with, which
// what works on the copy later goes through (another file renamed over the temporary
// name gets nothing). The codes of D3ODivLanfreeCopyFile. The new file needs no cut: it
// holds only the copy.
int CopyToTemp(int socket_fd, const std::string& src_file, const std::string& dest_file,
               TempFiles& temps, std::string* temp, D3ODivFd* held,
               const D3ODivMsClock& now_ms) {
  const char* const func = "_CopyBackupFile";
  ZO_LOG_AS(func, Info, "copy file %s to %s", src_file.c_str(), dest_file.c_str());
  // Read as the LAN stream reads a disk: through the descriptor of what is at its name
  // now (never a FIFO that would wait for a writer, never through a swapped directory).
  std::string why;
  const D3ODivFd disk = D3ODivOpenDiskFile(src_file, &why);
  if (!disk.ok()) {
    ZO_LOG_AS(func, Error, "open file failed,file=%s (%s)", dest_file.c_str(), why.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  bl::BlDataFile src;
  if (!src.Open(bl::BlFile::BlFdPath(disk.get()), true, false, false) ||
      !temps.Create(temp, held)) {
    ZO_LOG_AS(func, Error, "open file failed,file=%s", dest_file.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  uint64_t copied = 0;
  return CopyBlocks(socket_fd, src, held->get(), src_file, dest_file, now_ms, &copied);
}

// Earlier versions generated each diff as "diff_file" in the backup's directory; a
// generation they left unfinished must not stay beside a complete diff backup. Only
// the name in that directory goes: a link is removed, never followed.
void RemoveStaleDiffFile(const std::string& dir, int dir_fd) {
  struct stat st;
  if (fstatat(dir_fd, D3ODIV_LANFREE_STALE_DIFF, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(st.st_mode)) {
    if (unlinkat(dir_fd, D3ODIV_LANFREE_STALE_DIFF, 0) == 0) {
      ZO_LOG_AS("_DoLanfreeBackup", Info, "stale %s/%s removed", dir.c_str(),
                D3ODIV_LANFREE_STALE_DIFF);
    } else {
      ZO_LOG_AS("_DoLanfreeBackup", Warn, "remove stale %s/%s failed, errno=%d", dir.c_str(),
                D3ODIV_LANFREE_STALE_DIFF, errno);
    }
  }
}

}  // namespace

bool D3ODivLanfreeMakeDir(int base_fd, const std::string& base, const std::string& rel,
                          D3ODivRestoreJournal& record, D3ODivFd* made) {
  const char* const func = "_DoLanfreeBackup";
  D3ODivFd dir(fcntl(base_fd, F_DUPFD_CLOEXEC, 0));
  std::string path = base;
  for (size_t begin = 0; dir.ok() && begin < rel.size();) {
    const size_t slash = rel.find('/', begin);
    const size_t end = slash == std::string::npos ? rel.size() : slash;
    const std::string name = rel.substr(begin, end - begin);
    begin = end + 1;
    path += "/" + name;
    D3ODivFd next(D3ODivOpenBeneath(dir.get(), name, O_RDONLY | O_DIRECTORY));
    if (!next.ok() && errno == ENOENT) {
      if (!record.Record(D3ODivRestoreJournal::kMadeDir, path)) return false;
      // Made meanwhile by someone else: not the request's to remove.
      const bool made_here = mkdirat(dir.get(), name.c_str(), 0750) == 0;
      if (!made_here && (errno != EEXIST ||
                         !record.Record(D3ODivRestoreJournal::kNotMade, path))) {
        ZO_LOG_AS(func, Error, "create directory %s failed, errno=%d", path.c_str(), errno);
        return false;
      }
      next.Reset(D3ODivOpenBeneath(dir.get(), name, O_RDONLY | O_DIRECTORY));
      // What was made, as it is: the undo removes that directory and no other.
      if (made_here && next.ok() &&
          !record.Record(D3ODivRestoreJournal::kMadeDir, path, D3ODivFileIdentity(next.get()))) {
        return false;
      }
    }
    if (!next.ok()) {
      ZO_LOG_AS(func, Error, "%s is no directory reached on the LUN without links, errno=%d",
                path.c_str(), errno);
      return false;
    }
    dir = std::move(next);
  }
  if (!dir.ok()) return false;
  *made = std::move(dir);
  return true;
}

bool D3ODivLanfreeWriteFile(const D3ODivLanfreeDir& dir, const std::string& name,
                            D3ODivRestoreJournal& record,
                            const std::function<bool(const std::string&)>& write) {
  std::string temp;
  D3ODivFd held;
  for (int attempt = 0; !held.ok() && attempt < 8; ++attempt) {
    temp = NewTempName();
    if (!record.Record(D3ODivRestoreJournal::kPartFile, dir.path, temp)) return false;
    held.Reset(CreateAt(dir.fd.get(), temp));
    if (!held.ok() && errno != EEXIST) break;
  }
  if (!held.ok()) {
    ZO_LOG_AS("_DoLanfreeBackup", Error, "create temporary file in %s failed, errno=%d",
              dir.path.c_str(), errno);
    return false;
  }
  // Written through the descriptor it was made with: another file renamed over the
  // temporary name gets nothing.
  return write(bl::BlFile::BlFdPath(held.get())) &&
         PutInPlace(record, dir.path, dir.fd.get(), held.get(), temp, name);
}

int D3ODivLanfreeCopyFile(int socket_fd, const std::string& src_file,
                          const std::string& dest_file, const D3ODivMsClock& now_ms) {
  const char* const func = "_CopyBackupFile";
  ZO_LOG_AS(func, Info, "copy file %s to %s", src_file.c_str(), dest_file.c_str());
  bl::BlDirectory::BlDirCreate(bl::BlDirectory::BlGetParentPath(dest_file));

  // The source first, read-only: a disk that vanished must fail the copy, and must not
  // cost the destination its old content.
  bl::BlDataFile src;
  bl::BlDataFile dest;
  if (!src.Open(src_file, true, false, false) || !dest.Open(dest_file, false, false, false)) {
    ZO_LOG_AS(func, Error, "open file failed,file=%s", dest_file.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  uint64_t copied = 0;
  const int code =
      CopyBlocks(socket_fd, src, dest.GetFileHandle(), src_file, dest_file, now_ms, &copied);
  if (code != ZO_ERROR_SUCCESS) return code;
  // Every byte up to `copied` was written, so cutting there leaves exactly the copy (a
  // copy onto the source itself has the source's length and is not cut).
  if (!CutToLength(dest.GetFileHandle(), copied)) {
    ZO_LOG_AS(func, Error, "write data failed, offset= %llu,file=%s",
              static_cast<unsigned long long>(copied), dest_file.c_str());
    SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
    return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  return ZO_ERROR_SUCCESS;
}

int D3ODivLanfreeRestoreCopy(int socket_fd, const std::string& src_file,
                             const std::string& dest_file, uint64_t max_end, uint64_t data_budget,
                             const D3ODivMsClock& now_ms, D3ODivInPlaceCopy* in_place) {
  const bool whole_device = in_place != nullptr;
  const char* const func = "_CopyBackupFile";
  ZO_LOG_AS(func, Info, "copy file %s to %s", src_file.c_str(), dest_file.c_str());
  bl::BlDataFile src;
  bl::BlDataFile dest;
  D3ODivDeviceFill fill;
  std::string why;
  // The destination is a volume, maybe on network storage: every call on it is one
  // the request's work bounds (D3ODivStorageCall).
  if (!src.Open(src_file, true, false, false) ||
      !D3ODivStorageCall([&] { return dest.Open(dest_file, false, false, false); })) {
    ZO_LOG_AS(func, Error, "open file failed,file=%s", dest_file.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  // What the new volume held is dropped, so that the zero pages skipped read as zeros;
  // a device keeps it and has zero pages punched instead.
  bool fresh = false;
  if (!D3ODivStorageCall([&] {
        fresh = bl::BlFile::BlDropContent(dest.GetFileHandle()) >= 0;
        return true;
      })) {
    SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
    return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  if (whole_device && !fill.Start(dest.GetFileHandle(), &why, in_place->others)) {
    ZO_LOG_AS(func, Error, "%s cannot be written in place: %s", dest_file.c_str(), why.c_str());
    SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  D3ODivRestoreWriter writer(dest.GetFileHandle(), fresh, max_end, data_budget);
  uint64_t copied = 0;
  const int code = CopyBlocks(socket_fd, src, dest.GetFileHandle(), src_file, dest_file, now_ms,
                              &copied, &writer, whole_device ? &fill : nullptr);
  if (whole_device && !fill.InUse().empty()) {
    in_place->unwritten = {fill.InUseDevice().empty() ? dest_file : fill.InUseDevice(),
                           fill.InUse()};
    return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  if (code != ZO_ERROR_SUCCESS) return code;
  if (!D3ODivStorageCall([&] { return CutToLength(dest.GetFileHandle(), copied); }) ||
      (whole_device && !fill.Finish())) {
    if (whole_device && !fill.InUse().empty()) {
      in_place->unwritten = {fill.InUseDevice().empty() ? dest_file : fill.InUseDevice(),
                             fill.InUse()};
    }
    ZO_LOG_AS(func, Error, "write data failed, offset= %llu,file=%s: %s",
              static_cast<unsigned long long>(copied), dest_file.c_str(), strerror(errno));
    SetSendDataInfo(socket_fd, 0, 0, TRANS_FAILED);
    return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  return ZO_ERROR_SUCCESS;
}

int D3ODivLanfreeWriteDiff(const std::string& full_backup_file, const std::string& full_file,
              const std::string& backup_file, const std::string& diff_file,
              const std::string& bitmap_file) {
  const char* const func = "_GenerateDiffBackupFile";
  ZO_LOG_AS(func, Info, "Generate diff backup file between %s and %s", full_backup_file.c_str(),
            backup_file.c_str());
  const bool full_missing = full_file.empty();
  const bool has_full = !full_missing;
  bl::BlDataFile full;
  bl::BlDataFile backup;
  DiffWriter writer(diff_file, bitmap_file);
  if ((has_full && !full.Open(full_file, true, false, false)) ||
      !backup.Open(backup_file, true, false, false) || !writer.Open()) {
    ZO_LOG_AS(func, Error, "open files failed, full=%s, backup=%s, diff=%s, bitmap=%s",
              full_backup_file.c_str(), backup_file.c_str(), diff_file.c_str(),
              bitmap_file.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  if (full_missing) {
    ZO_LOG_AS(func, Warn, "full backup file %s missing, every block is stored",
              full_backup_file.c_str());
  }
  D3ODivBlock full_block = D3ODivNewBlock();
  D3ODivBlock new_block = D3ODivNewBlock();
  if (!full_block || !new_block) {
    ZO_LOG_AS(func, Error, "malloc for data block failed, file=%s", backup_file.c_str());
    return ZO_ERROR_MEMORY_ALLOC_FAILED;
  }

  int64_t pos = 0;
  // Comparison phase: while the full backup has data, store the blocks that differ.
  for (;;) {
    int64_t full_len = 0;
    if (has_full && !full.Read(full_block.get(), pos, kBlock, &full_len)) {
      ZO_LOG_AS(func, Error, "Read data failed");
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    if (full_len == 0) {
      ZO_LOG_AS(func, Info, "Read finish %s", full_backup_file.c_str());
      break;
    }
    int64_t new_len = 0;
    if (!backup.Read(new_block.get(), pos, kBlock, &new_len)) {
      ZO_LOG_AS(func, Error, "Read data failed");
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    if (!D3ODivWorkGoesOn()) return ZO_ERROR_FLOP_READ_FAILED;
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
      ZO_LOG_AS(func, Error, "Read data failed");
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    if (new_len == 0) break;
    if (!D3ODivWorkGoesOn()) return ZO_ERROR_FLOP_READ_FAILED;
    int code = writer.Store(new_block.get(), pos, new_len);
    if (code != ZO_ERROR_SUCCESS) return code;
    pos += new_len;
  }

  full.Close();
  backup.Close();
  if (!writer.Finish()) {
    ZO_LOG_AS(func, Error, "write error %s", diff_file.c_str());
    return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  return ZO_ERROR_SUCCESS;
}

namespace {

// The previous full backup's file name, opened to be read as every LUN file of a
// restore is: beneath its held directory prev, no link, no FIFO, no other file system.
// *missing when it is not there (nor is prev); not ok when something else is (the diff
// fails rather than read it).
D3ODivFd OpenFullFile(const D3ODivLanfreeDir& prev, const std::string& name, bool* missing) {
  *missing = !prev.fd.ok();
  if (*missing) return D3ODivFd();
  D3ODivFd file(D3ODivOpenBeneath(prev.fd.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  *missing = !file.ok() && errno == ENOENT;
  struct stat st;
  if (file.ok() && (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))) file.Reset();
  if (!file.ok() && !*missing) {
    ZO_LOG_AS("_GenerateDiffBackupFile", Error, "backup file refused: %s/%s, errno=%d",
              prev.path.c_str(), name.c_str(), errno);
  }
  return file;
}

}  // namespace

uint64_t D3ODivLanfreeBackup(int socket_fd, const D3ODivDiskChainList& disk_chains,
                             const std::string& snapshot_name, const D3ODivLanfreeDir& backup_dir,
                             const D3ODivLanfreeDir& prev_full, bool external_snap,
                             uint64_t& error_code, const D3ODivMsClock& now_ms,
                             const std::string& record_dir, D3ODivRestoreJournal* record) {
  const char* const func = "_DoLanfreeBackup";
  const std::string& lanfree_backup_dir = backup_dir.path;
  const std::string& prev_full_backup_dir = prev_full.path;
  const bool makes_diffs = !external_snap && !prev_full_backup_dir.empty();
  TransmitStatus closing = TRANSMITTED;

  std::vector<ChainFile> files = FilesToCopy(disk_chains, makes_diffs);
  // Every file of the backup lives in one directory, named by base name alone: two
  // files whose names meet would overwrite each other.
  std::string both;
  std::string clash = D3ODivPointNameClash(disk_chains, makes_diffs, makes_diffs, &both);
  if (!clash.empty()) {
    ZO_LOG_AS(func, Error, "two files of the backup would both be named %s in %s (%s): rename "
              "one of them, then back up again", clash.c_str(), lanfree_backup_dir.c_str(),
              both.c_str());
    error_code = ZO_ERROR_FLOP_ALREADY_EXIST;
    files.clear();
    closing = TRANS_FAILED;
  }

  // Each file is made under a temporary name and renamed when complete; whatever a
  // failure leaves under a temporary name goes with `temps`.
  // Removed before the closing record: the server may look at the directory then.
  {
  TempFiles temps(backup_dir, record_dir, record);
  for (const ChainFile& file : files) {
    const D3ODivDisk* disk = file.disk;
    std::string name = D3ODivLanfreeBaseName(disk->_path);
    std::string copy;
    D3ODivFd held;
    int code = CopyToTemp(socket_fd, disk->_path, lanfree_backup_dir + "/" + name, temps, &copy,
                          &held, now_ms);
    const std::string through = bl::BlFile::BlFdPath(held.get());
    // An internal snapshot lives in the chain's newest file only; the backing files
    // are read-only and their copies stay byte copies, and so does a disk that is not
    // qcow2 (its content is the guest's, never read as an image).
    const bool at_snapshot = !external_snap && file.newest;
    if (code == ZO_ERROR_SUCCESS && at_snapshot && !D3ODivRevertsNewestCopy(*disk, false)) {
      ZO_LOG_AS(func, Warn, "%s is %s and holds no internal snapshot, copied as it is",
                disk->_path.c_str(), disk->_disk_type.c_str());
    } else if (code == ZO_ERROR_SUCCESS && at_snapshot) {
      code = D3ODivRevertCopy(through, snapshot_name);
      if (code != ZO_ERROR_SUCCESS) {
        ZO_LOG_AS(func, Error, "revert %s/%s to snapshot %s failed", lanfree_backup_dir.c_str(),
                  copy.c_str(),
                  snapshot_name.c_str());
      }
    }
    std::string bitmap;
    D3ODivFd bitmap_fd;
    if (code == ZO_ERROR_SUCCESS && at_snapshot && makes_diffs) {
      // The diff replaces the copy under its temporary name.
      std::string diff;
      D3ODivFd diff_fd;
      bool missing = false;
      const D3ODivFd full = OpenFullFile(prev_full, name, &missing);
      code = !temps.Create(&diff, &diff_fd) || !temps.Create(&bitmap, &bitmap_fd) ||
                     (!full.ok() && !missing)
                 ? ZO_ERROR_FLOP_OPEN_FAILED
                 : D3ODivLanfreeWriteDiff(prev_full_backup_dir + "/" + name,
                                          missing ? "" : bl::BlFile::BlFdPath(full.get()),
                                          through, bl::BlFile::BlFdPath(diff_fd.get()),
                                          bl::BlFile::BlFdPath(bitmap_fd.get()));
      if (code == ZO_ERROR_SUCCESS &&
          (!D3ODivIsSameFile(diff_fd.get(), backup_dir.fd.get(), diff) ||
           !Rename(backup_dir.fd.get(), diff, copy, 0))) {
        ZO_LOG_AS(func, Error, "move %s/%s to %s failed", lanfree_backup_dir.c_str(),
                  diff.c_str(), copy.c_str());
        code = ZO_ERROR_VM_CREATE_BACKUP_FILE_FAILED;
      }
      held = std::move(diff_fd);
    }
    // The diff first, its bitmap last: a bitmap under its final name always describes
    // the file beside it.
    if (code == ZO_ERROR_SUCCESS && !temps.Commit(held.get(), copy, name)) {
      code = ZO_ERROR_VM_CREATE_BACKUP_FILE_FAILED;
    }
    if (code == ZO_ERROR_SUCCESS && !bitmap.empty() &&
        !temps.Commit(bitmap_fd.get(), bitmap, name + D3ODIV_LANFREE_BITMAP_SUFFIX)) {
      code = ZO_ERROR_VM_CREATE_BACKUP_FILE_FAILED;
    }
    error_code = static_cast<uint64_t>(code);
    if (code != ZO_ERROR_SUCCESS) {
      closing = TRANS_FAILED;
      break;
    }
  }
  if (closing == TRANSMITTED && makes_diffs) {
    RemoveStaleDiffFile(lanfree_backup_dir, backup_dir.fd.get());
  }
  // The last renames are the directory's to keep: on the LUN before the answer says so.
  if (closing == TRANSMITTED && !files.empty() && !SyncToStorage(backup_dir.fd.get())) {
    ZO_LOG_AS(func, Error, "write %s to its storage failed, errno=%d",
              lanfree_backup_dir.c_str(), errno);
    error_code = ZO_ERROR_FLOP_WRITE_FAILED;
    closing = TRANS_FAILED;
  }
  if (closing == TRANSMITTED) temps.Succeeded();
  }

  ZO_LOG_AS(func, Debug, "lanfree backup to %s ends with %d, error_code = %llu",
            lanfree_backup_dir.c_str(), static_cast<int>(closing),
            static_cast<unsigned long long>(error_code));
  SetSendDataInfo(socket_fd, 0, 0, closing);
  return error_code;
}
