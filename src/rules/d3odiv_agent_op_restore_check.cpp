// What a whole-VM recovery checks before it touches anything: where each restored
// volume goes, that its name is free, that the pool holds the space, and whether the
// volumes over the original VM can be staged. Also how a LUN file is opened. No request
// state: the request's members in d3odiv_agent_op_restore_targets.cpp store what these
// give.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "bl_file.h"
#include "bl_log_manager.h"
#include "bl_markup.h"
#include "bl_util.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_aside_dirs.h"
#include "d3odiv_agent_op_export_tree.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_op_staged_place.h"
#include "d3odiv_common_qemu.h"
#include "zo_common_error_codes.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// realpath of an existing path; "" when it cannot be resolved.
std::string RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : std::string();
}

}  // namespace

int64_t D3ODivDescribedAllocation(const D3ODivDisk& file) {
  return std::max<int64_t>(0, bl::BlUtil::BlStringToNum<int64_t>(file._allocation));
}

bool D3ODivAllocatedWhole(const D3ODivDisk& file) {
  const int64_t capacity = bl::BlUtil::BlStringToNum<int64_t>(file._capacity);
  return capacity > 0 && D3ODivDescribedAllocation(file) >= capacity;
}

D3ODivWriteBounds D3ODivBoundsOf(const D3ODivDisk& file) {
  const uint64_t capacity = static_cast<uint64_t>(
      std::max<int64_t>(0, bl::BlUtil::BlStringToNum<int64_t>(file._capacity)));
  D3ODivWriteBounds bounds;
  if (file._disk_type == "raw") {
    bounds.max_end = capacity;
    bounds.data = capacity;
    return bounds;
  }
  // Measured for the capacity alone: no file of the peer's is opened for it.
  const int64_t full = Qcow2FullyAllocatedSize(capacity);
  const uint64_t base = std::max<uint64_t>(static_cast<uint64_t>(D3ODivDescribedAllocation(file)),
                                           full < 0 ? 0 : static_cast<uint64_t>(full));
  const uint64_t slack = base / 8 + (64ull << 20);
  bounds.data = base > UINT64_MAX - slack ? UINT64_MAX : base + slack;
  return bounds;
}

bool D3ODivResolveOriginPath(const std::string& path, std::string* resolved) {
  // A definition keeps a path as written: "//" is one "/" to the kernel.
  std::string clean;
  if (!D3ODivIsCleanAbsolutePath(path) || path.back() == '/' ||
      !d3odiv_access::CleanAbsolutePath(path, &clean)) {
    return false;
  }
  const std::string name = D3ODivPathLastComponent(clean);
  const std::string dir = RealPath(clean.substr(0, clean.size() - name.size()));
  if (!D3ODivIsSingleComponent(name) || dir.empty()) return false;
  *resolved = (dir == "/" ? "" : dir) + "/" + name;
  return true;
}

bool D3ODivHeldOriginPath(const D3ODivAsideDirs& dirs, const std::string& path,
                          std::string* resolved) {
  if (!D3ODivIsCleanAbsolutePath(path) || path.back() == '/') return false;
  const std::string name = D3ODivPathLastComponent(path);
  const std::shared_ptr<const D3ODivHeldDir> held = dirs.Place(D3ODivParentOf(path));
  if (held == nullptr || !D3ODivIsSingleComponent(name)) return false;
  *resolved = (held->path() == "/" ? "" : held->path()) + "/" + name;
  return true;
}

D3ODivLunFile::~D3ODivLunFile() {
  if (_fd >= 0) close(_fd);
}

