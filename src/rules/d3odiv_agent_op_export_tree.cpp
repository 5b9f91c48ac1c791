// The export root reached through descriptors only.
#include "d3odiv_agent_op_export_tree.h"

#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "bl_directory.h"
#include "bl_file.h"
#include "bl_log_manager.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

std::string Join(const std::string& dir_rel, const std::string& name) {
  return dir_rel.empty() || dir_rel == "." ? name : dir_rel + "/" + name;
}

bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool D3ODivExportTree::Open(const std::string& root) {
  _root = root;
  _fd.Reset();
  D3ODivHeldDir held;
  std::string why;
  if (!held.Open(root, &why)) {
    const int err = errno;
    // A way that someone else can change may lead anywhere by the next lookup: what the
    // root holds is not the point's then, not a point that is missing.
    if (err != ENOENT) _foreign = true;
    ZO_LOG(Error, "export root %s refused: %s", root.c_str(), why.c_str());
    errno = err;
    return false;
  }
  _fd.Reset(fcntl(held.fd(), F_DUPFD_CLOEXEC, 0));
  if (!_fd.ok()) {
    ZO_LOG(Error, "open export root %s failed, err:%d", root.c_str(), errno);
    return false;
  }
  // libvirt and log lines get the path reached, never a spelling through links.
  _root = held.path();
  return true;
}

D3ODivFd D3ODivExportTree::OpenDir(const std::string& rel) const {
  return OpenDirIn(_fd, "", rel);
}

D3ODivFd D3ODivExportTree::OpenFile(const std::string& rel, int access) const {
  return OpenFileIn(_fd, "", rel, access);
}

D3ODivFd D3ODivExportTree::OpenDirIn(const D3ODivFd& dir, const std::string& dir_rel,
                                     const std::string& name) const {
  D3ODivFd opened(D3ODivOpenBeneath(dir.get(), name, O_RDONLY | O_DIRECTORY));
  if (!opened.ok() && errno == EXDEV) {
    LogMountOnTheWay(dir.get(), dir_rel, name);
  } else if (!opened.ok()) {
    ZO_LOG(Error, "open %s beneath the export root refused, err:%d",
           PathOf(Join(dir_rel, name)).c_str(), errno);
  }
  return opened;
}

void D3ODivExportTree::LogMountOnTheWay(int dir_fd, const std::string& dir_rel,
                                        const std::string& rel) const {
  _foreign = true;
  // The first component whose lookup stops at a mount names it.
  std::string prefix;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    prefix = rel.substr(0, end);
    D3ODivFd step(D3ODivOpenBeneath(dir_fd, prefix, O_PATH));
    if (!step.ok() && errno == EXDEV) break;
    start = end + 1;
  }
  // A file moves into the root by rename, which never leaves one mount.
  ZO_LOG(Error,
         "%s is a mount of its own below the export root %s: refused, a recovery "
         "moves files within the root's file system only",
         PathOf(Join(dir_rel, prefix)).c_str(), _root.c_str());
  errno = EXDEV;
}

