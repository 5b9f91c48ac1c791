// The stream interfaces' default operations and the local streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "bl_file.h"
#include "bl_log_manager.h"
#include "bs_fs_local.h"

namespace bs {

namespace {
// Reads and writes files through an open descriptor or stdio stream, which each object owns and
// closes in its destructor. When a file is rewritten in place, OldContent::Begin drops the old
// bytes at construction, Write raises _end to the furthest byte written, and OldContent::Finish
// cuts whatever old length remains beyond _end. Callers of the sequential and random writers
// should call Done before destruction, because the destructors run the same cut but ignore its
// result.
const int kRandomReadRetries = 5;

BsStatus NotImplemented(const char* name) {
  return BsStatus(BS_ERROR_FUNCTION_NOT_IMPL, "interface(%s) not implement.", name);
}

// One Write of a local writer at offset (-1: the descriptor's position), from
// being where that is: the bytes that went in move end past them, also when
// the write fails part way.
BsStatus WriteTracked(int fd, const char* buf, size_t len, int64_t offset, int64_t from,
                      int64_t& end, size_t& written) {
  bool ok = WriteFully(fd, buf, len, offset, written);
  int err = errno;
  // Bytes that went in before a failure count too: from 100, with 50 of 80 bytes written, raises
  // end to 150. A write below the current end leaves it alone.
  if (from + static_cast<int64_t>(written) > end) end = from + static_cast<int64_t>(written);
  errno = err;
  if (!ok) return BsStatus(LastErrorCode(), "write failed, errno(%d)", errno);
  return BsStatusOk;
}
}  // namespace

// These defaults fail with BS_ERROR_FUNCTION_NOT_IMPL, so a writer that cannot seek, truncate or
// skip need not override them.
BsStatus FileSeqWriter::TellSeek(int64_t&) { return NotImplemented("TellSeek"); }
BsStatus FileSeqWriter::Truncate(int64_t) { return NotImplemented("Truncate"); }
BsStatus FileSeqWriter::Skip(int64_t) { return NotImplemented("Skip"); }

// ---- writing to a descriptor ----

bool WriteFully(int fd, const char* buf, size_t len, int64_t offset, size_t& written) {
  // Counts progress even when false is returned, so the caller can tell how much of buf reached
  // the file.
  written = 0;
  while (len > 0) {
    // One call may move fewer bytes than asked, so the loop advances by what was really written
    // and caps each request at kMaxWriteCall.
    size_t piece = len < kMaxWriteCall ? len : kMaxWriteCall;
    errno = 0;
    ssize_t n = offset < 0 ? write(fd, buf, piece) : pwrite(fd, buf, piece, offset);
    // Interrupted before any byte moved: repeat the same piece.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, so EIO is supplied; without it the caller would report a
      // failure with error 0. Leaving here also keeps the loop from spinning without progress.
      if (n == 0 && errno == 0) errno = EIO;
      return false;
    }
    buf += n;
    written += static_cast<size_t>(n);
    len -= static_cast<size_t>(n);
    if (offset >= 0) offset += n;
  }
  return true;
}

void OldContent::Begin(int fd) {
  struct stat st;
  // Only a regular file with content has an old tail to remove; for anything else _size is not
  // touched and no cut is set up.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  // Zeros, not old bytes, wherever the new content does not reach (the same step as
  // the agent's receive of a restored volume).
  const int64_t kept = bl::BlFile::BlDropContent(fd);
  // Neither a hole nor a cut: at least the old tail goes at the end.
  _size = kept < 0 ? st.st_size : kept;
}

bool OldContent::Finish(int fd, int64_t new_end) {
  // The new content covers the old length, so there is nothing to cut. With an old size of 100, an
  // end of 120 returns here, while an end of 40 truncates to 40.
  if (_size <= new_end) {
    _size = 0;
    return true;
  }
  // On failure _size is kept, so a later Finish tries the cut again. After success it is 0, which
  // makes a repeated call harmless, as when the destructor follows Done.
  if (ftruncate(fd, new_end) != 0) return false;
  _size = 0;
  return true;
}

// ---- sequential writer over a descriptor ----

FileSeqWriterImpl::FileSeqWriterImpl(int fd, bool close_with_fsync, bool rewrite)
    : _fd(fd), _close_with_fsync(close_with_fsync), _pos(0), _end(0) {
  if (rewrite) _old.Begin(_fd);
}

FileSeqWriterImpl::~FileSeqWriterImpl() {
  // The cut comes before fsync so that the sync covers the final length as well as the data.
  _old.Finish(_fd, _end);
  if (_close_with_fsync) fsync(_fd);
  close(_fd);
}

BsStatus FileSeqWriterImpl::Write(const char* buf, size_t len) {
  size_t written = 0;
  BsStatus status = WriteTracked(_fd, buf, len, -1, _pos, _end, written);
  // Advances by the bytes that really moved, even after a failed write, to stay in step with the
  // descriptor's own position.
  _pos += static_cast<int64_t>(written);
  return status;
}

// The object holds no buffer of its own, so there is nothing to pass on. This does not sync to
// disk; that happens at destruction, if asked for.
BsStatus FileSeqWriterImpl::Flush() { return BsStatusOk; }

BsStatus FileSeqWriterImpl::Done() {
  if (!_old.Finish(_fd, _end)) {
    return BsStatus(LastErrorCode(), "truncate offset(%lu) failed, errno(%d)",
                    static_cast<unsigned long>(_end), errno);
  }
  return BsStatusOk;
}

