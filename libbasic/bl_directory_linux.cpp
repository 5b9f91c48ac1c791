#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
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
  uint64_t total = 0;
  BlDirectory::BlDirForEach(dir_path, [&](const char* name, unsigned char) {
    std::string path = dir_path + "/" + name;
    struct stat st;
    // lstat: a link is never followed out of the tree (and cannot loop).
    if (lstat(path.c_str(), &st) != 0) return true;
    if (S_ISDIR(st.st_mode)) {
      if (is_recursive) total += WalkSize(path, is_recursive, is_allocated);
    } else if (S_ISREG(st.st_mode)) {
      total += FileMeasure(st, is_allocated);
    }
    return true;
  });
  return total;
}

// The mount an entry belongs to. A mount point (a bind mount of the same file system
// included) shows as a mount root, as another mount id or as another device.
struct MountOf {
  dev_t dev = 0;
  uint64_t mnt_id = 0;
  bool has_mnt_id = false;
  bool is_mount_root = false;
};

bool StatMount(int dir_fd, const char* name, MountOf* out, mode_t* mode) {
  struct statx stx;
  if (statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH),
            STATX_TYPE | STATX_MNT_ID, &stx) != 0) {
    return false;
  }
  out->dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
  out->has_mnt_id = (stx.stx_mask & STATX_MNT_ID) != 0;
  out->mnt_id = stx.stx_mnt_id;
  out->is_mount_root = (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
                       (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  if (mode != nullptr) *mode = stx.stx_mode;
  return true;
}

bool OnOtherMount(const MountOf& entry, const MountOf& top, bool is_dir) {
  if (entry.is_mount_root) return true;
  if (entry.has_mnt_id && top.has_mnt_id) return entry.mnt_id != top.mnt_id;
  // Without mount ids only another device shows (files of some file systems report
  // their layer's device, directories do not); the mount table covers the rest.
  return is_dir && entry.dev != top.dev;
}

// True when the mount table names `dir` (a resolved path) or a path below it.
bool MountTableHasAtOrBelow(const std::string& dir) {
  FILE* table = setmntent("/proc/self/mounts", "re");
  if (table == nullptr) return true;
  std::vector<char> buf(65536);
  struct mntent ent;
  bool found = false;
  while (!found && getmntent_r(table, &ent, buf.data(), static_cast<int>(buf.size())) != nullptr) {
    const std::string at = ent.mnt_dir;
    found = at == dir || (at.size() > dir.size() && at.compare(0, dir.size(), dir) == 0 &&
                          at[dir.size()] == '/');
  }
  endmntent(table);
  return found;
}

// True when the directory open at `fd` holds no mount point anywhere below it. Links
// are not followed; an entry that cannot be examined counts as one.
bool TreeHoldsNoMount(int fd, const MountOf& top, const std::string& path, int depth) {
  // Deeper than any backup tree; also bounds the descriptors held.
  if (depth > 256) return false;
  bool clean = true;
  const bool listed = BlDirectory::BlDirForEachAt(fd, [&](const char* name, unsigned char) {
    MountOf entry;
    mode_t mode = 0;
    if (!StatMount(fd, name, &entry, &mode)) {
      clean = errno == ENOENT;
      return clean;
    }
    if (OnOtherMount(entry, top, S_ISDIR(mode))) {
      TraceLog(__FILE__, __LINE__, "BlDirDelete", "%s/%s is a mount point", path.c_str(), name);
      clean = false;
    } else if (S_ISDIR(mode)) {
      int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        clean = errno == ENOENT;
        return clean;
      }
      clean = TreeHoldsNoMount(sub, top, path + "/" + name, depth + 1);
      close(sub);
    }
    return clean;
  });
  return listed && clean;
}

// False once the caller's goes_on (when given) stops the delete: nothing more is removed.
bool Stopped(const std::function<bool()>* goes_on) {
  if (goes_on == nullptr || !*goes_on || (*goes_on)()) return false;
  errno = ECANCELED;
  return true;
}

// Deletes `name` relative to the open directory `dir_fd`, never following a link and
// never entering a directory of another mount than `top`'s.
bool DeleteAt(int dir_fd, const char* name, const std::string& path, const MountOf& top,
              const std::function<bool()>* goes_on) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    TraceLog(__FILE__, __LINE__, "BlDirDelete", "get directory stat error:%s", path.c_str());
    return false;
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    if (Stopped(goes_on)) return false;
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
  // Checked on the descriptor that is walked: a mount made after the check of the
  // whole tree is not entered either.
  MountOf here;
  if (!StatMount(fd, "", &here, nullptr) || OnOtherMount(here, top, true)) {
    TraceLog(__FILE__, __LINE__, "BlDirDelete", "%s is a mount point, not entered", path.c_str());
    close(fd);
    return false;
  }
  BlDirectory::BlDirForEachAt(fd, [&](const char* entry, unsigned char) {
    // A failure shows up when the directory itself cannot be removed.
    DeleteAt(fd, entry, path + "/" + entry, top, goes_on);
    return true;
  });
  close(fd);
  if (Stopped(goes_on)) return false;
  if (unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) {
    TraceLog(__FILE__, __LINE__, "BlDirDelete", "remove dir %s failed with error %d",
             path.c_str(), errno);
    return false;
  }
  return true;
}

