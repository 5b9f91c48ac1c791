// File-system command wrappers and occupied size; see zo_filesys.h.
#include "zo_filesys.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <memory>

#include "bl_directory.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bs_fs_maker.h"
#include "zo_log.h"
#include "zo_vm_function.h"

namespace {

// How many symbolic links GetRealDirPath follows before it gives up on a loop.
const int kMaxLinks = 40;

// Logs the command line once and runs it; true when it ran and exited with status 0.
// The joined output is handed back for the wrappers that report it.
// Every run has a bound (bl_function.h): the default one for a step on storage unless the
// wrapper says otherwise.
bool RunLogged(const char* func, const std::vector<std::string>& argv, std::string* output = nullptr) {
  // The joined text is for the log; the run gets the arguments as separate elements. The output is
  // handed back on failure too, and a command ended by a signal counts as failed because WIFEXITED
  // is checked before the exit status.
  std::string cmd = bl::BlFunction::JoinArgv(argv);
  ZO_LOG_AS(func, Debug, "exec = %s\r\n", cmd.c_str());
  std::string out;
  int status = 0;
  bool ran = bl::BlFunction::ExeArgv(argv, out, status);
  if (output) *output = out;
  return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Uses lstat, so a symbolic link whose target is gone still exists. Any lstat error, a denied
// search permission included, reads as not there.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Uses stat, unlike Exists: a link to a directory counts as one, which is how mv treats its
// destination.
bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Trailing slashes go first, so "/data/vm1//" gives "vm1" and not an empty name. The root "/"
// alone gives the empty string.
std::string LastComponent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A new local file system for an empty address, else a remote one for the proxy.
bs::BsFileSystem* ChooseFs(const std::string& addr, int port) {
  if (addr.empty()) return new bs::BsFileSystem();
  bs::BsFileSystem* fs = nullptr;
  bs::BsFsMaker::MakeGrpcNetFs(addr, port, fs);
  return fs;
}

// The task goes first: it uses both file systems until its thread ends.
template <typename Task>
void Release(Task*& task, bs::BsFileSystem*& src_fs, bs::BsFileSystem*& dst_fs) {
  // The pointers are references, so the caller's own variables become null and cannot be deleted
  // twice. A task that is still null is fine, as CopyFile's early exit needs.
  delete task;
  task = nullptr;
  delete src_fs;
  src_fs = nullptr;
  delete dst_fs;
  dst_fs = nullptr;
}

}  // namespace

bool Move(const std::string& source, const std::string& dest) {
  if (source.empty() || dest.empty()) return false;
  // Follows mv's rule for a destination that is a directory, as rename itself does not move into
  // one: "/a/x" moved to an existing directory "/b" has the target "/b/x".
  std::string target = IsDirectory(dest) ? dest + "/" + LastComponent(source) : dest;
  if (rename(source.c_str(), target.c_str()) == 0) {
    ZO_LOG(Debug, "exec = mv %s %s\r\n", source.c_str(), dest.c_str());
    return true;
  }
  // EXDEV says that source and target lie on different file systems, the one failure that a copy
  // can get around; the others are final.
  if (errno != EXDEV) {
    ZO_LOG(Error, "move %s to %s failed, err:%d", source.c_str(), dest.c_str(), errno);
    return false;
  }
  // Across file systems only mv knows how to copy and remove safely; a copy is judged
  // by its progress.
  bl::BlFunction::CommandProgressBound copy;
  // mv gets dest, not target, and applies the directory rule itself. Success takes the exit status
  // and both ends of the result: the target is there and the source is gone.
  return RunLogged(__func__, {"mv", source, dest}) && Exists(target) && !Exists(source);
}

bool DirCopy(const std::string& source, const std::string& dest) {
  // The object is not named again but must live until the command has ended; without it the copy
  // would run under the default bound.
  bl::BlFunction::CommandProgressBound copy;
  return RunLogged(__func__, {"cp", "-r", source, dest});
}

bool FileCopy(const std::string& source, const std::string& dest) {
  bl::BlFunction::CommandProgressBound copy;
  return RunLogged(__func__, {"cp", source, dest});
}

// rm -rf exits with 0 for a path that does not exist, so deleting a missing directory is a
// success. The check afterwards confirms that the path is gone.
bool DirDelete(const std::string& dir_to_del) {
  if (dir_to_del.empty()) return false;
  return RunLogged(__func__, {"rm", "-rf", dir_to_del}) && !Exists(dir_to_del);
}

// Fails when the path exists or its parent does not; MkdirWithP accepts an existing directory and
// creates missing parents.
bool Mkdir(const std::string& path) {
  return RunLogged(__func__, {"mkdir", path});
}

bool MkdirWithP(const std::string& path) {
  return RunLogged(__func__, {"mkdir", "-p", path});
}

bool Mounted(const std::string& mount_path) {
  bl::BlFunction::CommandTimeLimit quick(bl::BlFunction::kQueryCommandLimitSec);
  std::string out;
  if (RunLogged(__func__, {"mountpoint", mount_path}, &out)) return true;
  if (!out.empty()) ZO_LOG(Debug, "Cmd returns %s", out.c_str());
  return false;
}

// The result is the state found afterwards, not umount's exit status, so a path that was not
// mounted to begin with gives true.
bool Umount(const std::string& mount_path) {
  std::string out;
  RunLogged(__func__, {"umount", mount_path}, &out);
  if (!out.empty()) ZO_LOG(Debug, "Cmd returns %s", out.c_str());
  return !Mounted(mount_path);
}

// Judged like Umount by the state after the command, not by its exit status. The file system type
// is fixed to ext4.
bool Mount(const std::string& source, const std::string& dest) {
  RunLogged(__func__, {"mount", "-t", "ext4", source, dest});
  return Mounted(dest);
}

bool RescanLun(const std::string& script_path) {
  return RunLogged(__func__, {"bash", script_path + "/rescan-scsi-bus", "-r", "-i"});
}

// Whatever the device held is lost: for the ext formats, -F makes mkfs go ahead where it would
// otherwise stop and ask.
bool Mkfs(const std::string& disk_path, const std::string& format) {
  // It writes the whole table of a large device: judged by its progress.
  bl::BlFunction::CommandProgressBound writes;
  return RunLogged(__func__, {"mkfs", "-t", format, "-F", disk_path});
}

bool GetPathItselfOccupyDiskSize(const std::string& path, uint64_t& size) {
  ZO_LOG(Debug, "path = %s\r\n", path.c_str());
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  // st_blocks counts units of 512 bytes whatever the file system's block size, so this is the
  // space taken, not the length: a sparse file of 1 GiB with 8 blocks gives 4096.
  size = static_cast<uint64_t>(st.st_blocks) * 512;
  ZO_LOG(Debug, "size = %llu\r\n", static_cast<unsigned long long>(size));
  return true;
}

namespace {

// Deeper than any backup tree; also bounds the descriptors a walk holds.
const int kMaxTreeDepth = 256;

// An empty name examines dir_fd itself through AT_EMPTY_PATH, any other name the entry below it.
// Links are not followed, and looking at an automount point does not trigger the mount.
bool StatEntry(int dir_fd, const char* name, struct statx* stx) {
  return statx(dir_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH),
               STATX_TYPE | STATX_BLOCKS, stx) == 0;
}

// The mask tells whether the kernel reports this attribute at all. Where it does not, the answer
// is false and the directory is walked like an ordinary one.
bool IsMountRoot(const struct statx& stx) {
  return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
         (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

uint64_t Occupied(const struct statx& stx) { return stx.stx_blocks * 512; }

// Adds the occupied bytes of the entries of the open directory dir_fd (taken over and
// closed) to *total, as GetPathRecursiveOccupyDiskSize counts them.
bool AddTreeOccupied(int dir_fd, const std::string& path, const std::vector<std::string>* exclude,
                     int depth, uint64_t* total) {
  // Taken over: closed whatever the walk comes to.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } const held{dir_fd};
  if (depth > kMaxTreeDepth) return false;
  // Records a failure met inside the callback, while listed is the outcome of the listing itself;
  // the walk succeeds only when both are true.
  bool counted = true;
  const bool listed = bl::BlDirectory::BlDirForEachAt(dir_fd, [&](const char* name, unsigned char) {
    // Passes over "." and "..", which would count the directory twice or climb out of the tree,
    // and with them every entry whose name starts with a dot.
    if (name[0] == '.') return true;
    const std::string sub = path + "/" + name;
    if (exclude) {
      for (const std::string& text : *exclude) {
        // A text matches anywhere in the full path, the part above this directory included. A
        // skipped directory takes its whole tree with it.
        if (sub.find(text) != std::string::npos) {
          ZO_LOG(Debug, "Skip getting size of %s\r\n", sub.c_str());
          return true;
        }
      }
    }
    struct statx stx;
    if (!StatEntry(dir_fd, name, &stx)) {
      counted = false;
      return false;
    }
    if (S_ISREG(stx.stx_mode) || S_ISLNK(stx.stx_mode)) {
      // A link is counted as what it is, never as what it names.
      *total += Occupied(stx);
    } else if (S_ISDIR(stx.stx_mode) && !IsMountRoot(stx)) {
      // The name may have come to mean something else since StatEntry, so the descriptor is
      // examined again and its own blocks are the ones added. O_NOFOLLOW makes the open fail if a
      // link has taken the directory's place.
      const int sub_fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct statx opened;
      // The directory that was examined, and still no mount point once open.
      if (sub_fd < 0 || !StatEntry(sub_fd, "", &opened) || IsMountRoot(opened) ||
          !S_ISDIR(opened.stx_mode)) {
        if (sub_fd >= 0) close(sub_fd);
        counted = false;
        return false;
      }
      *total += Occupied(opened);
      // sub_fd now belongs to the nested call, which closes it even when it fails at once for
      // depth. No exclude list is passed on, so the list applies to the entries of the first
      // directory alone.
      counted = AddTreeOccupied(sub_fd, sub, nullptr, depth + 1, total);
      return counted;
    }
    // Anything else (a device, a FIFO, a socket, another mount) adds nothing.
    return true;
  });
  return listed && counted;
}

}  // namespace

// The path's own blocks come first, then those below it when it is a directory. A link is counted
// as itself and not followed, and the starting directory is walked even when it is a mount point.
// size is written only on success, so a partial total never gets out.
bool GetPathRecursiveOccupyDiskSize(const std::string& path, uint64_t& size,
                                    const std::vector<std::string>* exclude) {
  struct statx stx;
  if (path.empty() || !StatEntry(AT_FDCWD, path.c_str(), &stx)) return false;
  uint64_t total = Occupied(stx);
  if (S_ISDIR(stx.stx_mode)) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    if (!AddTreeOccupied(fd, path, exclude, 0, &total)) return false;
  }
  size = total;
  return true;
}

// path serves only to build the names passed down the walk; the entries are reached through
// descriptors. Opening "." gives a separate read position, which a duplicated descriptor would
// share with the caller's.
bool GetDirRecursiveOccupyDiskSizeAt(int dir_fd, const std::string& path, uint64_t& size) {
  struct statx stx;
  if (dir_fd < 0 || !StatEntry(dir_fd, "", &stx) || !S_ISDIR(stx.stx_mode)) return false;
  uint64_t total = Occupied(stx);
  // The walk takes over a descriptor of its own; the caller's stays open.
  const int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || !AddTreeOccupied(fd, path, nullptr, 0, &total)) return false;
  size = total;
  return true;
}

