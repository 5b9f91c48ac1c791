// bl::BlDataFile: one file or block device read and written at explicit 64-bit offsets,
// each transfer looping until the whole range is done. Owns its descriptor and closes
// it in Close() or the destructor. Opened with is_share, transfers from several threads
// are serialised by the object's mutex.
#ifndef LIBBASIC_BL_DATA_FILE_H_
#define LIBBASIC_BL_DATA_FILE_H_

#include <cstdint>
#include <string>

#include "bl_mutex.h"

namespace bl {

typedef int HANDLE_T;

class BlDataFile {
 public:
  BlDataFile();
  virtual ~BlDataFile();

  // is_read: read-only, and a missing file is an error (nothing is created); otherwise
  // read-write, creating a missing file (mode 0640). Contents are never truncated.
  bool Open(const std::string& file, bool is_read, bool is_share, bool is_direct_io);
  // Always true.
  bool Close();
  std::string GetFilePath() { return _volume_name; }
  // The size measured now (-1 when it cannot be read); a block device gives 0.
  int64_t GetFileLength();
  HANDLE_T GetFileHandle() { return _fd; }
  // Writes all `length` bytes at `offset`; *write_ret = length on success, 0 after a
  // failed write.
  bool Write(const char* data, int64_t offset, int64_t length, int64_t* write_ret);
  // Reads up to `length` bytes at `offset`; a short count at the end of the file.
  bool Read(char* data, int64_t offset, int64_t length, int64_t* read_ret);

 private:
  BlDataFile(const BlDataFile&);
  BlDataFile& operator=(const BlDataFile&);

  bool IsOpen() const;
  bool _DoWrite(const char* data, int64_t offset, int64_t length, int64_t* write_ret);
  bool _DoRead(char* data, int64_t offset, int64_t length, int64_t* read_ret);

  HANDLE_T _fd;
  int64_t _total_size;
  std::string _volume_name;
  bool _is_exclusive;
  BlMutex _mutex;
};

}  // namespace bl

#endif  // LIBBASIC_BL_DATA_FILE_H_
