// Merging a LAN-free diff file (blocks back to back, placed by their ".bit" records)
// into the full copy that a recovery has written.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bl_data_file.h"
#include "bl_log_manager.h"
#include "bl_time.h"
#include "d3odiv_agent_op_recovery.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Bitmap records checked per read of the validation pass.
const size_t kRecordsPerRead = 4096;

// An empty now_ms is valid and falls back to the system's realtime clock, while a supplied one
// replaces it entirely. The merge loop uses only differences between two readings, so the clock's
// starting point does not matter.
int64_t NowMs(const D3ODivMsClock& now_ms) {
  if (now_ms) return now_ms();
  return bl::BlTime::Now(bl::BlTime::REALTIME).ToMilliSeconds();
}

// The whole bitmap against the diff file, before anything is written.
bool BitmapIsSound(bl::BlDataFile& bit_file, int64_t bit_len, int64_t diff_len,
                   const std::string& bitmap_file, uint64_t max_end) {
  // Both lengths are signed, so negatives are refused here, before they are used as sizes or cast
  // to unsigned. A bitmap of length 0 passes, and so does the rest of the check, since it needs no
  // diff bytes.
  if (bit_len < 0 || diff_len < 0 || bit_len % sizeof(D3ODIV_Bitmap) != 0) {
    ZO_LOG_AS("_RecoverDiffBackupFile", Error, "Read bitmap failed %s: length %lld",
              bitmap_file.c_str(), static_cast<long long>(bit_len));
    return false;
  }
  std::vector<D3ODIV_Bitmap> records(kRecordsPerRead);
  uint64_t needed = 0;
  for (int64_t at = 0; at < bit_len;) {
    int64_t got = 0;
    // bit_len is a whole number of records by now, so want is too, and a slice never splits a
    // record. The last slice is simply shorter.
    const int64_t want = std::min<int64_t>(bit_len - at, kRecordsPerRead * sizeof(D3ODIV_Bitmap));
    if (!bit_file.Read(reinterpret_cast<char*>(records.data()), at, want, &got) || got != want) {
      ZO_LOG_AS("_RecoverDiffBackupFile", Error, "Read bitmap failed %s", bitmap_file.c_str());
      return false;
    }
    for (size_t i = 0; i < static_cast<size_t>(got) / sizeof(D3ODIV_Bitmap); ++i) {
      const D3ODIV_Bitmap& r = records[i];
      // The order of the last two tests matters: offset is compared with max_end first, so the
      // unsigned max_end - r.offset cannot wrap. With max_end 10 and offset 0, a len of 10 passes
      // and 11 is refused. The INT64_MAX test keeps offset plus one block within a signed file
      // offset.
      if (r.len == 0 || r.len > D3ODIV_LANFREE_BLOCK_SIZE ||
          r.offset % D3ODIV_LANFREE_BLOCK_SIZE != 0 ||
          r.offset > static_cast<uint64_t>(INT64_MAX) - D3ODIV_LANFREE_BLOCK_SIZE ||
          r.offset > max_end || r.len > max_end - r.offset) {
        ZO_LOG_AS("_RecoverDiffBackupFile", Error,
                  "Read bitmap failed %s: record {%llu, %llu} refused", bitmap_file.c_str(),
                  static_cast<unsigned long long>(r.offset),
                  static_cast<unsigned long long>(r.len));
        return false;
      }
      needed += r.len;
    }
    at += got;
  }
  // Lengths 3 and 5 need 8 bytes: a diff of 7 is refused, one of 9 is accepted and its last byte
  // is never read.
  if (needed > static_cast<uint64_t>(diff_len)) {
    ZO_LOG_AS("_RecoverDiffBackupFile", Error,
              "Read bitmap failed %s: records need %llu bytes, the diff holds %lld",
              bitmap_file.c_str(), static_cast<unsigned long long>(needed),
              static_cast<long long>(diff_len));
    return false;
  }
  return true;
}

}  // namespace

