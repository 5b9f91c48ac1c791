// What a restored volume carries besides its data: over the original VM, the owner,
// group, mode and ACL of the file it replaces; on every road, the allocation of the
// point's file and libvirt's view of its format and capacity, taken once the data is in.
#include <memory>
#include <set>
#include <utility>

#include "bl_log_manager.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_aside_dirs.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_file_access.h"
#include "d3odiv_agent_op_kept_access.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "zo_common_error_codes.h"
#include "zo_log.h"

namespace {

// The line that says a restored disk does not take the access of the file it replaces,
// and how an operator who trusts that owner gives it back (the path a point named
// quoted there as one word, whatever it holds).
void LogRefusedAccess(int task_id, const std::string& vm_uuid, const std::string& place,
                      const std::string& file, const D3ODivFileAccess& found,
                      const std::string& why) {
  const std::string word = D3ODivShellQuoted(place);
  ZO_LOG(Warn, "[task_id = %d]vm %s: its restored disk %s is root's with mode 0600: the "
         "owner %u:%u (mode %04o) of %s is refused (%s) in a directory others than root can "
         "change; once that owner is known to be the vm's, give it back: chown %u:%u %s && "
         "chmod %04o %s", task_id, vm_uuid.c_str(), place.c_str(),
         static_cast<unsigned>(found.uid), static_cast<unsigned>(found.gid),
         static_cast<unsigned>(found.mode), file.c_str(), why.c_str(),
         static_cast<unsigned>(found.uid), static_cast<unsigned>(found.gid), word.c_str(),
         static_cast<unsigned>(found.mode), word.c_str());
}

}  // namespace

bool R3IDizOreriOP::_HoldOriginPlaces(const std::vector<std::string>& files,
                                      const std::string& vm_uuid) {
  D3ODivAsideDirs& dirs = _journal.AsideDirs();
  for (const std::string& file : files) {
    // A path that is no clean absolute one is refused by the checks, before any change.
    if (!D3ODivIsCleanAbsolutePath(file)) continue;
    const std::string dir = D3ODivParentOf(file);
    if (dirs.Place(dir) != nullptr) continue;
    auto held = std::make_shared<D3ODivHeldDir>();
    if (!D3ODivHoldPoolTarget(dir, held.get())) {
      ZO_LOG(Error, "[task_id = %d]vm %s is not restored over %s: its directory is not "
             "reached safely: nothing was changed", _task_id, vm_uuid.c_str(), file.c_str());
      _error_code = ZO_ERROR_STORAGE_POOL_GET_INFO_FAILED;
      return false;
    }
    dirs.HoldPlace(dir, std::move(held));
  }
  return true;
}

bool R3IDizOreriOP::_HoldOriginDirs(const D3ODivDiskChainList& chains,
                                    const std::string& vm_uuid) {
  std::vector<std::string> restored;
  for (const std::vector<D3ODivDisk>& chain : chains) {
    for (const D3ODivDisk& file : chain) restored.push_back(file._path);
  }
  // The files that go with the VM, as far as they can be listed now (what cannot be is
  // refused by the checks that follow).
  std::vector<std::string> old_files;
  D3ODivReplacedChainFiles(*zod_intf, vm_uuid, restored, &old_files, nullptr,
                           &_inventory.For(*zod_intf, vm_uuid));
  restored.insert(restored.end(), old_files.begin(), old_files.end());
  return _HoldOriginPlaces(restored, vm_uuid);
}

