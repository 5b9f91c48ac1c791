// Local streams over a stdio stream or a descriptor, private to the local file
// system: callers see only the abstract classes of bs_fs.h. Each object owns
// the stream or descriptor it is given and closes it when it is deleted.
//
// The writers write straight to their descriptor, one system call per piece
// of at most kMaxWriteCall bytes, with no buffer of their own. A writer made
// to rewrite a file never cuts it to 0 first (ext4 then flushes the whole new
// content inside close): it punches out what the file held, writes over it,
// and cuts the file to the new length when it is done or deleted.
#ifndef BS_FS_LOCAL_H
#define BS_FS_LOCAL_H

#include <cerrno>
#include <cstdio>

#include "bs_fs.h"

namespace bs {

// Code of a failed call: 11000 + errno, and EIO when the call left errno at 0,
// so that no failure ever reads as success.
inline int LastErrorCode() { return FromErrno(errno != 0 ? errno : EIO); }

// Larger writes into ext4 are several times slower than a few of this size.
const size_t kMaxWriteCall = 512 * 1024;

// Writes all len bytes at the descriptor's position (offset -1) or at offset,
// in system calls of at most kMaxWriteCall bytes; false, errno set, on
// failure. written: the bytes that went in, also on failure.
bool WriteFully(int fd, const char* buf, size_t len, int64_t offset, size_t& written);

// The old content of a file being rewritten as a whole: Begin punches it out
// (the size stays); Finish cuts off whatever of it lies beyond the new end.
class OldContent {
 public:
  void Begin(int fd);
  // False, errno set, when the cut fails.
  bool Finish(int fd, int64_t new_end);
  // An explicit length set by the owner replaces the cut.
  void Forget() { _size = 0; }

 private:
  int64_t _size = 0;
};

class FileSeqWriterImpl : public FileSeqWriter {
 public:
  // rewrite: the file's old content is replaced by what is written from
  // offset 0 (the descriptor stands at 0).
  FileSeqWriterImpl(int fd, bool close_with_fsync, bool rewrite);
  ~FileSeqWriterImpl() override;
  BsStatus Write(const char* buf, size_t len) override;
  // Nothing is buffered: succeeds.
  BsStatus Flush() override;
  // Cuts a rewritten file to its new length; the writer still accepts writes.
  BsStatus Done() override;
  BsStatus TellSeek(int64_t& offset) override;
  BsStatus Truncate(int64_t offset) override;
  BsStatus Skip(int64_t offset) override;

 private:
  int _fd;
  bool _close_with_fsync;
  int64_t _pos;  // position after the writes and skips so far (rewrite only)
  int64_t _end;  // end of the bytes written so far (rewrite only)
  OldContent _old;
};

class FileRandomWriterImpl : public FileRandomWriter {
 public:
  FileRandomWriterImpl(int fd, bool close_with_fsync, bool rewrite);
  ~FileRandomWriterImpl() override;
  BsStatus Write(const char* buf, size_t len, int64_t offset) override;
  BsStatus Flush() override;
  // Cuts a rewritten file to the end of what was written.
  BsStatus Done() override;

 private:
  int _fd;
  bool _close_with_fsync;
  int64_t _end;
  OldContent _old;
};

class FileSeqReaderImpl : public FileSeqReader {
 public:
  explicit FileSeqReaderImpl(FILE* fd);
  ~FileSeqReaderImpl() override;
  BsStatus Read(char* buf, size_t len, size_t& out_len) override;
  BsStatus Skip(int64_t offset) override;
  BsStatus Read(std::string& buf) override;

 private:
  BsStatus readWithIntr(char* buf, size_t len, size_t& out_len);
  FILE* _fd;
};

class FileRandomReaderImpl : public FileRandomReader {
 public:
  explicit FileRandomReaderImpl(int fd);
  ~FileRandomReaderImpl() override;
  BsStatus Read(char* buf, size_t len, int64_t offset, int64_t& out_len) override;
  BsStatus Read(std::string& buf, size_t len, int64_t offset) override;

 private:
  BsStatus readWithIntr(char* buf, size_t len, int64_t offset, int64_t& out_len);
  int _fd;
};

class FileRandomAccessImpl : public FileRandomAccess {
 public:
  // rewrite: until the object is deleted (or Truncate), reads past what was
  // written see zeros where the old content was.
  FileRandomAccessImpl(int fd, bool rewrite);
  ~FileRandomAccessImpl() override;
  BsStatus Write(const char* buf, int64_t offset, size_t len) override;
  BsStatus Read(char* buf, int64_t offset, size_t len, size_t& out_len) override;
  BsStatus Flush() override;
  BsStatus Truncate(int64_t off) override;

 private:
  int _fd;
  int64_t _end;
  OldContent _old;
};

}  // namespace bs

#endif  // BS_FS_LOCAL_H