// Success is returned only once the bitmap is used up and the writer has extended the file. An
// error inside the loop leaves the blocks already written in the recovery file; nothing is rolled
// back.
int D3ODivMergeDiffFile(int socket_fd, const std::string& diff_file,
                        const std::string& bitmap_file, const std::string& recovery_file,
                        const D3ODivMsClock& now_ms, uint64_t max_end,
                        uint64_t data_budget) {
  ZO_LOG_AS("_RecoverDiffBackupFile", Info, "Recovery diff file %s to %s", diff_file.c_str(),
            recovery_file.c_str());
  // The recovery file holds the full copy: a missing one is a failure, never created.
  struct stat st;
  bl::BlDataFile read_file, write_file, bit_file;
  // The recovery file is a volume, maybe on network storage (D3ODivStorageCall).
  if (!read_file.Open(diff_file, true, false, false) || !D3ODivStorageCall([&] {
        return stat(recovery_file.c_str(), &st) == 0 &&
               write_file.Open(recovery_file, false, false, false);
      }) ||
      !bit_file.Open(bitmap_file, true, false, false)) {
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  if (!BitmapIsSound(bit_file, bit_file.GetFileLength(), read_file.GetFileLength(), bitmap_file,
                     max_end)) {
    return ZO_ERROR_FLOP_READ_FAILED;
  }
  D3ODivBlock buffer = D3ODivNewBlock();
  if (!buffer) return ZO_ERROR_MEMORY_ALLOC_FAILED;

  D3ODivRestoreWriter writer(write_file.GetFileHandle(), false, max_end, data_budget);
  int64_t bit_offset = 0;
  // The diff holds no positions of its own, so a block starts at the sum of the lengths before it:
  // after records of 100 and 50 bytes, the next is read at 150. Records must therefore be taken
  // strictly in bitmap order.
  int64_t read_offset = 0;
  int64_t before = NowMs(now_ms);
  for (;;) {
    D3ODIV_Bitmap record;
    int64_t got = 0;
    if (!bit_file.Read(reinterpret_cast<char*>(&record), bit_offset, sizeof(record), &got)) {
      ZO_LOG_AS("_RecoverDiffBackupFile", Error, "Read bitmap failed %s", bitmap_file.c_str());
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    // End of the bitmap is the only successful way out, and an empty bitmap arrives here at once,
    // having written no block.
    if (got == 0) {
      if (writer.Extend()) return ZO_ERROR_SUCCESS;
      ZO_LOG_AS("_RecoverDiffBackupFile", Error, "Write recover file failed %s: %s",
                recovery_file.c_str(), strerror(errno));
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    if (got != sizeof(record)) {  // the file changed since it was checked
      ZO_LOG_AS("_RecoverDiffBackupFile", Error, "Read bitmap failed %s", bitmap_file.c_str());
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    bit_offset += got;
    int64_t read = 0;
    // A short read counts as a failure, because carrying on would shift every later block away
    // from its record.
    if (!read_file.Read(buffer.get(), read_offset, static_cast<int64_t>(record.len), &read) ||
        read != static_cast<int64_t>(record.len)) {
      ZO_LOG_AS("_RecoverDiffBackupFile", Error, "Read diff file failed %s", diff_file.c_str());
      return ZO_ERROR_FLOP_READ_FAILED;
    }
    read_offset += read;
    const int written =
        writer.Write(buffer.get(), record.offset, static_cast<uint64_t>(read));
    // This is the same code that a failed open returns above, so only the log line tells the two
    // cases apart.
    if (written == ZO_ERROR_FLOP_OPEN_FAILED) {
      ZO_LOG_AS("_RecoverDiffBackupFile", Error, "diff file %s brings more than its disk may hold",
                diff_file.c_str());
      return written;
    }
    if (written == ZO_ERROR_STORAGE_NOT_ENOUGH) {
      ZO_LOG_AS("_RecoverDiffBackupFile", Error, "no room for the rest of %s",
                recovery_file.c_str());
      return written;
    }
    // Whatever other code the writer gives is reported to the caller as a plain write failure.
    if (written != ZO_ERROR_SUCCESS) {
      ZO_LOG_AS("_RecoverDiffBackupFile", Error, "Write recover file failed %s: %s",
                recovery_file.c_str(), strerror(errno));
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    const int64_t now = NowMs(now_ms);
    // Progress is considered only after a block is written, and the gap must exceed the interval:
    // one exactly equal sends nothing. The position sent is that of the block just written, not a
    // running total. A failed send ends the merge.
    if (now - before > D3ODIV_MERGE_PROGRESS_MS) {
      if (!SetSendDataInfo(socket_fd, record.offset, 0, TRANSMITTING)) {
        ZO_LOG_AS("_RecoverDiffBackupFile", Error, "send download file error,file=%s",
                  diff_file.c_str());
        return ZO_ERROR_FLOP_WRITE_FAILED;
      }
      before = now;
    }
  }
}
