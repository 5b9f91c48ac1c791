// Which active storage pool holds a path: the lookup the restore checks, the record's
// replay and the recovery roads share, and the process-wide cache of the pool list.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "bl_directory.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "zo_log.h"

namespace {

std::string WithoutTrailingSlash(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// A listed pool and the real path of its target directory ("" when that did not
// resolve, or not in time).
struct CachedPool {
  D3ODivStoragePool pool;
  std::string real;
  operator const D3ODivStoragePool&() const { return pool; }
};

// Held only to read or replace the list: no file is looked at under it.
std::mutex pools_lock;
// The host's active pools as last listed; replaced by a fresh listing on a miss.
std::vector<CachedPool> pools;

// The real path of a pool's target directory, "" when it does not resolve in time:
// resolved on its storage with its bound (D3ODivBoundedRealPath), so that a pool on
// network storage that hangs costs only its own match, and not at all while an earlier
// look-up on that storage still hangs.
std::string RealTarget(const std::string& target) {
  return target.empty() ? "" : D3ODivBoundedRealPath(target);
}

std::vector<CachedPool> Resolved(std::vector<D3ODivStoragePool> listed) {
  std::vector<CachedPool> out;
  for (D3ODivStoragePool& pool : listed) {
    std::string real = RealTarget(pool._path);
    out.push_back({std::move(pool), std::move(real)});
  }
  return out;
}

// Only the pool's own directory: a volume is never created in a directory below it (or
// one a link below it leads to). real() is the target's real path, "" when unknown. A
// definition may name the directory by another name (a link to it): the same directory
// once both are resolved.
template <typename Pool, typename Real>
const D3ODivStoragePool* FindByDir(const std::vector<Pool>& list, const std::string& path,
                                   Real real) {
  const std::string dir = WithoutTrailingSlash(bl::BlDirectory::BlGetParentPath(path));
  std::string real_dir;
  bool dir_resolved = false;
  const D3ODivStoragePool* found = nullptr;
  for (const Pool& entry : list) {
    const D3ODivStoragePool& pool = entry;
    if (pool._path.empty()) continue;
    if (WithoutTrailingSlash(pool._path) != dir) {
      const std::string resolved = real(entry);
      if (resolved.empty()) continue;
      if (resolved != dir && !dir_resolved) {
        dir_resolved = true;
        real_dir = RealTarget(dir);
      }
      if (resolved != dir && resolved != real_dir) continue;
    }
    // Two pools of one directory: it does not say which holds the file.
    if (found != nullptr && found->_pool_uuid != pool._pool_uuid) return nullptr;
    if (found == nullptr) found = &pool;
  }
  return found;
}

// The pool of list of that UUID (libvirt's answer for the volume at path); by the
// directory when libvirt knows no volume there.
template <typename Pool, typename Real>
const D3ODivStoragePool* FindOfVolume(const std::vector<Pool>& list, const std::string& uuid,
                                      const std::string& path, Real real) {
  if (uuid.empty()) return FindByDir(list, path, real);
  for (const Pool& entry : list) {
    const D3ODivStoragePool& pool = entry;
    if (pool._pool_uuid == uuid) return &pool;
  }
  return nullptr;
}

std::string CachedReal(const CachedPool& cached) { return cached.real; }
std::string ResolvedNow(const D3ODivStoragePool& pool) { return RealTarget(pool._path); }

}  // namespace

const D3ODivStoragePool* D3ODivPoolOfVolume(R3IDizOreriInterface& intf,
                                            const std::vector<D3ODivStoragePool>& pool_list,
                                            const std::string& path) {
  return FindOfVolume(pool_list, intf.PoolUuidOfVolume(path), path, ResolvedNow);
}

bool D3ODivCachedPoolOfPath(R3IDizOreriInterface& intf, const std::string& path,
                            D3ODivStoragePool& pool, bool relist) {
  // Asked of libvirt outside the lock; the cache only gives the pool's figures.
  const std::string uuid = intf.PoolUuidOfVolume(path);
  const auto find = [&uuid, &path](const std::vector<CachedPool>& list) {
    return FindOfVolume(list, uuid, path, CachedReal);
  };
  // A pool named by its directory alone comes from a fresh listing: one started since
  // the cached listing may share that directory (every disk pool has /dev).
  if (!relist && !uuid.empty()) {
    std::lock_guard<std::mutex> guard(pools_lock);
    const D3ODivStoragePool* found = find(pools);
    if (found != nullptr) {
      pool = *found;
      return true;
    }
  }
  // Listed and resolved outside the lock, then published.
  std::vector<D3ODivStoragePool> listed;
  intf.GetAllActiveStoragePoolInfo(listed);
  if (listed.empty()) {
    std::lock_guard<std::mutex> guard(pools_lock);
    const D3ODivStoragePool* found = uuid.empty() ? nullptr : find(pools);
    if (found == nullptr) return false;
    pool = *found;
    return true;
  }
  std::vector<CachedPool> fresh = Resolved(std::move(listed));
  const D3ODivStoragePool* found = find(fresh);
  if (found != nullptr) pool = *found;
  std::lock_guard<std::mutex> guard(pools_lock);
  pools.swap(fresh);
  return found != nullptr;
}

bool D3ODivHoldPoolTarget(const std::string& target, D3ODivHeldDir* dir) {
  std::string why;
  if (dir->Open(target, &why)) return true;
  const int err = errno;
  ZO_LOG(Error, "pool directory %s refused: %s", target.c_str(), why.c_str());
  errno = err;
  return false;
}
