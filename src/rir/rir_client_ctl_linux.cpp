// Backup-pool mount state, unmount and the start-up clean-up of the mount base.
#include "rir_client_ctl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mntent.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "bl_directory.h"
#include "bl_file.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_util.h"
#include "zo_log.h"

#define RIR_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace rir {
namespace bfsclientctl {

const char kRirMountBase[] = "/marlowen/rir-client/";
const char kRirLogBase[] = "/marlowen/rir-client/rir_log/";
const char kRirClientDaemon[] = "/opt/vintrel/rir-client/rir2-clientd";

namespace {

const int32_t kMountWaitMs = 2000;

// The directory as the mount table writes it: no repeated '/', none at the end.
std::string MountTableForm(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

enum class MountState { kUnknown, kNone, kMounted, kBelow };

// Whether dir itself is in the mount table, or only something below it. getmntent
// decodes the table's octal escapes (\040 for a blank), so names compare as they are.
MountState LookUpMount(const std::string& dir) {
  const std::string wanted = MountTableForm(dir);
  const std::string below = wanted == "/" ? wanted : wanted + "/";
  FILE* table = setmntent("/proc/mounts", "re");
  if (table == nullptr) {
    return MountState::kUnknown;
  }
  MountState state = MountState::kNone;
  while (const mntent* entry = getmntent(table)) {
    const std::string mounted = entry->mnt_dir;
    if (mounted == wanted) {
      RIR_TRACE("Matched");
      state = MountState::kMounted;
      break;
    }
    if (mounted.compare(0, below.size(), below) == 0) {
      state = MountState::kBelow;
    }
  }
  endmntent(table);
  return state;
}

// A pool UUID names a directory that an unmount deletes: one plain name only.
bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool IsIpAddress(const std::string& text) {
  unsigned char addr[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, text.c_str(), addr) == 1 ||
         inet_pton(AF_INET6, text.c_str(), addr) == 1;
}

// Closes the descriptor it holds.
struct DirFd {
  explicit DirFd(int fd_in) : fd(fd_in) {}
  ~DirFd() {
    if (fd >= 0) close(fd);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int fd;
};

// Why the directory open as fd is not one of the agent's own (root's, writable by no
// one else): "" when it is one.
std::string NotOwnReason(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::string("its state cannot be read: ") + strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "it is no directory";
  if (st.st_uid != geteuid()) {
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not to the agent's";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[64];
    snprintf(mode, sizeof(mode), "its group or others may write in it (mode %04o)",
             static_cast<unsigned>(st.st_mode & 07777));
    return mode;
  }
  return std::string();
}

// name below parent_fd (or an absolute path with AT_FDCWD), made when missing and
// create is set (*made then says whether this call made it), opened without following a
// link: -1 unless it is a directory of the agent's own (root's, writable by no one else).
// Pool directories live there and the daemon mounts on them, so nothing else may stand
// in for one. A refusal is logged with its reason; shown is the directory's path.
int OpenOwnDir(int parent_fd, const std::string& name, const std::string& shown, bool create,
               bool* made = nullptr) {
  const bool fresh = create && mkdirat(parent_fd, name.c_str(), 0755) == 0;
  if (made != nullptr) *made = fresh;
  std::string why;
  int fd = -1;
  if (create && !fresh && errno != EEXIST) {
    why = std::string("it cannot be made: ") + strerror(errno);
  } else {
    fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      why = errno == ELOOP || errno == ENOTDIR ? "it is a link or no directory"
                                               : std::string("it cannot be opened: ") +
                                                     strerror(errno);
    } else {
      why = NotOwnReason(fd);
    }
  }
  if (why.empty()) return fd;
  if (fd >= 0) close(fd);
  ZO_LOG(Error, "pool directory %s refused: %s; the agent mounts pools only on directories "
         "of its own", shown.c_str(), why.c_str());
  return -1;
}

// The base without its trailing '/', made with its parents when missing, then opened
// as above.
int OpenBase(const char* base) {
  if (!bl::BlDirectory::BlDirIsExist(base) && !bl::BlDirectory::BlDirCreate(base)) return -1;
  const std::string path = MountTableForm(base);
  return OpenOwnDir(AT_FDCWD, path, path, false);
}

// The name of the directory of pool_uuid and task_id below either base.
std::string TaskDirName(const std::string& pool_uuid, int32_t task_id) {
  return pool_uuid + "_" + bl::BlUtil::BlNumToString(task_id);
}

// base + pool_uuid + "_" + task_id + "/" (base being the mount base, or the log base
// below it), created with base when missing; every part a directory of the agent's
// reached without links.
std::string PoolDir(bool log, const std::string& pool_uuid, int32_t task_id, bool* made) {
  if (made != nullptr) *made = false;
  if (!IsPlainName(pool_uuid)) {
    RIR_TRACE("pool uuid [%s] is not a plain name", pool_uuid.c_str());
    return std::string();
  }
  const char* base = log ? kRirLogBase : kRirMountBase;
  const std::string name = TaskDirName(pool_uuid, task_id);
  DirFd mount_base(OpenBase(kRirMountBase));
  DirFd log_base(log && mount_base.fd >= 0 ? OpenOwnDir(mount_base.fd, "rir_log", MountTableForm(kRirLogBase), true) : -1);
  const int parent = log ? log_base.fd : mount_base.fd;
  if (parent < 0) {
    RIR_TRACE("create dir[%s] failed\n", base);
    return std::string();
  }
  const std::string path = bl::BlDirectory::BlAppendBackSlash(base + name);
  DirFd dir(OpenOwnDir(parent, name, base + name, true, made));
  if (dir.fd < 0) {
    RIR_TRACE("create dir[%s] failed (no directory of the agent's: a link, another kind of "
              "file or another owner)\n", path.c_str());
    return std::string();
  }
  return path;
}

// The pool directory's name when mount_dir is the mount base + one plain name (+ '/').
bool PoolDirName(const std::string& mount_dir, std::string* name) {
  const std::string base = kRirMountBase;
  const std::string dir = MountTableForm(mount_dir);
  if (dir.size() <= base.size() || dir.compare(0, base.size(), base) != 0) return false;
  *name = dir.substr(base.size());
  return IsPlainName(*name);
}

// A path as /proc/self/mountinfo writes it: blank, tab, newline and backslash as \ooo.
std::string MountInfoForm(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      char octal[8];
      snprintf(octal, sizeof(octal), "\\%03o", static_cast<unsigned char>(c));
      out += octal;
    } else {
      out += c;
    }
  }
  return out;
}

// True when a mount sits on the directory dir_fd: the base's entry name leads onto
// another mount than the one dir_fd lies in, and /proc/self/mountinfo says that mount's
// parent is dir_fd's mount and its mount point is the path dir_fd still has (not
// renamed, not deleted). Mount ids and paths are what every file system keeps, overlayfs
// included (its listings and fstat need not give a directory the same inode number).
bool MountedOnDir(int base_fd, const std::string& name, int dir_fd) {
  struct statx dir_stx;
  struct statx top_stx;
  if (statx(dir_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &dir_stx) != 0 ||
      statx(base_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &top_stx) != 0 ||
      !(dir_stx.stx_mask & STATX_MNT_ID) || !(top_stx.stx_mask & STATX_MNT_ID) ||
      dir_stx.stx_mnt_id == top_stx.stx_mnt_id) {
    return false;
  }
  char target[PATH_MAX + 1];
  const std::string self = bl::BlFile::BlFdPath(dir_fd);
  const ssize_t n = readlink(self.c_str(), target, PATH_MAX);
  if (n <= 0) return false;
  const std::string dir_path(target, static_cast<size_t>(n));
  // "<id> <parent id> <major:minor> <root> <mount point> ..."
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    unsigned long long id = 0;
    unsigned long long parent = 0;
    std::string device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    if (id == top_stx.stx_mnt_id) {
      return parent == dir_stx.stx_mnt_id && mount_point == MountInfoForm(dir_path);
    }
  }
  return false;
}

}  // namespace

