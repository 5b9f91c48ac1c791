// The storage-pool facts that the peer-access rule (d3odiv_agent_op_access.h) asks
// libvirt for. Same locking rule as the rest of the class: each operation holds
// libvirt_lock for its whole run.
#include <libvirt/libvirt.h>

#include <string>
#include <vector>

#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "zo_common_info.h"
#include "zo_log.h"

bool R3IDizOreriInterface::IsStorageVolume(const std::string& path) {
  std::lock_guard<std::mutex> guard(libvirt_lock);
  if (_libvirt_client == nullptr || path.empty()) {
    return false;
  }
  D3ODivVirVolume volume(virStorageVolLookupByPath(_libvirt_client, path.c_str()));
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
