#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bl_directory.h"
#include "bl_file.h"
#include "bl_function.h"
#include "bl_log_manager.h"

namespace bl {

namespace {

// Measure of one regular file: apparent size or allocated bytes.
uint64_t FileMeasure(const struct stat& st, bool is_allocated) {
  return is_allocated ? static_cast<uint64_t>(st.st_blocks) * 512
                      : static_cast<uint64_t>(st.st_size);
}

uint64_t WalkSize(const std::string& dir_path, bool is_recursive, bool is_allocated) {
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return 0;
  uint64_t total = 0;
  while (struct dirent* ent = readdir(dir)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    std::string path = dir_path + "/" + ent->d_name;
    struct stat st;
    // lstat: a link is never followed out of the tree (and cannot loop).
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (is_recursive) total += WalkSize(path, is_recursive, is_allocated);
    } else if (S_ISREG(st.st_mode)) {
      total += FileMeasure(st, is_allocated);
    }
  }
  closedir(dir);
  return total;
}

// Deletes `name` relative to the open directory `dir_fd`, never following a link.
bool DeleteAt(int dir_fd, const char* name, const std::string& path) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    TraceLog(__FILE__, __LINE__, "BlDirDelete", "get directory stat error:%s", path.c_str());
    return false;
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    if (unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) {
      TraceLog(__FILE__, __LINE__, "BlDirDelete", "remove file %s failed with error %d",
               path.c_str(), errno);
      return false;
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode)) {
    TraceLog(__FILE__, __LINE__, "BlDirDelete", "unknown file type!");
    return false;
  }
  int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return false;
  }
  while (struct dirent* ent = readdir(dir)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    // A failure shows up when the directory itself cannot be removed.
    DeleteAt(dirfd(dir), ent->d_name, path + "/" + ent->d_name);
  }
  closedir(dir);
  if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
    TraceLog(__FILE__, __LINE__, "BlDirDelete", "remove dir %s failed with error %d",
             path.c_str(), errno);
    return false;
  }
  return true;
}

}  // namespace

bool BlDirectory::BlDirGetStorageInfo(const std::string& dir_path, int64_t* total_size,
                                      int64_t* free_size) {
  struct statfs sfs;
  if (statfs(dir_path.c_str(), &sfs) != 0) {
    std::fputs("statfs failed!/n", stderr);
    return false;
  }
  if (total_size != nullptr) *total_size = static_cast<int64_t>(sfs.f_blocks) * sfs.f_bsize;
  if (free_size != nullptr) *free_size = static_cast<int64_t>(sfs.f_bfree) * sfs.f_bsize;
  return true;
}

uint64_t BlDirectory::DirGetSize(const std::string& dir_path, bool is_recursive,
                                 bool is_allocated) {
  struct stat st;
  // The named path itself may be a link: the caller chose it.
  if (stat(dir_path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return FileMeasure(st, is_allocated);
  if (S_ISDIR(st.st_mode)) return WalkSize(dir_path, is_recursive, is_allocated);
  return 0;
}

uint64_t BlDirectory::BlDirGetSize(const std::string& dir_path, bool is_recursive) {
  return DirGetSize(dir_path, is_recursive, false);
}

uint64_t BlDirectory::BlDirGetStorageSize(const std::string& dir_path) {
  return DirGetSize(dir_path, true, true);
}

bool BlDirectory::BlDirDelete(const std::string& directory) {
  if (directory.empty()) return true;
  // Without trailing separators, so a named link is the link and not its target.
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return DeleteAt(AT_FDCWD, path.c_str(), path);
}

bool BlDirectory::BlDirMove(const std::string& old_pathname, const std::string& new_pathname) {
  if (old_pathname.empty() || new_pathname.empty()) return false;
  // mv moves into an existing directory.
  std::string target = new_pathname;
  if (BlDirIsExist(new_pathname)) {
    target = BlAppendBackSlash(new_pathname) + BlGetCurrentPath(old_pathname);
  }
  if (rename(old_pathname.c_str(), target.c_str()) == 0) return true;
  if (errno != EXDEV) {
    TraceLog(__FILE__, __LINE__, "BlDirMove", "move %s to %s failed with error %d",
             old_pathname.c_str(), new_pathname.c_str(), errno);
    return false;
  }
  std::vector<std::string> argv = {"/bin/mv", "-f", "--", old_pathname, new_pathname};
  std::string output;
  if (!BlFunction::ExeArgvOk(argv, &output)) {
    TraceLog(__FILE__, __LINE__, "BlDirMove", "exec cmd: %s failed: %s",
             BlFunction::JoinArgv(argv).c_str(), output.c_str());
    return false;
  }
  return true;
}

bool BlDirectory::BlDirGetSubDirsAndFiles(const std::string& dir_path,
                                          std::vector<std::string>* dir_names,
                                          std::vector<std::string>* file_names) {
  std::string path = BlAppendBackSlash(dir_path);
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) {
    TraceLog(__FILE__, __LINE__, "BlDirGetSubDirsAndFiles", "Open director[%s] failed, err:%d.",
             path.c_str(), errno);
    return false;
  }
  while (struct dirent* ent = readdir(dir)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    struct stat st;
    bool is_dir = ent->d_type == DT_DIR;
    if (stat((path + ent->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) is_dir = true;
    std::vector<std::string>* names = is_dir ? dir_names : file_names;
    if (names != nullptr) names->push_back(ent->d_name);
  }
  closedir(dir);
  return true;
}

bool BlDirectory::BlGetFileNameList(const std::string& dir_path,
                                    std::vector<std::string>* file_list) {
  std::string path = BlAppendBackSlash(dir_path);
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  if (!BlDirGetSubDirsAndFiles(path, &dirs, &files)) {
    TraceLog(__FILE__, __LINE__, "BlGetFileNameList",
             "BlDirGetSubDirsAndFiles failed: dir_path =%s", path.c_str());
    return false;
  }
  if (file_list != nullptr) {
    for (const std::string& name : files) file_list->push_back(path + name);
  }
  for (const std::string& name : dirs) {
    if (!BlGetFileNameList(path + name, file_list)) {
      TraceLog(__FILE__, __LINE__, "BlGetFileNameList", "BlDirGetAllFiles failed: dir_path = %s",
               (path + name).c_str());
    }
  }
  return true;
}

bool BlDirectory::BlDirIsMounted(const std::string& path) {
  if (path.empty()) return false;
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  std::string canonical(resolved);
  std::free(resolved);
  // realpath leaves no trailing separator except on the root, which is a mount point.
  if (canonical != "/") canonical = BlRemoveBackSlash(canonical);

  FILE* table = setmntent("/proc/mounts", "re");
  if (table == nullptr) return false;
  std::vector<char> buf(65536);
  struct mntent ent;
  bool found = false;
  while (getmntent_r(table, &ent, buf.data(), static_cast<int>(buf.size())) != nullptr) {
    if (canonical == ent.mnt_dir) {
      found = true;
      break;
    }
  }
  endmntent(table);
  return found && access(canonical.c_str(), F_OK) == 0;
}

}  // namespace bl
