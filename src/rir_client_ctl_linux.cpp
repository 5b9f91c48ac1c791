// Backup-pool mount state, unmount and the start-up clean-up of the mount base.
#include "rir_client_ctl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <mntent.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bl_directory.h"
#include "bl_function.h"
#include "bl_log_manager.h"
#include "bl_util.h"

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

// base + pool_uuid + "_" + task_id + "/", created with base when missing.
std::string PoolDir(const char* base, const std::string& pool_uuid, int32_t task_id) {
  if (!IsPlainName(pool_uuid)) {
    RIR_TRACE("pool uuid [%s] is not a plain name", pool_uuid.c_str());
    return std::string();
  }
  if (!bl::BlDirectory::BlDirIsExist(base) && !bl::BlDirectory::BlDirCreate(base)) {
    RIR_TRACE("create dir[%s] failed\n", base);
    return std::string();
  }
  const std::string dir = bl::BlDirectory::BlAppendBackSlash(
      base + pool_uuid + "_" + bl::BlUtil::BlNumToString(task_id));
  if (!bl::BlDirectory::BlDirIsExist(dir) && !bl::BlDirectory::BlDirCreate(dir)) {
    RIR_TRACE("create dir[%s] failed\n", dir.c_str());
    return std::string();
  }
  return dir;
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

std::string GetClientMountBasicDir(const std::string& pool_uuid, int32_t task_id) {
  return PoolDir(kRirMountBase, pool_uuid, task_id);
}

std::string GetClientLogPath(const std::string& pool_uuid, int32_t task_id) {
  if (!bl::BlDirectory::BlDirIsExist(kRirMountBase) &&
      !bl::BlDirectory::BlDirCreate(kRirMountBase)) {
    RIR_TRACE("create dir[%s] failed\n", kRirMountBase);
    return std::string();
  }
  return PoolDir(kRirLogBase, pool_uuid, task_id);
}

int32_t MountPool(const RirCLientMountInfo& mount_info) {
  if (IsMounted(mount_info._mount_dir) == 0) {
    RIR_TRACE("the dir[%s] is already mounted,umount it\n", mount_info._mount_dir.c_str());
    if (Umount(mount_info._mount_dir) != 0) {
      RIR_TRACE("umount dir[%s] is failed\n", mount_info._mount_dir.c_str());
      return 1;
    }
    // The unmount deleted the directory; the daemon mounts onto it again.
    if (!bl::BlDirectory::BlDirCreate(mount_info._mount_dir)) {
      RIR_TRACE("create dir[%s] failed\n", mount_info._mount_dir.c_str());
      return 1;
    }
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
  return IsMounted(mount_info._mount_dir) == 0 ? 0 : 3;
}

int32_t Umount(const std::string& mount_dir) {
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
      if (!bl::BlDirectory::BlDirDelete(mount_dir)) {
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
