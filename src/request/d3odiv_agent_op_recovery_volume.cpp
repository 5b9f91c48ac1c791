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

#include "bl_directory.h"
#include "bl_file.h"
#include "bl_log_manager.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_common_qemu.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// What a volume's make reports: the path made and, in a pool of files, the file made
// and the pool's directory held.
struct MadeVolume {
  std::string path;
  D3ODivFd fd;
  std::shared_ptr<D3ODivHeldDir> dir;
};

// Makes the volume name in the pool of files whose target directory is target, as
// libvirt makes one whose description names no permissions (the daemon's user and
// group, mode 0600), but exclusively, never through a link and only in a directory
// reached by D3ODivHoldPoolTarget: what fd holds is the file made, from its birth,
// whatever is renamed over the name afterwards. *taken when the name was there, or the
// directory refused: nothing was made, so no undo may remove what is at that name.
bool MakeFileVolume(const std::string& target, const std::string& name, MadeVolume* made,
                    bool* taken) {
  auto dir = std::make_shared<D3ODivHeldDir>();
  *taken = !D3ODivHoldPoolTarget(target, dir.get());
  if (*taken) return false;
  // Work given up while the walk to the pool hung makes nothing once it returns.
  if (!D3ODivWorkGoesOn()) return false;
  D3ODivFd fd(openat(dir->fd(), name.c_str(),
                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                     0600));
  *taken = !fd.ok() && errno == EEXIST;
  // A set-group-ID directory would give its group, a umask could narrow the mode; each
  // is set only where it differs (a network file system may refuse the call).
  struct stat st;
  if (fd.ok() &&
      (fstat(fd.get(), &st) != 0 ||
       ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
        fchown(fd.get(), geteuid(), getegid()) != 0) ||
       ((st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0))) {
    const int err = errno;
    if (D3ODivIsSameFile(fd.get(), dir->fd(), name)) unlinkat(dir->fd(), name.c_str(), 0);
    fd.Reset();
    errno = err;
  }
  if (!fd.ok()) {
    ZO_LOG(Error, "create volume %s in %s failed: %s", name.c_str(), target.c_str(),
           *taken ? "the name is taken" : strerror(errno));
    return false;
  }
  made->path = target + "/" + name;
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

// Records the intent, then makes the volume (with make); a make refused because the
// name is taken is marked "not made", so that no undo removes what someone else has
// there.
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
  if (!D3ODivWorkGoesOn()) return false;
  if (made) {
    *made_in = pool_uuid;
    return true;
  }
  if (taken) journal.MarkNotMade(pool_uuid, name);
  return false;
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
  // Data goes only to the volume made, never to a path of the description's.
  std::string made_in;
  MadeVolume made;
  // In a pool of files the agent makes the file itself and holds it from its birth,
  // wherever its directory lies; a volume of block storage is a device libvirt makes.
  const auto make_in = [&](const D3ODivStoragePool& in) {
    return [this, &rootDisk, &made, in](const std::string& pool_uuid, bool* taken) {
      // libvirt is asked first, as for a volume it makes: a restore whose libvirt
      // connection is gone makes nothing more.
      if (D3ODivPoolTypeIsFiles(in._pool_type)) {
        return zod_intf->PoolIsActive(pool_uuid) &&
               MakeFileVolume(in._path, D3ODivPathLastComponent(rootDisk._path), &made, taken);
      }
      return zod_intf->CreateVolume(pool_uuid, rootDisk, &made.path, taken);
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
    if (!_OnPools([&] { return D3ODivResolveOriginPath(rootDisk._path, &resolved); }) ||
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
          (!CreateRecordedVolume(_journal, origin._pool_uuid, rootDisk, make_in(origin),
                                 &made_in) &&
           (!D3ODivCachedPoolOfPath(*zod_intf, resolved, again, true) ||
            again._pool_uuid == origin._pool_uuid ||
            !CreateRecordedVolume(_journal, again._pool_uuid, rootDisk, make_in(again),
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
  // Held, and recorded so, before anything is written; only then is libvirt told of
  // it (a refresh of its pool), so that from its birth on the name decides nothing.
  if (!_OnPools([&] {
        return _HoldMadeVolume(std::move(made.fd), made.dir, made.path, made_in,
                               recorded_name);
      })) {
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

bool R3IDizOreriOP::_HoldMadeVolume(D3ODivFd fd, std::shared_ptr<D3ODivHeldDir> dir,
                                    const std::string& path, const std::string& pool_uuid,
                                    const std::string& volume_name) {
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    ZO_LOG(Error, "[task_id = %d]volume %s made for the restore cannot be read: %s", _task_id,
           path.c_str(), strerror(errno));
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  const std::string identity = D3ODivStatIdentity(st);
  // Recorded before any data: an undo after a kill leaves what another put at the name.
  if (!_journal.Record(D3ODivRestoreJournal::kHeld, {pool_uuid, volume_name, path, identity})) {
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  _held_volumes.push_back(
      D3ODivHeldVolume{std::move(fd), identity, path, pool_uuid, volume_name, std::move(dir)});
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
  const std::shared_ptr<D3ODivHeldDir> dir = held->dir;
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
