// Old chain files set aside into directories of the agent's own, put back or removed.
#include "d3odiv_agent_op_old_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "bl_directory.h"
#include "bl_file.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_aside_dirs.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_place.h"
#include "d3odiv_agent_op_host_inventory.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_staged_place.h"
#include "zo_log.h"

namespace {

using Journal = D3ODivRestoreJournal;

// kOldAside's fourth field where the file goes into a directory of the agent's own.
const char kInOwnDir[] = "dir";

// Where the directory open at fd is now, for a line that leaves something there.
std::string WhereNow(int fd) {
  char now[PATH_MAX];
  const ssize_t len = readlink(bl::BlFile::BlFdPath(fd).c_str(), now,
                               sizeof(now) - 1);
  return len > 0 ? std::string(now, static_cast<size_t>(len)) : "an unknown place";
}

// Whether the directory st describes, made by the agent in the directory open at parent
// a moment ago and opened by its name there, is the one it made as far as anyone else
// could tell it apart: no access for group or others, and the agent's owner, or where an
// export maps root to another user, the owner a file the agent makes there gets (one
// made exclusively, so surely its own, then removed).
bool MadeByTheAgent(int parent, const struct stat& st) {
  if ((st.st_mode & 077) != 0) return false;
  if (st.st_uid == geteuid()) return true;
  const std::string probe = ".zo-probe-" + D3ODivRandomName(12);
  D3ODivFd fd(openat(parent, probe.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat own;
  const bool known = fd.ok() && fstat(fd.get(), &own) == 0;
  if (fd.ok() && D3ODivIsSameFile(fd.get(), parent, probe)) unlinkat(parent, probe.c_str(), 0);
  return known && own.st_uid == st.st_uid;
}

// The directory of identity among the entries of the directory open at parent, opened;
// its name there in *name. Not ok when none is.
D3ODivFd OpenDirByIdentity(int parent, const std::string& identity, std::string* name) {
  D3ODivFd found;
  bl::BlDirectory::BlDirForEachAt(parent, [&](const char* entry, unsigned char type) {
    if (type != DT_DIR && type != DT_UNKNOWN) return true;
    struct stat st;
    if (fstatat(parent, entry, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        D3ODivStatIdentity(st) != identity) {
      return true;
    }
    // Renamed again between the look and the open: what is opened is checked again.
    found.Reset(openat(parent, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (found.ok() && D3ODivFileIdentity(found.get()) == identity) {
      *name = entry;
      return false;
    }
    found.Reset();
    return true;
  });
  return found;
}

// The directory of the agent's own that an old chain file is set aside into, held by
// descriptor: made by the agent, root's alone (no one else can add, rename or remove a
// name in it), on the file system of the directory it lies in, which is reached by
// D3ODivHoldPoolTarget. Closed with the object; one made for the request or replay
// that owns dirs stays held there until it is removed or that owner ends. Another
// owner takes it by its recorded identity, wherever its name is in that directory: a
// user who may write there can rename it (not move it elsewhere, nor remove it while
// it holds a file), and may put a directory of theirs at its name.
class AsideDir {
 public:
  // Opens old's directory (with make, makes it first where it is missing, and tells
  // made its identity); false with the errno in *err: ENOENT not there (an older
  // record's, by name); ESRCH the recorded one found nowhere in its pool directory, its
  // name free; EPERM a directory that is not the agent's own, the recorded one found
  // nowhere while another has its name, or a parent not reached safely.
  bool Open(const D3ODivOldAside& old, D3ODivAsideDirs& dirs, bool make, int* err,
            const D3ODivAsideDirMade& made = nullptr) {
    _dirs = &dirs;
    _key = D3ODivParentOf(old.aside);
    _name = D3ODivPathLastComponent(_key);
    _file = D3ODivPathLastComponent(old.aside);
    _place = D3ODivPathLastComponent(old.path);
    // The pool directory as its owner reached it before its first change, else now.
    _parent = dirs.Place(D3ODivParentOf(_key));
    if (_parent == nullptr) {
      auto reached = std::make_shared<D3ODivHeldDir>();
      if (!D3ODivHoldPoolTarget(D3ODivParentOf(_key), reached.get())) {
        return Fail(err, errno == ENOENT ? ENOENT : EPERM);
      }
      _parent = std::move(reached);
    }
    _held = dirs.Find(_key);
    bool made_now = false;
    // Taken by its name alone (an older record's, made before this call): only a
    // directory root's alone is the agent's then.
    bool by_name = false;
    // Made in the pool directory and opened again by its name: another who may write
    // there could have renamed it away and put a directory of theirs at the name.
    bool made_by_name = false;
    // Its identity recorded already, where it was made out of others' reach.
    bool recorded = false;
    if (_held == nullptr && !old.dir_identity.empty()) {
      if (!OpenRecorded(old.dir_identity)) {
        // Cut short before it was moved beside the file: it goes (nothing is in it).
        DropNested(old.dir_identity);
        if (NameTaken()) return Fail(err, EPERM);
        if (!make) return Fail(err, ESRCH);
        if (!MakeNew(err)) return false;
        made_now = made_by_name = true;
      }
    } else if (_held == nullptr) {
      if (make && MakeNested(made, err, &recorded)) {
        made_now = true;
      } else if (make && *err != 0) {
        return false;
      } else if (make && mkdirat(_parent->fd(), _name.c_str(), 0700) == 0) {
        made_now = made_by_name = true;
      } else if (make && errno != EEXIST) {
        return Fail(err, errno);
      }
      by_name = !made_now;
      if (!recorded) {
        _held = std::make_shared<D3ODivFd>(openat(_parent->fd(), _name.c_str(),
                                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW |
                                                      O_CLOEXEC));
      }
      if (!_held->ok()) {
        const int open_err = errno;
        if (open_err == ENOENT) DropNested("");
        return Fail(err, open_err == ENOTDIR || open_err == ELOOP ? EPERM : open_err);
      }
    }
    struct stat st;
    if (fstat(fd(), &st) != 0) return Fail(err, errno);
    // Someone else's directory renamed to the name: not one the agent works in. One it
    // made out of others' reach, or found by its identity, is its own whatever owner an
    // export that squashes root gave it; one opened by name just after it was made is
    // its own only as far as its owner and mode say so.
    if ((by_name && (st.st_uid != geteuid() || (st.st_mode & 077) != 0)) ||
        (made_by_name && !MadeByTheAgent(_parent->fd(), st)) ||
        st.st_dev != _parent->status().st_dev) {
      _held.reset();
      return Fail(err, EPERM);
    }
    _identity = D3ODivStatIdentity(st);
    // Its identity is recorded before anything moves into it; one taken by name (an
    // older record's) is recorded too, so that a later replay finds it as well.
    if (make && !recorded && (made_now || old.dir_identity.empty()) && made &&
        !made(_identity)) {
      if (made_now && NameLeadsHere()) unlinkat(_parent->fd(), _name.c_str(), AT_REMOVEDIR);
      _held.reset();
      return Fail(err, ECANCELED);
    }
    if (make) dirs.Hold(_key, _held);
    return true;
  }
  int fd() const { return _held->get(); }
  // The directory the old file lies in (and goes back to), held.
  int parent() const { return _parent->fd(); }
  const std::string& file() const { return _file; }
  const std::string& place() const { return _place; }
  // "<device>:<inode>" of the file set aside there, "" when none.
  std::string FileIdentity() const {
    struct stat st;
    return fstatat(fd(), _file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? D3ODivStatIdentity(st)
                                                                        : "";
  }
  // The file set aside as a path that leads to it through the descriptor held.
  std::string FileThroughDescriptor() const {
    return bl::BlFile::BlFdPath(fd(), _file);
  }
  // Where the directory is now: its name, or wherever it was renamed to.
  std::string Where() const { return NameLeadsHere() ? Path() : WhereNow(fd()); }
  // Removes the directory once it is empty, while its name still leads to it (a
  // directory another renamed there in between is removed only when empty: nothing of
  // theirs is lost). One renamed away is left, and the line says where.
  void RemoveIfEmpty() {
    const bool here = NameLeadsHere();
    if (here) {
      unlinkat(_parent->fd(), _name.c_str(), AT_REMOVEDIR);
    } else {
      ZO_LOG(Warn, "directory %s was renamed: left at %s", _key.c_str(), WhereNow(fd()).c_str());
    }
    // One renamed stays held for its owner's next pass (D3ODivAsideDirs::Emptied).
    _dirs->Emptied(_key, here);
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
    return fstatat(_parent->fd(), _name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           D3ODivStatIdentity(st) == _identity;
  }
  bool NameTaken() const {
    struct stat st;
    return fstatat(_parent->fd(), _name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
  }
  // The recorded directory, by its name first, else among its parent's entries (renamed
  // there); _name then is the name it has. Looked for twice: a listing can miss an
  // entry renamed while it runs.
  bool OpenRecorded(const std::string& identity) {
    for (int look = 0; look < 2; ++look) {
      auto by_name = std::make_shared<D3ODivFd>(
          openat(_parent->fd(), _name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (by_name->ok() && D3ODivFileIdentity(by_name->get()) == identity) {
        _held = by_name;
        return true;
      }
      std::string renamed;
      auto found =
          std::make_shared<D3ODivFd>(OpenDirByIdentity(_parent->fd(), identity, &renamed));
      if (found->ok()) {
        _held = found;
        _name = renamed;
        return true;
      }
    }
    return false;
  }
  // The directory that holds the pool directory, held in *above, where a directory
  // made there under the aside directory's random name is out of others' reach (only
  // root changes it, or it is root's sticky directory and the entry root's: the owner
  // of a sticky directory renames any entry in it) and can be moved into the pool
  // directory (the same file system, the pool directory its entry).
  bool Nest(D3ODivHeldDir* above) const {
    const std::string pool = _parent->path();
    struct stat entry;
    return pool != "/" && D3ODivHoldPoolTarget(D3ODivParentOf(pool), above) &&
           above->status().st_dev == _parent->status().st_dev &&
           (D3ODivOnlyRootChanges(above->status()) ||
            ((above->status().st_mode & S_ISVTX) != 0 && above->status().st_uid == 0)) &&
           fstatat(above->fd(), D3ODivPathLastComponent(pool).c_str(), &entry,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
           D3ODivStatIdentity(entry) == D3ODivStatIdentity(_parent->status());
  }
  // Makes the directory under its random name where no one else can rename it (Nest),
  // records its identity there (made), and only then moves it beside the file, never
  // over a name: a kill at any instant leaves it where the replay finds it, by its name
  // out of reach or by its identity. False with *err 0 where there is no such place
  // (the pool directory a mount's root, its parent others may change): the caller makes
  // it beside the file; ECANCELED when made refused, else the step's errno.
  bool MakeNested(const D3ODivAsideDirMade& made, int* err, bool* recorded) {
    *err = 0;
    D3ODivHeldDir above;
    if (!made || !Nest(&above)) return false;
    if (mkdirat(above.fd(), _name.c_str(), 0700) != 0) return Fail(err, errno);
    _held = std::make_shared<D3ODivFd>(
        openat(above.fd(), _name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string identity = _held->ok() ? D3ODivFileIdentity(_held->get()) : "";
    int moved = ECANCELED;
    if (!identity.empty() && made(identity)) {
      moved = D3ODivMoveAt(above.fd(), _name, _parent->fd(), _name);
    }
    if (moved != 0) {
      unlinkat(above.fd(), _name.c_str(), AT_REMOVEDIR);
      _held.reset();
      return Fail(err, moved);
    }
    *recorded = true;
    return true;
  }
  // What a cut-short MakeNested left out of others' reach under the random name (of
  // identity, or any directory when "": only root could make it there) goes; it is
  // empty, so a directory that is not is left.
  void DropNested(const std::string& identity) const {
    D3ODivHeldDir above;
    struct stat st;
    if (!Nest(&above) ||
        fstatat(above.fd(), _name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || (!identity.empty() && D3ODivStatIdentity(st) != identity)) {
      return;
    }
    if (unlinkat(above.fd(), _name.c_str(), AT_REMOVEDIR) == 0) {
      ZO_LOG(Info, "directory %s/%s of an interrupted restore, never used, removed",
             above.path().c_str(), _name.c_str());
    }
  }
  // The recorded directory is gone (removed, as a replay's undo does once it is
  // empty): made again at its name.
  bool MakeNew(int* err) {
    if (mkdirat(_parent->fd(), _name.c_str(), 0700) != 0) return Fail(err, errno);
    _held = std::make_shared<D3ODivFd>(
        openat(_parent->fd(), _name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return _held->ok() || Fail(err, errno);
  }
  bool Fail(int* err, int value) {
    *err = value;
    return false;
  }
  D3ODivAsideDirs* _dirs = nullptr;  // not owned
  std::shared_ptr<const D3ODivHeldDir> _parent;
  std::shared_ptr<D3ODivFd> _held;
  // _key: the path it was made at (the key in _dirs); _name: its name now.
  std::string _key, _name, _file, _place, _identity;
};

// Puts the file set aside in dir back at its place while another file has that name (a
// link someone put there as the swap went, in a directory others may write): the VM's
// own file comes back from the agent's directory whatever became of the rest, and the
// other file goes beside its place under a free name (*moved: that name), never
// removed. By one exchange where the file system has it, else that file moved first.
// 0 or the errno of the step.
int PutBackOverAnother(const AsideDir& dir, std::string* moved) {
  const auto free_name = [&dir] { return dir.place() + ".zo-found-" + D3ODivRandomName(8); };
  if (syscall(SYS_renameat2, dir.fd(), dir.file().c_str(), dir.parent(), dir.place().c_str(),
              RENAME_EXCHANGE) == 0) {
    // The other file is in the agent's directory now: out beside its place again.
    for (int attempt = 0; attempt < 4; ++attempt) {
      const std::string name = free_name();
      const int err = D3ODivMoveAt(dir.fd(), dir.file(), dir.parent(), name);
      if (err == 0) {
        *moved = name;
        return 0;
      }
      if (err != EEXIST) break;
    }
    // Back all the same; the other file keeps the agent's directory from going.
    ZO_LOG(Warn, "the file another put at %s is left at %s/%s", dir.place().c_str(),
           dir.Where().c_str(), dir.file().c_str());
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string name = free_name();
    int err = D3ODivMoveAt(dir.parent(), dir.place(), dir.parent(), name);
    if (err == 0) *moved = name;
    if (err != 0 && err != ENOENT && err != EEXIST) return err;
    err = D3ODivMoveAt(dir.fd(), dir.file(), dir.parent(), dir.place());
    if (err != EEXIST) return err;  // taken again meanwhile: once more
  }
  return EEXIST;
}

// The VM a swap's record replaces (kReplacing), "" none.
std::string ReplacedVmOf(const std::vector<D3ODivRecordLine>& lines) {
  std::string vm_uuid;
  for (const D3ODivRecordLine& r : lines) {
    if (r.kind == Journal::kReplacing) vm_uuid = r.at(0);
  }
  return vm_uuid;
}

}  // namespace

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

namespace {

// The hidden second name an earlier version left beside the file's place, removed in its
// directory held by the rule while that name is still the file: 0 or -1 with errno.
int RemoveOlderSecondName(const D3ODivOldAside& old) {
  D3ODivHeldDir dir;
  if (!D3ODivHoldPoolTarget(D3ODivParentOf(old.aside), &dir)) return -1;
  const std::string name = D3ODivPathLastComponent(old.aside);
  struct stat st;
  if (fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (D3ODivStatIdentity(st) != old.identity) return 0;  // another file now: not ours
  return unlinkat(dir.fd(), name.c_str(), 0);
}

}  // namespace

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
          D3ODivIdentityOfPath(path), true, ""};
}

int D3ODivSetOldFileAside(const D3ODivOldAside& old, D3ODivAsideDirs& dirs,
                          const D3ODivAsideDirMade& made) {
  if (!old.own_dir) return D3ODivMoveInPoolDirs(old.path, old.aside);
  AsideDir dir;
  int err = 0;
  if (!dir.Open(old, dirs, true, &err, made)) return err;
  return D3ODivMoveAt(dir.parent(), dir.place(), dir.fd(), dir.file());
}

std::string D3ODivAsideIdentity(const D3ODivOldAside& old, D3ODivAsideDirs& dirs) {
  if (!old.own_dir) return D3ODivIdentityOfPath(old.aside);
  AsideDir dir;
  int err = 0;
  return dir.Open(old, dirs, false, &err) ? dir.FileIdentity() : "";
}

bool D3ODivPutOldFileBack(R3IDizOreriInterface* intf, const std::string& vm_uuid,
                          const D3ODivOldAside& old, D3ODivAsideDirs& dirs, std::string* why) {
  if (old.identity.empty()) return true;  // nothing was there to set aside
  AsideDir dir;
  int err = 0;
  const bool own = old.own_dir && dir.Open(old, dirs, false, &err);
  const std::string there = D3ODivIdentityOfPath(old.path);
  const std::string aside =
      !old.own_dir ? D3ODivIdentityOfPath(old.aside) : own ? dir.FileIdentity() : "";
  if (there == old.identity) {
    // Back already; a move cut short between its two names leaves the hidden one too.
    if (aside == old.identity && (own ? unlinkat(dir.fd(), dir.file().c_str(), 0)
                                      : RemoveOlderSecondName(old)) != 0 &&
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
  if (!there.empty() && !own) {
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
  std::string moved;
  err = !own ? D3ODivMoveInPoolDirs(old.aside, old.path)
        : there.empty() ? D3ODivMoveAt(dir.fd(), dir.file(), dir.parent(), dir.place())
                        : PutBackOverAnother(dir, &moved);
  if (err != 0) {
    *why = "old chain file " + old.path + " not put back, err:" + std::to_string(err);
    return false;
  }
  if (!moved.empty()) {
    ZO_LOG(Warn, "old chain file %s put back: the file another put at its name is now %s/%s",
           old.path.c_str(), D3ODivParentOf(old.path).c_str(), moved.c_str());
  }
  if (own) dir.RemoveIfEmpty();
  return true;
}

D3ODivAsideEnd D3ODivRemoveOldAside(R3IDizOreriInterface* intf, const std::string& vm_uuid,
                                    const D3ODivOldAside& old, D3ODivAsideDirs& dirs,
                                    std::string* why, D3ODivHostInventory* others) {
  if (!old.own_dir) {
    // Set aside by an earlier version under a name in a directory others may write: a
    // file renamed over that name would be removed in its place.
    if (D3ODivIdentityOfPath(old.aside).empty()) return D3ODivAsideEnd::kRemoved;
    *why = "set aside by an earlier version where others may rename files over it, it is "
           "left for an operator to remove";
    return D3ODivAsideEnd::kLeft;
  }
  AsideDir dir;
  int err = 0;
  if (!dir.Open(old, dirs, false, &err)) {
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

void D3ODivUndoOldAside(D3ODivRecordReplay& replay, const D3ODivRecordLine& step) {
  if (D3ODivIsAsideDirLine(step)) return;  // read with its first line
  const std::string vm_uuid = ReplacedVmOf(replay.lines);
  const D3ODivOldAside old = D3ODivOldAsideOf(step, replay.lines);
  const bool moved = !old.identity.empty() && D3ODivIdentityOfPath(old.path) != old.identity;
  std::string why;
  if (!D3ODivPutOldFileBack(replay.intf, vm_uuid, old, replay.aside_dirs, &why)) {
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
  switch (D3ODivRemoveOldAside(replay.intf, vm_uuid, old, replay.aside_dirs, &why)) {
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
