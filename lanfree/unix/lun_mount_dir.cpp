// Mount roots, LunMountDir and the unused-device test; see lun_mount_dir.h.
#include "lun_mount_dir.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sstream>

#include "bl_directory.h"
#include "bl_file.h"
#include "block_use.h"

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

const char kLunMountRootsDefault[] = "/marlowen";

namespace {

const char kFileSystem[] = "ext4";
const char kTestFile[] = "test_dir_available";

std::mutex& RootsLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string>& Roots() {
  static std::vector<std::string> roots{kLunMountRootsDefault};
  return roots;
}

// The names of an absolute path; empty when it is not absolute, holds a "." or ".."
// component or a control character.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  if (path.empty() || path[0] != '/') return parts;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return std::vector<std::string>();
  }
  std::string part;
  std::istringstream in(path);
  while (std::getline(in, part, '/')) {
    if (part == "." || part == "..") return std::vector<std::string>();
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The mount a descriptor lies in; 0 when it cannot be told.
uint64_t MountId(int fd) {
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) {
    return 0;
  }
  return stx.stx_mnt_id;
}

// A small kernel-made text file (proc, sysfs) whole; "" when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::string();
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0)
    text.append(buffer, static_cast<size_t>(got));
  close(fd);
  return text;
}

// The lines of /proc/self/mountinfo split at blanks.
std::vector<std::vector<std::string>> MountInfo() {
  std::vector<std::vector<std::string>> table;
  std::istringstream lines(ReadSmallFile("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> row;
    std::string field;
    while (fields >> field) row.push_back(field);
    if (row.size() >= 5) table.push_back(row);
  }
  return table;
}

// The file-system type of a mountinfo row (the field after " - "), "" when absent.
std::string FsType(const std::vector<std::string>& row) {
  for (size_t i = 5; i + 1 < row.size(); ++i) {
    if (row[i] == "-") return row[i + 1];
  }
  return std::string();
}

std::string DevText(dev_t dev) {
  return std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// The entries of a directory other than "." and ".."; -1 when it cannot be read.
int CountEntries(int dir_fd, std::vector<std::string>* names = nullptr) {
  int count = 0;
  const bool listed = bl::BlDirectory::BlDirForEachAt(dir_fd, [&](const char* name, unsigned char) {
    ++count;
    if (names != nullptr) names->push_back(name);
    return true;
  });
  return listed ? count : -1;
}

int OpenDirectory(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

bool ParseLunMountRoots(const std::string& text, std::vector<std::string>* roots,
                        std::string* bad_entry) {
  roots->clear();
  if (Trim(text).empty()) {
    roots->push_back(kLunMountRootsDefault);
    return true;
  }
  return ParseDirectoryList(text, roots, bad_entry);
}

bool ParseDirectoryList(const std::string& text, std::vector<std::string>* dirs,
                        std::string* bad_entry) {
  std::istringstream in(text);
  std::string entry;
  std::vector<std::string> parsed;
  // getline drops an empty last entry ("a,"); count the separators to see it.
  size_t entries = 0;
  while (std::getline(in, entry, ',')) {
    ++entries;
    entry = Trim(entry);
    const std::vector<std::string> parts = Components(entry);
    if (parts.empty()) {
      *bad_entry = entry;
      return false;
    }
    std::string root;
    for (const std::string& part : parts) root += "/" + part;
    parsed.push_back(root);
  }
  if (entries != static_cast<size_t>(std::count(text.begin(), text.end(), ',')) + 1) {
    *bad_entry = "";
    return false;
  }
  *dirs = parsed;
  return true;
}

std::string LunMountRootsLine(const std::string& text, const std::vector<std::string>& roots) {
  std::string line = Trim(text).empty() ? "LunMountRoots is not set: " : "";
  line += "LUNs are mounted only below ";
  for (size_t i = 0; i < roots.size(); ++i) line += (i == 0 ? "" : ",") + roots[i];
  return line;
}

void SetLunMountRoots(const std::vector<std::string>& roots) {
  std::lock_guard<std::mutex> guard(RootsLock());
  Roots() = roots;
}

std::vector<std::string> GetLunMountRoots() {
  std::lock_guard<std::mutex> guard(RootsLock());
  return Roots();
}

size_t LunMountRootDepth(const std::vector<std::string>& roots, const std::string& path) {
  const std::vector<std::string> parts = Components(path);
  for (const std::string& candidate : roots) {
    const std::vector<std::string> root_parts = Components(candidate);
    if (!root_parts.empty() && parts.size() > root_parts.size() &&
        std::equal(root_parts.begin(), root_parts.end(), parts.begin())) {
      return root_parts.size();
    }
  }
  return 0;
}

int IsMountRootPath(const std::string& path) {
  struct statx stx;
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, 0, &stx) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
  }
  if (!(stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)) return -1;
  return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) ? 1 : 0;
}

LunMountDir::~LunMountDir() {
  if (_parent_fd >= 0) close(_parent_fd);
}