int32_t IsMounted(const std::string& mount_dir) {
  if (mount_dir.empty()) {
    return -1;
  }
  switch (LookUpMount(mount_dir)) {
    case MountState::kUnknown:
      return -1;
    case MountState::kMounted:
      if (access(mount_dir.c_str(), F_OK) == 0 || errno == EACCES) {
        return 0;
      }
      break;
    default:
      break;
  }
  RIR_TRACE("not found mount dir[%s] in mount file", mount_dir.c_str());
  return 1;
}

std::string GetClientMountBasicDir(const std::string& pool_uuid, int32_t task_id, bool* made) {
  return PoolDir(false, pool_uuid, task_id, made);
}

std::string GetClientLogPath(const std::string& pool_uuid, int32_t task_id, bool* made) {
  return PoolDir(true, pool_uuid, task_id, made);
}

std::string ClientDirPath(bool log, const std::string& pool_uuid, int32_t task_id) {
  if (!IsPlainName(pool_uuid)) return std::string();
  return (log ? kRirLogBase : kRirMountBase) + TaskDirName(pool_uuid, task_id) + "/";
}

int32_t MountPool(const RirCLientMountInfo& mount_info) {
  if (IsMounted(mount_info._mount_dir) == 0) {
    RIR_TRACE("the dir[%s] is already mounted,umount it\n", mount_info._mount_dir.c_str());
    if (Umount(mount_info._mount_dir, false) != 0) {
      RIR_TRACE("umount dir[%s] is failed\n", mount_info._mount_dir.c_str());
      return 1;
    }
  }
  // The daemon mounts on the directory checked here, and the mount is looked for on
  // that same directory afterwards.
  std::string name;
  DirFd base(PoolDirName(mount_info._mount_dir, &name) ? OpenBase(kRirMountBase) : -1);
  DirFd dir(base.fd >= 0 ? OpenOwnDir(base.fd, name, kRirMountBase + name, true) : -1);
  if (dir.fd < 0) {
    RIR_TRACE("mount dir[%s] refused: no directory of the agent's below %s (a link, another "
              "kind of file or another owner)", mount_info._mount_dir.c_str(), kRirMountBase);
    return 2;
  }
  std::vector<std::string> argv = {kRirClientDaemon,
                                   "/r", mount_info._server_ip,
                                   "/p", bl::BlUtil::BlNumToString(mount_info._server_data_port),
                                   "/t", bl::BlUtil::BlNumToString(mount_info._server_type)};
  if (!mount_info._log_dir.empty()) {
    argv.insert(argv.end(), {"/d", mount_info._log_dir, "/l",
                             bl::BlUtil::BlNumToString(mount_info._log_out_level)});
  }
  argv.insert(argv.end(), {"/m", mount_info._mount_dir});
  const std::string cmd = bl::BlFunction::JoinArgv(argv);
  // The address comes from the request: anything else never reaches the daemon.
  if (!IsIpAddress(mount_info._server_ip)) {
    RIR_TRACE("cmd:[%s] failed ,\n the output:[%s]", cmd.c_str(), "server ip is no address");
    return 2;
  }
  std::string output;
  int status = -1;
  if (!bl::BlFunction::ExeArgv(argv, output, status) || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    RIR_TRACE("cmd:[%s] failed ,\n the output:[%s]", cmd.c_str(), output.c_str());
    return 2;
  }
  bl::BlFunction::BlMSleep(kMountWaitMs);
  if (IsMounted(mount_info._mount_dir) != 0) return 3;
  if (!MountedOnDir(base.fd, name, dir.fd)) {
    RIR_TRACE("dir[%s] is mounted, but not on the directory made for the pool",
              mount_info._mount_dir.c_str());
    // Not the pool the request asked for: it is not left mounted.
    if (Umount(mount_info._mount_dir, false) != 0) {
      RIR_TRACE("umount dir[%s] is failed\n", mount_info._mount_dir.c_str());
    }
    return 3;
  }
  return 0;
}

