/*
 * Reads and writes a file at given offsets through one descriptor, where a value of 0 or less
 * means not open. Open closes what was held before, creates a missing file when writing is asked
 * for, and decides whether transfers take the mutex. Read and Write then seek once and loop until
 * the range is done, the file ends or a call fails.
 */
#include "bl_data_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "bl_auto_locker.h"
#include "bl_file.h"
#include "bl_log_manager.h"

namespace bl {

BlDataFile::BlDataFile() : _fd(0), _total_size(0), _is_exclusive(false) {}

BlDataFile::~BlDataFile() { Close(); }

bool BlDataFile::Open(const std::string& file, bool is_read, bool is_share, bool is_direct_io) {
  if (file.empty()) return false;
  Close();
  _volume_name = file;
  // Opening to read never creates the file: a reader of a missing file gets an error.
  if (!is_read && !BlFile::BlFileIsExist(file) && !BlFile::BlFileCreate(file)) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "create file failed: volume name = %s",
             file.c_str());
    return false;
  }
  int flags = (is_read ? O_RDONLY : (O_RDWR | O_CREAT)) | O_CLOEXEC;
  // O_DIRECT commonly demands aligned buffers, offsets and lengths; the transfer loops pass the
  // caller's values on as they are.
  if (is_direct_io) flags |= O_DIRECT;
  _fd = is_read ? open(file.c_str(), flags) : open(file.c_str(), flags, 0640);
  if (_fd <= 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "Open failed: volume name = %s", file.c_str());
    return false;
  }
  _total_size = BlFile::BlFileGetSize(file);
  // Despite its name, the member records that the object is shared, and it makes Read and Write
  // lock.
  _is_exclusive = is_share;
  return true;
}

bool BlDataFile::Close() {
  // The test lets Close run again, or after a failed open, without touching a descriptor.
  if (_fd > 0) {
    close(_fd);
    _fd = 0;
    _volume_name.clear();
    _total_size = 0;
  }
  return true;
}

bool BlDataFile::IsOpen() const { return _fd > 0 && !_volume_name.empty(); }

int64_t BlDataFile::GetFileLength() {
  // Measured by path and not through _fd, so it depends on the stored name, which Close clears.
  _total_size = BlFile::BlFileGetSize(_volume_name);
  return _total_size;
}

bool BlDataFile::Write(const char* data, int64_t offset, int64_t length, int64_t* write_ret) {
  if (_is_exclusive) {
    // The lock must span the seek and the whole loop: the descriptor has one file position, and
    // another thread's seek in between would send the data to the wrong place.
    BlAutoLocker lock(&_mutex);
    return _DoWrite(data, offset, length, write_ret);
  }
  return _DoWrite(data, offset, length, write_ret);
}

bool BlDataFile::Read(char* data, int64_t offset, int64_t length, int64_t* read_ret) {
  if (_is_exclusive) {
    BlAutoLocker lock(&_mutex);
    return _DoRead(data, offset, length, read_ret);
  }
  return _DoRead(data, offset, length, read_ret);
}

bool BlDataFile::_DoWrite(const char* data, int64_t offset, int64_t length, int64_t* write_ret) {
  if (data == nullptr || offset < 0 || length <= 0 || write_ret == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad param");
    return false;
  }
  // Until this seek succeeds *write_ret is left untouched, so on false the caller's old value may
  // still be there.
  if (lseek64(_fd, offset, SEEK_SET) < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to lseek offset = %lld",
             static_cast<long long>(offset));
    return false;
  }
  *write_ret = 0;
  int64_t done = 0;
  while (done < length) {
    // A short write goes on without a new seek, since the kernel has moved the position: of 10
    // bytes, after 6 the next call writes 4 from data + 6.
    ssize_t n = write(_fd, data + done, static_cast<size_t>(length - done));
    if (n < 0 && errno == EINTR) {
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "write operation was interrupted");
      continue;
    }
    if (n <= 0) {
      // A write that moves nothing would repeat for ever: it fails like an error.
      TraceLog(__FILE__, __LINE__, __FUNCTION__,
               "failed to write offset =%lld, read_len =%d, errno =%d, write_ret= %lld",
               static_cast<long long>(offset), static_cast<int>(length), n < 0 ? errno : 0,
               static_cast<long long>(n));
      // Bytes written by earlier rounds stay in the file even though *write_ret is 0.
      return false;
    }
    done += n;
  }
  *write_ret = done;
  return true;
}

bool BlDataFile::_DoRead(char* data, int64_t offset, int64_t length, int64_t* read_ret) {
  if (data == nullptr || offset < 0 || length <= 0 || read_ret == nullptr) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "bad param");
    return false;
  }
  if (lseek64(_fd, offset, SEEK_SET) < 0) {
    TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to lseek offset = %lld",
             static_cast<long long>(offset));
    return false;
  }
  *read_ret = 0;
  int64_t done = 0;
  while (done < length) {
    ssize_t n = read(_fd, data + done, static_cast<size_t>(length - done));
    // The end of the file is no error: the result is true with a short count, or 0 when offset is
    // already at or past the end.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      TraceLog(__FILE__, __LINE__, __FUNCTION__, "failed to read offset =%lld, read_len =%d",
               static_cast<long long>(offset), static_cast<int>(length));
      // data may be partly filled by now, but *read_ret stays 0.
      return false;
    }
    done += n;
  }
  *read_ret = done;
  return true;
}

}  // namespace bl
