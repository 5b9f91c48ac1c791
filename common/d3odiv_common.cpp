// The D3ODIV_DATA record stream: single records, raw buffers, one file in
// either direction, and the file-information message.
#include "d3odiv_common.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "bl_data_file.h"
#include "bl_log_manager.h"
#include "bl_network.h"
#include "d3odiv_message.h"
#include "d3odiv_record_stream.h"
#include "zo_common_error_codes.h"
#include "zo_log.h"

namespace {

// A large file must not fill the page cache: what has been read since the last
// drop is dropped once it exceeds this (every 256 full blocks).
const uint64_t kCacheDropThreshold = 512ULL * 1024 * 1024 - 1;

void DropFromPageCache(bl::BlDataFile& file, uint64_t start, uint64_t length) {
  // Advice only; a refusal changes nothing about the stream.
  (void)posix_fadvise(file.GetFileHandle(), static_cast<off_t>(start), static_cast<off_t>(length),
                      POSIX_FADV_DONTNEED);
}

}  // namespace

void D3ODivBlockFree::operator()(char* block) const {
  if (block != nullptr) munmap(block, D3ODIV_DATA_BLOCK_SIZE);
}

D3ODivBlock D3ODivNewBlock() {
  // Twice the size, then trimmed to the one block-aligned block inside: the kernel
  // backs only an aligned range with a huge page.
  const size_t size = D3ODIV_DATA_BLOCK_SIZE;
  void* mapped = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
  if (mapped == MAP_FAILED) return D3ODivBlock();
  char* const start = static_cast<char*>(mapped);
  char* const block = reinterpret_cast<char*>(
      (reinterpret_cast<uintptr_t>(start) + size - 1) & ~static_cast<uintptr_t>(size - 1));
  if (block > start) munmap(start, static_cast<size_t>(block - start));
  if (block + size < start + 2 * size) {
    munmap(block + size, static_cast<size_t>(start + 2 * size - (block + size)));
  }
  // One huge page instead of 512 faults of 4 KiB: the first read of a request into
  // the block costs a twentieth, and each copy through it less. Advice only.
  (void)madvise(block, size, MADV_HUGEPAGE);
  return D3ODivBlock(block);
}

