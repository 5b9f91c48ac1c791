// bl::BlFile: stateless file functions over path texts.
#ifndef LIBBASIC_BL_FILE_H_
#define LIBBASIC_BL_FILE_H_

#include <cstdint>
#include <string>

// Result of bl::BlFile::BlGetFileType.
enum BL_FILE_TYPE : int32_t {
  BL_FILE_TYPE_UNKOWN = 0,  // a FIFO, or the status cannot be read
  BL_FILE_TYPE_DIRENT = 1,
  BL_FILE_TYPE_FILE = 2,
  BL_FILE_TYPE_LINK = 3,
  BL_FILE_TYPE_BLOCK = 4,
  BL_FILE_TYPE_CHAR = 5,
  BL_FILE_TYPE_SOCK = 6,
};

namespace bl {

class BlFile {
 public:
  // True when the path exists (links followed: a dangling link is missing).
  static bool BlFileIsExist(const std::string& file);
  // Creates the file when missing (never truncates) and sets mode 0640.
  static bool BlFileCreate(const std::string& file_path);
  static bool BlFileUnlink(const std::string& file);
  // Removes a file or an empty directory; logs on failure.
  static bool BlFileDelete(const std::string& file_path);
  // Size in bytes (links followed); -1 when the status cannot be read.
  static int64_t BlFileGetSize(const std::string& pathname);
  // The type of the path itself (a final link is not followed), as a BL_FILE_TYPE.
  static int BlGetFileType(const std::string& file_path);
  // Before a file is rewritten as a whole: its old content becomes zeros without the
  // file being cut to 0 (ext4 then flushes the whole new content inside close): a hole
  // is punched over it and the size stays. Where holes cannot be punched (NFSv3, vfat,
  // ramfs) the file is cut to 0 instead, so that no old byte is ever read back between
  // new ones. Returns the size the file keeps (0 after a cut; the caller cuts it to the
  // new end when done), -1 when neither worked or fd is no regular file.
  static int64_t BlDropContent(int fd);
  // "/proc/<pid>/fd/<fd>", or with name "/proc/<pid>/fd/<fd>/<name>": the path of what is
  // open at fd in this process (a directory's entry name). The process and every program
  // it starts reach that very file through it, not whatever a name leads to by then; the
  // descriptor may stay close-on-exec, and stays open until such a program has ended.
  // The one way a descriptor is named by a path.
  static std::string BlFdPath(int fd, const std::string& name = "");
};

}  // namespace bl

#endif  // LIBBASIC_BL_FILE_H_
