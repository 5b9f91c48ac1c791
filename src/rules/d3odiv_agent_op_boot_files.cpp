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
  std::string parent = "/";
  for (size_t at = 1; at < path.size();) {
    const size_t end = std::min(path.find('/', at), path.size());
    const std::string prefix = path.substr(0, end);
    struct stat st, dir;
    if (lstat(prefix.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode) && (stat(parent.c_str(), &dir) != 0 || !RootsAlone(dir))) {
      return false;
    }
    parent = prefix;
    at = end + 1;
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