bool DirHoldsNoMount(int dir_fd, const std::string& name, const std::string& shown,
                     MountOf* out);

// Deletes `name` of the directory dir_fd (AT_FDCWD: a path) as BlDirDelete promises;
// `shown` names it in log lines.
bool DeleteTree(int dir_fd, const std::string& name, const std::string& shown,
                const std::function<bool()>* goes_on = nullptr) {
  struct stat st;
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    TraceLog(__FILE__, __LINE__, "BlDirDelete", "get directory stat error:%s", shown.c_str());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) return DeleteAt(dir_fd, name.c_str(), shown, MountOf(), goes_on);
  // A tree that holds a mount point anywhere (itself included) is refused whole, before
  // anything is deleted: what is mounted there is not the tree's to delete.
  MountOf top;
  if (!DirHoldsNoMount(dir_fd, name, shown, &top)) return errno == ENOENT;
  return DeleteAt(dir_fd, name.c_str(), shown, top, goes_on);
}

// True when the directory `name` of dir_fd is no mount point and holds none (false with
// errno ENOENT when it is gone); *top: its mount.
bool DirHoldsNoMount(int dir_fd, const std::string& name, const std::string& shown,
                     MountOf* out) {
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  MountOf& top = *out;
  bool clean = StatMount(fd, "", &top, nullptr);
  if (clean && top.is_mount_root) {
    TraceLog(__FILE__, __LINE__, "BlDirDelete", "%s is a mount point", shown.c_str());
    clean = false;
  }
  clean = clean && TreeHoldsNoMount(fd, top, shown, 0);
  if (clean) {
    // The directory that was opened, wherever its name now leads.
    char* resolved = realpath(BlFile::BlFdPath(fd).c_str(), nullptr);
    clean = resolved != nullptr && !MountTableHasAtOrBelow(resolved);
    std::free(resolved);
  }
  close(fd);
  if (!clean) {
    TraceLog(__FILE__, __LINE__, "BlDirDelete", "%s holds a mount point: nothing deleted",
             shown.c_str());
    errno = EBUSY;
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
  return BlDirDelete(directory, std::function<bool()>());
}

bool BlDirectory::BlDirDelete(const std::string& directory, const std::function<bool()>& goes_on) {
  if (directory.empty()) return true;
  // Without trailing separators, so a named link is the link and not its target.
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return DeleteTree(AT_FDCWD, path, path, &goes_on);
}

bool BlDirectory::BlDirHoldsNoMountAt(int dir_fd, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return false;
  }
  MountOf top;
  return DirHoldsNoMount(dir_fd, name, name, &top);
}

bool BlDirectory::BlDirDeleteAt(int dir_fd, const std::string& name) {
  return BlDirDeleteAt(dir_fd, name, std::function<bool()>());
}

bool BlDirectory::BlDirDeleteAt(int dir_fd, const std::string& name,
                                const std::function<bool()>& goes_on) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return false;
  }
  return DeleteTree(dir_fd, name, name, &goes_on);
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
  BlFunction::CommandProgressBound copy;  // a copy across file systems
  if (!BlFunction::ExeArgvOk(argv, &output)) {
    TraceLog(__FILE__, __LINE__, "BlDirMove", "exec cmd: %s failed: %s",
             BlFunction::JoinArgv(argv).c_str(), output.c_str());
    return false;
  }
  return true;
}

bool BlDirectory::BlDirForEachAt(int dir_fd, const BlDirVisit& visit) {
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    if (fd >= 0) close(fd);
    errno = err;
    return false;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* ent = readdir(dir);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    if (!visit(ent->d_name, ent->d_type)) break;
  }
  closedir(dir);
  errno = err;
  return err == 0;
}

bool BlDirectory::BlDirForEach(const std::string& dir_path, const BlDirVisit& visit) {
  const int fd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool listed = BlDirForEachAt(fd, visit);
  const int err = errno;
  close(fd);
  errno = err;
  return listed;
}

bool BlDirectory::BlDirGetSubDirsAndFiles(const std::string& dir_path,
                                          std::vector<std::string>* dir_names,
                                          std::vector<std::string>* file_names) {
  const std::string path = BlAppendBackSlash(dir_path);
  const bool listed = BlDirForEach(path, [&](const char* name, unsigned char type) {
    struct stat st;
    bool is_dir = type == DT_DIR;
    if (stat((path + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) is_dir = true;
    std::vector<std::string>* names = is_dir ? dir_names : file_names;
    if (names != nullptr) names->push_back(name);
    return true;
  });
  if (!listed) {
    TraceLog(__FILE__, __LINE__, "BlDirGetSubDirsAndFiles", "Open director[%s] failed, err:%d.",
             path.c_str(), errno);
  }
  return listed;
}

bool BlDirectory::BlDirGetSubDirsAt(int dir_fd, std::vector<std::string>* dir_names) {
  return BlDirForEachAt(dir_fd, [&](const char* name, unsigned char) {
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      dir_names->push_back(name);
    }
    return true;
  });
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