int D3ODivLunFile::Open(int dir_fd, const std::string& dir, const std::string& name) {
  if (_fd >= 0) close(_fd);
  _fd = -1;
  _path.clear();
  // A directory not held was refused (and logged) where it was to be reached.
  if (dir_fd < 0 || !D3ODivIsSingleComponent(name)) return ZO_ERROR_FLOP_OPEN_FAILED;
  // A link, a FIFO or a device in place of a backup file is never read: no link is
  // followed, an open never waits for a writer, and the file must be a regular one on
  // the point directory's own file system.
  const int fd = D3ODivOpenBeneath(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  struct stat dir_st, st;
  const bool sound = fd >= 0 && fstat(dir_fd, &dir_st) == 0 && fstat(fd, &st) == 0 &&
                     S_ISREG(st.st_mode) && st.st_dev == dir_st.st_dev;
  if (!sound) {
    ZO_LOG(Error, "backup file refused: %s/%s, errno=%d", dir.c_str(), name.c_str(), errno);
    if (fd >= 0) close(fd);
    return ZO_ERROR_FLOP_OPEN_FAILED;
  }
  _fd = fd;
  // Readers that take a path open the descriptor's own file again through this name,
  // never the directory entry, which may have changed since.
  _path = bl::BlFile::BlFdPath(fd);
  return ZO_ERROR_SUCCESS;
}

namespace {

int64_t Sum(int64_t a, int64_t b) { return b > INT64_MAX - a ? INT64_MAX : a + b; }

long long Mib(int64_t bytes) { return static_cast<long long>(bytes >> 20); }

// The size of the block device rdev, 0 when unknown.
int64_t DeviceBytes(dev_t rdev) {
  // The kernel's own count, read without opening a device that may hang.
  const std::string size_file = "/sys/dev/block/" + std::to_string(major(rdev)) + ":" +
                                std::to_string(minor(rdev)) + "/size";
  const int fd = open(size_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  const ssize_t got = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (got <= 0) return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long long sectors = strtoull(text, &end, 10);
  if (errno != 0 || end == text || sectors > static_cast<unsigned long long>(INT64_MAX / 512)) {
    return 0;
  }
  return static_cast<int64_t>(sectors) * 512;
}

// What a pool gives back when path, one of its volumes, is deleted: a file its blocks,
// a block volume (a partition, a logical volume, a LUN) its whole size, which the
// blocks of its device node never show.
int64_t FreedBytes(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_blocks) * 512;
  return S_ISBLK(st.st_mode) ? DeviceBytes(st.st_rdev) : 0;
}

// The line an operator acts on when a place an in-place restore needs is held by a
// file that stays: whose it is, when another domain's disk is (linked clones share
// their base, which the collapsed chain would replace), or what restores a VM whose
// definition is gone and whose files stayed (none of them is known as its own).
void ExplainTakenOrigin(R3IDizOreriInterface& intf, int task_id, const std::string& vm_uuid,
                        const std::string& target, D3ODivHostInventory* others) {
  std::string domain;
  const int other = D3ODivOtherDomainOfFile(intf, vm_uuid, target, &domain, others);
  if (other == 0 && intf.HasDomain(vm_uuid) == 0) {
    ZO_LOG(Error,
           "[task_id = %d]vm %s is not defined on this host, and its file %s is still "
           "there: nothing was changed; a restore as a new vm (REBUILD) under a new name, or "
           "removing the files it left first, restores it", task_id, vm_uuid.c_str(),
           target.c_str());
  }
  if (other != 1) return;
  ZO_LOG(Error,
         "[task_id = %d]%s is a disk of domain %s too: vm %s is not restored over it, and "
         "nothing was changed; a restore as a new vm (REBUILD) works",
         task_id, target.c_str(), domain.c_str(), vm_uuid.c_str());
}

// One pool's side of a restore: what its new volumes take, what the chain collapse
// takes on top of that while the upper files are still there, and what the volumes the
// restore deletes first give back.
struct PoolNeed {
  int64_t volumes = 0;
  int64_t collapse = 0;
  int64_t freed = 0;
};

}  // namespace

bool D3ODivEmptyPlaceOfAnother(R3IDizOreriInterface& intf, int task_id,
                               const std::string& vm_uuid, const std::string& place,
                               D3ODivHostInventory* others) {
  struct stat st;
  std::string domain;
  if ((lstat(place.c_str(), &st) == 0 || errno != ENOENT) ||
      D3ODivOtherDomainOfFile(intf, vm_uuid, place, &domain, others) != 1) {
    return false;
  }
  ZO_LOG(Error,
         "[task_id = %d]%s, a place vm %s is restored to, is named by domain %s: nothing was "
         "changed; a restore as a new vm (REBUILD) works",
         task_id, place.c_str(), vm_uuid.c_str(), domain.c_str());
  return true;
}

int64_t D3ODivVolumeTakes(const D3ODivDisk& file, const D3ODivStoragePool& pool) {
  if (D3ODivPoolTypeIsFiles(pool._pool_type)) return D3ODivDescribedAllocation(file);
  // A block volume is made, and written, at its whole capacity.
  return std::max(D3ODivDescribedAllocation(file),
                  std::max<int64_t>(0, bl::BlUtil::BlStringToNum<int64_t>(file._capacity)));
}

bool D3ODivPoolRoom(R3IDizOreriInterface& intf, const D3ODivStoragePool& pool, bool refresh,
                    int64_t* room) {
  if (D3ODivPoolTypeIsFiles(pool._pool_type)) {
    uint64_t bytes = 0;
    if (!D3ODivFileSystemRoom(pool._path, &bytes)) return false;
    *room = bytes > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bytes);
    return true;
  }
  // Volumes on a volume group, a disk or a LUN: libvirt's figure is the free space
  // itself, taken again after a refresh when asked (a volume deleted since).
  D3ODivStoragePool now;
  *room = refresh && intf.GetStoragePoolInfoByName(pool._pool_name, now, true) &&
                  now._pool_uuid == pool._pool_uuid
              ? now._available
              : pool._available;
  return true;
}