bool D3ODivWriteAt(int fd, const char* data, uint64_t offset, uint64_t len) {
  if (data == nullptr || len == 0 || offset > static_cast<uint64_t>(INT64_MAX) - len) {
    return false;
  }
  uint64_t done = 0;
  while (done < len) {
    const size_t call = static_cast<size_t>(std::min<uint64_t>(len - done, D3ODIV_WRITE_CALL_SIZE));
    const ssize_t n = pwrite(fd, data + done, call, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that moves nothing would repeat for ever: it fails like an error.
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

namespace {

const uint64_t kPage = D3ODivRestoreWriter::kPage;

// Whether len bytes at data are all zero: the first word alone tells most pages of data;
// the rest is looked at 64 bytes at a time, ORed as words (the compiler's vector loads),
// so that a zero page costs a fraction of the copy it saves.
bool IsZeroRange(const char* data, uint64_t len) {
  uint64_t first = 0;
  if (len >= sizeof(first)) {
    memcpy(&first, data, sizeof(first));
    if (first != 0) return false;
  }
  uint64_t at = 0;
  for (; at + 64 <= len; at += 64) {
    uint64_t words[8];
    memcpy(words, data + at, sizeof(words));
    uint64_t any = 0;
    for (const uint64_t word : words) any |= word;
    if (any != 0) return false;
  }
  for (; at < len; ++at) {
    if (data[at] != 0) return false;
  }
  return true;
}

}  // namespace

uint64_t D3ODivRestoreReserve(uint64_t total) {
  return std::min(D3ODIV_RESTORE_RESERVE_MAX, total / 100);
}

namespace {

// Free bytes of the file system (for unprivileged writers) above its reserve, and the
// figures for a log line.
void RoomOf(const struct statvfs& vfs, uint64_t* room, uint64_t* free_bytes, uint64_t* reserve) {
  const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  *free_bytes = static_cast<uint64_t>(vfs.f_bavail) * unit;
  *reserve = D3ODivRestoreReserve(static_cast<uint64_t>(vfs.f_blocks) * unit);
  *room = *free_bytes > *reserve ? *free_bytes - *reserve : 0;
}

void LogNoRoom(uint64_t free_bytes, uint64_t reserve) {
  ZO_LOG(Error,
         "restore stopped: %llu MiB free on the file system written, which keeps %llu MiB free "
         "for the disks beside it",
         static_cast<unsigned long long>(free_bytes >> 20),
         static_cast<unsigned long long>(reserve >> 20));
}

}  // namespace

namespace {

bool StatRoom(const std::string& path, uint64_t* room, uint64_t* free_bytes, uint64_t* reserve) {
  struct statvfs vfs;
  if (statvfs(path.c_str(), &vfs) != 0) {
    ZO_LOG(Error, "free space of the file system of %s unknown: %s", path.c_str(),
           strerror(errno));
    return false;
  }
  RoomOf(vfs, room, free_bytes, reserve);
  return true;
}

}  // namespace

bool D3ODivFileSystemRoom(const std::string& path, uint64_t* room) {
  uint64_t free_bytes = 0, reserve = 0;
  return StatRoom(path, room, &free_bytes, &reserve);
}

bool D3ODivRoomAboveReserve(const std::string& path, uint64_t bytes) {
  uint64_t room = 0, free_bytes = 0, reserve = 0;
  if (!StatRoom(path, &room, &free_bytes, &reserve)) return false;
  if (bytes <= room) return true;
  LogNoRoom(free_bytes, reserve);
  return false;
}

bool D3ODivStorageCall(const std::function<bool()>& call) {
  const D3ODivStorageCallHooks& storage_call_hooks = D3ODivGetStorageCallHooks();
  if (storage_call_hooks.enter != nullptr) storage_call_hooks.enter();
  const bool ok = call();
  const int err = errno;
  if (storage_call_hooks.leave != nullptr && !storage_call_hooks.leave()) {
    errno = ETIMEDOUT;
    return false;
  }
  errno = err;
  return ok;
}

bool D3ODivPeerCall(const std::function<bool()>& send) {
  const D3ODivStorageCallHooks& storage_call_hooks = D3ODivGetStorageCallHooks();
  if (storage_call_hooks.peer == nullptr) return send();
  bool ran = false;
  const bool ok = storage_call_hooks.peer([&] {
    ran = true;
    return send();
  });
  if (!ran) errno = ETIMEDOUT;
  return ok;
}

bool D3ODivRestoreWriter::_HasRoom(uint64_t end, uint64_t nonzero) {
  if (_regular < 0) {
    struct stat st;
    _regular = fstat(_fd, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    // A file allocated whole (as the point's was) takes no room for writes within it.
    if (_regular == 1 && static_cast<uint64_t>(st.st_blocks) * 512 >=
                             static_cast<uint64_t>(st.st_size)) {
      _allocated = static_cast<uint64_t>(st.st_size);
    }
  }
  // A device is the volume itself: what it holds is allocated already.
  if (_regular == 0 || nonzero == 0 || end <= _allocated) return true;
  if (!_looked || _since_look >= D3ODIV_RESTORE_SPACE_CHECK_BYTES || nonzero > _room) {
    struct statvfs vfs;
    if (fstatvfs(_fd, &vfs) != 0) {
      ZO_LOG(Error, "free space of the restored file's file system unknown: %s",
             strerror(errno));
      return false;
    }
    uint64_t free_bytes = 0, reserve = 0;
    RoomOf(vfs, &_room, &free_bytes, &reserve);
    _looked = true;
    _since_look = 0;
    if (nonzero > _room) {
      LogNoRoom(free_bytes, reserve);
      return false;
    }
  }
  _room -= nonzero;
  _since_look += nonzero;
  return true;
}

uint64_t D3ODivRestoreWriter::MarkZeroPages(const char* data, uint64_t len, bool* zero) {
  uint64_t nonzero = 0;
  for (uint64_t page = 0; page * kPage < len; ++page) {
    const uint64_t n = std::min(kPage, len - page * kPage);
    zero[page] = IsZeroRange(data + page * kPage, n);
    if (!zero[page]) nonzero += n;
  }
  return nonzero;
}

bool D3ODivRestoreWriter::_InBounds(uint64_t offset, uint64_t len) const {
  if (offset > _max_end || len > _max_end - offset) {
    ZO_LOG(Error, "record {%llu, %llu} ends past %llu", static_cast<unsigned long long>(offset),
           static_cast<unsigned long long>(len), static_cast<unsigned long long>(_max_end));
    return false;
  }
  if (len > D3ODIV_DATA_BLOCK_SIZE) {
    ZO_LOG(Error, "record {%llu, %llu} is longer than a block",
           static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len));
    return false;
  }
  return true;
}

int D3ODivRestoreWriter::Write(const char* data, uint64_t offset, uint64_t len) {
  if (len == 0) return ZO_ERROR_SUCCESS;
  if (!_InBounds(offset, len)) return ZO_ERROR_FLOP_OPEN_FAILED;
  // Each page is looked at once, for the budget and for the writes in _Store.
  const uint64_t nonzero = MarkZeroPages(data, len, _zero);
  return _WriteMarked(data, offset, len, _zero, nonzero);
}

int D3ODivRestoreWriter::WriteMarked(const char* data, uint64_t offset, uint64_t len,
                                     const bool* zero, uint64_t nonzero) {
  if (len == 0) return ZO_ERROR_SUCCESS;
  if (!_InBounds(offset, len)) return ZO_ERROR_FLOP_OPEN_FAILED;
  return _WriteMarked(data, offset, len, zero, nonzero);
}

int D3ODivRestoreWriter::_WriteMarked(const char* data, uint64_t offset, uint64_t len,
                                      const bool* zero, uint64_t nonzero) {
  if (nonzero > _data_left) {
    ZO_LOG(Error, "record {%llu, %llu} brings more data than the file may hold",
           static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len));
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  // A range past what an off_t holds cannot be written.
  if (offset > static_cast<uint64_t>(INT64_MAX) - len) {
    errno = EFBIG;
    return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  int code = ZO_ERROR_SUCCESS;
  if (!D3ODivStorageCall([&] {
        code = _Store(data, offset, len, zero, nonzero);
        return true;
      })) {
    return ZO_ERROR_FLOP_WRITE_FAILED;
  }
  return code;
}

int D3ODivRestoreWriter::_Store(const char* data, uint64_t offset, uint64_t len,
                                const bool* zero, uint64_t nonzero) {
  if (!_HasRoom(offset + len, nonzero)) return ZO_ERROR_STORAGE_NOT_ENOUGH;
  _data_left -= nonzero;
  // Runs of pages of one kind, each written or punched by one call.
  const uint64_t pages = (len + kPage - 1) / kPage;
  for (uint64_t page = 0; page < pages;) {
    const bool is_zero = zero[page];
    uint64_t next = page + 1;
    while (next < pages && zero[next] == is_zero) ++next;
    const uint64_t at = page * kPage;
    const uint64_t run = std::min(next * kPage, len) - at;
    bool done = is_zero && _fresh;
    if (is_zero && !_fresh) {
      done = fallocate(_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                       static_cast<off_t>(offset + at), static_cast<off_t>(run)) == 0;
    }
    if (!done && !D3ODivWriteAt(_fd, data + at, offset + at, run)) {
      return ZO_ERROR_FLOP_WRITE_FAILED;
    }
    page = next;
  }
  _end = std::max(_end, offset + len);
  return ZO_ERROR_SUCCESS;
}

bool D3ODivRestoreWriter::Extend() {
  return D3ODivStorageCall([this] {
    struct stat st;
    if (fstat(_fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) >= _end) return true;
    return ftruncate(_fd, static_cast<off_t>(_end)) == 0;
  });
}

namespace {

// The 24 bytes of a record; flags as bl::BlNetwork::NetSend takes them.
bool SendRecord(int sockfd, uint64_t offset, uint64_t len, TransmitStatus finish, int flags) {
  D3ODIV_DATA record;
  record.offset = offset;
  record.len = len;
  record.finish = finish;
  record.reserved = 0;
  return D3ODivPeerCall([&] {
    return bl::BlNetwork::NetSend(sockfd, sizeof(record), reinterpret_cast<const char*>(&record),
                                  flags) == 0;
  });
}

}  // namespace

bool SetSendDataInfo(int sockfd, uint64_t offset, uint64_t len, TransmitStatus finish) {
  return SendRecord(sockfd, offset, len, finish, 0);
}

bool GetSendDataInfo(int sockfd, uint64_t& offset, uint64_t& len, TransmitStatus& finish) {
  D3ODIV_DATA record;
  int ret = D3ODivRecvAll(sockfd, reinterpret_cast<char*>(&record), sizeof(record));
  if (ret != 0) {
    ZO_LOG(Error, "net recv failed,sockfd[%d] err[%d].\r\n", sockfd, ret);
    return false;
  }
  offset = record.offset;
  len = record.len;
  finish = record.finish;
  return true;
}

int WriteData(int sockfd, uint64_t blocksize, char* pBuffer) {
  if (sockfd < 0) {
    ZO_LOG(Error, "WriteData: sockfd is null\r\n");
    return -1;
  }
  // The send count is 32-bit: a larger block would be cut, not sent.
  if (blocksize > static_cast<uint64_t>(INT_MAX) || !D3ODivPeerCall([&] {
        return bl::BlNetwork::NetSend(sockfd, static_cast<int>(blocksize), pBuffer) == 0;
      })) {
    ZO_LOG(Error, "send data failed\r\n");
    return -1;
  }
  return 0;
}

int TransmitFile(int socket, const std::string& src_path, uint64_t offset) {
  ZO_LOG(Info, "TransmitFile %s,offset[%ld]", src_path.c_str(), static_cast<long>(offset));
  bl::BlDataFile file;
  // A read-only open: a missing file is an error, never created here.
  if (!file.Open(src_path, true, false, false)) {
    ZO_LOG(Error, "open file %s failed", src_path.c_str());
    SetSendDataInfo(socket, 0, 0, TRANS_FAILED);
    file.Close();
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  D3ODivBlock block = D3ODivNewBlock();
  if (!block) {
    ZO_LOG(Error, "malloc for data block failed, path=%s", src_path.c_str());
    SetSendDataInfo(socket, 0, 0, TRANS_FAILED);
    file.Close();
    return ZO_ERROR_MEMORY_ALLOC_FAILED;
  }

  uint64_t position = offset;
  uint64_t pending = 0;
  uint64_t drop_start = offset;
  int result = ZO_ERROR_SUCCESS;
  TransmitStatus finish = TRANS_FAILED;
  for (;;) {
    // An offset of 2^63 or more turns negative here and the read refuses it.
    int64_t got = 0;
    if (!file.Read(block.get(), static_cast<int64_t>(position),
                   static_cast<int64_t>(D3ODIV_DATA_BLOCK_SIZE), &got) ||
        got < 0) {
      ZO_LOG(Error, "read file failed, offset=%llu, path=%s",
             static_cast<unsigned long long>(position), src_path.c_str());
      result = ZO_ERROR_FLOP_READ_FAILED;
      break;
    }
    const uint64_t len = static_cast<uint64_t>(got);
    if (len == 0) {
      ZO_LOG(Info, "read data finish.");
      if (pending > 0) DropFromPageCache(file, drop_start, pending);
      finish = TRANSMITTED;
      break;
    }
    // The payload follows at once: the record may share its first segment.
    if (!SendRecord(socket, position, len, TRANSMITTING, MSG_MORE)) {
      ZO_LOG(Error, "Send file failed, offset=%llu, path=%s",
             static_cast<unsigned long long>(position), src_path.c_str());
      result = ZO_ERROR_NETWORK_SEND_FAILED;
      break;
    }
    pending += len;
    if (pending > kCacheDropThreshold) {
      DropFromPageCache(file, drop_start, pending);
      drop_start += pending;
      pending = 0;
    }
    if (!D3ODivPeerCall([&] {
          return bl::BlNetwork::NetSend(socket, static_cast<int>(len), block.get()) == 0;
        })) {
      ZO_LOG(Error, "Send file failed,offset(%lu), write_len=%llu, path=%s",
             static_cast<unsigned long>(position), static_cast<unsigned long long>(len),
             src_path.c_str());
      result = ZO_ERROR_NETWORK_SEND_FAILED;
      break;
    }
    position += len;
  }
  // The peer waits for the end record, unless a send failed: part of a record or of a
  // payload may be out already, so anything sent now would land inside it (and wait for
  // another send time-out first).
  if (result != ZO_ERROR_NETWORK_SEND_FAILED) SetSendDataInfo(socket, 0, 0, finish);
  ZO_LOG(Info, "transmit file finish,err[%d] finish[%d].", result, static_cast<int>(finish));
  file.Close();
  return result;
}

int ReceiveFile(int socket_fd, const std::string& file_path, uint64_t max_end,
                uint64_t data_budget) {
  ZO_LOG(Info, "Receive file file_path = %s", file_path.c_str());
  bl::BlDataFile file;
  if (!D3ODivStorageCall([&] { return file.Open(file_path, false, false, false); })) {
    ZO_LOG(Error, "open file failed file_path = %s\r\n", file_path.c_str());
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  int result = ZO_ERROR_SUCCESS;
  D3ODivRestoreWriter writer(file.GetFileHandle(), false, max_end, data_budget);
  D3ODivRecordStream stream(socket_fd);
  for (;;) {
    uint64_t offset = 0;
    uint64_t len = 0;
    const char* data = nullptr;
    const D3ODivRecordStream::Got got = stream.Next(&offset, &len, &data);
    if (got == D3ODivRecordStream::Got::kNoMemory) {
      ZO_LOG(Error, "malloc for data block failed, file_path = %s", file_path.c_str());
      result = ZO_ERROR_MEMORY_ALLOC_FAILED;
      break;
    }
    if (got == D3ODivRecordStream::Got::kNoRecord) {
      ZO_LOG(Error, "ReceiveFile failed and file_path = %s", file_path.c_str());
      result = ZO_ERROR_NETWORK_RECV_FAILED;
      break;
    }
    if (got == D3ODivRecordStream::Got::kEnd) {
      if (!writer.Extend()) {
        ZO_LOG(Error, "write data failed and file_path = %s: %s", file_path.c_str(),
               strerror(errno));
        result = ZO_ERROR_FLOP_WRITE_FAILED;
      }
      break;
    }
    // The length is the peer's word; a buffer holds one block.
    if (got == D3ODivRecordStream::Got::kTooLong) {
      ZO_LOG(Error, "record len %llu exceeds the block size, file_path = %s",
             static_cast<unsigned long long>(len), file_path.c_str());
      result = ZO_ERROR_NETWORK_RECV_FAILED;
      break;
    }
    // A record without payload that does not end the file (TRANS_FAILED
    // included) ends the reception as failed.
    if (got != D3ODivRecordStream::Got::kData) {
      ZO_LOG(Error, "recv data failed and file_path = %s\r\n", file_path.c_str());
      result = ZO_ERROR_NETWORK_RECV_FAILED;
      break;
    }
    // The file's bounds are the description's word, set by the caller: a record past
    // them would fill the file system at the peer's choice.
    result = stream.WriteTo(&writer);
    if (result == ZO_ERROR_FLOP_WRITE_FAILED) {
      // A local fault (a full file system, say), not the network's.
      ZO_LOG(Error, "write data failed and file_path = %s: %s", file_path.c_str(), strerror(errno));
    }
    if (result != ZO_ERROR_SUCCESS) {
      if (result == ZO_ERROR_FLOP_OPEN_FAILED) {
        ZO_LOG(Error, "record refused, file_path = %s", file_path.c_str());
      } else if (result == ZO_ERROR_STORAGE_NOT_ENOUGH) {
        ZO_LOG(Error, "no room for the rest of file_path = %s", file_path.c_str());
      }
      break;
    }
  }
  // Closing flushes to network storage, which may hang too.
  D3ODivStorageCall([&] {
    file.Close();
    return true;
  });
  return result;
}

bool SendFileInfo(int socket_fd, std::string file_path, int bitmap) {
  ZAVIvidado msg;
  msg.FormatFileInfoMsg(file_path, bitmap);
  std::string body = msg.getWriteMsg();
  uint64_t frame_len = 0;
  char* frame = msg.AddMsgHeaders(ZOD_MT_CONTRL, body.c_str(), body.size() + 1, frame_len);
  if (frame == nullptr) {
    return false;
  }
  if (frame_len > static_cast<uint64_t>(INT_MAX)) {
    free(frame);
    return false;
  }
  const bool sent = D3ODivPeerCall([&] {
    return bl::BlNetwork::NetSend(socket_fd, static_cast<int>(frame_len), frame) == 0;
  });
  free(frame);
  return sent;
}

bool GetFileInfo(int socket_fd, std::string& file_path, int& bitmap) {
  ZAVIvidado msg;
  msg._sock_fd = socket_fd;
  std::string text;
  if (!msg.RcvMsgData(text)) {
    return false;
  }
  msg.pushMessage(text);
  return msg.ParseFileInfoMsg(file_path, bitmap);
}
