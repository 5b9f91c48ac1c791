// The storage-pool facts that the peer-access rule (d3odiv_agent_op_access.h) asks
// libvirt for. Like every call on pools, these run without libvirt_lock (see the
// header); paths are resolved in between, which may stall on a pool's storage.
#include <libvirt/libvirt.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bl_log_manager.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Bounded: a path on storage that hangs resolves to nothing.
std::string RealPathOf(const std::string& path) { return D3ODivBoundedRealPath(path); }

// The <target><path> of a pool's XML, "" when it has none.
std::string PoolTarget(virStoragePoolPtr pool) {
  D3ODivVirText text(virStoragePoolGetXMLDesc(pool, 0));
  return text ? D3ODivPoolTargetPath(text.get()) : "";
}

}  // namespace

virStorageVolPtr R3IDizOreriInterface::_FindVolume(const std::string& path,
                                                   std::string* description) {
  if (path.empty() || _Conn() == nullptr) return nullptr;
  virStorageVolPtr volume = _VolumeAt(path, description);
  if (volume != nullptr) return volume;
  // libvirt lists a pool's volumes under its target directory as the pool names it;
  // where that is a link, the file's resolved path is found through it. Only a name
  // that leads to the very same file counts.
  const std::string real = RealPathOf(path);
  const size_t slash = real.rfind('/');
  if (real.empty() || slash == std::string::npos) return nullptr;
  const std::string real_dir = slash == 0 ? "/" : real.substr(0, slash);
  std::vector<D3ODivStoragePool> pools;
  if (!_ListedPools(pools, true)) return nullptr;
  for (const D3ODivStoragePool& pool : pools) {
    const std::string& target = pool._path;
    if (target.empty() || RealPathOf(target) != real_dir) continue;
    const std::string listed = target + (target.back() == '/' ? "" : "/") + real.substr(slash + 1);
    if (listed == path || RealPathOf(listed) != real) continue;
    volume = _VolumeAt(listed, description);
    if (volume != nullptr) return volume;
  }
  return nullptr;
}

bool R3IDizOreriInterface::IsStorageVolume(const std::string& path) {
  D3ODivVirVolume volume(_FindVolume(path));
  return static_cast<bool>(volume);
}

bool R3IDizOreriInterface::GetActivePoolTargets(std::vector<std::string>& targets) {
  if (_Conn() == nullptr) return false;
  // Listed now or not at all: a pool made since the last listing must not be missed.
  auto listed = std::make_shared<std::vector<std::string>>();
  auto ok = std::make_shared<bool>(false);
  if (!_AskBounded([listed, ok](R3IDizOreriInterface& own) {
        virStoragePoolPtr* pools = nullptr;
        const int count = virConnectListAllStoragePools(own._Conn(), &pools,
                                                        VIR_CONNECT_LIST_STORAGE_POOLS_ACTIVE);
        if (count < 0) {
          ZO_LOG(Error, "virConnectListAllStoragePools failed: %s", D3ODivVirLastError().c_str());
          return;
        }
        const std::vector<D3ODivVirPool> owned = D3ODivAdoptListed<D3ODivVirPool>(pools, count);
        // A pool that went away since the listing (no XML) holds nothing any more.
        for (const D3ODivVirPool& pool : owned) {
          const std::string path = PoolTarget(pool.get());
          if (!path.empty()) listed->push_back(path);
        }
        *ok = true;
      })) {
    ZO_LOG(Error, "libvirt did not list the storage pools within %d s (a pool's storage hangs)",
           D3ODivReplayTimeout());
    return false;
  }
  if (!*ok) return false;
  targets.insert(targets.end(), listed->begin(), listed->end());
  return true;
}