int D3ODivCheckRestoreTargets(R3IDizOreriInterface& intf, int task_id,
                              const D3ODivDiskChainList& chains, const D3ODivStoragePool* pool,
                              const std::string& new_vm_name,
                              const std::string& replaced_vm_uuid, bool space_is_failure,
                              D3ODivHostInventory* others,
                              std::map<std::string, D3ODivStoragePool>* places) {
  // The files the request deletes with the VM it replaces, resolved.
  std::set<std::string> deleted;
  // (path as libvirt lists it, resolved path) of each of them.
  std::vector<std::pair<std::string, std::string>> deleted_as_listed;
  if (pool == nullptr && !replaced_vm_uuid.empty()) {
    std::vector<std::string> restored;
    for (const auto& chain : chains) {
      for (const D3ODivDisk& file : chain) restored.push_back(file._path);
    }
    std::vector<std::string> old_files;
    std::string shared;
    // Chains that cannot be listed cannot be deleted either: refused while the VM is
    // whole. A VM that is gone has nothing to delete.
    const bool listed = D3ODivReplacedChainFiles(intf, replaced_vm_uuid, restored, &old_files,
                                                 &shared, others);
    if (!shared.empty()) return ZO_ERROR_VM_DISK_IO_FAULT;  // another domain's too (logged)
    if (!listed) {
      ZO_LOG(Error, "[task_id = %d]the disk chains of vm %s cannot be listed", task_id,
             replaced_vm_uuid.c_str());
      return ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    }
    for (const std::string& path : old_files) {
      const std::string real = RealPath(path);
      if (!real.empty()) deleted.insert(real);
      deleted_as_listed.emplace_back(path, real);
    }
  }
  std::vector<D3ODivStoragePool> pools;
  if (pool == nullptr) intf.GetAllActiveStoragePoolInfo(pools);
  // Once the VM is undefined, every one of these files must go through libvirt: a file
  // that is no volume of an active pool would stop the swap half way, so it is refused
  // while the VM is still whole.
  std::map<std::string, std::string> pool_of_deleted;  // resolved path -> pool UUID
  for (const auto& file : deleted_as_listed) {
    const D3ODivStoragePool* holder = D3ODivPoolOfVolume(intf, pools, file.first);
    if (holder == nullptr || !intf.IsStorageVolume(file.first)) {
      ZO_LOG(Error, "[task_id = %d]%s of the replaced chains is no volume of an active pool",
             task_id, file.first.c_str());
      return ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
    }
    pool_of_deleted[file.second] = holder->_pool_uuid;
  }
  if (pool != nullptr) pools.push_back(*pool);
  std::set<std::string> targets;
  std::map<std::string, PoolNeed> needed;  // by pool UUID
  for (const auto& chain : chains) {
    const D3ODivStoragePool* base_pool = nullptr;
    int64_t upper = 0;
    for (size_t i = 0; i < chain.size(); ++i) {
      const D3ODivDisk& file = chain[i];
      std::string target;
      const D3ODivStoragePool* pool_of_file = pool != nullptr ? &pools.back() : nullptr;
      if (pool != nullptr) {
        const std::string name = new_vm_name + "_" + D3ODivPathLastComponent(file._path);
        if (!D3ODivIsSingleComponent(name)) return ZO_ERROR_VM_DISK_IO_FAULT;
        target = pool->_path + "/" + name;
      } else if (!D3ODivResolveOriginPath(file._path, &target) ||
                 (pool_of_file = D3ODivPoolOfVolume(intf, pools, target)) == nullptr) {
        ZO_LOG(Error, "[task_id = %d]no storage pool holds %s", task_id, file._path.c_str());
        return ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
      }
      struct stat st;
      const bool taken = lstat(target.c_str(), &st) == 0 || errno != ENOENT;
      // Compared resolved, as deleted holds them: a logical volume's place is a link.
      if (!targets.insert(target).second || (taken && deleted.count(RealPath(target)) == 0)) {
        ZO_LOG(Error, "[task_id = %d]volume %s exists already", task_id, target.c_str());
        if (taken && !replaced_vm_uuid.empty()) {
          ExplainTakenOrigin(intf, task_id, replaced_vm_uuid, target, others);
        }
        return ZO_ERROR_VM_DISK_IO_FAULT;
      }
      if (!taken && pool == nullptr && !replaced_vm_uuid.empty() &&
          D3ODivEmptyPlaceOfAnother(intf, task_id, replaced_vm_uuid, target, others)) {
        return ZO_ERROR_VM_DISK_IO_FAULT;
      }
      // What the file takes, as its description says (zero pages stay holes); a
      // hostile size cannot wrap the sum round to a small one.
      if (pool == nullptr && places != nullptr) (*places)[target] = *pool_of_file;
      const int64_t bytes = D3ODivVolumeTakes(file, *pool_of_file);
      PoolNeed& need = needed[pool_of_file->_pool_uuid];
      need.volumes = Sum(need.volumes, bytes);
      if (i + 1 < chain.size()) upper = Sum(upper, bytes);
      base_pool = pool_of_file;
    }
    // The collapse commits the upper files' data into the base before they go: a base
    // file grows by as much meanwhile. A block base is written in place.
    if (base_pool != nullptr && D3ODivPoolTypeIsFiles(base_pool->_pool_type)) {
      PoolNeed& need = needed[base_pool->_pool_uuid];
      need.collapse = Sum(need.collapse, upper);
    }
  }
  for (const D3ODivStoragePool& origin : pools) {
    auto it = needed.find(origin._pool_uuid);
    if (it == needed.end()) continue;
    PoolNeed& need = it->second;
    for (const std::string& path : deleted) {
      const auto holder = pool_of_deleted.find(path);
      if (holder != pool_of_deleted.end() && holder->second == origin._pool_uuid) {
        need.freed = Sum(need.freed, FreedBytes(path));
      }
    }
    const int64_t takes = Sum(need.volumes, need.collapse);
    int64_t room = 0;
    // A figure that says no is taken again after a refresh: the last one may date from
    // a file system full at the time (a failed restore's undo), freed since.
    const bool fits = D3ODivPoolRoom(intf, origin, false, &room) &&
                      (takes - need.freed <= room ||
                       (D3ODivPoolRoom(intf, origin, true, &room) && takes - need.freed <= room));
    if (!fits) {
      char figures[256];
      snprintf(figures, sizeof(figures),
               "the restore takes %lld MiB (%lld MiB of them to collapse its chains), the "
               "disks it replaces give back %lld MiB, %lld MiB are free above the reserve",
               Mib(takes), Mib(need.collapse), Mib(need.freed), Mib(room));
      // Only a failure when no other road is left (staging falls back to one).
      if (space_is_failure) {
        ZO_LOG(Error, "[task_id = %d]pool %s lacks space: %s", task_id, origin._pool_name.c_str(),
               figures);
      } else {
        ZO_LOG(Info, "[task_id = %d]pool %s lacks space: %s", task_id, origin._pool_name.c_str(),
               figures);
      }
      return ZO_ERROR_STORAGE_NOT_ENOUGH;
    }
    needed.erase(it);  // listed twice at most by a racing refresh
  }
  return ZO_ERROR_SUCCESS;
}

