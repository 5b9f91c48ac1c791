// The volumes of a recovery: creating one per restored chain file, rolling back what a
// request created, and collapsing a restored chain into its base volume.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "bl_directory.h"
#include "bl_file.h"
#include "bl_log_manager.h"
#include "bl_util.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_aside_dirs.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_common_qemu.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// What one posix_fallocate call allocates: where the file system cannot (a network one),
// the C library writes a byte in each block instead, and each call must end well within
// a step's deadline however large the disk (as a device's zeros are written).
constexpr uint64_t kAllocateStep = 8ull << 20;

// What a volume's make reports: the path made and, in a pool of files, the file made
// and the pool's directory held.
struct MadeVolume {
  std::string path;
  D3ODivFd fd;
  std::shared_ptr<const D3ODivHeldDir> dir;
};

// Where open with O_TMPFILE says the file system makes no file without a name (a
// network or FUSE file system, an older kernel).
bool NoUnnamedFiles(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS;
}

// Who qemu runs as (libvirt's DAC label): false when libvirt names none.
using D3ODivHypervisorUser = std::function<bool(uid_t*, gid_t*)>;

// Gives the volume shown the owner and mode libvirt gives one whose description names no
// permissions (the daemon's user and group, mode 0600): a set-group-ID directory would
// give its group, a umask could narrow the mode; each is set only where it differs. An
// export that refuses a change of owner (root squashed, everyone mapped to one user)
// keeps the owner it gave: the file is the request's all the same (made exclusively,
// held by its descriptor). It then gets a mode the hypervisor's user opens it with: 0600
// where that user owns it, 0660 where its group does; otherwise 0600, with a line.
bool SetVolumeAccess(int fd, const std::string& shown, const D3ODivHypervisorUser& hypervisor) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  mode_t mode = 0600;
  if ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
      fchown(fd, geteuid(), getegid()) != 0) {
    if (errno != EPERM) return false;
    uid_t uid = 0;
    gid_t gid = 0;
    const bool known = hypervisor(&uid, &gid);
    const bool opens = known && (st.st_uid == uid || st.st_gid == gid);
    if (opens && st.st_uid != uid) mode = 0660;
    ZO_LOG(Warn,
           "volume %s keeps the owner %u:%u its export gives it (a change of owner is refused "
           "there), mode %04o%s",
           shown.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
           static_cast<unsigned>(mode),
           opens ? "" : ": the hypervisor's user may not open it; map root to that user on the "
                        "export (anonuid, anongid)");
  }
  return (st.st_mode & 07777) == mode || fchmod(fd, mode) == 0;
}

