// The storage-pool facts that the peer-access rule (d3odiv_agent_op_access.h) asks
// libvirt for. libvirt_lock is taken around libvirt calls only: the volume lookup
// resolves paths in between, which may stall on a pool's storage.
#include <libvirt/libvirt.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

std::string RealPathOf(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  const std::string out = real;
  free(real);
  return out;
}

// The <target><path> of a pool's XML, "" when it has none.
std::string PoolTarget(virStoragePoolPtr pool) {
  D3ODivVirText text(virStoragePoolGetXMLDesc(pool, 0));
  bl::BlMarkup xml;
  if (!text || !xml.SetDoc(text.get())) return "";
  xml.ResetPos();
  if (xml.FindElem("pool") && xml.IntoElem() && xml.FindElem("target") && xml.IntoElem() &&
      xml.FindElem("path")) {
    return xml.GetData();
  }
  return "";
}

}  // namespace

virStorageVolPtr R3IDizOreriInterface::_FindVolume(const std::string& path) {
  if (path.empty()) return nullptr;
  {
    std::lock_guard<std::mutex> guard(libvirt_lock);
    if (_libvirt_client == nullptr) return nullptr;
    virStorageVolPtr volume = virStorageVolLookupByPath(_libvirt_client, path.c_str());
    if (volume != nullptr) return volume;
  }
  // libvirt lists a pool's volumes under its target directory as the pool names it;
  // where that is a link, the file's resolved path is found through it. Only a name
  // that leads to the very same file counts. Paths are resolved outside the lock: a
  // pool's directory may be a mount that stalls.
  const std::string real = RealPathOf(path);
  const size_t slash = real.rfind('/');
  if (real.empty() || slash == std::string::npos) return nullptr;
  const std::string real_dir = slash == 0 ? "/" : real.substr(0, slash);
  std::vector<std::string> targets;
  {
    std::lock_guard<std::mutex> guard(libvirt_lock);
    virStoragePoolPtr* pools = nullptr;
    const int count = virConnectListAllStoragePools(_libvirt_client, &pools,
                                                    VIR_CONNECT_LIST_STORAGE_POOLS_ACTIVE);
    const std::vector<D3ODivVirPool> owned = D3ODivAdoptListed<D3ODivVirPool>(pools, count);
    for (const D3ODivVirPool& pool : owned) targets.push_back(PoolTarget(pool.get()));
  }
  for (const std::string& target : targets) {
    if (target.empty() || RealPathOf(target) != real_dir) continue;
    const std::string listed = target + (target.back() == '/' ? "" : "/") + real.substr(slash + 1);
    if (listed == path || RealPathOf(listed) != real) continue;
    std::lock_guard<std::mutex> guard(libvirt_lock);
    virStorageVolPtr volume = virStorageVolLookupByPath(_libvirt_client, listed.c_str());
    if (volume != nullptr) return volume;
  }
  return nullptr;
}

bool R3IDizOreriInterface::IsStorageVolume(const std::string& path) {
  D3ODivVirVolume volume(_FindVolume(path));
  return static_cast<bool>(volume);
}

bool R3IDizOreriInterface::GetActivePoolTargets(std::vector<std::string>& targets) {
  std::lock_guard<std::mutex> guard(libvirt_lock);
  if (_libvirt_client == nullptr) {
    return false;
  }
  virStoragePoolPtr* pools = nullptr;
  const int count = virConnectListAllStoragePools(_libvirt_client, &pools,
                                                  VIR_CONNECT_LIST_STORAGE_POOLS_ACTIVE);
  if (count < 0) {
    ZO_LOG(Error, "virConnectListAllStoragePools failed: %s", D3ODivVirLastError().c_str());
    return false;
  }
  const std::vector<D3ODivVirPool> owned = D3ODivAdoptListed<D3ODivVirPool>(pools, count);
  for (const D3ODivVirPool& pool : owned) {
    D3ODivVirText text(virStoragePoolGetXMLDesc(pool.get(), 0));
    if (!text) {
      // A pool that went away since the listing holds nothing any more.
      continue;
    }
    bl::BlMarkup xml;
    if (!xml.SetDoc(text.get())) {
      ZO_LOG(Error, "SetDoc failed: %s", text.get());
      return false;
    }
    xml.ResetPos();
    if (xml.FindElem("pool") && xml.IntoElem() && xml.FindElem("target") && xml.IntoElem() &&
        xml.FindElem("path")) {
      const std::string path = xml.GetData();
      if (!path.empty()) {
        targets.push_back(path);
      }
    }
  }
  return true;
}