int D3ODivStageOriginVolumes(R3IDizOreriInterface& intf, int task_id, D3ODivDiskChainList chains,
                             const D3ODivAsideDirs& dirs, std::string* staged_suffix) {
  staged_suffix->clear();
  bool staged = true;
  for (auto& chain : chains) {
    for (D3ODivDisk& file : chain) {
      std::string resolved;
      D3ODivStoragePool pool;
      // Checked a moment ago: a place that no longer tells its pool chooses no road
      // (the one that deletes first least of all), it refuses the restore. The pool is
      // the held directory's: what its name leads to now may be another's since.
      if (!D3ODivHeldOriginPath(dirs, file._path, &resolved) ||
          !D3ODivCachedPoolOfPath(intf, resolved, pool)) {
        ZO_LOG(Error, "[task_id = %d]no storage pool holds %s: nothing was changed", task_id,
               file._path.c_str());
        return ZO_ERROR_VM_GET_DISK_PROPERTY_FAILED;
      }
      staged = staged && D3ODivPoolTypeIsFiles(pool._pool_type);
      file._path += D3ODIV_STAGED_SUFFIX;
    }
  }
  if (!staged) return ZO_ERROR_SUCCESS;
  // Beside the old chains, which stay until the restored ones, collapsed, take their
  // place: nothing of theirs is counted as freed.
  const int code = D3ODivCheckRestoreTargets(intf, task_id, chains, nullptr, "", "", false);
  if (code != ZO_ERROR_SUCCESS) {
    // The old chains' place has been counted as free by the caller's check: when only
    // room beside them is lacking, they go first and the volumes take their place.
    if (code != ZO_ERROR_STORAGE_NOT_ENOUGH) return code;
    ZO_LOG(Warn,
           "[task_id = %d]no room to restore beside the disks it replaces: they are "
           "deleted first, and the vm is defined again on what is left of them if the "
           "restore fails",
           task_id);
    return ZO_ERROR_SUCCESS;
  }
  *staged_suffix = D3ODIV_STAGED_SUFFIX;
  return ZO_ERROR_SUCCESS;
}

