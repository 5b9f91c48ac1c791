// Which active storage pool holds a path: the lookup the restore checks, the record's
// replay and the recovery roads share, and the process-wide cache of the pool list.
#include <climits>
#include <cstdlib>
#include <mutex>

#include "bl_directory.h"
#include "d3odiv_agent_op_recovery.h"

namespace {

std::mutex pools_lock;
// The host's active pools as last listed; replaced by a fresh listing on a miss.
std::vector<D3ODivStoragePool> pools;

std::string WithoutTrailingSlash(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

const D3ODivStoragePool* D3ODivFindPoolOfPath(const std::vector<D3ODivStoragePool>& pool_list,
                                              const std::string& path) {
  const std::string dir = WithoutTrailingSlash(bl::BlDirectory::BlGetParentPath(path));
  for (const D3ODivStoragePool& pool : pool_list) {
    if (pool._path.empty()) continue;
    // Only the pool's own directory: a volume is never created in a directory below it
    // (or one a link below it leads to).
    char real[PATH_MAX];
    if (WithoutTrailingSlash(pool._path) == dir ||
        (realpath(pool._path.c_str(), real) != nullptr && dir == real)) {
      return &pool;
    }
  }
  return nullptr;
}

bool D3ODivCachedPoolOfPath(R3IDizOreriInterface& intf, const std::string& path,
                            D3ODivStoragePool& pool, bool relist) {
  std::lock_guard<std::mutex> guard(pools_lock);
  const D3ODivStoragePool* found = relist ? nullptr : D3ODivFindPoolOfPath(pools, path);
  if (found == nullptr) {
    std::vector<D3ODivStoragePool> fresh;
    intf.GetAllActiveStoragePoolInfo(fresh);
    if (!fresh.empty()) pools.swap(fresh);
    found = D3ODivFindPoolOfPath(pools, path);
  }
  if (found == nullptr) return false;
  pool = *found;
  return true;
}
