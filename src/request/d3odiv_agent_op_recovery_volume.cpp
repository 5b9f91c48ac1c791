// The volumes of a recovery: creating one per restored chain file, rolling back what a
// request created, and collapsing a restored chain into its base volume.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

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
                          std::string* created) {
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
  if (made) return true;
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
  std::string created;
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
        !CreateRecordedVolume(*zod_intf, _journal, pool._pool_uuid, rootDisk, &created)) {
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
          (!CreateRecordedVolume(*zod_intf, _journal, origin._pool_uuid, rootDisk, &created) &&
           (!D3ODivCachedPoolOfPath(*zod_intf, resolved, again, true) ||
            again._pool_uuid == origin._pool_uuid ||
            !CreateRecordedVolume(*zod_intf, _journal, again._pool_uuid, rootDisk, &created)))) {
        return false;
      }
    }
  }
  rootDisk._path = created;
  if (!tmpPath.empty() && symlink(rootDisk._path.c_str(), tmpPath.c_str()) != 0) {
    ZO_LOG(Error, "Link [%s] to [%s] failed, errno[%d]\n", rootDisk._path.c_str(), tmpPath.c_str(),
           errno);
    return false;
  }
  return true;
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
  bool room = false;
  if (!_OnPools([&] {
        struct stat base;
        if (stat(disk_backing_chain.back().c_str(), &base) == 0 && !S_ISREG(base.st_mode)) {
          room = true;
          return true;
        }
        uint64_t upper = 0;
        for (size_t i = 0; i + 1 < disk_backing_chain.size(); ++i) {
          struct stat st;
          if (stat(disk_backing_chain[i].c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            upper += static_cast<uint64_t>(st.st_blocks) * 512;
          }
        }
        room = D3ODivRoomAboveReserve(disk_backing_chain.back(), upper);
        return true;
      })) {
    return false;
  }
  if (!room) {
    ZO_LOG(Error, "no room to collapse the chain topped by %s", disk_backing_chain[0].c_str());
    _error_code = ZO_ERROR_STORAGE_NOT_ENOUGH;
    return false;
  }
  if (!D3ODivCollapseChain(disk_backing_chain, formats)) {
    ZO_LOG(Error, "collapse of the chain topped by %s failed", disk_backing_chain[0].c_str());
    _error_code = D3ODivWorkGoesOn() ? ZO_ERROR_VM_DISK_RECOVERY_FAILED : ZO_ERROR_VM_DISK_IO_FAULT;
    return false;
  }
  for (size_t i = 0; i + 1 < disk_backing_chain.size(); ++i) {
    zod_intf->DeleteVolume(disk_backing_chain[i]);
  }
  disk_backing_chain.clear();
  return true;
}