namespace {

// A disk (device "disk") of a domain definition as the in-place road compares it.
struct CurrentDisk {
  std::string target;
  std::string format;
  dev_t rdev = 0;  // the block device its source names, 0 when none
};

// The disks of the VM's persistent definition, with its volume references named as
// their files; false when it cannot be read.
bool CurrentDisks(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                  std::vector<CurrentDisk>* disks) {
  std::string text;
  bl::BlMarkup xml;
  if (!intf.GetVmXml(vm_uuid, text, true) || !intf.NameVolumeDisksAsFiles(text, nullptr) ||
      !D3ODivIntoDomainDevices(xml, text)) {
    return false;
  }
  while (xml.FindElem("disk")) {
    const std::string device = xml.GetAttrib("device");
    if (!device.empty() && device != "disk") continue;
    const bool block = xml.GetAttrib("type") == "block";
    CurrentDisk disk;
    xml.IntoElem();
    if (xml.FindElem("driver")) disk.format = xml.GetAttrib("type");
    xml.ResetMainPos();
    if (xml.FindElem("target")) disk.target = xml.GetAttrib("dev");
    xml.ResetMainPos();
    struct stat st;
    if (block && xml.FindElem("source") && stat(xml.GetAttrib("dev").c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode)) {
      disk.rdev = st.st_rdev;
    }
    xml.OutOfElem();
    disks->push_back(disk);
  }
  return true;
}

// Why the chain cannot be written in place over its disk of the VM, "" when it can;
// *place its resolved path.
std::string NotInPlace(const std::vector<D3ODivDisk>& chain,
                       const std::vector<CurrentDisk>& disks, std::string* place,
                       std::string* target) {
  const D3ODivDisk& file = chain.back();
  struct stat st;
  if (!D3ODivResolveOriginPath(file._path, place) || stat(place->c_str(), &st) != 0 ||
      !S_ISBLK(st.st_mode)) {
    return "it is no block device now";
  }
  if (chain.size() != 1) {
    return "its backup holds a chain of " + std::to_string(chain.size()) + " files";
  }
  const auto disk = std::find_if(disks.begin(), disks.end(), [&](const CurrentDisk& d) {
    return d.rdev == st.st_rdev;
  });
  if (disk == disks.end()) return "it is no disk of the vm now";
  *target = disk->target;
  if (file._disk_type != disk->format) {
    return "the backup's file is " + file._disk_type + ", the disk " + disk->format;
  }
  // A raw file is the disk itself; a qcow2 one takes what its description allocates.
  const int64_t size = DeviceBytes(st.st_rdev);
  const int64_t takes =
      file._disk_type == "raw"
          ? std::max<int64_t>(0, bl::BlUtil::BlStringToNum<int64_t>(file._capacity))
          : D3ODivDescribedAllocation(file);
  if (size <= 0 || takes > size) {
    return "the backup's file (" + std::to_string(takes) + " bytes) does not fit it (" +
           std::to_string(size) + " bytes)";
  }
  return "";
}

}  // namespace

