// What the host's storage names, asked before a LUN device is formatted or used: a LUN
// mapping that names a pool's disk, a VM's disk or its NVDIMM's backing device must not
// wipe it. Same locking rule as the
// rest of the class: pools are asked without libvirt_lock, domains under it.
#include <libvirt/libvirt.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Every attribute value and element text at or below the markup's current level that
// is an absolute path: whatever a definition names a host file or device with
// (<source dev|file|path>, <memory><source><path>, <hostdev><source><block>, ...).
void CollectSources(bl::BlMarkup& xml, std::vector<std::string>& paths) {
  while (xml.FindElem()) {
    std::vector<std::pair<std::string, std::string>> attribs;
    xml.GetAttribs(attribs);
    for (const auto& a : attribs) {
      if (!a.second.empty() && a.second[0] == '/') paths.push_back(a.second);
    }
    const std::string data = xml.GetData();
    const size_t begin = data.find_first_not_of(" \t\r\n");
    if (begin != std::string::npos && data[begin] == '/') {
      paths.push_back(data.substr(begin, data.find_last_not_of(" \t\r\n") + 1 - begin));
    }
    if (xml.IntoElem()) {
      CollectSources(xml, paths);
      xml.OutOfElem();
    }
  }
}

bool CollectFromXml(const char* text, std::vector<std::string>& paths) {
  bl::BlMarkup xml;
  if (text == nullptr || !xml.SetDoc(text)) return false;
  xml.ResetPos();
  CollectSources(xml, paths);
  return true;
}

}  // namespace

bool R3IDizOreriInterface::GetHostStoragePaths(std::vector<std::string>& paths) {
  if (_Conn() == nullptr) return false;
  // The pools' part walks every pool, one of which may hang on its storage: asked
  // without the lock and bounded (see the header).
  auto pool_paths = std::make_shared<std::vector<std::string>>();
  auto ok = std::make_shared<bool>(false);
  if (!_AskBounded([pool_paths, ok](R3IDizOreriInterface& own) {
        std::vector<std::string>& paths = *pool_paths;
        virStoragePoolPtr* pools = nullptr;
        const int pool_count = virConnectListAllStoragePools(own._Conn(), &pools, 0);
        if (pool_count < 0) {
          ZO_LOG(Error, "virConnectListAllStoragePools failed: %s", D3ODivVirLastError().c_str());
          return;
        }
        const std::vector<D3ODivVirPool> owned_pools =
            D3ODivAdoptListed<D3ODivVirPool>(pools, pool_count);
        for (const D3ODivVirPool& pool : owned_pools) {
          D3ODivVirText text(virStoragePoolGetXMLDesc(pool.get(), 0));
          if (text && !CollectFromXml(text.get(), paths)) return;
          if (virStoragePoolIsActive(pool.get()) != 1) continue;
          virStorageVolPtr* volumes = nullptr;
          const int volume_count = virStoragePoolListAllVolumes(pool.get(), &volumes, 0);
          if (volume_count < 0) {
            // Stopped or removed since it was listed (other pools come and go on a busy
            // host): its volumes are no use of a device any more.
            if (virStoragePoolIsActive(pool.get()) != 1) continue;
            ZO_LOG(Error, "virStoragePoolListAllVolumes failed: %s", D3ODivVirLastError().c_str());
            return;
          }
          const std::vector<D3ODivVirVolume> owned_volumes =
              D3ODivAdoptListed<D3ODivVirVolume>(volumes, volume_count);
          for (const D3ODivVirVolume& volume : owned_volumes) {
            D3ODivVirText path(virStorageVolGetPath(volume.get()));
            if (path) paths.push_back(path.get());
          }
        }
        *ok = true;
      })) {
    ZO_LOG(Error, "libvirt did not list the storage pools within %d s (a pool's storage hangs)",
           D3ODivReplayTimeout());
    return false;
  }
  if (!*ok) return false;
  paths.insert(paths.end(), pool_paths->begin(), pool_paths->end());

  LibvirtCalls guard;
  virDomainPtr* domains = nullptr;
  const int domain_count = virConnectListAllDomains(_Conn(), &domains, 0);
  if (domain_count < 0) {
    ZO_LOG(Error, "virConnectListAllDomains failed: %s", D3ODivVirLastError().c_str());
    return false;
  }
  const std::vector<D3ODivVirDomain> owned_domains =
      D3ODivAdoptListed<D3ODivVirDomain>(domains, domain_count);
  for (const D3ODivVirDomain& domain : owned_domains) {
    // The running definition and the one the next start uses may name other disks.
    for (const unsigned int flags : {0u, static_cast<unsigned int>(VIR_DOMAIN_XML_INACTIVE)}) {
      D3ODivVirText text(virDomainGetXMLDesc(domain.get(), flags));
      if (text && !CollectFromXml(text.get(), paths)) return false;
    }
  }
  return true;
}