// Replaces symbolic links among the directories of path; the last component is left as it is, link
// or not. With "/a/b" a link to "/data/x", "/a/b/disk.img" passes "/a", finds the link at "/a/b"
// and becomes "/data/x/disk.img". A part that does not exist is taken as an ordinary name.
bool GetRealDirPath(const std::string& path, std::string& real_path) {
  if (path.empty() || path[0] != '/') {
    ZO_LOG(Error, "invalid path!\r\n");
    return false;
  }
  std::string current = path;
  if (current.size() > 1 && current.back() == '/') current.pop_back();
  ZO_LOG(Debug, "path_tmp = %s\r\n", current.c_str());
  size_t start = 1;
  int links = 0;
  for (;;) {
    size_t slash = current.find('/', start);
    ZO_LOG(Debug, "start_pos = %d\r\n", static_cast<int>(start));
    ZO_LOG(Debug, "offset = %d\r\n", slash == std::string::npos ? -1 : static_cast<int>(slash));
    if (slash == std::string::npos) {
      real_path = current;
      return true;
    }
    std::string prefix = current.substr(0, slash);
    ZO_LOG(Debug, "sub_path_tmp = %s\r\n", prefix.c_str());
    struct stat st;
    if (lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char target[10240];
      ssize_t n = readlink(prefix.c_str(), target, sizeof(target));
      // readlink adds no NUL and cuts a long target silently, so a result that fills the buffer
      // counts as a failure. The 41st link fails as well, which ends a loop of links.
      if (n < 0 || static_cast<size_t>(n) >= sizeof(target) || ++links > kMaxLinks) {
        ZO_LOG(Error, "readlink failed!\r\n");
        return false;
      }
      std::string link_target(target, static_cast<size_t>(n));
      ZO_LOG(Debug, "real_sub_path_tmp = %s\r\n", link_target.c_str());
      current = link_target + current.substr(slash);
      ZO_LOG(Debug, "S_IFLNK path_tmp = %s\r\n", current.c_str());
      // The target may itself run through links, so the scan begins again after the leading slash.
      start = 1;
    } else {
      start = slash + 1;
    }
  }
}