bool R3IDizOreriOP::_ReadReplacedAccess(const std::string& vm_uuid,
                                        const D3ODivDiskChainList& chains) {
  D3ODivAccessTrust trust;
  gid_t hypervisor_gid;
  {
    D3ODivOffStorage off;  // libvirt's time
    trust.hypervisor_known =
        zod_intf->GetQemuOwner("qemu", &trust.hypervisor_uid, &hypervisor_gid);
  }
  const std::string kept_dir = D3ODivKeptAccessDir(D3ODIV_RECORD_DIR);
  const D3ODivAsideDirs& dirs = _journal.AsideDirs();
  // Read through the directories held before anything changes: a file whose directory
  // is not reached so is never passed over (it would go with no access to give back).
  const auto dir_of = [&](const std::string& path) {
    const std::shared_ptr<const D3ODivHeldDir> dir =
        D3ODivIsCleanAbsolutePath(path) ? dirs.Place(D3ODivParentOf(path)) : nullptr;
    if (dir == nullptr) {
      ZO_LOG(Error, "[task_id = %d]the directory of %s is not reached: nothing was changed",
             _task_id, path.c_str());
      _error_code = ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    }
    return dir;
  };
  for (const std::vector<D3ODivDisk>& chain : chains) {
    if (chain.empty()) continue;
    const std::shared_ptr<const D3ODivHeldDir> base_dir = dir_of(chain.back()._path);
    if (base_dir == nullptr) return false;
    const std::string place =
        base_dir->path() + "/" + D3ODivPathLastComponent(chain.back()._path);
    // A chain becomes one file at its base's place, the disk the VM writes: it takes
    // the access of the file the VM wrote, the chain's top.
    D3ODivFileAccess access;
    bool found = false;
    for (const D3ODivDisk* file : {&chain.front(), &chain.back()}) {
      std::string why, refused;
      D3ODivFileAccess seen;
      const std::shared_ptr<const D3ODivHeldDir> dir = dir_of(file->_path);
      if (dir == nullptr) return false;
      const std::string name = D3ODivPathLastComponent(file->_path);
      const int read = D3ODivReadAccessIn(*dir, name, trust, &access, &why, &refused, &seen);
      if (read < 0) {
        // A place the rule refuses is the pool's to change, as a pool that is not there.
        const bool refused = D3ODivRefusedByRule(errno);
        ZO_LOG(Error, "[task_id = %d]the owner and mode of %s cannot be read (%s): nothing "
               "was changed", _task_id, (dir->path() + "/" + name).c_str(), why.c_str());
        _error_code = refused ? static_cast<uint64_t>(ZO_ERROR_STORAGE_POOL_GET_INFO_FAILED)
                              : static_cast<uint64_t>(ZO_ERROR_VM_DISK_RECOVERY_FAILED);
        return false;
      }
      if (read == 0) continue;
      if (!refused.empty()) {
        LogRefusedAccess(_task_id, vm_uuid, place, dir->path() + "/" + name, seen, refused);
      }
      found = true;
      break;
    }
    // Its old disks deleted by an interrupted restore, whose undo kept their access.
    if (!found && !D3ODivKeptAccess(kept_dir, vm_uuid, place, &access)) continue;
    if (!_journal.Record(D3ODivRestoreJournal::kAccess,
                         D3ODivAccessFields(vm_uuid, place, access))) {
      _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
      return false;
    }
    _replaced_access[place] = access;
  }
  return true;
}

bool R3IDizOreriOP::_GiveReplacedAccess(const D3ODivHeldVolume& held, const std::string& place) {
  const auto found = _replaced_access.find(place);
  if (found == _replaced_access.end()) return true;
  std::string why;
  if (_OnPools([&] { return D3ODivGiveFileAccess(held.fd.get(), found->second, &why); })) {
    return true;
  }
  ZO_LOG(Error, "[task_id = %d]restored volume %s does not take the owner %u:%u and mode "
         "%04o of the file it replaces (%s)", _task_id, held.name.c_str(),
         static_cast<unsigned>(found->second.uid), static_cast<unsigned>(found->second.gid),
         static_cast<unsigned>(found->second.mode), why.c_str());
  if (_error_code == ZO_ERROR_SUCCESS) _error_code = ZO_ERROR_VM_DISK_RECOVERY_FAILED;
  return false;
}

bool R3IDizOreriOP::_FinishRestoredVolumes() {
  std::set<std::string> pools;
  for (const D3ODivHeldVolume& held : _held_volumes) {
    if (!held.pool_uuid.empty()) pools.insert(held.pool_uuid);
    // Allocated as the point's file was, at the length its data gave it (a qcow2's is
    // known only now; a commit may have left holes in a base allocated whole).
    if (!_AllocateAsThePoints(held, 0)) return false;
    std::string place;
    if (_replaced_access.empty() || !D3ODivResolveOriginPath(held.name, &place)) continue;
    // A staged volume is root's alone until it takes its place (_PlaceStagedVolumes): in
    // a directory others may read, its name must show the point to no one else.
    const std::string& suffix = _staged_suffix;
    if (!suffix.empty() && place.size() > suffix.size() &&
        place.compare(place.size() - suffix.size(), suffix.size(), suffix) == 0) {
      continue;
    }
    // Only now: a file given to another user before the last qemu-img run on it could
    // be changed by that user between the agent's check and the run.
    if (!_GiveReplacedAccess(held, place)) return false;
  }
  // Made empty, the volumes were listed as raw files of no size: libvirt reads their
  // headers again now.
  for (const std::string& pool : pools) zod_intf->RefreshPool(pool);
  return true;
}
