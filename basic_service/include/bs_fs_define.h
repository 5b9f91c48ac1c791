// Records that the file-system interface exchanges (a listing entry, the
// description of a file system, the attributes of a file) and the open-flag
// bits of the Make operations. Plain values, no locking.
#ifndef BS_FS_DEFINE_H
#define BS_FS_DEFINE_H

#include <cstdint>
#include <string>

// Open flags of MakeSeqWriter, MakeRandonWriter and MakeRandomAccess; a remote
// file system passes the word to its peer unchanged.
static const int BS_FILE_CREATE = 0x01;
static const int BS_FILE_TRUNCATE = 0x02;
static const int BS_FILE_SYNC = 0x04;
static const int BS_FILE_APPEND = 0x08;
static const int BS_FILE_UPDATE = 0x20;

namespace bs {

// File-type values of a mode word (mode & 0xF000).
static const uint32_t BS_MODE_TYPE_MASK = 0xF000;
static const uint32_t BS_MODE_DIR = 0x4000;
static const uint32_t BS_MODE_REG = 0x8000;
static const uint32_t BS_MODE_LNK = 0xA000;
static const uint32_t BS_MODE_BLK = 0x6000;

// One entry of a directory listing: its bare name and its own mode (a link
// is listed as a link).
struct DirChild {
  std::string fname;
  int32_t mode = 0;

  bool ModeIs(uint32_t flag) const { return (static_cast<uint32_t>(mode) & BS_MODE_TYPE_MASK) == flag; }
  void SetMode(uint32_t flag) { mode = static_cast<int32_t>(flag); }
};

struct FsInfo {
  std::string version;
  std::string os_type;
  std::string os_version;
  std::string scheme;
};

struct BsFileAttr {
  uint64_t size = 0;
  uint64_t blocks = 0;     // 512-byte blocks allocated
  uint64_t atime = 0;      // seconds since the epoch
  uint64_t mtime = 0;
  uint64_t ctime = 0;
  uint32_t blocksize = 512;
  uint64_t ino = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // The device of the file system that holds the file: filled by the local
  // file system only (the remote reply carries none), so 0 from a peer.
  uint64_t dev = 0;

  bool ModeIs(int32_t flag) const {
    return (mode & BS_MODE_TYPE_MASK) == static_cast<uint32_t>(flag);
  }
  void SetMode(int32_t flag) { mode = static_cast<uint32_t>(flag); }
};

}  // namespace bs

#endif  // BS_FS_DEFINE_H
