// The one way to a place (see the header): the walk from "/", the opens beneath a held
// directory and the open of a disk file.
#include "d3odiv_agent_op_place.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "bl_file.h"
#include "d3odiv_agent_op_bounded_work.h"

namespace {

// The links one resolution follows at most, as the kernel's bound.
constexpr int kMaxLinks = 40;

// Where the mount helpers record the mounts they make for users (a removable disk, a
// user's image, a mount the file systems table lets users make).
constexpr char kUtab[] = "/run/mount/utab";

std::string Join(const std::string& dir, const std::string& name) {
  return (dir == "/" ? "" : dir) + "/" + name;
}

bool OthersWrite(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool RootSticky(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
}

// The mount a descriptor lies on (0 where the kernel does not tell).
uint64_t MountIdOf(int fd) {
  struct statx stx;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) {
    return 0;
  }
  return stx.stx_mnt_id;
}

// Whether the file open at fd (st) lies on another mount than the directory dir (its
// status and mount id).
bool OtherMount(int fd, const struct stat& st, const struct stat& dir, uint64_t dir_mount) {
  if (st.st_dev != dir.st_dev) return true;
  const uint64_t mount = MountIdOf(fd);
  return mount != 0 && dir_mount != 0 && mount != dir_mount;
}

// Where a tree of others begins, as the lines name it, and who owns it.
struct Tree {
  std::string top;     // "" while the way is root's
  std::string why;     // "<top> can be changed by others than root"
  std::string advice;  // what to change
  bool owner_known = false;
  uid_t owner = 0;

  bool started() const { return !top.empty(); }

