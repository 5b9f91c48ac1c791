// A restore's recorded steps and the staged swap's placement.
#include "d3odiv_agent_op_restore_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bl_file.h"
#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_file_access.h"
#include "d3odiv_agent_op_host_inventory.h"
#include "d3odiv_agent_op_kept_snapshots.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_recovery.h"
#include "zo_log.h"

namespace {

using Journal = D3ODivRestoreJournal;

// CompleteAsideSwap's steps, defined after it. How each restored disk takes its place.
enum How { kInPlace, kNamedBefore, kMove, kCopy };
bool ChooseTargets(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   D3ODivSavedDefinition& saved, const std::vector<std::string>& staged,
                   const std::vector<std::string>& staged_ids,
                   const std::map<std::string, std::pair<std::string, std::string>>& given,
                   const std::set<std::string>& old_ids, D3ODivHostInventory& others,
                   std::vector<How>& how, std::vector<std::string>& targets);
bool OtherDisksKept(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                    const D3ODivSavedDefinition& saved);
bool SetAsideAgain(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   const D3ODivSavedDefinition& saved, const std::vector<D3ODivOldAside>& asides,
                   D3ODivHostInventory& others);
void PlaceRestored(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   D3ODivSavedDefinition& saved, const std::vector<std::string>& staged,
                   const std::vector<std::string>& staged_ids, const std::vector<How>& how,
                   const std::vector<std::string>& targets);
void RemoveOldChain(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                    const D3ODivSavedDefinition& saved, const std::vector<D3ODivOldAside>& asides,
                    D3ODivRequestInventory& inventory);

std::mutex filter_lock;
D3ODivDefinitionFilter definition_filter;

D3ODivDefinitionFilter CurrentFilter() {
  std::lock_guard<std::mutex> guard(filter_lock);
  return definition_filter;
}

// path's directory resolved, for a clean absolute path; "" otherwise.
std::string RealDirOf(const std::string& path) {
  if (!D3ODivIsCleanAbsolutePath(path) || path.back() == '/') return "";
  char real[PATH_MAX];
  return realpath(D3ODivParentOf(path).c_str(), real) != nullptr ? std::string(real) : "";
}

std::string IdentityOfPath(const std::string& path) { return D3ODivIdentityOfPath(path); }

// The checks a placement makes before it moves anything: the staged volume is a regular
// file beside its place, under its place's name with the staging suffix.
bool StagedBesideItsPlace(const std::string& staged, const std::string& final_path,
                          std::string* dir) {
  *dir = RealDirOf(staged);
  struct stat st;
  return !dir->empty() && RealDirOf(final_path) == *dir &&
         D3ODivPathLastComponent(staged) ==
             D3ODivPathLastComponent(final_path) + D3ODIV_STAGED_SUFFIX &&
         lstat(staged.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Moves source to target (each relative to its directory descriptor, or AT_FDCWD),
// never over a file there, on every file system a pool lies on: a rename that refuses
// to replace; where the file system has none (a network file system refuses a rename
// with flags), a second name and then the first removed; where it has no second names
// either, a plain rename onto a name found free (target is the request's own, held in
// the registry or in a directory of its own: nothing else makes it meanwhile). 0 or the
// errno of the step that failed.
int MoveAt(int source_dir, const std::string& source, int target_dir, const std::string& target) {
  if (syscall(SYS_renameat2, source_dir, source.c_str(), target_dir, target.c_str(),
              RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (linkat(source_dir, source.c_str(), target_dir, target.c_str(), 0) == 0) {
    // Cut short here, the two names are one file: the next placement removes the staged.
    return unlinkat(source_dir, source.c_str(), 0) == 0 ? 0 : errno;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  struct stat st;
  if (fstatat(target_dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return renameat(source_dir, source.c_str(), target_dir, target.c_str()) == 0 ? 0 : errno;
}

// MoveAt between the directories of source and target, each reached by
// D3ODivHoldPoolTarget: a directory swapped for a link on the way leads the move
// nowhere. 0 or an errno (EPERM: a directory not reached so, logged).
int MoveStaged(const std::string& source, const std::string& target) {
  const std::string from_dir = D3ODivParentOf(source);
  const std::string to_dir = D3ODivParentOf(target);
  D3ODivHeldDir from, to;
  if (!D3ODivHoldPoolTarget(from_dir, &from) ||
      (to_dir != from_dir && !D3ODivHoldPoolTarget(to_dir, &to))) {
    return errno != 0 ? errno : EPERM;
  }
  return MoveAt(from.fd(), D3ODivPathLastComponent(source),
                to_dir == from_dir ? from.fd() : to.fd(), D3ODivPathLastComponent(target));
}

// kOldAside's fourth field where the file goes into a directory of the agent's own.
const char kInOwnDir[] = "dir";

// The aside directories this process made, held from their birth by descriptor and
// keyed by the path they were made at: the file set aside is found, and removed,
// through it whatever the directory's name has become. An entry goes with its
// directory.
struct HeldAside {
  std::shared_ptr<D3ODivFd> fd;
  bool told = false;  // found renamed once, and said so
};
std::mutex aside_lock;
std::map<std::string, HeldAside> aside_dirs;

std::shared_ptr<D3ODivFd> HeldAsideDir(const std::string& path) {
  std::lock_guard<std::mutex> guard(aside_lock);
  const auto found = aside_dirs.find(path);
  return found != aside_dirs.end() ? found->second.fd : nullptr;
}

// Where the directory open at fd is now, for a line that leaves something there.
std::string WhereNow(int fd) {
  char now[PATH_MAX];
  const ssize_t len = readlink(bl::BlFile::BlFdPath(fd).c_str(), now, sizeof(now) - 1);
  return len > 0 ? std::string(now, static_cast<size_t>(len)) : "an unknown place";
}

// The directory of identity among the entries of the directory open at parent, opened;
// its name there in *name. Not ok when none is.
D3ODivFd OpenDirByIdentity(int parent, const std::string& identity, std::string* name) {
  const int listed = fcntl(parent, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
  if (dir == nullptr) {
    if (listed >= 0) close(listed);
    return D3ODivFd();
  }
  rewinddir(dir);
  D3ODivFd found;
  while (struct dirent* entry = readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name == "." || entry_name == ".." ||
        (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
      continue;
    }
    struct stat st;
    if (fstatat(parent, entry_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || D3ODivStatIdentity(st) != identity) {
      continue;
    }
    // Renamed again between the look and the open: what is opened is checked again.
    found.Reset(
        openat(parent, entry_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (found.ok() && D3ODivFileIdentity(found.get()) == identity) {
      *name = entry_name;
      break;
    }
    found.Reset();
  }
  closedir(dir);
  return found;
}

// The directory of the agent's own that an old chain file is set aside into, held by
// descriptor: made by the agent, root's alone (no one else can add, rename or remove a
// name in it), on the file system of the directory it lies in, which is reached by
// D3ODivHoldPoolTarget. Closed with the object; the one made by this process stays
// held (aside_dirs) until it is removed. Another process takes it by its recorded
// identity, wherever its name is in that directory: a user who may write there can
// rename it (not move it elsewhere, nor remove it while it holds a file), and may put
// a directory of theirs at its name.
class AsideDir {
 public:
  // Opens old's directory (with make, makes it first where it is missing, and tells
  // made its identity); false with the errno in *err: ENOENT not there (an older
  // record's, by name); ESRCH the recorded one found nowhere in its pool directory, its
  // name free; EPERM a directory that is not the agent's own, the recorded one found
  // nowhere while another has its name, or a parent not reached safely.
  bool Open(const D3ODivOldAside& old, bool make, int* err,
            const D3ODivAsideDirMade& made = nullptr) {
    _key = D3ODivParentOf(old.aside);
    _name = D3ODivPathLastComponent(_key);
    _file = D3ODivPathLastComponent(old.aside);
    _place = D3ODivPathLastComponent(old.path);
    if (!D3ODivHoldPoolTarget(D3ODivParentOf(_key), &_parent)) {
      return Fail(err, errno == ENOENT ? ENOENT : EPERM);
    }
    _held = HeldAsideDir(_key);
    bool made_now = false;
    if (_held == nullptr && !old.dir_identity.empty()) {
      if (!OpenRecorded(old.dir_identity)) {
        if (NameTaken()) return Fail(err, EPERM);
        if (!make) return Fail(err, ESRCH);
        if (!MakeNew(err)) return false;
        made_now = true;
      }
    } else if (_held == nullptr) {
      if (make && mkdirat(_parent.fd(), _name.c_str(), 0700) == 0) {
        made_now = true;
      } else if (make && errno != EEXIST) {
        return Fail(err, errno);
      }
      _held = std::make_shared<D3ODivFd>(
          openat(_parent.fd(), _name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!_held->ok()) return Fail(err, errno == ENOTDIR || errno == ELOOP ? EPERM : errno);
    }
    struct stat st;
    if (fstat(fd(), &st) != 0) return Fail(err, errno);
    // Someone else's directory renamed to the name: not one the agent works in.
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
        st.st_dev != _parent.status().st_dev) {
      _held.reset();
      return Fail(err, EPERM);
    }
    _identity = D3ODivStatIdentity(st);
    // Its identity is recorded before anything moves into it; one taken by name (an
    // older record's) is recorded too, so that a later replay finds it as well.
    if (make && (made_now || old.dir_identity.empty()) && made && !made(_identity)) {
      if (made_now && NameLeadsHere()) unlinkat(_parent.fd(), _name.c_str(), AT_REMOVEDIR);
      _held.reset();
      return Fail(err, ECANCELED);
    }
    if (make) {
      std::lock_guard<std::mutex> guard(aside_lock);
      aside_dirs.emplace(_key, HeldAside{_held});
    }
    return true;
  }
  int fd() const { return _held->get(); }
  // The directory the old file lies in (and goes back to), held.
  int parent() const { return _parent.fd(); }
  const std::string& file() const { return _file; }
  const std::string& place() const { return _place; }
  // "<device>:<inode>" of the file set aside there, "" when none.
  std::string FileIdentity() const {
    struct stat st;
    return fstatat(fd(), _file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? D3ODivStatIdentity(st)
                                                                        : "";
  }
  // The file set aside as a path that leads to it through the descriptor held.
  std::string FileThroughDescriptor() const { return bl::BlFile::BlFdPath(fd(), _file); }
  // Where the directory is now: its name, or wherever it was renamed to.
  std::string Where() const { return NameLeadsHere() ? Path() : WhereNow(fd()); }
  // Removes the directory once it is empty, while its name still leads to it (a
  // directory another renamed there in between is removed only when empty: nothing of
  // theirs is lost). One renamed away is left, and the line says where.
  void RemoveIfEmpty() {
    const bool here = NameLeadsHere();
    if (here) {
      unlinkat(_parent.fd(), _name.c_str(), AT_REMOVEDIR);
    } else {
      ZO_LOG(Warn, "directory %s was renamed: left at %s", _key.c_str(), WhereNow(fd()).c_str());
    }
    // One renamed stays held for the request's last pass (its record's end), which
    // would otherwise take what now has its name for it.
    std::lock_guard<std::mutex> guard(aside_lock);
    const auto found = aside_dirs.find(_key);
    if (found == aside_dirs.end()) return;
    if (here || found->second.told) {
      aside_dirs.erase(found);
    } else {
      found->second.told = true;
    }
  }

  // The line of a directory that is not found where it was made: what was set aside
  // into it stays wherever that is.
  static std::string NotFound(const D3ODivOldAside& old, bool taken) {
    const std::string dir = D3ODivParentOf(old.aside);
    return "the set-aside files were not found in " + D3ODivParentOf(dir) + ": its directory " +
           D3ODivPathLastComponent(dir) +
           (taken ? " there is another's, and none of its entries is the one they were set "
                    "aside into"
                  : " is not there, nor under another name");
  }

 private:
  // The directory's path by the name it has now.
  std::string Path() const { return D3ODivParentOf(_key) + "/" + _name; }
  bool NameLeadsHere() const {
    struct stat st;
    return fstatat(_parent.fd(), _name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           D3ODivStatIdentity(st) == _identity;
  }
  bool NameTaken() const {
    struct stat st;
    return fstatat(_parent.fd(), _name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  }
  // The recorded directory, by its name first, else among its parent's entries (renamed
  // there); _name then is the name it has. Looked for twice: a listing can miss an
  // entry renamed while it runs.
  bool OpenRecorded(const std::string& identity) {
    for (int look = 0; look < 2; ++look) {
      auto by_name = std::make_shared<D3ODivFd>(
          openat(_parent.fd(), _name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (by_name->ok() && D3ODivFileIdentity(by_name->get()) == identity) {
        _held = by_name;
        return true;
      }
      std::string renamed;
      auto found =
          std::make_shared<D3ODivFd>(OpenDirByIdentity(_parent.fd(), identity, &renamed));
      if (found->ok()) {
        _held = found;
        _name = renamed;
        return true;
      }
    }
    return false;
  }
  // The recorded directory is gone (removed, as a replay's undo does once it is
  // empty): made again at its name.
  bool MakeNew(int* err) {
    if (mkdirat(_parent.fd(), _name.c_str(), 0700) != 0) return Fail(err, errno);
    _held = std::make_shared<D3ODivFd>(
        openat(_parent.fd(), _name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return _held->ok() || Fail(err, errno);
  }
  bool Fail(int* err, int value) {
    *err = value;
    return false;
  }
  D3ODivHeldDir _parent;
  std::shared_ptr<D3ODivFd> _held;
  // _key: the path it was made at (aside_dirs' key); _name: its name now.
  std::string _key, _name, _file, _place, _identity;
};

// A staged volume placed by the replay, now or before the interruption.
void Place(R3IDizOreriInterface& intf, const std::string& staged, const std::string& final_path,
           D3ODivRecordReplay& replay) {
  struct stat st;
  if (lstat(staged.c_str(), &st) != 0 && errno == ENOENT &&
      lstat(final_path.c_str(), &st) == 0) {
    // Placed before the interruption, perhaps with libvirt still listing the staged name.
    D3ODivRefreshPoolOfPath(intf, final_path);
    return;
  }
  std::string why;
  if (D3ODivPlaceStagedVolume(intf, staged, final_path, &why)) {
    ++replay.volumes;
    return;
  }
  replay.Later("staged volume " + staged + " not placed: " + why);
}

// What the swap of replay.lines would overwrite or delete that is not what it recorded:
// a disk of the definition it defines that another domain names now (a disk the point
// lacks included), a file at a staged volume's place that is neither the replaced disk
// nor the staged volume, an old chain file made anew. "" when there is none. Records
// written before identities were recorded are checked by the other domains alone.
std::string TakenSinceTheSwap(R3IDizOreriInterface& intf, const D3ODivRecordReplay& replay,
                              const D3ODivSavedDefinition& saved) {
  std::string taken;
  const int other =
      saved.xml.empty() ? 0 : D3ODivDiskOfAnotherDomain(intf, saved.vm_uuid, saved.xml, &taken);
  if (other < 0) return "the other domains' disks cannot be read";
  if (other == 1) return "disk " + taken + " of vm " + saved.vm_uuid + " is another domain's now";
  // An old file's name may lead to a place the swap has filled already (the same name, or
  // another name of it): the staged volume found there is the swap's own.
  std::set<std::string> staged;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged && r.fields.size() >= 5 && !r.at(4).empty()) {
      staged.insert(r.at(4));
    }
  }
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged && r.fields.size() >= 5) {
      const std::string there = IdentityOfPath(r.at(1));
      if (!there.empty() && there != r.at(3) && there != r.at(4)) {
        return "the file at " + r.at(1) + " is not the disk the restore replaces";
      }
      const std::string staged_now = IdentityOfPath(r.at(0));
      if (!staged_now.empty() && !r.at(4).empty() && staged_now != r.at(4)) {
        return "staged volume " + r.at(0) + " is not the file the restore made";
      }
    }
    if (r.kind == Journal::kOldFile && r.fields.size() >= 2) {
      const std::string there = IdentityOfPath(r.at(0));
      if (!there.empty() && there != r.at(1) && staged.count(there) == 0) {
        return "old chain file " + r.at(0) + " is not the file the restore recorded";
      }
    }
  }
  return "";
}


// A staged volume's new name when its place is another's now: beside it, visible, with
// "restored" and the time in it before the extension ("base.img" ->
// "base.restored-1765843200.img"), so that an operator sees which file it is.
std::string RestoredNameFor(const std::string& final_path, int attempt) {
  const std::string name = D3ODivPathLastComponent(final_path);
  const size_t dot = name.rfind('.');
  const bool ext = dot != std::string::npos && dot > 0;
  std::string mark = ".restored-" + std::to_string(static_cast<long long>(time(nullptr)));
  if (attempt > 0) mark += "-" + std::to_string(attempt);
  return D3ODivParentOf(final_path) + "/" + (ext ? name.substr(0, dot) : name) + mark +
         (ext ? name.substr(dot) : "");
}

// Rewrites each file disk source of xml that resolves to from into to; false when the
// document is no domain.
bool RenameDiskSource(std::string* xml, const std::string& from, const std::string& to) {
  bl::BlMarkup doc;
  if (!doc.SetDoc(*xml)) return false;
  doc.ResetPos();
  if (!doc.FindElem("domain") || !doc.IntoElem() || !doc.FindElem("devices") ||
      !doc.IntoElem()) {
    return false;
  }
  while (doc.FindElem("disk")) {
    if (!doc.IntoElem()) continue;
    if (doc.FindElem("source")) {
      std::string resolved;
      const std::string file = doc.GetAttrib("file");
      if (!file.empty() && (file == from || (D3ODivResolveOriginPath(file, &resolved) &&
                                             resolved == from))) {
        doc.SetAttrib("file", to.c_str());
      }
    }
    doc.OutOfElem();
  }
  *xml = doc.GetDoc();
  return true;
}

// Defines the swap's saved definition, through the one gate for definitions at start-up
// too (the record was written by the agent, but what it holds came from a backup
// point), and marks the replay completed; false, with the record kept, when it fails.
bool DefineSaved(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                 const D3ODivSavedDefinition& saved, const D3ODivDefinitionFilter& filter) {
  const std::string filtered = saved.xml.empty() ? "" : filter(intf, saved);
  if (filtered.empty() || !intf.CreateVm(filtered)) {
    ZO_LOG(Error, "define the restored vm failed");
    replay.Later("the restored vm is not defined");
    return false;
  }
  replay.completed = true;
  return true;
}

// A free name beside final for its restored disk (RestoredNameFor): nothing there, and
// no other domain names it; "" when none is found.
std::string NewNameBeside(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                          const std::string& final_path, D3ODivHostInventory* others) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = RestoredNameFor(final_path, attempt);
    std::string user;
    if (IdentityOfPath(name).empty() &&
        D3ODivOtherDomainOfFile(intf, vm_uuid, name, &user, others) != 1) {
      return name;
    }
  }
  return "";
}

// Copies the data of fd_in (size bytes) into fd_out, holes left as holes: a clone where
// the file system shares blocks, else each extent of data. 0 or the errno.
int CopyData(int fd_in, int fd_out, off_t size) {
  if (ioctl(fd_out, FICLONE, fd_in) == 0) return 0;
  if (ftruncate(fd_out, size) != 0) return errno;
  std::vector<char> buffer(1 << 20);
  for (off_t at = 0; at < size;) {
    if (!D3ODivWorkGoesOn()) return ECANCELED;
    off_t data = lseek(fd_in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) return 0;  // only a hole is left
    if (data < 0 && errno != EINVAL) return errno;
    if (data < 0) data = at;  // no extents told: all of it is data
    off_t hole = lseek(fd_in, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (at = data; at < hole;) {
      const ssize_t got = pread(fd_in, buffer.data(),
                                std::min<off_t>(static_cast<off_t>(buffer.size()), hole - at), at);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return got < 0 ? errno : EIO;
      for (ssize_t put = 0; put < got;) {
        const ssize_t n = pwrite(fd_out, buffer.data() + put, got - put, at + put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        put += n;
      }
      at += got;
      if (!D3ODivWorkGoesOn()) return ECANCELED;  // each write renews the deadline
    }
  }
  return 0;
}

// kBeside's fourth field on the lines of a copy made under its new name: the file there
// (identity "" before the create) is partial until a line of three fields follows.
const char kBesidePart[] = "part";

bool IsPartialBeside(const D3ODivRecordLine& r) {
  return r.kind == Journal::kBeside && r.fields.size() >= 4 && r.at(3) == kBesidePart;
}

// What a copy beside ended with, read by the replay once the copy's work returned.
struct BesideCopy {
  std::string why;  // "" when the copy is named target, whole
};

// Names out, filled and synced, target in the record first; a commit step: never once
// the copy was given up. False with errno.
bool NameCopy(D3ODivRecordReplay& replay, int out, const std::string& final_path,
              const D3ODivHeldDir& dir, const std::string& target) {
  const std::string name = D3ODivPathLastComponent(target);
  return D3ODivCommitStep([&] {
    if (!replay.Record(Journal::kBeside, {final_path, target, D3ODivFileIdentity(out)})) {
      errno = EIO;
      return false;
    }
    return linkat(out, "", dir.fd(), name.c_str(), AT_EMPTY_PATH) == 0 ||
           (errno != EEXIST && linkat(AT_FDCWD, bl::BlFile::BlFdPath(out).c_str(), dir.fd(),
                                      name.c_str(), AT_SYMLINK_FOLLOW) == 0);
  });
}

// name of dir is still the file of identity: then removed.
bool UnlinkIfStill(const D3ODivHeldDir& dir, const std::string& name,
                   const std::string& identity) {
  struct stat st;
  return fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         D3ODivStatIdentity(st) == identity && unlinkat(dir.fd(), name.c_str(), 0) == 0;
}

// Creates target for the copy where no file without a name can be made (a network file
// system): exclusively, no link followed, recorded before the create and again with its
// identity before any data, so that a kill mid-copy leaves a line the replay removes it
// by (RemovePartialCopy). The descriptor, or -1 with *why.
int CreateNamedCopy(D3ODivRecordReplay& replay, const std::string& final_path,
                    const D3ODivHeldDir& dir, const std::string& target, std::string* identity,
                    std::string* why) {
  if (!D3ODivCommitStep([&] {
        return replay.Record(Journal::kBeside, {final_path, target, "", kBesidePart});
      })) {
    *why = "its copy cannot be recorded";
    return -1;
  }
  const std::string name = D3ODivPathLastComponent(target);
  const int out = openat(dir.fd(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st;
  if (out < 0 || fstat(out, &st) != 0) {
    *why = "its copy not made as " + target + ", err:" + std::to_string(errno);
    if (out >= 0) close(out);
    return -1;
  }
  *identity = D3ODivStatIdentity(st);
  if (!D3ODivCommitStep([&] {
        return replay.Record(Journal::kBeside, {final_path, target, *identity, kBesidePart});
      })) {
    // Not recorded: the empty file goes now, while its name still holds it.
    UnlinkIfStill(dir, name, *identity);
    close(out);
    *why = "its copy cannot be recorded";
    return -1;
  }
  return out;
}

// The copy of CopyBeside, on the work's own thread: every use of replay is a commit step,
// so that a copy given up touches neither the record nor a name again (its record says
// what is left).
void CopyBesideWork(D3ODivRecordReplay& replay, const std::string& final_path,
                    const std::string& identity, const std::string& target, BesideCopy* copy) {
  // The copy is made beside the disk, in its directory held: no name below is followed.
  D3ODivHeldDir dir;
  if (D3ODivParentOf(target) != D3ODivParentOf(final_path) ||
      !D3ODivHoldPoolTarget(D3ODivParentOf(target), &dir)) {
    copy->why = "its directory " + D3ODivParentOf(target) + " is not reached safely";
    return;
  }
  const int in = openat(dir.fd(), D3ODivPathLastComponent(final_path).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode) ||
      D3ODivStatIdentity(st) != identity) {
    if (in >= 0) close(in);
    copy->why = final_path + " is no longer the restored disk";
    return;
  }
  int out = openat(dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, st.st_mode & 0777);
  const bool named = out < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
  std::string made_id;
  if (named) {
    out = CreateNamedCopy(replay, final_path, dir, target, &made_id, &copy->why);
  } else if (out < 0) {
    copy->why = "no file without a name can be made beside it, err:" + std::to_string(errno);
  }
  if (out >= 0) {
    const int err = CopyData(in, out, st.st_size);
    struct stat made;
    D3ODivFileAccess access;
    std::string denied;
    if (err != 0 || !D3ODivWorkGoesOn() || !D3ODivReadFileAccess(in, &access) ||
        !D3ODivGiveFileAccess(out, access, &denied) || fsync(out) != 0 ||
        fstat(out, &made) != 0) {
      copy->why = "its copy failed, err:" + std::to_string(err != 0 ? err : errno);
      // A partial copy under its name goes now while it is still the one made; given
      // up, it stays for the record's replay to remove.
      if (named) {
        D3ODivCommitStep(
            [&] { return UnlinkIfStill(dir, D3ODivPathLastComponent(target), made_id); });
      }
    } else if (named ? !D3ODivCommitStep([&] {
                 return replay.Record(Journal::kBeside, {final_path, target, made_id});
               })
                     : !NameCopy(replay, out, final_path, dir, target)) {
      copy->why = "its copy not named " + target + ", err:" + std::to_string(errno);
    } else {
      fsync(dir.fd());
    }
    close(out);
  }
  close(in);
}

// A copy of the restored disk placed at final_path (still the file of identity), whose
// place another domain names now, made under target: filled as a file without a name in
// that directory, recorded (kBeside with its identity), then named, never over a file
// there, so that a kill before the name leaves nothing; where the file system has no
// such files, created under target exclusively and recorded before any data
// (CreateNamedCopy). Bounded on its storage as other work there: a pool that stops
// answering costs this replay alone, and the record stays. "" or the reason it was not
// made.
std::string CopyBeside(D3ODivRecordReplay& replay, const std::string& final_path,
                       const std::string& identity, const std::string& target) {
  auto copy = std::make_shared<BesideCopy>();
  const bool answered = D3ODivCallOnStorageOf(
      target, D3ODivReplayTimeout(), copy, [&replay, final_path, identity, target, copy] {
        CopyBesideWork(replay, final_path, identity, target, copy.get());
      });
  // Given up, the work may still run and write copy: nothing of it is read.
  return answered ? copy->why
                  : "its copy did not end within " + std::to_string(D3ODivReplayTimeout()) +
                        " s (its storage does not answer)";
}

// A partial copy beside (IsPartialBeside) that no later line of its name says whole,
// removed while its name still holds the file recorded; one whose identity was never
// recorded is not known to be the replay's and stays. False when it stays for a retry.
bool RemovePartialCopy(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  if (!IsPartialBeside(step)) return true;
  const std::string& name = step.at(1);
  const std::string& identity = step.at(2);
  const bool whole = std::any_of(replay.lines.begin(), replay.lines.end(), [&](const auto& r) {
    return r.kind == Journal::kBeside && r.fields.size() == 3 && r.at(1) == name &&
           r.at(2) == identity;
  });
  if (whole || identity.empty()) return true;
  // A copy given up on a pool that still hangs may still be under way: left to it.
  if (D3ODivStorageHangs(D3ODivStorageKeyOf(name))) {
    replay.Later("partial copy " + name + " of a restored disk left: its storage still does "
                 "not answer");
    return false;
  }
  D3ODivHeldDir dir;
  if (!D3ODivHoldPoolTarget(D3ODivParentOf(name), &dir)) {
    if (errno == ENOENT) return true;
    replay.Later("partial copy " + name + " of a restored disk left: its directory is not "
                 "reached safely");
    return false;
  }
  struct stat st;
  const std::string file = D3ODivPathLastComponent(name);
  if (fstatat(dir.fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      D3ODivStatIdentity(st) != identity) {
    return true;
  }
  if (unlinkat(dir.fd(), file.c_str(), 0) != 0 && errno != ENOENT) {
    replay.Later("partial copy " + name + " of a restored disk not removed, err:" +
                 std::to_string(errno));
    return false;
  }
  ZO_LOG(Warn, "partial copy %s of a restored disk, cut short, removed", name.c_str());
  return true;
}

// The swap of a record whose old files were set aside (see D3ODivCompleteSwap).
void CompleteAsideSwap(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                       D3ODivSavedDefinition& saved, const std::vector<std::string>& staged,
                       const D3ODivDefinitionFilter& filter) {
  std::vector<std::string> staged_ids;
  std::vector<D3ODivOldAside> asides;
  std::set<std::string> old_ids;
  // A new name a replay cut short gave a restored disk: place -> (name, identity there).
  std::map<std::string, std::pair<std::string, std::string>> given;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged) staged_ids.push_back(r.at(4));
    if (r.kind == Journal::kOldAside && !D3ODivIsAsideDirLine(r)) {
      asides.push_back(D3ODivOldAsideOf(r, replay.lines));
      old_ids.insert(asides.back().identity);
    }
    if (r.kind == Journal::kBeside && !IsPartialBeside(r)) given[r.at(0)] = {r.at(1), r.at(2)};
  }
  // A copy a kill cut short goes before anything else: the copy is made again.
  for (const D3ODivRecordLine& r : replay.lines) {
    if (!RemovePartialCopy(replay, r)) return;
  }
  // A swapped staging name is never placed, nor the VM defined on it (the replay takes
  // such a swap back: D3ODivTakeBackSwap).
  const std::string swapped = D3ODivSwappedStagedName(replay.lines);
  if (!swapped.empty()) {
    replay.Later("staged volume " + swapped + " is not the file the restore made: "
                 "nothing of the swap done");
    return;
  }
  D3ODivRequestInventory inventory;
  D3ODivHostInventory& others = inventory.For(intf, saved.vm_uuid);
  std::vector<How> how;
  std::vector<std::string> targets;
  if (!ChooseTargets(intf, replay, saved, staged, staged_ids, given, old_ids, others, how,
                     targets) ||
      !OtherDisksKept(intf, replay, saved) ||
      !SetAsideAgain(intf, replay, saved, asides, others)) {
    return;
  }
  PlaceRestored(intf, replay, saved, staged, staged_ids, how, targets);
  if (!replay.later.empty() || !DefineSaved(intf, replay, saved, filter)) return;
  D3ODivKeepOldSnapshots(replay, saved);
  RemoveOldChain(intf, replay, saved, asides, inventory);
}

bool ChooseTargets(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   D3ODivSavedDefinition& saved, const std::vector<std::string>& staged,
                   const std::vector<std::string>& staged_ids,
                   const std::map<std::string, std::pair<std::string, std::string>>& given,
                   const std::set<std::string>& old_ids, D3ODivHostInventory& others,
                   std::vector<How>& how, std::vector<std::string>& targets) {
  const std::vector<std::string>& finals = saved.paths;
  // Each restored disk's place: free, its old file (put back by an undo that could not
  // define the VM again), or the staged volume placed before; anything else, or a name
  // another domain uses or may use now, is someone else's: the disk takes a new name,
  // the staged volume moved there, or the one placed before copied (it is that domain's
  // disk now). A new name given before that holds the restored disk is kept.
  how.assign(finals.size(), kInPlace);
  targets = finals;
  for (size_t i = 0; i < finals.size() && i < staged_ids.size(); ++i) {
    const auto before = given.find(finals[i]);
    if (before != given.end() && !before->second.second.empty() &&
        IdentityOfPath(before->second.first) == before->second.second) {
      how[i] = kNamedBefore;
      targets[i] = before->second.first;
    } else {
      const std::string there = IdentityOfPath(finals[i]);
      const bool placed = !there.empty() && there == staged_ids[i];
      std::string user;
      if (!there.empty() && !placed && old_ids.count(there) == 0) {
        how[i] = kMove;
      } else if (D3ODivOtherDomainOfFile(intf, saved.vm_uuid, finals[i], &user, &others) != 0) {
        how[i] = placed ? kCopy : kMove;
      } else {
        continue;
      }
      targets[i] = NewNameBeside(intf, saved.vm_uuid, finals[i], &others);
    }
    if (targets[i].empty() || !RenameDiskSource(&saved.xml, finals[i], targets[i])) {
      replay.Later("no new name for the restored disk " + staged[i] + ": nothing of the swap done");
      return false;
    }
  }
  return true;
}

bool OtherDisksKept(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                    const D3ODivSavedDefinition& saved) {
  // The definition's other disks (those the point lacks) stay as they were: none may be
  // another domain's now.
  std::string taken;
  const int other =
      saved.xml.empty() ? 0 : D3ODivDiskOfAnotherDomain(intf, saved.vm_uuid, saved.xml, &taken);
  if (other != 0) {
    const std::string why = other < 0 ? "the other domains' disks cannot be read"
                                      : "disk " + taken + " of vm " + saved.vm_uuid +
                                            " is another domain's now";
    ZO_LOG(Error, "the swap of vm %s is not completed: %s", saved.vm_uuid.c_str(), why.c_str());
    replay.Later(why + ": nothing of the swap done");
    return false;
  }
  return true;
}

bool SetAsideAgain(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   const D3ODivSavedDefinition& saved, const std::vector<D3ODivOldAside>& asides,
                   D3ODivHostInventory& others) {
  // Old files an undo put back go aside again.
  for (const D3ODivOldAside& old : asides) {
    if (old.identity.empty() || IdentityOfPath(old.path) != old.identity ||
        D3ODivAsideIdentity(old) == old.identity) {
      continue;
    }
    // One another domain took meanwhile stays where it is, and is not removed.
    std::string user;
    const int used = D3ODivOtherDomainOfFile(intf, saved.vm_uuid, old.path, &user, &others);
    if (used < 0) {
      replay.Later("the other domains' disks cannot be read");
      return false;
    }
    if (used == 1) continue;
    const int err = D3ODivSetOldFileAside(old, [&](const std::string& dir_identity) {
      D3ODivOldAside made = old;
      made.dir_identity = dir_identity;
      return replay.Record(Journal::kOldAside, D3ODivAsideDirFields(made));
    });
    if (err != 0) {
      replay.Later("old chain file " + old.path + " not set aside again, err:" +
                   std::to_string(err));
      return false;
    }
  }
  return true;
}

void PlaceRestored(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                   D3ODivSavedDefinition& saved, const std::vector<std::string>& staged,
                   const std::vector<std::string>& staged_ids, const std::vector<How>& how,
                   const std::vector<std::string>& targets) {
  std::vector<std::string>& finals = saved.paths;
  for (size_t i = 0; i < finals.size(); ++i) {
    std::string why;
    if (how[i] == kInPlace) {
      if (IdentityOfPath(finals[i]) == staged_ids[i] && IdentityOfPath(staged[i]).empty()) {
        D3ODivRefreshPoolOfPath(intf, finals[i]);
      } else if (D3ODivPlaceStagedVolume(intf, staged[i], finals[i], &why, true)) {
        ++replay.volumes;
      } else {
        replay.Later("staged volume " + staged[i] + " not placed: " + why);
      }
      continue;
    }
    if (how[i] == kMove) {
      const int err = !replay.Record(Journal::kBeside, {finals[i], targets[i], staged_ids[i]})
                          ? -1
                          : MoveStaged(staged[i], targets[i]);
      if (err != 0) {
        why = err < 0 ? "cannot be recorded" : "err:" + std::to_string(err);
        replay.Later("staged volume " + staged[i] + " not moved to " + targets[i] + ", " + why);
        continue;
      }
    } else if (how[i] == kCopy) {
      why = CopyBeside(replay, finals[i], staged_ids[i], targets[i]);
      if (!why.empty()) {
        replay.Later("restored disk " + finals[i] + ", another domain's now, not copied: " + why);
        continue;
      }
    }
    D3ODivRefreshPoolOfPath(intf, targets[i]);
    if (how[i] != kNamedBefore) ++replay.volumes;
    ZO_LOG(Warn, "vm %s: %s, the place of its restored disk, is another's now: the vm is "
           "defined on %s under the new name %s", saved.vm_uuid.c_str(), finals[i].c_str(),
           how[i] == kCopy ? "a copy of its restored disk" : "its restored disk",
           targets[i].c_str());
    finals[i] = targets[i];
  }
}

void RemoveOldChain(R3IDizOreriInterface& intf, D3ODivRecordReplay& replay,
                    const D3ODivSavedDefinition& saved, const std::vector<D3ODivOldAside>& asides,
                    D3ODivRequestInventory& inventory) {
  // The old chain goes only now. One another domain uses now is that domain's; one that
  // will not go keeps the record, marked completed: whatever is defined later, its
  // replay only removes what is left (a kill before the mark: the VM carries the swap's).
  replay.Record(Journal::kCompleted, {""});
  inventory.Forget();
  for (const D3ODivOldAside& old : asides) {
    std::string why;
    const D3ODivAsideEnd end = D3ODivRemoveOldAside(&intf, saved.vm_uuid, old, &why,
                                                    &inventory.For(intf, saved.vm_uuid));
    if (end == D3ODivAsideEnd::kLeft) {
      ZO_LOG(Warn, "vm %s: old chain file %s left: %s", saved.vm_uuid.c_str(),
             old.aside.c_str(), why.c_str());
    } else if (end == D3ODivAsideEnd::kKept) {
      replay.Later("old chain file " + old.aside + " not removed: " + why);
    }
  }
}

}  // namespace

std::string D3ODivIdentityOfPath(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? D3ODivStatIdentity(st) : "";
}

void D3ODivSetDefinitionFilter(D3ODivDefinitionFilter filter) {
  std::lock_guard<std::mutex> guard(filter_lock);
  definition_filter = std::move(filter);
}

bool D3ODivStagedVolumePlaceable(const std::string& staged, const std::string& final_path) {
  std::string dir;
  return StagedBesideItsPlace(staged, final_path, &dir) && access(dir.c_str(), W_OK) == 0;
}

bool D3ODivPlaceStagedVolume(R3IDizOreriInterface& intf, const std::string& staged,
                             const std::string& final_path, std::string* why, bool keep_there) {
  std::string dir;
  const auto failed = [&](const std::string& reason) {
    if (why != nullptr) {
      *why = reason;
    } else {
      ZO_LOG(Error, "%s", reason.c_str());
    }
    return false;
  };
  if (!StagedBesideItsPlace(staged, final_path, &dir)) {
    return failed("place staged volume " + staged + " refused: not a file beside " +
                  final_path);
  }
  const std::string source = dir + "/" + D3ODivPathLastComponent(staged);
  const std::string target = dir + "/" + D3ODivPathLastComponent(final_path);
  // Every look and move below goes through the directory held.
  D3ODivHeldDir held;
  if (!D3ODivHoldPoolTarget(dir, &held)) {
    return failed("place staged volume " + staged + " refused: its directory " + dir +
                  " is not reached safely");
  }
  const std::string source_name = D3ODivPathLastComponent(staged);
  const std::string target_name = D3ODivPathLastComponent(final_path);
  struct stat staged_st, final_st;
  const bool final_exists =
      fstatat(held.fd(), target_name.c_str(), &final_st, AT_SYMLINK_NOFOLLOW) == 0;
  if (final_exists &&
      fstatat(held.fd(), source_name.c_str(), &staged_st, AT_SYMLINK_NOFOLLOW) == 0 &&
      staged_st.st_dev == final_st.st_dev && staged_st.st_ino == final_st.st_ino) {
    // A placement cut short between its two names: the volume is in its place already.
    if (unlinkat(held.fd(), source_name.c_str(), 0) != 0 && errno != ENOENT) {
      return failed("remove staged name " + source + " failed, err:" + std::to_string(errno));
    }
  } else {
    // The old disk whose deletion an interruption cut short goes now.
    if (final_exists && !keep_there && intf.IsStorageVolume(final_path)) {
      intf.DeleteVolume(final_path);
    }
    const int err = MoveAt(held.fd(), source_name, held.fd(), target_name);
    if (err != 0) {
      return failed("move staged volume " + source + " to " + target +
                    " failed, err:" + std::to_string(err));
    }
  }
  // libvirt still lists the staged name until its pool is refreshed.
  D3ODivRefreshPoolOfPath(intf, target);
  return true;
}

bool D3ODivMoveBackMisplaced(const std::string& final_path, const std::string& staged,
                             std::string* why) {
  const int err = MoveStaged(final_path, staged);
  if (err == 0) return true;
  *why = "another's file moved to " + final_path + " not moved back, err:" + std::to_string(err);
  return false;
}

void D3ODivRefreshPoolOfPath(R3IDizOreriInterface& intf, const std::string& path) {
  std::vector<D3ODivStoragePool> pools;
  intf.GetAllActiveStoragePoolInfo(pools);
  const D3ODivStoragePool* pool = D3ODivPoolOfVolume(intf, pools, path);
  if (pool != nullptr) intf.RefreshPool(pool->_pool_uuid);
}

std::vector<std::string> D3ODivSetAsideFields(const std::string& vm_uuid, const std::string& xml,
                                              const std::vector<std::string>& old_files) {
  std::vector<std::string> fields{vm_uuid, xml};
  for (const std::string& path : old_files) {
    fields.push_back(path);
    fields.push_back(IdentityOfPath(path));
  }
  return fields;
}

bool D3ODivSetAsideFilesKept(const std::vector<std::string>& fields) {
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    if (IdentityOfPath(fields[i]) != fields[i + 1]) return false;
  }
  return true;
}

std::vector<std::string> D3ODivOldAsideFields(const D3ODivOldAside& old) {
  std::vector<std::string> fields{old.path, old.aside, old.identity};
  if (old.own_dir) fields.push_back(kInOwnDir);
  return fields;
}

std::vector<std::string> D3ODivAsideDirFields(const D3ODivOldAside& old) {
  return {old.path, old.aside, old.identity, kInOwnDir, old.dir_identity};
}

bool D3ODivIsAsideDirLine(const D3ODivRecordLine& step) {
  return step.kind == Journal::kOldAside && step.fields.size() >= 5;
}

D3ODivOldAside D3ODivOldAsideOf(const D3ODivRecordLine& step,
                                const std::vector<D3ODivRecordLine>& lines) {
  D3ODivOldAside old{step.at(0), step.at(1), step.at(2), step.at(3) == kInOwnDir, ""};
  for (const D3ODivRecordLine& r : lines) {
    if (D3ODivIsAsideDirLine(r) && r.at(1) == old.aside) old.dir_identity = r.at(4);
  }
  return old;
}

std::vector<D3ODivOldAside> D3ODivOldAsidesOf(const std::vector<D3ODivRecordLine>& lines) {
  std::vector<D3ODivOldAside> asides;
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == Journal::kOldAside && !D3ODivIsAsideDirLine(r)) {
      asides.push_back(D3ODivOldAsideOf(r, lines));
    }
  }
  return asides;
}

D3ODivOldAside D3ODivNewOldAside(const std::string& path) {
  return {path,
          D3ODivParentOf(path) + "/.zo-old-" + D3ODivRandomName(8) + "/" +
              D3ODivPathLastComponent(path),
          IdentityOfPath(path), true, ""};
}

int D3ODivSetOldFileAside(const D3ODivOldAside& old, const D3ODivAsideDirMade& made) {
  if (!old.own_dir) return MoveStaged(old.path, old.aside);
  AsideDir dir;
  int err = 0;
  if (!dir.Open(old, true, &err, made)) return err;
  return MoveAt(dir.parent(), dir.place(), dir.fd(), dir.file());
}

std::string D3ODivAsideIdentity(const D3ODivOldAside& old) {
  if (!old.own_dir) return IdentityOfPath(old.aside);
  AsideDir dir;
  int err = 0;
  return dir.Open(old, false, &err) ? dir.FileIdentity() : "";
}

bool D3ODivPutOldFileBack(R3IDizOreriInterface* intf, const std::string& vm_uuid,
                          const D3ODivOldAside& old, std::string* why) {
  if (old.identity.empty()) return true;  // nothing was there to set aside
  AsideDir dir;
  int err = 0;
  const bool own = old.own_dir && dir.Open(old, false, &err);
  const std::string there = IdentityOfPath(old.path);
  const std::string aside =
      !old.own_dir ? IdentityOfPath(old.aside) : own ? dir.FileIdentity() : "";
  if (there == old.identity) {
    // Back already; a move cut short between its two names leaves the hidden one too.
    if (aside == old.identity &&
        (own ? unlinkat(dir.fd(), dir.file().c_str(), 0) : unlink(old.aside.c_str())) != 0 &&
        errno != ENOENT) {
      *why = "second name " + old.aside + " of " + old.path + " not removed, err:" +
             std::to_string(errno);
      return false;
    }
    if (own) dir.RemoveIfEmpty();
    return true;
  }
  if (aside != old.identity) {
    *why = "old chain file " + old.path + " set aside as " + old.aside + " is not there";
    if (old.own_dir && !own && !old.dir_identity.empty() && (err == ESRCH || err == EPERM)) {
      *why += ": " + AsideDir::NotFound(old, err == EPERM);
    }
    return false;
  }
  if (!there.empty()) {
    *why = "old chain file " + old.path + " cannot be put back: another file has its name";
    return false;
  }
  // A place another domain names now is that domain's: the file stays aside, and so does
  // its record, until an operator settles it. (Its own place a moment ago: a domain whose
  // files are not all known is no reason to keep the VM from its disks.)
  std::string domain;
  if (intf == nullptr) {
    *why = "old chain file " + old.path + " is not put back: no libvirt connection to tell "
           "whether another domain names its place";
    return false;
  }
  if (D3ODivOtherDomainOfFile(*intf, vm_uuid, old.path, &domain) == 1) {
    *why = "old chain file " + old.path + " is not put back: domain " + domain +
           " names its place now";
    return false;
  }
  err = own ? MoveAt(dir.fd(), dir.file(), dir.parent(), dir.place())
            : MoveStaged(old.aside, old.path);
  if (err != 0) {
    *why = "old chain file " + old.path + " not put back, err:" + std::to_string(err);
    return false;
  }
  if (own) dir.RemoveIfEmpty();
  return true;
}

D3ODivAsideEnd D3ODivRemoveOldAside(R3IDizOreriInterface* intf, const std::string& vm_uuid,
                                    const D3ODivOldAside& old, std::string* why,
                                    D3ODivHostInventory* others) {
  if (!old.own_dir) {
    // Set aside by an earlier version under a name in a directory others may write: a
    // file renamed over that name would be removed in its place.
    if (IdentityOfPath(old.aside).empty()) return D3ODivAsideEnd::kRemoved;
    *why = "set aside by an earlier version where others may rename files over it, it is "
           "left for an operator to remove";
    return D3ODivAsideEnd::kLeft;
  }
  AsideDir dir;
  int err = 0;
  if (!dir.Open(old, false, &err)) {
    // Its name free and it found nowhere in its pool directory: removed (by an earlier
    // pass; no one but root can move it out of there, others remove it only when empty).
    if (err == ENOENT || err == ESRCH) return D3ODivAsideEnd::kRemoved;
    // Another directory at its name: nothing is emptied, and the line says where its
    // files were to be.
    if (err == EPERM && !old.dir_identity.empty()) {
      *why = AsideDir::NotFound(old, true);
      return D3ODivAsideEnd::kLeft;
    }
    *why = err == EPERM ? D3ODivParentOf(old.aside) + " is not the agent's directory"
                        : "its directory cannot be opened, err:" + std::to_string(err);
    return err == EPERM ? D3ODivAsideEnd::kLeft : D3ODivAsideEnd::kKept;
  }
  const std::string aside = dir.FileIdentity();
  if (aside.empty()) {
    dir.RemoveIfEmpty();
    return D3ODivAsideEnd::kRemoved;
  }
  // A line that leaves the file says where it is now: the directory may have been
  // renamed since.
  const std::string at = "; it is at " + dir.Where() + "/" + dir.file();
  if (aside != old.identity) {
    *why = old.aside + " is not the file set aside" + at;
    return D3ODivAsideEnd::kLeft;
  }
  // Another domain may have been defined on it while it waited (by any of its names).
  std::string domain;
  const int used = intf == nullptr ? -1
                                   : D3ODivOtherDomainOfFile(*intf, vm_uuid,
                                                             dir.FileThroughDescriptor(),
                                                             &domain, others);
  if (used == 1) {
    *why = "domain " + domain + " uses it now" + at;
    return D3ODivAsideEnd::kLeft;
  }
  if (used < 0) {
    *why = intf == nullptr ? "no libvirt connection to tell whether another domain uses it"
                           : "the other domains' disks cannot be read";
    return D3ODivAsideEnd::kKept;
  }
  if (unlinkat(dir.fd(), dir.file().c_str(), 0) != 0 && errno != ENOENT) {
    *why = "err:" + std::to_string(errno);
    return D3ODivAsideEnd::kKept;
  }
  dir.RemoveIfEmpty();
  D3ODivRefreshPoolOfPath(*intf, old.path);
  return D3ODivAsideEnd::kRemoved;
}

bool D3ODivUndoStagedSwap(R3IDizOreriInterface& intf, const D3ODivStagedSwap& swap,
                          std::string* why) {
  std::string first;
  const auto failed = [&first](const std::string& reason) {
    if (first.empty()) first = reason;
  };
  for (auto p = swap.places.rbegin(); p != swap.places.rend(); ++p) {
    if (p->identity.empty() || IdentityOfPath(p->staged) == p->identity) continue;  // not placed
    if (IdentityOfPath(p->final) != p->identity) {
      failed("restored volume " + p->staged + " is neither staged nor placed");
      continue;
    }
    const int err = MoveStaged(p->final, p->staged);
    if (err != 0) {
      failed("restored volume " + p->final + " not moved back, err:" + std::to_string(err));
      continue;
    }
    D3ODivRefreshPoolOfPath(intf, p->final);
  }
  for (auto old = swap.asides.rbegin(); old != swap.asides.rend(); ++old) {
    std::string reason;
    if (!D3ODivPutOldFileBack(&intf, swap.vm_uuid, *old, &reason)) {
      failed(reason);
    } else {
      D3ODivRefreshPoolOfPath(intf, old->path);
    }
  }
  if (first.empty() && !swap.aside_xml.empty() && intf.HasDomain(swap.vm_uuid) != 1) {
    std::string taken;
    switch (D3ODivDefineAsideAgain(intf, swap.vm_uuid, swap.aside_xml, &taken)) {
      case D3ODivAsideAgain::kDefined:
        break;
      case D3ODivAsideAgain::kDiskTaken:
        failed("vm " + swap.vm_uuid + " not defined again: its disk " + taken +
               " is another domain's now");
        break;
      case D3ODivAsideAgain::kUnknown:
        failed("vm " + swap.vm_uuid + " not defined again: the other domains' disks cannot "
               "be read");
        break;
      case D3ODivAsideAgain::kFailed:
        failed("vm " + swap.vm_uuid + " not defined again");
        break;
    }
  }
  if (first.empty()) return true;
  *why = first;
  return false;
}

std::string D3ODivSwappedStagedName(const std::vector<D3ODivRecordLine>& lines) {
  bool aside = false;
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == Journal::kReplacing) aside = !r.at(1).empty();
  }
  for (const D3ODivRecordLine& r : lines) {
    if (!aside || r.kind != Journal::kStaged || r.at(4).empty()) continue;
    const std::string now = IdentityOfPath(r.at(0));
    if (!now.empty() && now != r.at(4)) return r.at(0);
  }
  return "";
}

void D3ODivTakeBackSwap(D3ODivRecordReplay& replay, const std::string& swapped) {
  D3ODivStagedSwap swap;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kReplacing) swap.vm_uuid = r.at(0);
    if (r.kind == Journal::kSetAside && r.at(0) == swap.vm_uuid) swap.aside_xml = r.at(1);
    if (r.kind != Journal::kStaged) continue;
    // Only a volume in its place moves back; one still staged, or gone with its swapped
    // name, is the volumes' undo to settle, and the swapped file stays where it is.
    D3ODivStagedSwap::Place place{r.at(0), r.at(1), r.at(4)};
    if (IdentityOfPath(place.final) != place.identity) place.identity.clear();
    swap.places.push_back(place);
  }
  swap.asides = D3ODivOldAsidesOf(replay.lines);
  std::string why;
  if (replay.intf == nullptr) {
    replay.Later("no libvirt connection");
  } else if (!D3ODivUndoStagedSwap(*replay.intf, swap, &why)) {
    replay.Later("staged volume " + swapped + " is not the file the restore made, and the "
                 "swap is not taken back: " + why);
  } else {
    ZO_LOG(Warn, "vm %s: staged volume %s is not the file the restore made: the swap is "
           "taken back, the vm as it was on its old disks", swap.vm_uuid.c_str(),
           swapped.c_str());
  }
}

// The VM a swap's record replaces (kReplacing), "" none.
static std::string ReplacedVmOf(const std::vector<D3ODivRecordLine>& lines) {
  std::string vm_uuid;
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == Journal::kReplacing) vm_uuid = r.at(0);
  }
  return vm_uuid;
}

void D3ODivUndoOldAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  if (D3ODivIsAsideDirLine(step)) return;  // read with its first line
  const std::string vm_uuid = ReplacedVmOf(replay.lines);
  const D3ODivOldAside old = D3ODivOldAsideOf(step, replay.lines);
  const bool moved = !old.identity.empty() && IdentityOfPath(old.path) != old.identity;
  std::string why;
  if (!D3ODivPutOldFileBack(replay.intf, vm_uuid, old, &why)) {
    replay.Later(why);
    return;
  }
  if (!moved) return;
  ++replay.moves;
  if (replay.intf != nullptr) D3ODivRefreshPoolOfPath(*replay.intf, old.path);
}

void D3ODivFinishOldAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  if (D3ODivIsAsideDirLine(step)) return;  // read with its first line
  const std::string vm_uuid = ReplacedVmOf(replay.lines);
  std::string why;
  const D3ODivOldAside old = D3ODivOldAsideOf(step, replay.lines);
  switch (D3ODivRemoveOldAside(replay.intf, vm_uuid, old, &why)) {
    case D3ODivAsideEnd::kRemoved:
      break;
    case D3ODivAsideEnd::kLeft:
      ZO_LOG(Warn, "vm %s: old chain file %s left: %s", vm_uuid.c_str(), old.aside.c_str(),
             why.c_str());
      break;
    case D3ODivAsideEnd::kKept:
      replay.Later("old chain file " + old.aside + " not removed: " + why);
      break;
  }
}

void D3ODivNoteHeldVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  // Its identity decides its undo (D3ODivUndoVolume), which looks through the pool's
  // held directory. Missing (placed, or never filled) or unreadable here: that undo
  // decides; another file at the path already says it is not the request's.
  replay.held[{step.at(0), step.at(1)}] = step.at(3);
  struct stat st;
  if (lstat(step.at(2).c_str(), &st) == 0 &&
      (!S_ISREG(st.st_mode) || D3ODivStatIdentity(st) != step.at(3))) {
    replay.not_made.insert({step.at(0), step.at(1)});
  }
}

namespace {

// Removes the file volume name of the pool directory dir (as libvirt names it) through
// that directory held by D3ODivHoldPoolTarget, only while the name is the file made:
// of that identity, or, where none was recorded (an interruption before), a regular
// file born since made_since (seconds; a second's slack for coarse clocks). True when
// nothing made is left there (removed, never made, or another file now, logged);
// false with *why when that cannot be done now.
bool RemoveMadeFile(const std::string& dir_path, const std::string& name,
                    const std::string& identity, int64_t made_since, std::string* why) {
  // A volume's name is one component of its pool's directory: anything else is none
  // the agent made.
  if (!D3ODivIsSingleComponent(name)) {
    ZO_LOG(Warn, "volume %s of %s is no name the restore makes: left", name.c_str(),
           dir_path.c_str());
    return true;
  }
  D3ODivHeldDir dir;
  if (!D3ODivHoldPoolTarget(dir_path, &dir)) {
    *why = "its pool directory " + dir_path + " is not reached safely";
    return false;
  }
  struct stat st;
  if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    *why = "volume " + name + " in " + dir_path + " cannot be read, err:" + std::to_string(errno);
    return false;
  }
  bool made = S_ISREG(st.st_mode);
  if (made && !identity.empty()) {
    made = D3ODivStatIdentity(st) == identity;
  } else if (made && made_since > 0) {
    struct statx stx;
    made = statx(dir.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0 ||
           (stx.stx_mask & STATX_BTIME) == 0 || stx.stx_btime.tv_sec + 1 >= made_since;
  }
  if (!made) {
    ZO_LOG(Warn, "volume %s in %s is not the file the restore made: left", name.c_str(),
           dir.path().c_str());
    return true;
  }
  if (unlinkat(dir.fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
    *why = "volume " + name + " in " + dir_path + " not removed, err:" + std::to_string(errno);
    return false;
  }
  ZO_LOG(Info, "volume %s made by the restore removed from %s", name.c_str(),
         dir.path().c_str());
  return true;
}

}  // namespace

void D3ODivUndoVolume(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  R3IDizOreriInterface* intf = replay.intf;
  if (replay.not_made.erase({step.at(0), step.at(1)}) != 0) return;
  if (intf == nullptr) {
    replay.Later("no libvirt connection");
    return;
  }
  const auto held = replay.held.find({step.at(0), step.at(1)});
  const std::string identity = held != replay.held.end() ? held->second : "";
  const std::string& path = step.at(2);
  const int64_t made_since = std::strtoll(step.at(3).c_str(), nullptr, 10);
  // A volume in a pool of files goes through the pool's directory held, never by its
  // path: a directory swapped on the way would turn the delete elsewhere. A pool
  // defined again (a new UUID) still has the recorded path's directory, when the file
  // was held (a file volume).
  D3ODivStoragePool pool;
  const int active = intf->ActivePoolOfUuid(step.at(0), &pool);
  std::string dir;
  if (active == 1 && D3ODivPoolTypeIsFiles(pool._pool_type)) {
    dir = pool._path;
  } else if (active == 0 && !identity.empty() && D3ODivIsCleanAbsolutePath(path)) {
    dir = D3ODivParentOf(path);
  }
  std::string why;
  if (!dir.empty()) {
    const std::string name = active == 1 ? step.at(1) : D3ODivPathLastComponent(path);
    if (!RemoveMadeFile(dir, name, identity, made_since, &why)) {
      replay.Later(why);
      return;
    }
    ++replay.volumes;
    if (active == 1) {
      intf->RefreshPool(step.at(0));
    } else {
      D3ODivRefreshPoolOfPath(*intf, path);
    }
  } else if (active >= 0 && intf->RemovePoolVolume(step.at(0), step.at(1), path, made_since)) {
    ++replay.volumes;
  } else {
    replay.Later("volume " + step.at(1) + " of pool " + intf->PoolLabel(step.at(0)) +
                 " not removed");
  }
}

void D3ODivUndoBeside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  RemovePartialCopy(replay, step);
}

void D3ODivUndoCreatedFile(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  // Only the new domain's own variables file: in libvirt's NVRAM directory, named after
  // its UUID, not a link.
  struct stat st;
  const std::string& domain = replay.domain;
  const std::string own = d3odiv_access::OwnNvramFile(domain);
  if (D3ODivIsPlainComponent(domain) && step.at(0) == own && lstat(own.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode) && unlink(own.c_str()) != 0 && errno != ENOENT) {
    replay.Later("NVRAM file " + own + " not removed");
  }
}

void D3ODivUndoSecret(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  // The record names only a uuid this request made: whatever has it is its copy.
  if (replay.intf == nullptr) {
    replay.Later("no libvirt connection");
  } else if (!replay.intf->RemoveSecret(step.at(0))) {
    replay.Later("secret " + step.at(0) + " not undefined");
  }
}

D3ODivAsideAgain D3ODivDefineAsideAgain(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                                        const std::string& xml, std::string* taken) {
  const int other = D3ODivDiskOfAnotherDomain(intf, vm_uuid, xml, taken);
  if (other < 0) return D3ODivAsideAgain::kUnknown;
  if (other == 1) return D3ODivAsideAgain::kDiskTaken;
  return intf.CreateVm(xml) ? D3ODivAsideAgain::kDefined : D3ODivAsideAgain::kFailed;
}

// A VM undefined on the road that deletes its old chain first: defined again from its
// own definition, set aside before the undefine, on whatever is left of its old disks
// (the new volumes made at their paths are undone before: steps go newest first), so
// that no interruption leaves it undefined and a retry finds it to restore. Never on a
// disk another domain names now: the record, the only copy of the definition, then stays
// and says why.
void D3ODivUndoSetAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& set_aside) {
  R3IDizOreriInterface* intf = replay.intf;
  const std::string& vm_uuid = set_aside.at(0);
  const int there = intf == nullptr ? -1 : intf->HasDomain(vm_uuid);
  std::string taken;
  const D3ODivAsideAgain again =
      there == 0 ? D3ODivDefineAsideAgain(*intf, vm_uuid, set_aside.at(1), &taken)
                 : D3ODivAsideAgain::kDefined;
  if (there < 0) {
    replay.Later("libvirt cannot tell whether vm " + vm_uuid + " is defined");
  } else if (there == 1) {
    return;  // never undefined, or defined again before
  } else if (again == D3ODivAsideAgain::kUnknown) {
    replay.Later("vm " + vm_uuid + " is undefined and the other domains' disks cannot be read");
  } else if (again == D3ODivAsideAgain::kDiskTaken) {
    replay.Later("vm " + vm_uuid + " is undefined and its disk " + taken +
                 " is another domain's now");
  } else if (again == D3ODivAsideAgain::kFailed) {
    replay.Later("vm " + vm_uuid + " undefined and not defined again");
  } else if (D3ODivSetAsideFilesKept(set_aside.fields)) {
    ZO_LOG(Warn, "vm %s defined again as it was: its old disks were not deleted",
           vm_uuid.c_str());
  } else {
    ZO_LOG(Warn,
           "vm %s defined again as it was, on what is left of its old disks: a retry of the "
           "restore completes it",
           vm_uuid.c_str());
  }
}

void D3ODivCompleteSwap(D3ODivRecordReplay& replay) {
  R3IDizOreriInterface& intf = *replay.intf;
  D3ODivSavedDefinition saved;
  std::vector<std::string>& finals = saved.paths;
  std::vector<std::string> staged;
  bool set_aside = false;
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind == Journal::kStaged) {
      staged.push_back(r.at(0));
      finals.push_back(r.at(1));
      saved.formats.push_back(r.at(2));
    }
    if (r.kind == Journal::kDefinition) saved.xml = r.at(0);
    if (r.kind == Journal::kReplacedXml) saved.replaced_xml = r.at(0);
    if (r.kind == Journal::kReplacing) {
      saved.vm_uuid = r.at(0);
      set_aside = !r.at(1).empty();
    }
  }
  if (set_aside) {
    const D3ODivDefinitionFilter filter = CurrentFilter();
    if (!filter) {
      replay.Later("no filter for the saved definition");
      return;
    }
    CompleteAsideSwap(intf, replay, saved, staged, filter);
    return;
  }
  // Checked before anything moves: what another domain took or someone made meanwhile
  // is kept, and so is the record, until an operator settles it.
  const std::string taken = TakenSinceTheSwap(intf, replay, saved);
  if (!taken.empty()) {
    ZO_LOG(Error, "the swap of vm %s is not completed: %s", saved.vm_uuid.c_str(), taken.c_str());
    replay.Later(taken + ": nothing of the swap done");
    return;
  }
  for (size_t i = 0; i < staged.size(); ++i) Place(intf, staged[i], finals[i], replay);
  for (const D3ODivRecordLine& r : replay.lines) {
    if (r.kind != Journal::kOldFile) continue;
    const std::string& old = r.at(0);
    struct stat st;
    // What is there now is the recorded old file or not touched: the definition may name
    // a place by another name (a link to the pool's directory), and the volume just
    // placed there is then found under the old file's name.
    if (std::find(finals.begin(), finals.end(), old) != finals.end() ||
        std::find(staged.begin(), staged.end(), old) != staged.end() ||
        !D3ODivIsCleanAbsolutePath(old) || lstat(old.c_str(), &st) != 0 ||
        (r.fields.size() >= 2 && D3ODivStatIdentity(st) != r.at(1))) {
      continue;
    }
    if (!intf.IsStorageVolume(old)) {
      ZO_LOG(Warn, "old chain file %s is no pool volume: left", old.c_str());
    } else if (!intf.DeleteVolume(old)) {
      replay.Later("old chain file " + old + " not deleted");
    }
  }
  if (!replay.later.empty()) return;
  const D3ODivDefinitionFilter filter = CurrentFilter();
  if (!filter) {
    replay.Later("no filter for the saved definition");
    return;
  }
  DefineSaved(intf, replay, saved, filter);
}
