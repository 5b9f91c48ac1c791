// Backup-pool mount state, unmount and the start-up clean-up of the mount base.
#include "rir_client_ctl.h"

#include <errno.h>
#include <mntent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bl_directory.h"
#include "bl_function.h"
#include "bl_log_manager.h"

#define RIR_TRACE(...) TraceLog(__FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace rir {
namespace bfsclientctl {

const char kRirMountBase[] = "/marlowen/rir-client/";
const char kRirLogBase[] = "/marlowen/rir-client/rir_log/";

namespace {

// The last path component by the POSIX basename rule: trailing '/' do not count.
std::string LastComponent(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    return "/";
  }
  const size_t slash = path.rfind('/', end);
  const size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

}  // namespace

int32_t IsMounted(const std::string& mount_dir) {
  if (mount_dir.empty()) {
    return -1;
  }
  const std::string last = LastComponent(mount_dir);
  FILE* table = setmntent("/proc/mounts", "re");
  if (table == nullptr) {
    return -1;
  }
  bool matched = false;
  while (const mntent* entry = getmntent(table)) {
    if (std::strstr(entry->mnt_dir, last.c_str()) != nullptr) {
      RIR_TRACE("Matched");
      matched = true;
      break;
    }
  }
  endmntent(table);
  if (matched && (access(mount_dir.c_str(), F_OK) == 0 || errno == EACCES)) {
    return 0;
  }
  RIR_TRACE("not found mount dir[%s] in mount file", mount_dir.c_str());
  return 1;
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
