// Directories reached once from "/" through what only root can change (see the header).
#include "d3odiv_agent_op_held_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace {

// The links one resolution follows at most, as the kernel's bound.
constexpr int kMaxLinks = 40;

struct Step {
  D3ODivFd fd;
  std::string path;
  struct stat st;
};

std::string Join(const std::string& dir, const std::string& name) {
  return (dir == "/" ? "" : dir) + "/" + name;
}

// Pushes the names of text so that the first one is popped first.
void PushNames(const std::string& text, std::vector<std::string>* names) {
  for (size_t end = text.size(); end > 0;) {
    const size_t slash = text.rfind('/', end - 1);
    const size_t begin = slash == std::string::npos ? 0 : slash + 1;
    if (end > begin) names->push_back(text.substr(begin, end - begin));
    end = slash == std::string::npos ? 0 : slash;
  }
}

// Whether a name of the directory dir may be taken, the entry being what entry
// describes: only root can change it, or it is root's sticky directory and the entry
// root's (nobody else may rename or remove it there).
bool NameStaysPut(const struct stat& dir, const struct stat& entry) {
  if (D3ODivOnlyRootChanges(dir)) return true;
  return dir.st_uid == 0 && (dir.st_mode & S_ISVTX) != 0 && entry.st_uid == 0;
}

bool Fail(int err, std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  errno = err;
  return false;
}

}  // namespace

bool D3ODivOnlyRootChanges(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool D3ODivHeldDir::Open(const std::string& path, std::string* why) {
  _fd.Reset();
  _asked = path;
  _path.clear();
  if (path.empty() || path[0] != '/') return Fail(EINVAL, why, path + " is no absolute path");
  std::vector<Step> way(1);
  way[0].path = "/";
  way[0].fd.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!way[0].fd.ok() || fstat(way[0].fd.get(), &way[0].st) != 0) {
    return Fail(errno, why, "/ cannot be opened");
  }
  std::vector<std::string> names;
  PushNames(path, &names);
  int links = 0;
  while (!names.empty()) {
    const std::string name = names.back();
    names.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (way.size() > 1) way.pop_back();
      continue;
    }
    const Step& dir = way.back();
    const std::string at = Join(dir.path, name);
    D3ODivFd entry(openat(dir.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!entry.ok() || fstat(entry.get(), &st) != 0) {
      const int err = errno;
      return Fail(err, why, at + (err == ENOENT ? " is missing" : " cannot be opened"));
    }
    if (!NameStaysPut(dir.st, st)) {
      return Fail(EPERM, why, dir.path + " can be changed by others than root");
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t len = readlinkat(entry.get(), "", target, sizeof(target));
      if (++links > kMaxLinks) return Fail(ELOOP, why, "too many links on the way to " + path);
      if (len <= 0 || static_cast<size_t>(len) >= sizeof(target)) {
        return Fail(ELOOP, why, "link " + at + " cannot be read");
      }
      if (target[0] == '/') way.resize(1);
      PushNames(std::string(target, static_cast<size_t>(len)), &names);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return Fail(ENOTDIR, why, at + " is no directory");
    way.push_back(Step{std::move(entry), at, st});
  }
  // The O_PATH descriptor of the way becomes one that can be read and written through.
  _fd.Reset(openat(way.back().fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!_fd.ok() || fstat(_fd.get(), &_st) != 0) {
    const int err = errno;
    _fd.Reset();
    return Fail(err, why, way.back().path + " cannot be opened");
  }
  _path = way.back().path;
  return true;
}

bool D3ODivHeldDir::Holds(const std::string& name, const struct stat& st) const {
  struct stat now;
  return ok() && fstatat(_fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

bool D3ODivHeldDir::StillAt(const std::string& path) const {
  D3ODivHeldDir again;
  return ok() && again.Open(path) && again._st.st_dev == _st.st_dev &&
         again._st.st_ino == _st.st_ino;
}