int32_t Umount(const std::string& mount_dir, bool remove_dir) {
  // Run without a shell: the directory name comes from the file system.
  const std::vector<std::string> argv = {"umount", mount_dir};
  const std::string cmd = "umount \"" + mount_dir + "\"";
  std::string output;
  int status = 0;
  if (!bl::BlFunction::ExeArgv(argv, output, status)) {
    RIR_TRACE("umount cmd[%s] excute failed", cmd.c_str());
    return 2;
  }
  switch (IsMounted(mount_dir)) {
    case 0:
      return 3;
    case 1:
      // A mount below the directory would lose its data to the recursive delete.
      if (LookUpMount(mount_dir) != MountState::kNone) {
        RIR_TRACE("dir[%s] still holds a mount, keep it", mount_dir.c_str());
        return 3;
      }
      if (remove_dir && !bl::BlDirectory::BlDirDelete(mount_dir)) {
        RIR_TRACE("delete dir[%s] failed", mount_dir.c_str());
      }
      return 0;
    default:
      if (mount_dir.empty()) {
        return 0;
      }
      // Unknown state: a recursive delete could reach into a pool that is still
      // mounted, so the directory stays and the caller sees a failed unmount.
      RIR_TRACE("mount state of dir[%s] unknown, keep it", mount_dir.c_str());
      return 3;
  }
}

void UmountAll() {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  if (!bl::BlDirectory::BlDirGetSubDirsAndFiles(kRirMountBase, &dirs, &files)) {
    RIR_TRACE("get path[%s] sub dir and files failed", kRirMountBase);
  }
  for (const std::string& name : dirs) {
    const std::string path = kRirMountBase + name;
    // A link to a directory is listed as one, but umount would act on its target.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      RIR_TRACE("skip link [%s]", path.c_str());
      continue;
    }
    if (Umount(path) != 0) {
      RIR_TRACE("umount [%s] failed\n", path.c_str());
    }
  }
}

}  // namespace bfsclientctl
}  // namespace rir
