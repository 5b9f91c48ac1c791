// The directories allowed for boot files and the check below them (see the header).
#include "d3odiv_agent_op_boot_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "d3odiv_agent_op_access.h"
#include "lun_mount_dir.h"

const char kD3ODivBootFileDirsDefault[] = "/var/lib/libvirt/boot";

namespace {

std::mutex& DirsLock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string>& Dirs() {
  static std::vector<std::string> dirs{kD3ODivBootFileDirsDefault};
  return dirs;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The links one resolution follows at most, as the kernel's bound.
constexpr int kMaxLinks = 40;

bool RootsAlone(const struct stat& dir) {
  return dir.st_uid == 0 && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool D3ODivParseBootFileDirs(bool present, const std::string& text,
                             std::vector<std::string>* dirs, std::string* bad_entry) {
  dirs->clear();
  if (!present) {
    dirs->push_back(kD3ODivBootFileDirsDefault);
    return true;
  }
  if (text.find_first_not_of(" \t") == std::string::npos) return true;
  return ParseDirectoryList(text, dirs, bad_entry);
}

void D3ODivSetBootFileDirs(const std::vector<std::string>& dirs) {
  std::lock_guard<std::mutex> guard(DirsLock());
  Dirs() = dirs;
}

std::vector<std::string> D3ODivBootFileDirs() {
  std::lock_guard<std::mutex> guard(DirsLock());
  return Dirs();
}

bool D3ODivLinksStayPut(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  // The names still to look up, the next one last; the walk stands in dir, a name with
  // no link in it, and takes each link's target in the link's place, as the kernel does.
  std::vector<std::string> names;
  const auto push = [&names](const std::string& text) {
    for (size_t end = text.size(); end > 0;) {
      const size_t slash = text.rfind('/', end - 1);
      const size_t begin = slash == std::string::npos ? 0 : slash + 1;
      if (end > begin && text.compare(begin, end - begin, ".") != 0) {
        names.push_back(text.substr(begin, end - begin));
      }
      end = slash == std::string::npos ? 0 : slash;
    }
  };
  push(path);
  std::string dir = "/";
  int links = 0;
  while (!names.empty()) {
    const std::string name = names.back();
    names.pop_back();
    if (name == "..") {
      dir = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
      continue;
    }
    const std::string at = (dir == "/" ? "" : dir) + "/" + name;
    struct stat st, holder;
    if (lstat(at.c_str(), &st) != 0) return false;
    if (!S_ISLNK(st.st_mode)) {
      dir = at;
      continue;
    }
    if (++links > kMaxLinks || stat(dir.c_str(), &holder) != 0 || !RootsAlone(holder)) {
      return false;
    }
    char target[PATH_MAX];
    const ssize_t len = readlink(at.c_str(), target, sizeof(target));
    if (len <= 0 || static_cast<size_t>(len) >= sizeof(target)) return false;
    if (target[0] == '/') dir = "/";
    push(std::string(target, static_cast<size_t>(len)));
  }
  return true;
}

bool D3ODivBelowBootFileDirs(const std::string& path, const std::vector<std::string>& dirs,
                             std::string* why) {
  *why = "not below a BootFileDirs directory";
  char real[PATH_MAX];
  if (dirs.empty() || !D3ODivIsCleanAbsolutePath(path) || realpath(path.c_str(), real) == nullptr) {
    return false;
  }
  std::vector<struct stat> allowed;
  for (const std::string& dir : dirs) {
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) allowed.push_back(st);
  }
  // Up from the file's directory to an allowed one; a directory on the way that others
  // may write could be given another file under the same name after this look.
  bool below = false, others_write = false;
  std::string at = real;
  while (!below && at.size() > 1) {
    at = at.substr(0, std::max<size_t>(at.rfind('/'), 1));
    struct stat st;
    if (stat(at.c_str(), &st) != 0) return false;
    others_write = others_write || !RootsAlone(st);
    for (const struct stat& dir : allowed) below = below || SameFile(dir, st);
  }
  if (!below) return false;
  if (others_write) {
    *why = "below a directory others may write";
    return false;
  }
  if (!D3ODivLinksStayPut(path)) {
    *why = "named through a link others may change";
    return false;
  }
  // What the resolved name is, looked at without opening it for reading (a device or
  // FIFO is never opened); the name as written must lead there still.
  struct stat found, named;
  const int fd = open(real, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  const bool seen = fd >= 0 && fstat(fd, &found) == 0;
  if (fd >= 0) close(fd);
  if (!seen || stat(path.c_str(), &named) != 0 || !SameFile(found, named)) {
    *why = "changed while it was looked at";
    return false;
  }
  if (!S_ISREG(found.st_mode)) {
    *why = "no regular file";
    return false;
  }
  why->clear();
  return true;
}