D3ODivFd D3ODivExportTree::OpenFileIn(const D3ODivFd& dir, const std::string& dir_rel,
                                      const std::string& name, int access) const {
  D3ODivFd file;
  if (!name.empty() && name != ".") {
    file.Reset(D3ODivOpenBeneath(dir.get(), name, access | O_NONBLOCK));
  } else {
    errno = EINVAL;
  }
  struct stat st;
  if (file.ok() && (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    file.Reset();
    errno = EINVAL;
  } else if (file.ok() && st.st_nlink != 1) {
    // Another name of the file may be a host file or another VM's disk.
    _foreign = true;
    ZO_LOG(Error, "open %s beneath the export root refused: the file has %lu names",
           PathOf(Join(dir_rel, name)).c_str(), static_cast<unsigned long>(st.st_nlink));
    file.Reset();
    errno = EMLINK;
    return file;
  } else if (!file.ok() && errno == EXDEV) {
    LogMountOnTheWay(dir.get(), dir_rel, name);
    return file;
  }
  if (!file.ok()) {
    ZO_LOG(Error, "open %s beneath the export root refused: no regular file there, err:%d",
           PathOf(Join(dir_rel, name)).c_str(), errno);
  }
  return file;
}

std::string D3ODivExportTree::PathOf(const std::string& rel) const {
  if (rel.empty() || rel == ".") return _root;
  return (_root == "/" ? "" : _root) + "/" + rel;
}

bool D3ODivExportTree::RelativeOf(const std::string& path, std::string* rel) const {
  if (path == _root) {
    rel->clear();
    return true;
  }
  const std::string prefix = _root == "/" ? "/" : _root + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
  *rel = path.substr(prefix.size());
  return D3ODivIsRelativeBeneath(*rel);
}

bool D3ODivExportTree::DeleteDir(const std::string& rel, int expected,
                                 const std::vector<std::string>& last) const {
  const std::string name = D3ODivRelName(rel);
  D3ODivFd parent = OpenDir(D3ODivRelParent(rel));
  struct stat st;
  if (!parent.ok()) return false;
  if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      !D3ODivIsSameFile(expected, parent.get(), name)) {
    ZO_LOG(Error, "delete %s refused: not the directory the recovery worked in",
           PathOf(rel).c_str());
    return false;
  }
  // A tree that holds a mount is refused whole, before anything of it goes.
  if (!last.empty() && (!bl::BlDirectory::BlDirHoldsNoMountAt(parent.get(), name) ||
                        !DeleteAllBut(rel, parent, name, last))) {
    ZO_LOG(Error, "delete %s failed", PathOf(rel).c_str());
    return false;
  }
  if (!bl::BlDirectory::BlDirDeleteAt(parent.get(), name)) {
    ZO_LOG(Error, "delete %s failed", PathOf(rel).c_str());
    return false;
  }
  ZO_LOG(Debug, "deleted %s", PathOf(rel).c_str());
  return true;
}

bool D3ODivExportTree::DeleteAllBut(const std::string& rel, const D3ODivFd& parent,
                                    const std::string& name,
                                    const std::vector<std::string>& last) const {
  D3ODivFd dir(D3ODivOpenBeneath(parent.get(), name, O_RDONLY | O_DIRECTORY));
  if (!dir.ok()) {
    ZO_LOG(Error, "delete %s failed: not opened, err:%d", PathOf(rel).c_str(), errno);
    return false;
  }
  // Twice: what the first pass could not delete (a name the file system keeps for a
  // file still open) is found by the second, before anything of `last` went.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<std::string> others;
    const auto note = [&](const char* entry, unsigned char) {
      if (std::find(last.begin(), last.end(), entry) == last.end()) others.push_back(entry);
      return true;
    };
    if (!bl::BlDirectory::BlDirForEachAt(dir.get(), note)) {
      ZO_LOG(Error, "delete %s failed: not listed, err:%d", PathOf(rel).c_str(), errno);
      return false;
    }
    if (others.empty()) return true;
    if (pass == 1) {
      ZO_LOG(Error, "delete %s stopped with %s left in it: its description stays, the point "
             "can be restored again", PathOf(rel).c_str(), PathOf(Join(rel, others[0])).c_str());
      return false;
    }
    for (const std::string& entry : others) {
      if (!bl::BlDirectory::BlDirDeleteAt(dir.get(), entry)) {
        ZO_LOG(Error, "delete %s failed, err:%d", PathOf(Join(rel, entry)).c_str(), errno);
      }
    }
  }
  return false;
}

