// bs::BsFileSystem: the file-system interface of the bs library and, in the
// same class, its implementation on the local host's POSIX calls (scheme
// "local"). The five stream interfaces that the Make operations hand out are
// declared here too. Every object handed out through a reference to a pointer
// belongs to the caller, who deletes it through the virtual destructor; a
// stream does not refer back to its file system and may outlive it.
#ifndef BS_FS_H
#define BS_FS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bs_fs_define.h"
#include "bs_status.h"

namespace bs {

// Pieces that a sequential reader's string Read hands out are at most this long.
static const size_t READ_BUF_LEN = 131072;

class FileSeqWriter {
 public:
  virtual ~FileSeqWriter() {}
  virtual BsStatus Write(const char* buf, size_t len) = 0;
  virtual BsStatus Flush() = 0;
  // Finishes the writing after the last Write (a remote writer completes its
  // stream here; a local one that rewrites a file cuts it to its new length).
  virtual BsStatus Done() = 0;
  // 11703 "interface(<name>) not implement." unless a writer provides them.
  virtual BsStatus TellSeek(int64_t& offset);
  virtual BsStatus Truncate(int64_t offset);
  virtual BsStatus Skip(int64_t offset);
};

class FileRandomWriter {
 public:
  virtual ~FileRandomWriter() {}
  virtual BsStatus Write(const char* buf, size_t len, int64_t offset) = 0;
  virtual BsStatus Flush() = 0;
  virtual BsStatus Done() = 0;
};

class FileSeqReader {
 public:
  virtual ~FileSeqReader() {}
  // out_len is the count read; the end of the stream is BsStatusIOF (778899).
  virtual BsStatus Read(char* buf, size_t len, size_t& out_len) = 0;
  virtual BsStatus Skip(int64_t offset) = 0;
  // buf becomes the next piece; BsStatusIOF with buf empty at the end.
  virtual BsStatus Read(std::string& buf) = 0;
};

class FileRandomReader {
 public:
  virtual ~FileRandomReader() {}
  virtual BsStatus Read(char* buf, size_t len, int64_t offset, int64_t& out_len) = 0;
  // At or beyond the end: success with buf empty (no end-of-stream status).
  virtual BsStatus Read(std::string& buf, size_t len, int64_t offset) = 0;
};

class FileRandomAccess {
 public:
  virtual ~FileRandomAccess() {}
  // Note the order: offset before length, unlike the writer and reader at offsets.
  virtual BsStatus Write(const char* buf, int64_t offset, size_t len) = 0;
  virtual BsStatus Read(char* buf, int64_t offset, size_t len, size_t& out_len) = 0;
  virtual BsStatus Flush() = 0;
  virtual BsStatus Truncate(int64_t off) = 0;
};

// Holds no descriptor, lock or state between calls, so one object serves any
// number of threads at once. A failed system call is reported as
// 11000 + errno with a fixed text; out-parameters keep their values on failure.
class BsFileSystem {
 public:
  BsFileSystem();
  explicit BsFileSystem(const std::string& scheme);
  virtual ~BsFileSystem();

  virtual BsStatus GetFsInfo(FsInfo& fs_info);
  // An existing file is rewritten: never emptied first, cut to the new length
  // after the write.
  virtual BsStatus WriteAll(const std::string& fname, const std::string& buf);
  virtual BsStatus ReadAll(const std::string& fname, std::string& buf);
  // Follows links; a block device is measured by seeking to its end.
  virtual BsStatus FileSize(const std::string& fname, int64_t& size);
  virtual bool FileExist(const std::string& fname);
  virtual BsStatus Truncate(const std::string& path, int64_t off);
  // Runs any command line through the shell and ignores its exit status: that
  // is what this operation is for. Never call it with text from a peer.
  virtual BsStatus System(const std::string& sh, std::string& result);
  virtual BsStatus MkDir(const std::string& fname, bool all);
  virtual BsStatus RmDir(const std::string& fname, bool force);
  // Appends every entry but "." and ".." with its lstat mode.
  virtual BsStatus GetChildren(const std::string& fname, std::vector<DirChild>& children);
  virtual BsStatus Rename(const std::string& old_name, const std::string& new_name);
  virtual BsStatus DelFile(const std::string& fname);
  virtual BsStatus GetEnv(const std::string& key, std::string& var);
  // lstat: a link describes itself.
  virtual BsStatus GetAttr(const std::string& fname, BsFileAttr& attr);
  // Without BS_FILE_APPEND or BS_FILE_UPDATE the writer rewrites the file, as
  // BS_FILE_TRUNCATE asks of the random writer and the random-access file: the
  // old content is punched out, never cut to 0 first, and the file is cut to
  // the end of what was written when the stream is done or deleted.
  virtual BsStatus MakeSeqWriter(const std::string& fname, int flag, FileSeqWriter*& writer);
  virtual BsStatus MakeRandonWriter(const std::string& fname, int flag, FileRandomWriter*& writer);
  virtual BsStatus MakeSeqReader(const std::string& fname, FileSeqReader*& reader);
  virtual BsStatus MakeRandomReader(const std::string& fname, FileRandomReader*& reader);
  virtual BsStatus MakeRandomAccess(const std::string& fname, int flag,
                                    FileRandomAccess*& random_access);

 protected:
  std::string _scheme;
  std::string _os_type;
};

}  // namespace bs

#endif  // BS_FS_H
