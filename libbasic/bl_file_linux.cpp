/*
 * Thin wrappers over Linux file calls that hand failures back as return values; only deletion and
 * the type query also print or log them. No state is kept between calls, so a path is looked up
 * anew each time.
 */
#include "bl_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bl_log_manager.h"

namespace bl {

bool BlFile::BlFileIsExist(const std::string& file) { return access(file.c_str(), F_OK) == 0; }

bool BlFile::BlFileCreate(const std::string& file_path) {
  int fd = open(file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  close(fd);
  // The mode given to open is cut by the umask (077 would leave 0600) and ignored for an existing
  // file, so it is set again here.
  chmod(file_path.c_str(), 0640);
  return true;
}

bool BlFile::BlFileUnlink(const std::string& file) { return unlink(file.c_str()) == 0; }

int64_t BlFile::BlDropContent(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  // Punching a hole of length 0 fails with EINVAL, so an empty file skips it.
  if (st.st_size == 0 ||
      fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, st.st_size) == 0) {
    return st.st_size;
  }
  return ftruncate(fd, 0) == 0 ? 0 : -1;
}

bool BlFile::BlFileDelete(const std::string& file_path) {
  if (std::remove(file_path.c_str()) != 0) {
    TraceLog(__FILE__, __LINE__, "BlFileDelete", "remove file %s failed with error %d",
             file_path.c_str(), errno);
    return false;
  }
  return true;
}

int64_t BlFile::BlFileGetSize(const std::string& pathname) {
  struct stat st;
  if (stat(pathname.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int BlFile::BlGetFileType(const std::string& file_path) {
  struct stat st;
  if (lstat(file_path.c_str(), &st) != 0) {
    // The path may be a peer's: printed as a log line holds it.
    const int err = errno;
    std::printf("failed to stat %s,err(%s)", EscapeLogText(file_path).c_str(),
                std::strerror(err));
    // The message has no line feed, so a line-buffered stdout would hold it back.
    std::fflush(stdout);
    return BL_FILE_TYPE_UNKOWN;
  }
  if (S_ISDIR(st.st_mode)) return BL_FILE_TYPE_DIRENT;
  if (S_ISREG(st.st_mode)) return BL_FILE_TYPE_FILE;
  if (S_ISLNK(st.st_mode)) return BL_FILE_TYPE_LINK;
  if (S_ISBLK(st.st_mode)) return BL_FILE_TYPE_BLOCK;
  if (S_ISCHR(st.st_mode)) return BL_FILE_TYPE_CHAR;
  if (S_ISSOCK(st.st_mode)) return BL_FILE_TYPE_SOCK;
  return BL_FILE_TYPE_UNKOWN;
}

std::string BlFile::BlFdPath(int fd, const std::string& name) {
  // The pid is spelled out because /proc/self would mean the child once a started program opens
  // the path: pid 812, fd 7, name "a" give "/proc/812/fd/7/a".
  std::string path = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  return name.empty() ? path : path + "/" + name;
}

}  // namespace bl