BsStatus FileSeqWriterImpl::TellSeek(int64_t& offset) {
  offset = lseek(_fd, 0, SEEK_CUR);
  if (offset == -1) return BsStatus(LastErrorCode(), "lseek failed, errno(%u)\n", errno);
  return BsStatusOk;
}

BsStatus FileSeqWriterImpl::Truncate(int64_t offset) {
  if (ftruncate(_fd, offset) != 0) {
    return BsStatus(LastErrorCode(), "truncate offset(%lu) failed, errno(%d)",
                    static_cast<unsigned long>(offset), errno);
  }
  // The caller has now chosen the length, so the pending cut is dropped; otherwise Done could
  // shorten the file to _end again.
  _old.Forget();
  return BsStatusOk;
}

BsStatus FileSeqWriterImpl::Skip(int64_t offset) {
  off_t moved = lseek(_fd, offset, SEEK_CUR);
  if (moved != -1) {
    // Only the position moves. _end stays, because skipped bytes are not written content.
    _pos = moved;
    return BsStatusOk;
  }
  // Saved for the message, since the probing seeks below can overwrite errno.
  int kept = errno;
  // Skipping past the end of what can be sought is fine when the writer
  // already stands at or past the end of the file.
  off_t cur = lseek(_fd, 0, SEEK_CUR);
  off_t end = cur != -1 ? lseek(_fd, 0, SEEK_END) : -1;
  if (end != -1 && cur >= end) {
    _pos = end;
    return BsStatusOk;
  }
  return BsStatus(LastErrorCode(), "fseek skip offset(%lu) failed, errno(%d)",
                  static_cast<unsigned long>(offset), kept);
}

// ---- writer at offsets over a descriptor ----

FileRandomWriterImpl::FileRandomWriterImpl(int fd, bool close_with_fsync, bool rewrite)
    : _fd(fd), _close_with_fsync(close_with_fsync), _end(0) {
  if (rewrite) _old.Begin(_fd);
}

FileRandomWriterImpl::~FileRandomWriterImpl() {
  _old.Finish(_fd, _end);
  if (_close_with_fsync) fsync(_fd);
  close(_fd);
}

// Writes may come in any order: 4096 bytes at 8192 and then 4096 at 0 leave _end at 12288.
BsStatus FileRandomWriterImpl::Write(const char* buf, size_t len, int64_t offset) {
  size_t written = 0;
  return WriteTracked(_fd, buf, len, offset, offset, _end, written);
}

// Unlike the sequential writer's Flush, this waits for fsync and reports its failure.
BsStatus FileRandomWriterImpl::Flush() {
  if (fsync(_fd) != 0) return BsStatus(LastErrorCode(), "flush failed, errno(%d)", errno);
  return BsStatusOk;
}

BsStatus FileRandomWriterImpl::Done() {
  if (!_old.Finish(_fd, _end)) return BsStatus(LastErrorCode(), "truncate failed, errno(%d)", errno);
  return BsStatusOk;
}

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
  // Read straight into buf: no copy per chunk.
  buf.resize(READ_BUF_LEN);
  size_t got = 0;
  BsStatus status = Read(&buf[0], READ_BUF_LEN, got);
  // Shrinks to the bytes read, so buf never shows the filler from resize; a failed read leaves it
  // empty.
  buf.resize(status.Failure() ? 0 : got);
  return status;
}

BsStatus FileSeqReaderImpl::readWithIntr(char* buf, size_t len, size_t& out_len) {
  out_len = 0;
  size_t wanted = len;
  while (wanted > 0) {
    errno = 0;
    // The unlocked stdio calls take no stream lock, so one reader must not be used from several
    // threads at once.
    size_t n = fread_unlocked(buf + out_len, 1, wanted, _fd);
    out_len += n;
    if (n == wanted) break;
    if (!ferror_unlocked(_fd)) break;  // end of file
    if (errno != EINTR) return BsStatus(LastErrorCode(), "read failed, errno(%d)", errno);
    // The error flag is sticky; clear it before asking for the remaining bytes, or the next short
    // read would look like an error.
    clearerr_unlocked(_fd);
    wanted = len - out_len;
    CommonLog(3, 0, "", "", __FILE__, __LINE__, "readWithIntr",
              "FileSeqReaderImpl read len(%lu) real len(%lu) left len(%lu) interrupt.\n",
              static_cast<unsigned long>(len), static_cast<unsigned long>(out_len),
              static_cast<unsigned long>(wanted));
  }
  // A short last chunk is a success and only the read after it gives BsStatusIOF: with 4 bytes
  // left, a read of 10 returns 4, the next one BsStatusIOF. A len of 0 gives BsStatusIOF as well.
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
  // End of file gives an empty buf with an Ok status, so callers must check the size to notice it.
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
    // May be less than len near the end of the file, and 0 past it; both return Ok, unlike the
    // sequential reader.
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

FileRandomAccessImpl::FileRandomAccessImpl(int fd, bool rewrite) : _fd(fd), _end(0) {
  if (rewrite) _old.Begin(_fd);
}

FileRandomAccessImpl::~FileRandomAccessImpl() {
  // This class has no Done, so the old tail is cut only here, and a failed cut goes unreported.
  _old.Finish(_fd, _end);
  close(_fd);
}

BsStatus FileRandomAccessImpl::Write(const char* buf, int64_t offset, size_t len) {
  size_t written = 0;
  return WriteTracked(_fd, buf, len, offset, offset, _end, written);
}

BsStatus FileRandomAccessImpl::Read(char* buf, int64_t offset, size_t len, size_t& out_len) {
  out_len = 0;
  // A single pread: fewer bytes than len may come back with Ok, so the caller must look at
  // out_len.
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
  _old.Forget();
  return BsStatusOk;
}

}  // namespace bs