int D3ODivOriginInPlace(R3IDizOreriInterface& intf, int task_id, const D3ODivDiskChainList& chains,
                        const std::string& vm_uuid, std::vector<std::string>* places) {
  places->clear();
  std::vector<D3ODivStoragePool> pools;
  intf.GetAllActiveStoragePoolInfo(pools);
  // Each chain's pool of volumes, null where its files lie in pools of files.
  std::vector<const D3ODivStoragePool*> of_volumes;
  for (const auto& chain : chains) {
    const D3ODivStoragePool* found = nullptr;
    for (const D3ODivDisk& file : chain) {
      std::string resolved;
      const D3ODivStoragePool* pool =
          D3ODivResolveOriginPath(file._path, &resolved)
              ? D3ODivPoolOfVolume(intf, pools, resolved)
              : nullptr;
      if (pool != nullptr && !D3ODivPoolTypeIsFiles(pool->_pool_type)) found = pool;
    }
    of_volumes.push_back(found);
  }
  if (std::all_of(of_volumes.begin(), of_volumes.end(),
                  [](const D3ODivStoragePool* p) { return p == nullptr; })) {
    return ZO_ERROR_SUCCESS;
  }
  // A VM that is gone has no volume to lose: its volumes are made where none is.
  if (intf.HasDomain(vm_uuid) == 0) return ZO_ERROR_SUCCESS;
  // The files of pools of files are replaced by a swap that undefines the VM; the
  // volumes written in place are not: one VM, one road.
  const bool mixed = std::any_of(of_volumes.begin(), of_volumes.end(),
                                 [](const D3ODivStoragePool* p) { return p == nullptr; });
  std::vector<CurrentDisk> disks;
  const bool read = CurrentDisks(intf, vm_uuid, &disks);
  for (size_t i = 0; i < chains.size(); ++i) {
    if (chains[i].empty() || of_volumes[i] == nullptr) continue;
    std::string place, target, why;
    if (!read) {
      why = "the vm's definition cannot be read";
    } else {
      why = NotInPlace(chains[i], disks, &place, &target);
      if (why.empty() && mixed) why = "other disks of the backup lie in pools of files";
    }
    if (why.empty()) {
      places->push_back(place);
      continue;
    }
    ZO_LOG(Error,
           "[task_id = %d]vm %s is not restored over its disk %s%s: it lies in pool %s, "
           "whose volumes a restore cannot delete and make again, and is written in place "
           "only as one file of the disk's format that fits it, but %s; nothing was "
           "changed; a restore as a new vm (REBUILD) into a dir, fs or logical pool works",
           task_id, vm_uuid.c_str(), target.empty() ? "" : (target + " on ").c_str(),
           chains[i].back()._path.c_str(), of_volumes[i]->_pool_name.c_str(), why.c_str());
    places->clear();
    return ZO_ERROR_VM_DISK_IO_FAULT;
  }
  return ZO_ERROR_SUCCESS;
}