bool D3ODivIsSameFile(int fd, int dir_fd, const std::string& name) {
  struct stat open_st, named_st;
  return fstat(fd, &open_st) == 0 &&
         fstatat(dir_fd, name.c_str(), &named_st, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameInode(open_st, named_st);
}

namespace {

// name in the directory open at dir, as the log names it: where that directory is now.
std::string NameIn(int dir, const std::string& name) {
  char path[PATH_MAX];
  const ssize_t len =
      readlink(bl::BlFile::BlFdPath(dir).c_str(), path, sizeof(path) - 1);
  return (len > 0 ? std::string(path, static_cast<size_t>(len)) : "?") + "/" + name;
}

}  // namespace

bool D3ODivMoveNoReplace(int from_dir, const std::string& from_name, int to_dir,
                         const std::string& to_name, D3ODivFd* file) {
  if (!D3ODivIsSameFile(file->get(), from_dir, from_name)) {
    errno = ESTALE;
    return false;
  }
  if (syscall(SYS_renameat2, from_dir, from_name.c_str(), to_dir, to_name.c_str(),
              RENAME_NOREPLACE) == 0) {
    if (D3ODivIsSameFile(file->get(), to_dir, to_name)) return true;
    // Another file took the old name between the check and the rename: it goes back.
    if (syscall(SYS_renameat2, to_dir, to_name.c_str(), from_dir, from_name.c_str(),
                RENAME_NOREPLACE) != 0) {
      // Left under the new name: no refusal of a swapped name (ESTALE), after which a
      // caller would forget the move, but a failure that keeps its record.
      ZO_LOG(Error, "%s, moved to %s in place of the file checked, not moved back, err:%d",
             NameIn(from_dir, from_name).c_str(), NameIn(to_dir, to_name).c_str(), errno);
      errno = EIO;
      return false;
    }
    errno = ESTALE;
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
  return D3ODivLinkThenUnlink(from_dir, from_name, to_dir, to_name, file);
}

namespace {

// *file opened again by dir/name (the same file, the same access), the old descriptor
// closed: a network file system keeps a removed name of an open file as a hidden name,
// a second name, until the descriptor that opened it by that name is closed.
bool HoldByName(int dir, const std::string& name, D3ODivFd* file) {
  const int flags = fcntl(file->get(), F_GETFL);
  if (flags < 0) return false;
  D3ODivFd again(D3ODivOpenBeneath(dir, name, (flags & O_ACCMODE) | O_NONBLOCK));
  struct stat held, opened;
  if (!again.ok() || fstat(file->get(), &held) != 0 || fstat(again.get(), &opened) != 0 ||
      !SameInode(held, opened)) {
    errno = ESTALE;
    return false;
  }
  *file = std::move(again);
  return true;
}

}  // namespace

bool D3ODivLinkThenUnlink(int from_dir, const std::string& from_name, int to_dir,
                          const std::string& to_name, D3ODivFd* file) {
  // The file linked: the old name's, read just before the link. A name is removed below
  // only while it is that file.
  struct stat linked;
  if (fstatat(from_dir, from_name.c_str(), &linked, AT_SYMLINK_NOFOLLOW) != 0 ||
      linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) != 0) {
    return false;
  }
  const auto names_linked = [&linked](int dir, const std::string& name) {
    struct stat st;
    return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(st, linked);
  };
  errno = 0;
  if (D3ODivIsSameFile(file->get(), to_dir, to_name) && HoldByName(to_dir, to_name, file) &&
      D3ODivIsSameFile(file->get(), from_dir, from_name) &&
      unlinkat(from_dir, from_name.c_str(), 0) == 0) {
    return true;
  }
  const int err = errno;
  // The old name holds the file again, and the link made goes: only while the new name
  // is still the file linked, and the old one too (else the new name is its last).
  const bool at_old = names_linked(from_dir, from_name);
  if (at_old && D3ODivIsSameFile(file->get(), from_dir, from_name)) {
    HoldByName(from_dir, from_name, file);
  }
  if (!names_linked(to_dir, to_name)) {
    ZO_LOG(Warn, "%s left: it is no longer the file linked from %s",
           NameIn(to_dir, to_name).c_str(), NameIn(from_dir, from_name).c_str());
  } else if (!at_old) {
    ZO_LOG(Error, "%s keeps the file linked from %s: that name leads to another file now",
           NameIn(to_dir, to_name).c_str(), NameIn(from_dir, from_name).c_str());
  } else {
    unlinkat(to_dir, to_name.c_str(), 0);
  }
  errno = err == 0 ? ESTALE : err;
  return false;
}

bool D3ODivFinishCutMove(int from_dir, const std::string& from_name, int to_dir,
                         const std::string& to_name, D3ODivFd* file) {
  struct stat st;
  if (fstat(file->get(), &st) != 0 || st.st_nlink != 2 ||
      !D3ODivIsSameFile(file->get(), from_dir, from_name) ||
      !D3ODivIsSameFile(file->get(), to_dir, to_name) ||
      !HoldByName(from_dir, from_name, file) || unlinkat(to_dir, to_name.c_str(), 0) != 0) {
    return false;
  }
  return fstat(file->get(), &st) == 0 && st.st_nlink == 1;
}

std::string D3ODivFileIdentity(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? D3ODivStatIdentity(st) : "";
}

std::string D3ODivStatIdentity(const struct stat& st) {
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

bool D3ODivIsOnlyNameOf(int fd, const std::string& identity) {
  struct stat st;
  return !identity.empty() && fstat(fd, &st) == 0 && st.st_nlink == 1 &&
         D3ODivFileIdentity(fd) == identity;
}

std::string D3ODivRelParent(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string D3ODivRelName(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}