// Makes the volume name in the pool of files whose target directory is target, only in
// a directory reached by D3ODivHoldPoolTarget, and gives it that name only once the
// record holds its identity (kHeld): made without a name (O_TMPFILE), or where the file
// system has no such file under a random name the record holds first, then named
// without replacing anything there. So no name the request did not make is ever taken
// for its volume, after a kill at any instant or work given up meanwhile (which names
// nothing). What fd holds is the file made, from its birth, whatever is renamed over the
// name afterwards. *taken when the name was there, or the directory refused: nothing
// is at that name that an undo may remove. Where held_dir is given (the place's directory
// reached before the request's first change) it is made there, with no second walk.
bool MakeFileVolume(D3ODivRestoreJournal& journal, const std::string& pool_uuid,
                    const std::string& target, const std::string& name,
                    const D3ODivHypervisorUser& hypervisor, MadeVolume* made, bool* taken,
                    std::shared_ptr<const D3ODivHeldDir> held_dir = nullptr) {
  std::shared_ptr<const D3ODivHeldDir> dir = std::move(held_dir);
  if (dir == nullptr) {
    auto reached = std::make_shared<D3ODivHeldDir>();
    *taken = !D3ODivHoldPoolTarget(target, reached.get());
    if (*taken) return false;
    dir = std::move(reached);
  }
  // Work given up while the walk to the pool hung makes nothing once it returns.
  if (!D3ODivWorkGoesOn()) return false;
  const std::string path = target + "/" + name;
  std::string temp;
  D3ODivFd fd(openat(dir->fd(), ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
  if (!fd.ok() && NoUnnamedFiles(errno)) {
    temp = ".zo-new-" + D3ODivRandomName(12);
    if (!journal.Record(D3ODivRestoreJournal::kHeld, {pool_uuid, name, path, "", temp})) {
      return false;
    }
    fd = D3ODivFd(openat(dir->fd(), temp.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                             O_CLOEXEC,
                         0600));
  }
  const int open_err = errno;
  const std::string identity = fd.ok() ? D3ODivFileIdentity(fd.get()) : "";
  std::vector<std::string> held{pool_uuid, name, path, identity};
  if (!temp.empty()) held.push_back(temp);
  if (identity.empty() || !journal.Record(D3ODivRestoreJournal::kHeld, held)) {
    ZO_LOG(Error, "create volume %s in %s failed: %s", name.c_str(), target.c_str(),
           fd.ok() ? "its identity is not recorded" : strerror(open_err));
    return false;
  }
  if (!SetVolumeAccess(fd.get(), path, hypervisor)) {
    ZO_LOG(Error, "create volume %s in %s failed: %s", name.c_str(), target.c_str(),
           strerror(errno));
    return false;
  }
  // Given up meanwhile: never named; the undo removes what the random name holds.
  if (!D3ODivWorkGoesOn()) return false;
  const bool named =
      temp.empty() ? linkat(AT_FDCWD, bl::BlFile::BlFdPath(fd.get()).c_str(), dir->fd(),
                            name.c_str(), AT_SYMLINK_FOLLOW) == 0
                   : D3ODivMoveNoReplace(dir->fd(), temp, dir->fd(), name, &fd);
  if (!named) {
    const int err = errno;
    *taken = err == EEXIST;
    ZO_LOG(Error, "create volume %s in %s failed: %s", name.c_str(), target.c_str(),
           *taken ? "the name is taken" : strerror(err));
    if (!temp.empty() && D3ODivIsSameFile(fd.get(), dir->fd(), temp)) {
      unlinkat(dir->fd(), temp.c_str(), 0);
    }
    return false;
  }
  // Held again by its name: a descriptor of a file made without a name keeps that
  // nameless entry, which the paths tools get through /proc would name.
  if (temp.empty()) {
    D3ODivFd named_fd(openat(dir->fd(), name.c_str(),
                             O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!named_fd.ok() || D3ODivFileIdentity(named_fd.get()) != identity) {
      ZO_LOG(Error, "volume %s made for the restore was replaced by another file: nothing "
             "more is done there", path.c_str());
      return false;
    }
    fd = std::move(named_fd);
  }
  made->path = path;
  made->fd = std::move(fd);
  made->dir = std::move(dir);
  return true;
}

// Links link_path, in the request's own directory (none when empty), to volume.
bool LinkScratch(const std::string& link_path, const std::string& volume) {
  if (link_path.empty() || symlink(volume.c_str(), link_path.c_str()) == 0) return true;
  ZO_LOG(Error, "Link [%s] to [%s] failed, errno[%d]\n", volume.c_str(), link_path.c_str(),
         errno);
  return false;
}

// Records the intent, then makes the volume (with make, which records its identity
// before it names it); a make refused because the name is taken is marked "not made",
// also once the work was given up meanwhile (a create that hung), so that no undo
// removes what someone else has there.
bool CreateRecordedVolume(D3ODivRestoreJournal& journal, const std::string& pool_uuid,
                          const D3ODivDisk& disk,
                          const std::function<bool(const std::string&, bool*)>& make,
                          std::string* made_in) {
  const std::string name = D3ODivPathLastComponent(disk._path);
  bool taken = false;
  if (!journal.RecordVolume(pool_uuid, name, disk._path)) return false;
  bool made;
  {
    // The file is made in the pool's storage: a step the request's work bounds.
    D3ODivOnStorage on;
    made = make(pool_uuid, &taken);
  }
  if (!made && taken) journal.MarkNotMade(pool_uuid, name);
  if (!made || !D3ODivWorkGoesOn()) return false;
  *made_in = pool_uuid;
  return true;
}

}  // namespace

bool D3ODivCollapseChain(const std::vector<std::string>& chain,
                         const std::vector<std::string>& formats) {
  if (formats.size() != chain.size()) return false;
  // The runs work on the pool's files: one that stops moving there fails the request
  // as a hung call on the pool would, one that keeps moving may take its time.
  return D3ODivRunProgramsOnStorage(D3ODivReplayTimeout(), [&] {
    // Every header first names its restored lower file: a commit must never open (or
    // write into) a file of the source VM's chain.
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      if (formats[i + 1].empty() ||
          !RebaseBackingstore(chain[i + 1], chain[i], formats[i + 1])) {
        return false;
      }
    }
    for (size_t i = 0; i + 1 < chain.size(); ++i) {
      if (!ExecQemuArgv({"qemu-img", "commit", "-q", "-f", formats[i], chain[i]})) return false;
    }
    return true;
  });
}

bool R3IDizOreriOP::CreateRootDisk(D3ODivDisk& rootDisk, const D3ODivStoragePool& pool,
                                   const std::string& tmpPath, const std::string& newVmName) {
  const D3ODivDisk described = rootDisk;
  // Data goes only to the volume made, never to a path of the description's.
  std::string made_in;
  MadeVolume made;
  // In a pool of files the agent makes the file itself and holds it from its birth,
  // wherever its directory lies; a volume of block storage is a device libvirt makes.
  const auto make_in = [&](const D3ODivStoragePool& in,
                           std::shared_ptr<const D3ODivHeldDir> held = nullptr) {
    return [this, &rootDisk, &made, in, held](const std::string& pool_uuid, bool* taken) {
      // libvirt is asked first, as for a volume it makes: a restore whose libvirt
      // connection is gone makes nothing more.
      const std::string name = D3ODivPathLastComponent(rootDisk._path);
      if (D3ODivPoolTypeIsFiles(in._pool_type)) {
        const auto hypervisor = [this](uid_t* uid, gid_t* gid) {
          D3ODivOffStorage off;
          return zod_intf->GetQemuOwner("", uid, gid);
        };
        return zod_intf->PoolIsActive(pool_uuid) &&
               MakeFileVolume(_journal, pool_uuid, in._path, name, hypervisor, &made, taken,
                              held);
      }
      // libvirt names what it makes: its key, recorded at once, is what the undo
      // removes, whatever the name leads to then.
      std::string key;
      return zod_intf->CreateVolume(pool_uuid, rootDisk, &made.path, taken, &key) &&
             _journal.Record(D3ODivRestoreJournal::kPoolVolume,
                             {pool_uuid, name, made.path, key});
    };
  };
  if (!pool._pool_uuid.empty()) {
    const std::string disk_name = newVmName + "_" + D3ODivPathLastComponent(rootDisk._path);
    rootDisk._path = pool._path + "/" + disk_name;
    if (!D3ODivIsSingleComponent(disk_name)) {
      ZO_LOG(Error, "Create volume faild.\n");
      return false;
    }
    // Held, then recorded by its name in its pool before it is made: a kill between
    // the make and the agent's next step leaves nothing that no record names.
    // Each step logs its own failure.
    if (!_journal.Hold({D3ODivVolumeHoldName(rootDisk._path)}) ||
        !CreateRecordedVolume(_journal, pool._pool_uuid, rootDisk, make_in(pool), &made_in)) {
      return false;
    }
  } else {
    D3ODivStoragePool origin;
    std::string resolved;
    // The pool the check found while the old volume was there; the place's directory
    // alone may not tell it once that volume has gone first.
    const auto checked = [&] {
      const auto found = _origin_pools.find(resolved);
      if (found == _origin_pools.end()) return false;
      origin = found->second;
      return true;
    };
    // Its directory as reached before the first change: a name exchanged for a link
    // since (the old disks may be gone already) leads nowhere else.
    const std::shared_ptr<const D3ODivHeldDir> held =
        D3ODivIsCleanAbsolutePath(rootDisk._path)
            ? _journal.AsideDirs().Place(D3ODivParentOf(rootDisk._path))
            : nullptr;
    if (!D3ODivHeldOriginPath(_journal.AsideDirs(), rootDisk._path, &resolved) ||
        (!checked() && !D3ODivCachedPoolOfPath(*zod_intf, resolved, origin))) {
      ZO_LOG(Error, "Cannot find origin disk's pool, path[%s]\n", rootDisk._path.c_str());
      return false;
    }
    if (!_WorkOnPool(origin)) return false;
    if (std::find(_in_place.begin(), _in_place.end(), resolved) != _in_place.end()) {
      // The VM's own block volume, written in place: nothing is made.
      made.path = resolved;
    } else {
      resolved += _staged_suffix;
      rootDisk._path = resolved;
      // A pool defined again since it was cached has a new UUID: list once more. The hold,
      // the record and the create log their own failures.
      D3ODivStoragePool again;
      if (!_journal.Hold({D3ODivVolumeHoldName(resolved)}) ||
          (!CreateRecordedVolume(_journal, origin._pool_uuid, rootDisk,
                                 make_in(origin, held), &made_in) &&
           (!D3ODivCachedPoolOfPath(*zod_intf, resolved, again, true) ||
            again._pool_uuid == origin._pool_uuid ||
            !CreateRecordedVolume(_journal, again._pool_uuid, rootDisk, make_in(again, held),
                                  &made_in)))) {
        return false;
      }
    }
  }
  const std::string recorded_name = D3ODivPathLastComponent(rootDisk._path);
  rootDisk._path = made.path;
  if (!made.fd.ok()) {
    // A device: libvirt's own (or the VM's, written in place).
    return LinkScratch(tmpPath, made.path);
  }
  // Held (its identity recorded before it had its name) before anything is written;
  // only then is libvirt told of it (a refresh of its pool), so that from its birth on
  // the name decides nothing.
  if (!_OnPools([&] {
        return _HoldMadeVolume(std::move(made.fd), made.dir, made.path, made_in,
                               recorded_name, described);
      })) {
    return false;
  }
  // A raw file is the disk, its length the capacity: one the point held allocated whole
  // is allocated before any data, so that a file system without the room fails the
  // request while nothing but its own volumes changed.
  const uint64_t capacity = static_cast<uint64_t>(
      std::max<int64_t>(0, bl::BlUtil::BlStringToNum<int64_t>(described._capacity)));
  if (described._disk_type == "raw" && !_AllocateAsThePoints(_held_volumes.back(), capacity)) {
    return false;
  }
  zod_intf->RefreshPool(made_in);
  // The link in the request's own directory leads to the held volume, so that what
  // later finds the volume by it (a rebase, a commit) reaches that very file.
  return LinkScratch(tmpPath, _HeldPath(made.path));
}

namespace {

// The held volume's name leads, without a link, to the regular file of its identity,
// looked up in its pool's held directory. Its count of names is not asked: a network
// file system keeps a second, hidden name for a file unlinked while open (a
// placement's link, then unlink), and a name swapped in leads to another identity
// anyway.
bool NameLeadsTo(const D3ODivHeldVolume& held) {
  struct stat st;
  return held.dir != nullptr &&
         fstatat(held.dir->fd(), D3ODivPathLastComponent(held.name).c_str(), &st,
                 AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(st.st_mode) && D3ODivStatIdentity(st) == held.identity;
}

// Whether name is where held lies now: its name as made, or the same entry spelled
// through its directory as reached (a pool that is root's link to root's directory is
// named by the link, a place by its resolved path). Compared as text: nothing is
// looked up on the pool's storage here.
bool IsHeldAt(const D3ODivHeldVolume& held, const std::string& name) {
  if (held.name == name) return true;
  const size_t slash = name.rfind('/');
  if (held.dir == nullptr || slash == std::string::npos ||
      D3ODivPathLastComponent(held.name) != name.substr(slash + 1)) {
    return false;
  }
  const std::string dir = slash == 0 ? "/" : name.substr(0, slash);
  return dir == held.dir->path() || dir == held.dir->asked();
}

}  // namespace

bool R3IDizOreriOP::_HoldMadeVolume(D3ODivFd fd, std::shared_ptr<const D3ODivHeldDir> dir,
                                    const std::string& path, const std::string& pool_uuid,
                                    const std::string& volume_name,
                                    const D3ODivDisk& described) {
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ZO_LOG(Error, "[task_id = %d]volume %s made for the restore cannot be read: %s", _task_id,
           path.c_str(), strerror(errno));
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  const std::string identity = D3ODivStatIdentity(st);
  _held_volumes.push_back(D3ODivHeldVolume{std::move(fd), identity, path, pool_uuid,
                                            volume_name, std::move(dir), described});
  return true;
}

bool R3IDizOreriOP::_AllocateAsThePoints(const D3ODivHeldVolume& held, uint64_t length) {
  int err = 0;
  const auto allocate = [&] {
    bool needed = false;
    if (!_OnPools([&] {
          struct stat st;
          if (fstat(held.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            err = errno != 0 ? errno : EINVAL;
            return false;
          }
          if (length == 0) length = static_cast<uint64_t>(st.st_size);
          const uint64_t allocated = static_cast<uint64_t>(st.st_blocks) * 512;
          if (!D3ODivAllocatedWhole(held.described) || allocated >= length) return true;
          // Never below the reserve the disks beside it keep.
          needed = true;
          const std::string path = bl::BlFile::BlFdPath(held.fd.get());
          err = D3ODivRoomAboveReserve(path, length - allocated) ? 0 : ENOSPC;
          return err == 0;
        })) {
      return false;
    }
    // Blocks only where the file system can, else zeros written: a step at a time, the
    // deadline renewed between them (_OnPools), which stop once the work was given up.
    for (uint64_t done = 0; needed && done < length;) {
      const uint64_t step = std::min(kAllocateStep, length - done);
      if (!_OnPools([&] {
            err = posix_fallocate(held.fd.get(), static_cast<off_t>(done),
                                  static_cast<off_t>(step));
            return err == 0;
          })) {
        return false;
      }
      done += step;
    }
    return true;
  };
  if (!allocate()) {
    if (err == 0) return false;  // given up: its code is set
    ZO_LOG(Error, "[task_id = %d]volume %s cannot be allocated whole (%llu bytes) as the "
           "point's file was: %s", _task_id, held.name.c_str(),
           static_cast<unsigned long long>(length), strerror(err));
    if (_error_code == ZO_ERROR_SUCCESS) {
      _error_code = ZO_ERROR_VM_DISK_IO_FAULT;
      if (err == ENOSPC) _error_code = ZO_ERROR_STORAGE_NOT_ENOUGH;
    }
    return false;
  }
  return true;
}

std::string R3IDizOreriOP::_HeldPath(const std::string& name) const {
  for (const D3ODivHeldVolume& held : _held_volumes) {
    if (IsHeldAt(held, name)) return bl::BlFile::BlFdPath(held.fd.get());
  }
  return name;
}

bool R3IDizOreriOP::_HeldNamesHold() {
  bool all = true;
  for (const D3ODivHeldVolume& held : _held_volumes) {
    bool holds = false;
    if (!_OnPools([&] {
          holds = NameLeadsTo(held);
          return true;
        })) {
      return false;
    }
    if (holds) continue;
    ZO_LOG(Error, "[task_id = %d]volume %s made for the restore was replaced by another file: "
           "nothing more is done there", _task_id, held.name.c_str());
    // What stands at the name now is not the request's to remove.
    if (!held.pool_uuid.empty()) _journal.MarkNotMade(held.pool_uuid, held.volume_name);
    all = false;
  }
  if (!all) _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
  return all;
}

std::string R3IDizOreriOP::_HeldIdentity(const std::string& name) const {
  for (const D3ODivHeldVolume& held : _held_volumes) {
    if (IsHeldAt(held, name)) return held.identity;
  }
  return "";
}

void R3IDizOreriOP::_HeldMovedTo(const std::string& name, const std::string& to) {
  for (D3ODivHeldVolume& held : _held_volumes) {
    if (IsHeldAt(held, name)) held.name = to;
  }
}

bool R3IDizOreriOP::_RemoveHeld(const std::string& name) {
  const auto held =
      std::find_if(_held_volumes.begin(), _held_volumes.end(),
                   [&name](const D3ODivHeldVolume& v) { return IsHeldAt(v, name); });
  if (held == _held_volumes.end()) return zod_intf->DeleteVolume(name);
  const std::shared_ptr<const D3ODivHeldDir> dir = held->dir;
  const std::string pool_uuid = held->pool_uuid;
  bool holds = false;
  _OnPools([&] {
    holds = NameLeadsTo(*held);
    return true;
  });
  // Closed before the unlink: a network file system would keep an open file's name.
  _ReleaseHeld(name);
  if (!holds) {
    ZO_LOG(Error, "[task_id = %d]volume %s made for the restore was replaced by another file: "
           "left where it is", _task_id, name.c_str());
    return false;
  }
  int err = 0;
  _OnPools([&] {
    err = unlinkat(dir->fd(), D3ODivPathLastComponent(name).c_str(), 0) == 0 ? 0 : errno;
    return true;
  });
  if (err != 0) {
    ZO_LOG(Error, "[task_id = %d]remove volume %s failed: %s", _task_id, name.c_str(),
           strerror(err));
    return false;
  }
  if (!pool_uuid.empty()) zod_intf->RefreshPool(pool_uuid);
  return true;
}

void R3IDizOreriOP::_ReleaseHeld(const std::string& name) {
  for (auto it = _held_volumes.begin(); it != _held_volumes.end(); ++it) {
    if (!IsHeldAt(*it, name)) continue;
    // Closed on the pool's storage, where a close may wait.
    _OnPools([&] {
      _held_volumes.erase(it);
      return true;
    });
    return;
  }
}

bool R3IDizOreriOP::_RebaseBackingChain(std::vector<std::string>& disk_backing_chain,
                                        const std::vector<std::string>& formats) {
  if (disk_backing_chain.size() < 2) {
    disk_backing_chain.clear();
    return true;
  }
  // The commits copy the upper files' data into the base before those files go: the
  // base's file system takes all of it above its reserve, or nothing is committed (the
  // up-front check counted it). A block base is written in place.
  // Every run reaches the volumes made through their descriptors: nothing another put
  // at their names meanwhile is read, written or named in a header.
  std::vector<std::string> held;
  for (const std::string& name : disk_backing_chain) held.push_back(_HeldPath(name));
  bool room = false;
  if (!_OnPools([&] {
        struct stat base;
        if (stat(held.back().c_str(), &base) == 0 && !S_ISREG(base.st_mode)) {
          room = true;
          return true;
        }
        uint64_t upper = 0;
        for (size_t i = 0; i + 1 < disk_backing_chain.size(); ++i) {
          struct stat st;
          if (stat(held[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            upper += static_cast<uint64_t>(st.st_blocks) * 512;
          }
        }
        room = D3ODivRoomAboveReserve(held.back(), upper);
        return true;
      })) {
    return false;
  }
  if (!room) {
    ZO_LOG(Error, "no room to collapse the chain topped by %s", disk_backing_chain[0].c_str());
    _error_code = ZO_ERROR_STORAGE_NOT_ENOUGH;
    return false;
  }
  if (!D3ODivCollapseChain(held, formats)) {
    ZO_LOG(Error, "collapse of the chain topped by %s failed", disk_backing_chain[0].c_str());
    _error_code = D3ODivWorkGoesOn() ? ZO_ERROR_VM_DISK_RECOVERY_FAILED : ZO_ERROR_VM_DISK_IO_FAULT;
    return false;
  }
  // The upper volumes go through their pool's held directory, each only while its name
  // is still the file made (_RemoveHeld).
  if (!_HeldNamesHold()) return false;
  for (size_t i = 0; i + 1 < disk_backing_chain.size(); ++i) {
    _RemoveHeld(disk_backing_chain[i]);
  }
  disk_backing_chain.clear();
  return true;
}