int LunMountDir::Open(const std::vector<std::string>& roots, const std::string& path,
                      bool create, const LunStepHooks& hooks) {
  const size_t below = LunMountRootDepth(roots, path);
  if (below == 0) return EPERM;
  const std::vector<std::string> parts = Components(path);
  std::string root;
  for (size_t i = 0; i < below; ++i) root += "/" + parts[i];
  // The root is the operator's choice: it is made when missing and may be reached
  // through links; below it nothing is.
  if (create && !bl::BlDirectory::BlDirIsExist(root)) bl::BlDirectory::BlDirCreate(root);
  int fd = OpenDirectory(root);
  if (fd < 0) return errno;
  std::string walked = root;
  for (size_t i = below; i < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    walked += "/" + parts[i];
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = openat(fd, name, flags);
    if (next < 0 && errno == ENOENT && create) {
      if (!hooks.MakingDir(walked)) {
        close(fd);
        return ECANCELED;
      }
      const bool made = mkdirat(fd, name, 0755) == 0;
      const bool taken = !made && errno == EEXIST;
      if (made || taken) next = openat(fd, name, flags);
      // What the mkdir made, as it is now (the undo removes nothing else), or that the
      // name was someone else's. A directory made that cannot be told stays recorded
      // by its path alone.
      const int err = errno;
      struct stat st;
      const bool told = taken ? hooks.DirMade(walked, nullptr)
                              : next < 0 || fstat(next, &st) != 0 || hooks.DirMade(walked, &st);
      if (!told) {
        if (next >= 0) close(next);
        next = -1;
      }
      errno = told ? err : ECANCELED;
    }
    if (next < 0) {
      const int err = errno;
      close(fd);
      return err;
    }
    if (i + 1 == parts.size()) {
      // The directory itself is opened again for each use: a descriptor kept on a
      // mount would keep it busy.
      close(next);
      _parent_fd = fd;
      _name = parts[i];
    } else {
      close(fd);
      fd = next;
    }
  }
  _path = path;
  return 0;
}

int LunMountDir::_OpenTop() const {
  return openat(_parent_fd, _name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string LunMountDir::_PinnedPath() const { return bl::BlFile::BlFdPath(_parent_fd, _name); }

bool LunMountDir::IsMountPoint() const {
  const int top = _OpenTop();
  if (top < 0) return false;
  const uint64_t id = MountId(top);
  close(top);
  return id != 0 && id != MountId(_parent_fd);
}

bool LunMountDir::HoldsLunMount(dev_t* device, uint64_t* mount_id) const {
  const int top = _OpenTop();
  if (top < 0) return false;
  const uint64_t id = MountId(top);
  struct stat st;
  const bool stat_ok = fstat(top, &st) == 0;
  close(top);
  if (id == 0 || id == MountId(_parent_fd) || !stat_ok || major(st.st_dev) == 0) return false;
  for (const std::vector<std::string>& row : MountInfo()) {
    if (row[0] != std::to_string(id)) continue;
    // The whole file system (a bind mount of a part of one is no LUN mount).
    if (row[2] != DevText(st.st_dev) || row[3] != "/" || FsType(row) != kFileSystem) return false;
    if (device != nullptr) *device = st.st_dev;
    if (mount_id != nullptr) *mount_id = id;
    return true;
  }
  return false;
}

bool LunMountDir::IsEmpty() const {
  const int top = _OpenTop();
  if (top < 0) return false;
  const int entries = CountEntries(top);
  close(top);
  return entries == 0;
}

bool LunMountDir::Mount(const std::string& device) const {
  // The target is the directory by its descriptor, looked up without links below its
  // pinned parent: the kernel does not resolve the path string again.
  const int top = _OpenTop();
  if (top < 0) return false;
  const std::string target = bl::BlFile::BlFdPath(top);
  const int result = mount(device.c_str(), target.c_str(), kFileSystem,
                           MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  const int err = errno;
  close(top);
  errno = err;
  return result == 0 && IsMountPoint();
}

bool LunMountDir::Unmount() const {
  umount2(_PinnedPath().c_str(), UMOUNT_NOFOLLOW);
  return !IsMountPoint();
}

bool LunMountDir::CreateTestFile() const {
  const int top = _OpenTop();
  if (top < 0) return false;
  const int fd = openat(top, kTestFile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0644);
  close(top);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool LunDeviceIsUnused(const std::string& device, const LunStorageLister& list_storage,
                       std::string* why) {
  struct stat st;
  if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
    *why = "not a block device";
    return false;
  }
  if (!LunDeviceIsOnlyMountedAt(st.st_rdev, 0, list_storage, why)) return false;
  // Whoever else holds it exclusively (a file system, md, device mapper, another mkfs),
  // in any mount namespace.
  const int excl = open(device.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
  if (excl < 0) {
    *why = "in use (exclusive open refused, errno " + std::to_string(errno) + ")";
    return false;
  }
  close(excl);
  return true;
}

bool LunDeviceIsOnlyMountedAt(dev_t device, uint64_t mount_id,
                              const LunStorageLister& list_storage, std::string* why) {
  std::vector<std::string> storage;
  if (!list_storage || !list_storage(&storage)) {
    *why = "the host's storage pools and domains cannot be listed";
    return false;
  }
  *why = BlockUse(storage).UserOf(device, mount_id);
  return why->empty();
}
