// The stream interfaces' default operations and the local streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "bl_log_manager.h"
#include "bs_fs_local.h"

namespace bs {

namespace {
const int kRandomReadRetries = 5;

BsStatus NotImplemented(const char* name) {
  return BsStatus(BS_ERROR_FUNCTION_NOT_IMPL, "interface(%s) not implement.", name);
}
}  // namespace

BsStatus FileSeqWriter::TellSeek(int64_t&) { return NotImplemented("TellSeek"); }
BsStatus FileSeqWriter::Truncate(int64_t) { return NotImplemented("Truncate"); }
BsStatus FileSeqWriter::Skip(int64_t) { return NotImplemented("Skip"); }

// ---- sequential writer over a stdio stream ----

FileSeqWriterImpl::FileSeqWriterImpl(FILE* f, bool close_with_fsync)
    : _fd(f), _close_with_fsync(close_with_fsync) {}

FileSeqWriterImpl::~FileSeqWriterImpl() {
  if (_close_with_fsync) {
    Flush();
    fsync(fileno(_fd));
  }
  fclose(_fd);
}

BsStatus FileSeqWriterImpl::Write(const char* buf, size_t len) {
  errno = 0;
  if (fwrite_unlocked(buf, 1, len, _fd) != len) {
    return BsStatus(LastErrorCode(), "write failed, errno(%d)", errno);
  }
  return BsStatusOk;
}

BsStatus FileSeqWriterImpl::Flush() {
  if (fflush_unlocked(_fd) != 0) return BsStatus(LastErrorCode(), "flush failed, errno(%d)", errno);
  return BsStatusOk;
}

BsStatus FileSeqWriterImpl::Done() { return Flush(); }

BsStatus FileSeqWriterImpl::TellSeek(int64_t& offset) {
  offset = ftello(_fd);
  if (offset == -1) return BsStatus(LastErrorCode(), "lseek failed, errno(%u)\n", errno);
  return BsStatusOk;
}

BsStatus FileSeqWriterImpl::Truncate(int64_t offset) {
  if (ftruncate(fileno(_fd), offset) != 0) {
    return BsStatus(LastErrorCode(), "truncate offset(%lu) failed, errno(%d)",
                    static_cast<unsigned long>(offset), errno);
  }
  return BsStatusOk;
}

BsStatus FileSeqWriterImpl::Skip(int64_t offset) {
  if (fseeko(_fd, offset, SEEK_CUR) == 0) return BsStatusOk;
  int kept = errno;
  // Skipping past the end of what can be sought is fine when the stream
  // already stands at or past the end of the file.
  off_t cur = ftello(_fd);
  bool at_end = false;
  if (cur != -1 && fseeko(_fd, 0, SEEK_END) == 0) {
    off_t end = ftello(_fd);
    at_end = end != -1 && cur >= end;
  }
  if (at_end) return BsStatusOk;
  return BsStatus(LastErrorCode(), "fseek skip offset(%lu) failed, errno(%d)",
                  static_cast<unsigned long>(offset), kept);
}

// ---- writer at offsets over a descriptor ----

FileRandomWriterImpl::FileRandomWriterImpl(int fd, bool close_with_fsync)
    : _fd(fd), _close_with_fsync(close_with_fsync) {}

FileRandomWriterImpl::~FileRandomWriterImpl() {
  if (_close_with_fsync) fsync(_fd);
  close(_fd);
}

BsStatus FileRandomWriterImpl::Write(const char* buf, size_t len, int64_t offset) {
  errno = 0;
  ssize_t n = pwrite(_fd, buf, len, offset);
  if (n < 0 || static_cast<size_t>(n) != len) {
    return BsStatus(LastErrorCode(), "write failed, errno(%d)", errno);
  }
  return BsStatusOk;
}

BsStatus FileRandomWriterImpl::Flush() {
  if (fsync(_fd) != 0) return BsStatus(LastErrorCode(), "flush failed, errno(%d)", errno);
  return BsStatusOk;
}

BsStatus FileRandomWriterImpl::Done() { return BsStatusOk; }

// ---- sequential reader over a stdio stream ----

FileSeqReaderImpl::FileSeqReaderImpl(FILE* fd) : _fd(fd) {}

FileSeqReaderImpl::~FileSeqReaderImpl() { fclose(_fd); }

BsStatus FileSeqReaderImpl::Read(char* buf, size_t len, size_t& out_len) {
  return readWithIntr(buf, len, out_len);
}

BsStatus FileSeqReaderImpl::Skip(int64_t offset) {
  if (fseeko(_fd, offset, SEEK_CUR) != 0) {
    return BsStatus(LastErrorCode(), "read failed, errno(%d)", errno);
  }
  return BsStatusOk;
}

BsStatus FileSeqReaderImpl::Read(std::string& buf) {
  // Read straight into buf: a caller that passes the same string again (the
  // copy loop does) pays neither a copy nor a fill per chunk.
  buf.resize(READ_BUF_LEN);
  size_t got = 0;
  BsStatus status = Read(&buf[0], READ_BUF_LEN, got);
  buf.resize(status.Failure() ? 0 : got);
  return status;
}

BsStatus FileSeqReaderImpl::readWithIntr(char* buf, size_t len, size_t& out_len) {
  out_len = 0;
  size_t wanted = len;
  while (wanted > 0) {
    errno = 0;
    size_t n = fread_unlocked(buf + out_len, 1, wanted, _fd);
    out_len += n;
    if (n == wanted) break;
    if (!ferror_unlocked(_fd)) break;  // end of file
    if (errno != EINTR) return BsStatus(LastErrorCode(), "read failed, errno(%d)", errno);
    clearerr_unlocked(_fd);
    wanted = len - out_len;
    CommonLog(3, 0, "", "", __FILE__, __LINE__, "readWithIntr",
              "FileSeqReaderImpl read len(%lu) real len(%lu) left len(%lu) interrupt.\n",
              static_cast<unsigned long>(len), static_cast<unsigned long>(out_len),
              static_cast<unsigned long>(wanted));
  }
  return out_len != 0 ? BsStatusOk : BsStatusIOF;
}

// ---- reader at offsets over a descriptor ----

FileRandomReaderImpl::FileRandomReaderImpl(int fd) : _fd(fd) {}

FileRandomReaderImpl::~FileRandomReaderImpl() { close(_fd); }

BsStatus FileRandomReaderImpl::Read(char* buf, size_t len, int64_t offset, int64_t& out_len) {
  return readWithIntr(buf, len, offset, out_len);
}

BsStatus FileRandomReaderImpl::Read(std::string& buf, size_t len, int64_t offset) {
  buf.clear();
  std::vector<char> data(len);
  int64_t count = 0;
  BsStatus status = Read(data.data(), len, offset, count);
  if (status.Ok() && count != 0) buf.assign(data.data(), static_cast<size_t>(count));
  return status;
}

BsStatus FileRandomReaderImpl::readWithIntr(char* buf, size_t len, int64_t offset,
                                            int64_t& out_len) {
  for (int attempt = 1;; ++attempt) {
    out_len = 0;
    errno = 0;
    ssize_t n = pread(_fd, buf, len, offset);
    if (n < 0) return BsStatus(LastErrorCode(), "read failed, errno(%d)", errno);
    out_len = n;
    if (static_cast<size_t>(n) == len || errno != EINTR || attempt == kRandomReadRetries) {
      return BsStatusOk;
    }
    CommonLog(3, 0, "", "", __FILE__, __LINE__, "readWithIntr",
              "FileRandomReaderImpl read offset(%lu) len(%lu) real len(%lu) interrupt.\n",
              static_cast<unsigned long>(offset), static_cast<unsigned long>(len),
              static_cast<unsigned long>(n));
  }
}

// ---- random-access file over a descriptor ----

FileRandomAccessImpl::FileRandomAccessImpl(int fd) : _fd(fd) {}

FileRandomAccessImpl::~FileRandomAccessImpl() { close(_fd); }

BsStatus FileRandomAccessImpl::Write(const char* buf, int64_t offset, size_t len) {
  errno = 0;
  ssize_t n = pwrite(_fd, buf, len, offset);
  if (n < 0 || static_cast<size_t>(n) != len) {
    return BsStatus(LastErrorCode(), "write failed, errno(%d)", errno);
  }
  return BsStatusOk;
}

BsStatus FileRandomAccessImpl::Read(char* buf, int64_t offset, size_t len, size_t& out_len) {
  out_len = 0;
  ssize_t n = pread(_fd, buf, len, offset);
  if (n < 0) return BsStatus(LastErrorCode(), "read failed, errno(%d)", errno);
  out_len = static_cast<size_t>(n);
  return BsStatusOk;
}

BsStatus FileRandomAccessImpl::Flush() {
  if (fsync(_fd) != 0) return BsStatus(LastErrorCode(), "flush failed, errno(%d)", errno);
  return BsStatusOk;
}

BsStatus FileRandomAccessImpl::Truncate(int64_t off) {
  if (ftruncate(_fd, off) != 0) return BsStatus(LastErrorCode(), "truncate failed, errno(%d)", errno);
  return BsStatusOk;
}

}  // namespace bs
