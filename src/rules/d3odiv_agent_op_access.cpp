// The peer-access rule; see d3odiv_agent_op_access.h.
#include "d3odiv_agent_op_access.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "bl_directory.h"
#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_record_storage.h"
#include "lun_mount_dir.h"
#include "rir_client_ctl.h"
#include "zo_common_info.h"
#include "zo_log.h"

bool D3ODivIsSingleComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string D3ODivPathLastComponent(const std::string& path) {
  return bl::BlDirectory::BlGetCurrentPath(path);
}

bool D3ODivHasControlChar(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool D3ODivIsPlainComponent(const std::string& text) {
  return D3ODivIsSingleComponent(text) && !D3ODivHasControlChar(text);
}

bool D3ODivIsNewVmName(const std::string& name) {
  return D3ODivIsPlainComponent(name) && name.size() <= 1023;
}

bool D3ODivIsCleanAbsolutePath(const std::string& path) {
  std::string clean;
  return path.size() < PATH_MAX && d3odiv_access::CleanAbsolutePath(path, &clean);
}

namespace d3odiv_access {

std::string RecoveryTempDir() {
  std::string temp = GetVmRecoveryTmpPath();
  return temp.empty() ? "/tmp" : temp;
}

namespace {

const char kMountTable[] = "/proc/self/mountinfo";

// realpath without a fixed-size buffer of our own.
bool RealPath(const std::string& path, std::string* resolved) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  *resolved = real;
  free(real);
  return true;
}

// One mountinfo line: id parent major:minor root mount-point options [optional...] -
// fs-type source super-options.
bool ParseMountLine(const std::string& line, MountEntry* entry) {
  std::istringstream in(line);
  std::string id, parent, device, root, mount_point, options, field;
  if (!(in >> id >> parent >> device >> root >> mount_point >> options)) return false;
  while (in >> field && field != "-") {
  }
  if (field != "-") return false;
  std::string fs_type, source;
  if (!(in >> fs_type)) return false;
  in >> source;
  const size_t colon = device.find(':');
  if (colon == std::string::npos) return false;
  char* end = nullptr;
  const unsigned long major = std::strtoul(device.c_str(), &end, 10);
  if (end != device.c_str() + colon) return false;
  const unsigned long minor = std::strtoul(device.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || major > UINT_MAX || minor > UINT_MAX) return false;
  entry->id = std::strtoull(id.c_str(), nullptr, 10);
  entry->major = static_cast<unsigned>(major);
  entry->minor = static_cast<unsigned>(minor);
  entry->root = D3ODivMountTableField(root);
  entry->mount_point = D3ODivMountTableField(mount_point);
  entry->fs_type = fs_type;
  entry->source = D3ODivMountTableField(source);
  return true;
}

// The backup-pool base without its trailing '/'.
std::string PoolBase() {
  std::string base = rir::bfsclientctl::kRirMountBase;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

std::string ReadMountTable() {
  std::string text;
  D3ODivReadProcText(kMountTable, &text);
  return text;
}

bool CleanAbsolutePath(const std::string& path, std::string* clean) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return false;
  std::string out;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (!part.empty()) out += "/" + part;
    start = end + 1;
  }
  *clean = out.empty() ? "/" : out;
  return true;
}

bool IsAtOrBelow(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

bool FindMount(const std::string& mountinfo, const std::string& path, MountEntry* mount,
               MountEntry* root) {
  bool found = false;
  bool found_root = false;
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    MountEntry entry;
    if (!ParseMountLine(line, &entry)) continue;
    if (entry.mount_point == "/") {
      *root = entry;
      found_root = true;
    }
    if (IsAtOrBelow(path, entry.mount_point) &&
        (!found || entry.mount_point.size() >= mount->mount_point.size())) {
      *mount = entry;
      found = true;
    }
  }
  return found && found_root;
}

bool OnLunMount(const std::string& mountinfo, const std::string& path,
                const std::vector<std::string>& lun_roots, bool lun_root) {
  MountEntry mount;
  MountEntry root;
  if (!FindMount(mountinfo, path, &mount, &root)) return false;
  // tmpfs, proc, sysfs, overlay and network file systems have anonymous device numbers
  // (major 0); a LUN is a block device.
  if (mount.mount_point == "/" || (path == mount.mount_point && !lun_root) || mount.major == 0 ||
      (mount.major == root.major && mount.minor == root.minor)) {
    return false;
  }
  // What code 18 makes: a whole ext4 file system (a bind mount of a part of one is none).
  if (mount.fs_type != "ext4" || mount.root != "/" ||
      IsAtOrBelow(mount.mount_point, PoolBase())) {
    return false;
  }
  // A LUN is mounted there alone: a device the host mounts anywhere else too (its /home
  // partition mounted once more below the roots) is the host's.
  std::istringstream lines(mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    MountEntry other;
    if (ParseMountLine(line, &other) && other.major == mount.major &&
        other.minor == mount.minor && other.mount_point != mount.mount_point) {
      return false;
    }
  }
  for (const std::string& lun_root : lun_roots) {
    std::string real_root = lun_root;
    RealPath(lun_root, &real_root);
    for (const std::string& dir : {lun_root, real_root}) {
      if (mount.mount_point != dir && IsAtOrBelow(mount.mount_point, dir)) return true;
    }
  }
  return false;
}

bool TouchesPoolBase(const std::string& path) {
  const std::string base = PoolBase();
  std::string real_base = base;
  D3ODivResolvePath(base, &real_base);
  const auto touches = [&](const std::string& p) {
    for (const std::string& b : {base, real_base}) {
      if (IsAtOrBelow(p, b) || IsAtOrBelow(b, p)) return true;
    }
    return false;
  };
  std::string clean;
  std::string real;
  if (!CleanAbsolutePath(path, &clean)) return false;
  return touches(clean) || (D3ODivResolvePath(clean, &real) && touches(real));
}

bool MayReadDiskFile(R3IDizOreriInterface& intf, const std::string& path,
                     std::string* resolved) {
  std::string real;
  if (path.empty() || path[0] != '/' || !RealPath(path, &real)) {
    ZO_LOG(Error, "refused to read %s: no such absolute path", path.c_str());
    return false;
  }
  // The type from the name first: nothing is opened that is no file or block device.
  struct stat st;
  if (stat(real.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
    ZO_LOG(Error, "refused to read %s (%s): not a regular file or block device", path.c_str(),
           real.c_str());
    return false;
  }
  const bool volume =
      intf.IsStorageVolume(real) || (S_ISBLK(st.st_mode) && intf.IsStorageVolume(path));
  if (!volume) {
    ZO_LOG(Error, "refused to read %s (%s): no volume of an active storage pool", path.c_str(),
           real.c_str());
    return false;
  }
  // Reached by the name asked for and by its resolved one, each through directories
  // only root changes: a volume listed below a directory someone else can swap for a
  // link may be any file of the host.
  std::string why;
  const D3ODivFd asked = D3ODivOpenDiskFile(path, &why);
  const D3ODivFd fd = asked.ok() ? D3ODivOpenDiskFile(real, &why) : D3ODivFd();
  if (!fd.ok()) {
    ZO_LOG(Error, "refused to read %s (%s): %s", path.c_str(), real.c_str(), why.c_str());
    return false;
  }
  struct stat opened, first;
  const bool same = fstat(fd.get(), &opened) == 0 && opened.st_dev == st.st_dev &&
                    opened.st_ino == st.st_ino && fstat(asked.get(), &first) == 0 &&
                    first.st_dev == st.st_dev && first.st_ino == st.st_ino &&
                    (S_ISREG(opened.st_mode) || S_ISBLK(opened.st_mode));
  if (!same) {
    ZO_LOG(Error, "refused to read %s (%s): changed or unreadable", path.c_str(), real.c_str());
    return false;
  }
  *resolved = real;
  return true;
}

namespace {

bool MayUseLunDir(R3IDizOreriInterface& intf, const std::string& path, bool lun_root,
                  std::string* checked) {
  std::string clean;
  std::string real;
  std::string why;
  if (!CleanAbsolutePath(path, &clean)) {
    ZO_LOG(Error, "refused directory %s: not an absolute path without . or ..", path.c_str());
    return false;
  }
  if (!D3ODivResolvePath(clean, &real, &why)) {
    ZO_LOG(Error, "refused directory %s: %s", path.c_str(), why.c_str());
    return false;
  }
  const std::string mountinfo = ReadMountTable();
  if (!OnLunMount(mountinfo, real, GetLunMountRoots(), lun_root)) {
    ZO_LOG(Error,
           "refused directory %s (%s): not below a mounted LUN (an ext4 file system "
           "mounted below a LunMountRoots directory)",
           path.c_str(), real.c_str());
    return false;
  }
  MountEntry mount;
  MountEntry root;
  if (!FindMount(mountinfo, real, &mount, &root) ||
      !LunDeviceIsOnlyMountedAt(makedev(mount.major, mount.minor), mount.id, HostStorage(&intf),
                                &why)) {
    ZO_LOG(Error, "refused directory %s (%s): the host uses the LUN's device too: %s",
           path.c_str(), real.c_str(), why.c_str());
    return false;
  }
  std::vector<std::string> targets;
  if (!intf.GetActivePoolTargets(targets)) {
    ZO_LOG(Error, "refused directory %s: storage pools cannot be listed", path.c_str());
    return false;
  }
  for (const std::string& target : targets) {
    // Each resolved on its own storage, with its bound: a pool whose storage hangs may
    // hold the directory for all that is known, and is not waited for.
    auto resolved = std::make_shared<std::string>(target);
    if (!D3ODivCallOnStorageOf(target, D3ODivReplayTimeout(), resolved,
                               [target, resolved] { RealPath(target, resolved.get()); })) {
      ZO_LOG(Error, "refused directory %s (%s): storage pool directory %s does not answer",
             path.c_str(), real.c_str(), target.c_str());
      return false;
    }
    const std::string real_target = *resolved;
    if (IsAtOrBelow(real, real_target)) {
      ZO_LOG(Error, "refused directory %s (%s): inside storage pool directory %s", path.c_str(),
             real.c_str(), real_target.c_str());
      return false;
    }
  }
  *checked = real;
  return true;
}

}  // namespace

LunStorageLister HostStorage(R3IDizOreriInterface* intf) {
  return [intf](std::vector<std::string>* paths) {
    if (intf == nullptr || !intf->GetHostStoragePaths(*paths)) return false;
    // The tests of the LUN's device look at each path: first each storage they lie on is
    // asked, bounded on its own, so that one that hangs refuses the LUN (what it holds
    // cannot be told) within the bound and counts as its own hang, not the LUN's. Paths
    // are grouped by where their names start; each look waits on the storage its name
    // leads to, links followed, and that storage is the one charged if it hangs.
    const D3ODivMountTable mounts;
    std::map<std::string, std::vector<std::string>> by_storage;
    for (const std::string& path : *paths) {
      if (!path.empty() && path[0] == '/') by_storage[mounts.KeyOf(path)].push_back(path);
    }
    for (const auto& storage : by_storage) {
      const std::vector<std::string>& named = storage.second;
      auto hung = std::make_shared<std::string>();
      if (!D3ODivCallOnStorageOf(named.front(), D3ODivReplayTimeout(), hung,
                                 [mounts, named, hung] {
            struct stat st;
            for (const std::string& path : named) {
              std::string key;
              if (mounts.Find(path, &key) == D3ODivStorageFound::kHangs) {
                *hung = path;
                return;
              }
              stat(path.c_str(), &st);
            }
          })) {
        return false;
      }
      if (!hung->empty()) {
        ZO_LOG(Warn, "%s was not looked at: its storage does not answer", hung->c_str());
        return false;
      }
    }
    return true;
  };
}

bool MayUseLanfreeDir(R3IDizOreriInterface& intf, const std::string& path,
                      std::string* checked) {
  return MayUseLunDir(intf, path, false, checked);
}

bool MayReadLunDir(R3IDizOreriInterface& intf, const std::string& path, std::string* checked) {
  return MayUseLunDir(intf, path, true, checked);
}

std::string OwnNvramFile(const std::string& vm_uuid) {
  return std::string(D3ODIV_NVRAM_DIR) + "/" + vm_uuid + "_VARS.fd";
}

std::vector<std::string> VmNvramFiles(R3IDizOreriInterface& intf, const std::string& vm_uuid) {
  std::vector<std::string> files{OwnNvramFile(vm_uuid)};
  std::string text;
  bl::BlMarkup xml;
  // A VM that is gone (the usual case for a point restored as a new VM) names no other.
  if (vm_uuid.empty() || intf.HasDomain(vm_uuid) != 1 || !intf.GetVmXml(vm_uuid, text) ||
      !xml.SetDoc(text)) {
    return files;
  }
  xml.ResetPos();
  if (xml.FindElem("domain") && xml.IntoElem() && xml.FindElem("os") && xml.IntoElem() &&
      xml.FindElem("nvram")) {
    const std::string named = xml.GetData();
    const std::string dir = std::string(D3ODIV_NVRAM_DIR) + "/";
    std::string clean;
    if (named.compare(0, dir.size(), dir) == 0 && CleanAbsolutePath(named, &clean) &&
        clean == named && named.find('/', dir.size()) == std::string::npos) {
      files.push_back(named);
    }
  }
  return files;
}

}  // namespace d3odiv_access

const char D3uAgentConfPath[40] = "/opt/vintrel/service_conf/d3u_agent.xml";

std::string GetVmRecoveryTmpPath() {
  bl::BlMarkup settings;
  if (!settings.Load(D3uAgentConfPath)) {
    return "";
  }
  settings.ResetPos();
  if (!settings.FindElem("info") || !settings.IntoElem() || !settings.FindElem("temp_path")) {
    return "";
  }
  return settings.GetData();
}
