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

#include "bl_directory.h"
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

// Records the intent, then creates the volume; a create refused because the name is
// taken is marked "not made", so that no undo removes what someone else has there.
bool CreateRecordedVolume(R3IDizOreriInterface& intf, D3ODivRestoreJournal& journal,
                          const std::string& pool_uuid, const D3ODivDisk& disk,
                          std::string* created, std::string* made_in) {
  const std::string name = D3ODivPathLastComponent(disk._path);
  bool taken = false;
  if (!journal.RecordVolume(pool_uuid, name, disk._path)) return false;
  bool made;
  {
    // libvirtd makes the file in the pool's storage: a step the request's work bounds.
    D3ODivOnStorage on;
    made = intf.CreateVolume(pool_uuid, disk, created, &taken);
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
  // Data goes only to the path libvirt gives the volume it made, never to one of the
  // description's.
  std::string created, made_in;
  if (!pool._pool_uuid.empty()) {
    const std::string disk_name = newVmName + "_" + D3ODivPathLastComponent(rootDisk._path);
    rootDisk._path = pool._path + "/" + disk_name;
    if (!D3ODivIsSingleComponent(disk_name)) {
      ZO_LOG(Error, "Create volume faild.\n");
      return false;
    }
    // Held, then recorded by its name in its pool before libvirt makes it: a kill
    // between the create and the agent's next step leaves nothing that no record names.
    // Each step logs its own failure.
    if (!_journal.Hold({D3ODivVolumeHoldName(rootDisk._path)}) ||
        !CreateRecordedVolume(*zod_intf, _journal, pool._pool_uuid, rootDisk, &created,
                              &made_in)) {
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
      created = resolved;
    } else {
      resolved += _staged_suffix;
      rootDisk._path = resolved;
      // A pool defined again since it was cached has a new UUID: list once more. The hold,
      // the record and the create log their own failures.
      D3ODivStoragePool again;
      if (!_journal.Hold({D3ODivVolumeHoldName(resolved)}) ||
          (!CreateRecordedVolume(*zod_intf, _journal, origin._pool_uuid, rootDisk, &created,
                                 &made_in) &&
           (!D3ODivCachedPoolOfPath(*zod_intf, resolved, again, true) ||
            again._pool_uuid == origin._pool_uuid ||
            !CreateRecordedVolume(*zod_intf, _journal, again._pool_uuid, rootDisk, &created,
                                 &made_in)))) {
        return false;
      }
    }
  }
  const std::string recorded_name = D3ODivPathLastComponent(rootDisk._path);
  rootDisk._path = created;
  // Held before anything is written: from here on the name decides nothing.
  if (!_OnPools([&] { return _HoldMadeVolume(created, made_in, recorded_name); })) {
    return false;
  }
  // The link in the request's own directory leads to the held volume, so that what
  // later finds the volume by it (a rebase, a commit) reaches that very file.
  const std::string held = _HeldPath(created);
  if (!tmpPath.empty() && symlink(held.c_str(), tmpPath.c_str()) != 0) {
    ZO_LOG(Error, "Link [%s] to [%s] failed, errno[%d]\n", rootDisk._path.c_str(), tmpPath.c_str(),
           errno);
    return false;
  }
  return true;
}

namespace {

// name leads, without a link, to the regular file of that identity. Its count of names
// is not asked: a network file system keeps a second, hidden name for a file unlinked
// while open (a placement's link, then unlink), and a name swapped in leads to another
// identity anyway.
bool NameLeadsTo(const std::string& name, const std::string& identity) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         D3ODivStatIdentity(st) == identity;
}

}  // namespace

bool R3IDizOreriOP::_HoldMadeVolume(const std::string& path, const std::string& pool_uuid,
                                    const std::string& volume_name) {
  struct stat st;
  // A device volume lies under root's own /dev, where nobody else makes names.
  if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && path.rfind("/dev/", 0) == 0) {
    return true;
  }
  D3ODivFd fd(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ZO_LOG(Error, "[task_id = %d]volume %s made for the restore is not the file made: "
           "something else took its name (%s)", _task_id, path.c_str(),
           fd.ok() ? "not a regular file of one name" : strerror(errno));
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    if (!pool_uuid.empty()) _journal.MarkNotMade(pool_uuid, volume_name);
    return false;
  }
  const std::string identity = D3ODivStatIdentity(st);
  // Recorded before any data: an undo after a kill leaves what another put at the name.
  if (!pool_uuid.empty() &&
      !_journal.Record(D3ODivRestoreJournal::kHeld, {pool_uuid, volume_name, path, identity})) {
    _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
    return false;
  }
  _held_volumes.push_back(
      D3ODivHeldVolume{std::move(fd), identity, path, pool_uuid, volume_name});
  return true;
}

std::string R3IDizOreriOP::_HeldPath(const std::string& name) const {
  for (const D3ODivHeldVolume& held : _held_volumes) {
    if (held.name == name) return D3ODivFdPath(held.fd.get());
  }
  return name;
}

bool R3IDizOreriOP::_HeldNamesHold() {
  bool all = true;
  for (const D3ODivHeldVolume& held : _held_volumes) {
    bool holds = false;
    if (!_OnPools([&] {
          holds = NameLeadsTo(held.name, held.identity);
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
    if (held.name == name) return held.identity;
  }
  return "";
}

void R3IDizOreriOP::_HeldMovedTo(const std::string& name, const std::string& to) {
  for (D3ODivHeldVolume& held : _held_volumes) {
    if (held.name == name) held.name = to;
  }
}

void R3IDizOreriOP::_ReleaseHeld(const std::string& name) {
  for (auto it = _held_volumes.begin(); it != _held_volumes.end(); ++it) {
    if (it->name != name) continue;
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
  // The upper volumes go by name: only while each name is still the file made.
  if (!_HeldNamesHold()) return false;
  for (size_t i = 0; i + 1 < disk_backing_chain.size(); ++i) {
    _ReleaseHeld(disk_backing_chain[i]);
    zod_intf->DeleteVolume(disk_backing_chain[i]);
  }
  disk_backing_chain.clear();
  return true;
}
