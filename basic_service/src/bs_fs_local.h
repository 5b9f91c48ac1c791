// Local streams over a stdio stream or a descriptor, private to the local file
// system: callers see only the abstract classes of bs_fs.h. Each object owns
// the stream or descriptor it is given and closes it when it is deleted.
#ifndef BS_FS_LOCAL_H
#define BS_FS_LOCAL_H

#include <cerrno>
#include <cstdio>

#include "bs_fs.h"

namespace bs {

// Code of a failed call: 11000 + errno, and EIO when the call left errno at 0,
// so that no failure ever reads as success.
inline int LastErrorCode() { return FromErrno(errno != 0 ? errno : EIO); }

class FileSeqWriterImpl : public FileSeqWriter {
 public:
  FileSeqWriterImpl(FILE* f, bool close_with_fsync);
  ~FileSeqWriterImpl() override;
  BsStatus Write(const char* buf, size_t len) override;
  BsStatus Flush() override;
  // Flushes, so a write error shows here instead of being lost at close; the
  // writer still accepts writes afterwards.
  BsStatus Done() override;
  BsStatus TellSeek(int64_t& offset) override;
  BsStatus Truncate(int64_t offset) override;
  BsStatus Skip(int64_t offset) override;

 private:
  FILE* _fd;
  bool _close_with_fsync;
};

class FileRandomWriterImpl : public FileRandomWriter {
 public:
  FileRandomWriterImpl(int fd, bool close_with_fsync);
  ~FileRandomWriterImpl() override;
  BsStatus Write(const char* buf, size_t len, int64_t offset) override;
  BsStatus Flush() override;
  BsStatus Done() override;

 private:
  int _fd;
  bool _close_with_fsync;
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
  explicit FileRandomAccessImpl(int fd);
  ~FileRandomAccessImpl() override;
  BsStatus Write(const char* buf, int64_t offset, size_t len) override;
  BsStatus Read(char* buf, int64_t offset, size_t len, size_t& out_len) override;
  BsStatus Flush() override;
  BsStatus Truncate(int64_t off) override;

 private:
  int _fd;
};

}  // namespace bs

#endif  // BS_FS_LOCAL_H