bool CheckStorageSpace(const std::string& file_to_move, const std::string& dest_dir) {
  std::string dir = dest_dir;
  uint64_t free_bytes = ZoVmFunction().ZoGetVolumeRemainSize(&dir[0]);
  // All bits set is the query's failure, never a free size: an unknown free size must
  // not pass the check.
  if (free_bytes == std::numeric_limits<uint64_t>::max()) {
    ZO_LOG(Error, "free space of %s unknown\r\n", dest_dir.c_str());
    return false;
  }
  uint64_t needed = bl::BlDirectory::BlDirGetSize(file_to_move, true);
  // Strictly greater: a file that would fill the free space to the last byte is refused.
  return free_bytes > needed;
}

// True for whatever exists at path, a regular file included; access follows links, so one with a
// missing target gives false.
bool IsDirExist(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// ---- the file-system service ----

std::string GetProxyOsType(const std::string& addr, int port) {
  std::unique_ptr<bs::BsFileSystem> fs(ChooseFs(addr, port));
  bs::FsInfo info;
  bs::BsStatus status = fs->GetFsInfo(info);
  if (status.Failure()) {
    ZO_LOG(Error, "GetFsInfo failed! error_code = %d, error_desc = %s", status.ErrorCode(),
           status.ErrorDesc().c_str());
    return std::string();
  }
  return info.os_type;
}

bool GetAttr(const std::string& addr, int port, const std::string& path, bs::BsFileAttr& attr) {
  std::unique_ptr<bs::BsFileSystem> fs(ChooseFs(addr, port));
  bs::BsStatus status = fs->GetAttr(path, attr);
  if (status.Failure()) {
    ZO_LOG(Error, "GetAttr failed! path = %s, error_code = %d, error_desc = %s", path.c_str(),
           status.ErrorCode(), status.ErrorDesc().c_str());
    return false;
  }
  return true;
}

// False means either another type or a failed lookup; only the log tells the two apart.
bool IsSomeType(const std::string& addr, int port, const std::string& path, int type) {
  bs::BsFileAttr attr;
  if (!GetAttr(addr, port, path, attr)) {
    ZO_LOG(Error, "GetAttr failed! addr = %s, port = %d, path = %s", addr.c_str(), port,
           path.c_str());
    return false;
  }
  return attr.ModeIs(type);
}

bool IsDir(const std::string& addr, int port, const std::string& path) {
  return IsSomeType(addr, port, path, bs::BS_MODE_DIR);
}

bool IsReg(const std::string& addr, int port, const std::string& path) {
  return IsSomeType(addr, port, path, bs::BS_MODE_REG);
}

// An empty path stands for the root and is listed without a look at its attributes. A path that is
// no directory is a success that leaves children untouched.
bool ScanPath(const std::string& address, int port, const std::string& path,
              std::vector<bs::DirChild>& children) {
  std::unique_ptr<bs::BsFileSystem> fs(ChooseFs(address, port));
  std::string real_path = path.empty() ? "/" : path;
  if (!path.empty()) {
    bs::BsFileAttr attr;
    bs::BsStatus status = fs->GetAttr(real_path, attr);
    if (status.Failure()) {
      ZO_LOG(Error, "GetAttr failed! real_path = %s, error_code = %d, error_desc = %s",
             real_path.c_str(), status.ErrorCode(), status.ErrorDesc().c_str());
      return false;
    }
    if (!attr.ModeIs(bs::BS_MODE_DIR)) return true;
  }
  bs::BsStatus status = fs->GetChildren(real_path, children);
  if (status.Failure()) {
    ZO_LOG(Error, "GetChildren failed! real_path = %s, error_code = %d, error_desc = %s",
           real_path.c_str(), status.ErrorCode(), status.ErrorDesc().c_str());
    return false;
  }
  return true;
}

// On success the caller owns all three objects and must delete the task before the file systems,
// in the order Release keeps. On failure they are already deleted and the pointers are null.
bool CopyDir(const std::string& src_dir, const std::string& dst_addr, int dst_port,
             const std::string& dst_parent_dir, bs::BsFileSystem*& src_fs,
             bs::BsFileSystem*& dst_fs, bs::BsDirCopy*& dir_copy_handle) {
  src_fs = new bs::BsFileSystem();
  dst_fs = ChooseFs(dst_addr, dst_port);
  dir_copy_handle = new bs::BsDirCopy(src_fs, dst_fs);
  bs::BsStatus status = dir_copy_handle->CpDir(src_dir, dst_parent_dir, false, true);
  if (status.Failure()) {
    ZO_LOG(Error,
           "CpDir failed! src_dir = %s, dst_parent_dir = %s, error_code = %d, error_desc = %s",
           src_dir.c_str(), dst_parent_dir.c_str(), status.ErrorCode(), status.ErrorDesc().c_str());
    Release(dir_copy_handle, src_fs, dst_fs);
    return false;
  }
  return true;
}

bool CopyFile(const std::string& src_file, const std::string& dst_addr, int dst_port,
              const std::string& dst_parent_dir, bs::BsFileSystem*& src_fs,
              bs::BsFileSystem*& dst_fs, bs::BsFileCopy*& file_copy_handle) {
  src_fs = new bs::BsFileSystem();
  dst_fs = ChooseFs(dst_addr, dst_port);
  // Set before the first exit, since Release deletes whatever the caller's pointer holds.
  file_copy_handle = nullptr;
  bs::FsInfo info;
  bs::BsStatus status = dst_fs->GetFsInfo(info);
  if (status.Failure()) {
    ZO_LOG(Error, "GetFsInfo failed! error_code = %d, error_desc = %s", status.ErrorCode(),
           status.ErrorDesc().c_str());
    Release(file_copy_handle, src_fs, dst_fs);
    return false;
  }
  // The separator follows the destination's system, while the name is cut from the local source at
  // "/": "/vm/disk.img" copied to "D:\bk" on windows becomes "D:\bk\disk.img".
  const std::string sep = info.os_type == "windows" ? "\\" : "/";
  size_t slash = src_file.rfind('/');
  std::string name = slash == std::string::npos ? src_file : src_file.substr(slash + 1);
  std::string dst_file = dst_parent_dir + sep + name;
  file_copy_handle = new bs::BsFileCopy(src_fs, dst_fs);
  status = file_copy_handle->CpFile(src_file, dst_file, BS_FILE_CREATE | BS_FILE_TRUNCATE, true);
  if (status.Failure()) {
    ZO_LOG(Error, "CpFile failed! src_file = %s, dst_file = %s, error_code = %d, error_desc = %s",
           src_file.c_str(), dst_file.c_str(), status.ErrorCode(), status.ErrorDesc().c_str());
    Release(file_copy_handle, src_fs, dst_fs);
    return false;
  }
  return true;
}