  // A directory on the way below the top: another writer than its one owner (and
  // root) makes the tree nobody's alone.
  void Enter(const struct stat& st) {
    if (OthersWrite(st) || (st.st_uid != 0 && st.st_uid != owner)) owner_known = false;
  }
};

// The tree that begins where a name is taken from dir (st) that others than root can
// change: entry (at entry_path) is what the name leads to, when known.
Tree ChangedByOthers(const std::string& dir, const struct stat& st, const std::string& entry_path,
                     const struct stat* entry) {
  Tree tree;
  // In root's sticky directory only the entry's owner may rename the entry taken: the
  // tree is that owner's, and begins at the entry.
  if (RootSticky(st) && entry != nullptr) {
    tree.top = entry_path;
    tree.why = entry_path + " is uid " + std::to_string(entry->st_uid) +
               "'s in root's sticky directory " + dir;
    tree.advice = "make " + entry_path +
                  " root's, or keep links and mount points out of the "
                  "way below it";
    tree.owner = entry->st_uid;
    tree.owner_known = S_ISDIR(entry->st_mode);
    return tree;
  }
  tree.top = dir;
  tree.why = dir + " can be changed by others than root";
  tree.advice = "make " + dir +
                " root's and not writable by others, or keep links and mount "
                "points out of the way below it";
  tree.owner = st.st_uid;
  tree.owner_known = !OthersWrite(st) && !RootSticky(st);
  return tree;
}

Tree MountedByOthers(const std::string& dir, const D3ODivMountMaker& maker) {
  Tree tree;
  tree.top = dir;
  tree.why = dir + " is a file system " + maker.how + ", not root";
  tree.advice = "have root mount it, or keep links and mount points out of the way below it";
  tree.owner = maker.owner;
  tree.owner_known = maker.owner_known;
  return tree;
}

// A line of mountinfo: "<id> <parent> <major:minor> <root> <mount point> <options>
// [optional...] - <type> <source> <super options>", its fields unescaped.
struct MountLine {
  uint64_t id = 0;
  std::string device, root, target, type, options;
};

std::vector<MountLine> MountLines(const std::string& mountinfo) {
  std::vector<MountLine> mounts;
  std::istringstream lines(mountinfo);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    MountLine mount;
    std::string parent, root, target, field, source;
    if (!(fields >> mount.id >> parent >> mount.device >> root >> target)) continue;
    while (fields >> field && field != "-") {
    }
    if (!(fields >> mount.type >> source >> mount.options)) continue;
    mount.root = D3ODivMountTableField(root);
    mount.target = D3ODivMountTableField(target);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// What the mount helpers' record (utab) says of the file system on device: whether a
// helper mounted it for a user (`user=<name>`, `uhelper=<helper>`), anywhere (a bind of
// it elsewhere is the same disk).
void UtabMaker(const std::string& utab, const std::vector<MountLine>& mounts,
               const std::string& device, D3ODivMountMaker* maker) {
  std::istringstream lines(utab);
  for (std::string line; std::getline(lines, line);) {
    // "SRC=<source> TARGET=<mount point> ROOT=<root> OPTS=<options> [ID=<mount id>]"
    std::istringstream fields(line);
    std::string id, at, fs_root, options;
    for (std::string field; fields >> field;) {
      const size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      if (key == "ID") id = value;
      if (key == "TARGET") at = D3ODivMountTableField(value);
      if (key == "ROOT") fs_root = D3ODivMountTableField(value);
      if (key == "OPTS") options = value;
    }
    std::string how;
    std::istringstream list(options);
    for (std::string option; std::getline(list, option, ',');) {
      if (option.compare(0, 5, "user=") == 0) {
        how = "user " + D3ODivMountTableField(option.substr(5)) + " mounted";
        break;
      }
      if (option.compare(0, 8, "uhelper=") == 0) {
        how = "mounted for a user by " + D3ODivMountTableField(option.substr(8));
      }
    }
    if (how.empty()) continue;
    for (const MountLine& mount : mounts) {
      const bool same = !id.empty()
                            ? id == std::to_string(mount.id)
                            : mount.target == at && (fs_root.empty() || mount.root == fs_root);
      if (!same || mount.device != device) continue;
      maker->others = true;
      maker->how = how;
      return;
    }
  }
}

std::string Refusal(const std::string& what, const Tree& tree) {
  return what + ": " + tree.why + "; " + tree.advice;
}

// One directory of the way: its descriptor (O_PATH), path, status, mount, and the tree
// in force for the names taken from it.
struct Step {
  D3ODivFd fd;
  std::string path;
  struct stat st {};
  uint64_t mount = 0;
  Tree tree;
};

// Whether a name of dir, entry describing it, is root's to change.
bool NameIsRoots(const Step& dir, const struct stat& entry) {
  if (dir.tree.started()) return false;
  return D3ODivOnlyRootChanges(dir.st) || (RootSticky(dir.st) && entry.st_uid == 0);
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

bool Fail(int err, std::string* why, const std::string& text) {
  if (why != nullptr) *why = text;
  errno = err;
  return false;
}

}  // namespace

// The walk of one path from "/" by the rule.
class D3ODivPlaceWalk {
 public:
  enum class Missing { kFail, kStop, kMake };

  explicit D3ODivPlaceWalk(Missing missing) : _missing(missing) {}

  // Walks path; on success the last step is the place. With kStop, a missing name ends
  // the walk there and *rest holds what was not reached.
  bool Run(const std::string& path, std::string* why, std::string* rest = nullptr) {
    if (path.empty() || path[0] != '/') return Fail(EINVAL, why, path + " is no absolute path");
    _way.clear();
    _way.emplace_back();
    Step& root = _way.back();
    root.path = "/";
    root.fd.Reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.fd.ok() || fstat(root.fd.get(), &root.st) != 0) {
      return Fail(errno, why, "/ cannot be opened");
    }
    root.mount = MountIdOf(root.fd.get());
    std::vector<std::string> names;
    PushNames(path, &names);
    int links = 0;
    // How many names lie beyond each link's target being walked: a name met missing
    // in a link's target ends the walk as a link that leads nowhere.
    std::vector<size_t> beyond_links;
    while (!names.empty()) {
      const std::string name = names.back();
      names.pop_back();
      while (!beyond_links.empty() && names.size() < beyond_links.back()) {
        beyond_links.pop_back();
      }
      if (name == ".") continue;
      if (name == "..") {
        if (_way.size() > 1) _way.pop_back();
        continue;
      }
      const size_t before = names.size();
      const int taken = Take(name, &names, &links, path, why);
      if (taken > 0 && names.size() > before) beyond_links.push_back(before);
      if (taken > 0) continue;
      if (taken == 0 && rest != nullptr && _missing == Missing::kStop && beyond_links.empty()) {
        rest->clear();
        for (auto it = names.rbegin(); it != names.rend(); ++it) *rest += "/" + *it;
        *rest = "/" + name + *rest;
        return true;
      }
      return false;
    }
    if (rest != nullptr) rest->clear();
    return true;
  }

  // Fills dir with the place reached, opened to be read and written through.
  bool Hold(const std::string& asked, D3ODivHeldDir* dir, std::string* why) {
    const Step& last = _way.back();
    dir->_fd.Reset(openat(last.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir->_fd.ok() || fstat(dir->_fd.get(), &dir->_st) != 0) {
      const int err = errno;
      dir->_fd.Reset();
      return Fail(err, why, last.path + " cannot be opened");
    }
    dir->_asked = asked;
    dir->_path = last.path;
    dir->_tree = last.tree.started() ? last.tree.why + "; " + last.tree.advice : "";
    dir->_owner_known = last.tree.owner_known;
    dir->_owner = last.tree.owner;
    return true;
  }

  const Step& place() const { return _way.back(); }
  const Tree& tree() const { return _way.back().tree; }

 private:
  // Takes name from the last directory: 1 taken (or a link's names pushed), 0 missing,
  // -1 refused (why set).
  int Take(const std::string& name, std::vector<std::string>* names, int* links,
           const std::string& path, std::string* why) {
    const Step& dir = _way.back();
    const std::string at = Join(dir.path, name);
    D3ODivFd entry(openat(dir.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry.ok() && errno == ENOENT && _missing == Missing::kMake) {
      // A directory is made only where its name will be root's.
      if (dir.tree.started() || !(D3ODivOnlyRootChanges(dir.st) || RootSticky(dir.st))) {
        const Tree tree =
            dir.tree.started() ? dir.tree : ChangedByOthers(dir.path, dir.st, at, nullptr);
        Fail(EPERM, why, Refusal(at + " is missing and is not made there", tree));
        return -1;
      }
      if (mkdirat(dir.fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        Fail(errno, why, at + " cannot be made: " + strerror(errno));
        return -1;
      }
      entry.Reset(openat(dir.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    struct stat st;
    if (!entry.ok() || fstat(entry.get(), &st) != 0) {
      const int err = errno;
      Fail(err, why, at + (err == ENOENT ? " is missing" : " cannot be opened"));
      return err == ENOENT ? 0 : -1;
    }
    const bool roots = NameIsRoots(dir, st);
    const Tree tree =
        dir.tree.started() || roots ? dir.tree : ChangedByOthers(dir.path, dir.st, at, &st);
    if (S_ISLNK(st.st_mode)) {
      if (!roots) {
        Fail(ELOOP, why, Refusal(at + " is a link where no link is followed", tree));
        return -1;
      }
      char target[PATH_MAX];
      const ssize_t len = readlinkat(entry.get(), "", target, sizeof(target));
      if (++*links > kMaxLinks) {
        Fail(ELOOP, why, "too many links on the way to " + path);
        return -1;
      }
      if (len <= 0 || static_cast<size_t>(len) >= sizeof(target)) {
        Fail(ELOOP, why, "link " + at + " cannot be read");
        return -1;
      }
      if (target[0] == '/') _way.resize(1);
      PushNames(std::string(target, static_cast<size_t>(len)), names);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      Fail(ENOTDIR, why, at + " is no directory");
      return -1;
    }
    Step next;
    next.mount = MountIdOf(entry.get());
    next.tree = tree;
    if (OtherMount(entry.get(), st, dir.st, dir.mount)) {
      if (!roots) {
        Fail(EXDEV, why, Refusal(at + " is a mount point where no mount is crossed", tree));
        return -1;
      }
      D3ODivMountMaker maker;
      std::string unknown;
      const int others = MountOwner(next.mount, &maker, &unknown);
      // A mount whose maker cannot be told may be a user's: it is not entered.
      if (others < 0) {
        Fail(EXDEV, why, at + " is a mount point whose maker cannot be told: " + unknown);
        return -1;
      }
      if (others > 0) next.tree = MountedByOthers(at, maker);
    }
    // The owner a file system root did not mount reports is its daemon's word.
    if (next.tree.started() && next.tree.top != at) next.tree.Enter(st);
    next.fd = std::move(entry);
    next.path = at;
    next.st = st;
    _way.push_back(std::move(next));
    return 1;
  }

  // Whether the mount of id was made by another than root or for a user (*maker says
  // who): 1 so, 0 root's, -1 when that cannot be told (*unknown says why): no id, a
  // table not read, or the mount in none (the tables are read again once for a mount
  // made since they were read). No helpers' record (utab) is a host where none mounts.
  int MountOwner(uint64_t id, D3ODivMountMaker* maker, std::string* unknown) {
    if (id == 0) {
      *unknown = "the kernel gives no mount id";
      return -1;
    }
    for (int pass = 0; pass < 2; ++pass) {
      if (pass > 0 || !_tables_read) {
        if (!D3ODivReadProcText("/proc/self/mountinfo", &_mountinfo)) {
          *unknown = std::string("/proc/self/mountinfo cannot be read: ") + strerror(errno);
          return -1;
        }
        if (!D3ODivReadProcText(kUtab, &_utab) && errno != ENOENT) {
          *unknown = std::string(kUtab) + " cannot be read: " + strerror(errno);
          return -1;
        }
        _tables_read = true;
      }
      bool listed = false;
      const bool others = D3ODivMountNotRoots(_mountinfo, _utab, id, maker, &listed);
      if (listed) return others ? 1 : 0;
    }
    *unknown = "mount " + std::to_string(id) + " is not in /proc/self/mountinfo";
    return -1;
  }

  Missing _missing;
  std::vector<Step> _way;
  bool _tables_read = false;
  std::string _mountinfo;
  std::string _utab;
};

D3ODivFd& D3ODivFd::operator=(D3ODivFd&& other) noexcept {
  if (this != &other) {
    Reset(other._fd);
    other._fd = -1;
  }
  return *this;
}

void D3ODivFd::Reset(int fd) {
  if (_fd >= 0) close(_fd);
  _fd = fd;
}

bool D3ODivOnlyRootChanges(const struct stat& st) { return st.st_uid == 0 && !OthersWrite(st); }

bool D3ODivHeldDir::Open(const std::string& path, std::string* why) {
  _fd.Reset();
  _asked = path;
  _path.clear();
  D3ODivPlaceWalk walk(D3ODivPlaceWalk::Missing::kFail);
  return walk.Run(path, why) && walk.Hold(path, this, why);
}

bool D3ODivHeldDir::OpenOwn(const std::string& path, std::string* why) {
  _fd.Reset();
  _asked = path;
  _path.clear();
  D3ODivPlaceWalk walk(D3ODivPlaceWalk::Missing::kMake);
  if (!walk.Run(path, why)) return false;
  const Step& place = walk.place();
  if (walk.tree().started()) {
    return Fail(EPERM, why,
                Refusal(place.path + " lies where others than root can rename "
                                     "what the agent makes in it",
                        walk.tree()));
  }
  if (!D3ODivOnlyRootChanges(place.st) && !RootSticky(place.st)) {
    return Fail(
        EPERM, why,
        place.path +
            " can be changed by others than root, and is not "
            "root's sticky directory: others could rename what the agent makes in it; make "
            "it root's and not writable by others, or root's with the sticky bit (as /tmp)");
  }
  return walk.Hold(path, this, why);
}

bool D3ODivHeldDir::OthersChangeNames(std::string* top) const {
  if (!_tree.empty()) {
    if (top != nullptr) *top = _tree;
    return true;
  }
  if (D3ODivOnlyRootChanges(_st)) return false;
  if (top != nullptr) {
    const Tree tree = ChangedByOthers(_path, _st, "", nullptr);
    *top = tree.why + "; " + tree.advice;
  }
  return true;
}

bool D3ODivHeldDir::NameIsRoots(const struct stat& entry) const {
  return _tree.empty() && (D3ODivOnlyRootChanges(_st) || (RootSticky(_st) && entry.st_uid == 0));
}

bool D3ODivHeldDir::MayTake(const std::string& name, const struct stat& st,
                            std::string* why) const {
  if (S_ISDIR(st.st_mode) || st.st_nlink <= 1) return true;
  std::string top;
  if (!OthersChangeNames(&top)) return true;
  // Where the held directory begins the tree, its own owner is the tree's.
  bool known = _owner_known;
  uid_t owner = _owner;
  if (_tree.empty()) {
    known = !OthersWrite(_st) && !RootSticky(_st);
    owner = _st.st_uid;
  }
  if (known && st.st_uid == owner) return true;
  const std::string file = Join(_path, name) + " has " +
                           std::to_string(static_cast<unsigned long>(st.st_nlink)) + " names";
  Fail(EMLINK, why,
       file +
           (known ? ", and a file of several names is taken there only when "
                    "uid " +
                        std::to_string(owner) + " owns it: "
                  : ", and no file of several names is taken there: ") +
           top);
  return false;
}

D3ODivFd D3ODivHeldDir::OpenBeneath(const std::string& rel, int flags) const {
  return D3ODivFd(D3ODivOpenBeneath(_fd.get(), rel, flags));
}

bool D3ODivIsRelativeBeneath(const std::string& rel) {
  if (rel.empty() || rel == ".") return true;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string part = rel.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

int D3ODivOpenBeneath(int dir_fd, const std::string& rel, int flags) {
  if (!D3ODivIsRelativeBeneath(rel)) {
    errno = EINVAL;
    return -1;
  }
  struct open_how how;
  std::memset(&how, 0, sizeof(how));
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  const char* path = rel.empty() ? "." : rel.c_str();
  // EAGAIN is a rename or mount met on the way (tried again), and also what an open
  // without blocking gets from a lease on the file: tried a few times only, never until
  // the lease's holder gives it up.
  const int kAgainTries = 16;
  long fd;
  int again = 0;
  do {
    fd = syscall(SYS_openat2, dir_fd, path, &how, sizeof(how));
  } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++again < kAgainTries)));
  return static_cast<int>(fd);
}

D3ODivFd D3ODivOpenDiskFile(const std::string& path, std::string* why) {
  std::string at = path;
  for (int links = 0; links <= kMaxLinks; ++links) {
    const size_t slash = at.rfind('/');
    const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
    if (at.empty() || at[0] != '/' || name.empty() || name == "." || name == "..") {
      Fail(EINVAL, why, at + " names no file");
      return D3ODivFd();
    }
    D3ODivHeldDir dir;
    if (!dir.Open(slash == 0 ? "/" : at.substr(0, slash), why)) return D3ODivFd();
    const std::string file = Join(dir.path(), name);
    // Held first without being opened: opening a character device (a watchdog, a
    // terminal) acts on the device, so only what is checked is opened to be read.
    const D3ODivFd held(openat(dir.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!held.ok() || fstat(held.get(), &st) != 0) {
      Fail(errno, why, file + " cannot be opened: " + strerror(errno));
      return D3ODivFd();
    }
    if (!S_ISLNK(st.st_mode)) {
      std::string top;
      if (!dir.NameIsRoots(st) && dir.OthersChangeNames(&top) &&
          OtherMount(held.get(), st, dir.status(), MountIdOf(dir.fd()))) {
        Fail(EXDEV, why, file + " is a mount point where no mount is crossed: " + top);
        return D3ODivFd();
      }
      if (!dir.MayTake(name, st, why)) return D3ODivFd();
      // A reader that opens it again by its descriptor's path (a stream) would wait for
      // a FIFO's writer with no bound.
      if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        Fail(EINVAL, why, file + " is no regular file or block device");
        return D3ODivFd();
      }
      // The file held, never its name again.
      const std::string self = bl::BlFile::BlFdPath(held.get());
      D3ODivFd fd(open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!fd.ok()) Fail(errno, why, file + " cannot be opened: " + strerror(errno));
      return fd;
    }
    // A link (a logical volume's /dev/<vg>/<lv>) is followed only where its name is root's.
    struct stat link;
    char target[PATH_MAX];
    const ssize_t len = readlinkat(dir.fd(), name.c_str(), target, sizeof(target));
    std::string top;
    if (fstatat(dir.fd(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !dir.NameIsRoots(link)) {
      dir.OthersChangeNames(&top);
      Fail(ELOOP, why, file + " is a link where no link is followed: " + top);
      return D3ODivFd();
    }
    if (len <= 0 || static_cast<size_t>(len) >= sizeof(target)) {
      Fail(ELOOP, why, "link " + file + " cannot be read");
      return D3ODivFd();
    }
    const std::string to(target, static_cast<size_t>(len));
    at = to[0] == '/' ? to : Join(dir.path(), to);
  }
  Fail(ELOOP, why, "too many links on the way to " + path);
  return D3ODivFd();
}

bool D3ODivResolvePath(const std::string& clean, std::string* resolved, std::string* why) {
  D3ODivPlaceWalk walk(D3ODivPlaceWalk::Missing::kStop);
  std::string rest;
  if (!walk.Run(clean, why, &rest)) return false;
  const std::string& reached = walk.place().path;
  *resolved = rest.empty() ? reached : (reached == "/" ? "" : reached) + rest;
  return true;
}

bool D3ODivReadProcText(const std::string& path, std::string* text) {
  text->clear();
  const D3ODivFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.ok()) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof(buffer));
    if (n == 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text->clear();
      return false;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
}

bool D3ODivRefusedByRule(int err) {
  return err == EPERM || err == ELOOP || err == EXDEV || err == EMLINK;
}

bool D3ODivMountNotRoots(const std::string& mountinfo, const std::string& utab, uint64_t mount_id,
                         D3ODivMountMaker* maker, bool* listed) {
  *maker = D3ODivMountMaker();
  if (listed != nullptr) *listed = false;
  const std::vector<MountLine> mounts = MountLines(mountinfo);
  for (const MountLine& mount : mounts) {
    if (mount.id != mount_id) continue;
    if (listed != nullptr) *listed = true;
    const std::string& type = mount.type;
    if (type == "fuse" || type == "fuseblk" || type.compare(0, 5, "fuse.") == 0) {
      std::istringstream list(mount.options);
      for (std::string option; std::getline(list, option, ',');) {
        if (option.compare(0, 8, "user_id=") != 0) continue;
        const unsigned long long uid = std::strtoull(option.c_str() + 8, nullptr, 10);
        if (uid == 0) break;
        maker->others = maker->owner_known = true;
        maker->owner = static_cast<uid_t>(uid);
        maker->how = "uid " + std::to_string(uid) + " mounted";
        return true;
      }
    }
    UtabMaker(utab, mounts, mount.device, maker);
    return maker->others;
  }
  return false;
}
