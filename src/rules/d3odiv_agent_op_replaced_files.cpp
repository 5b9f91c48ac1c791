// Which files go with a VM that a restore replaces, and whether a definition set aside
// may be defined again. A qcow2 header is written by whoever writes the image (a guest,
// an export): what it names is the VM's own only when nothing else on the host claims it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_host_inventory.h"
#include "d3odiv_agent_op_recovery.h"
#include "zo_log.h"

namespace {

// Chains deeper than this are not the agent's to follow.
const int kMaxChainDepth = 64;

struct DefinedDisk {
  std::string path;    // its <source> file or dev; "" when it has none
  std::string format;  // its <driver> type
  std::string domain;  // the name of the domain that defines it
  // It has a <backingStore> (a running domain's definition names the whole chain so,
  // an empty one its end): the chain is the definition's.
  bool declares_chain = false;
  std::string target = "";  // its <target> dev
};

// The disks (device "disk") of a domain definition; false when it is not one.
bool DefinedDisks(const std::string& text, std::vector<DefinedDisk>* disks) {
  bl::BlMarkup xml;
  if (!xml.SetDoc(text)) return false;
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem()) return false;
  const std::string domain = xml.FindElem("name") ? xml.GetData() : "";
  xml.ResetMainPos();
  if (!xml.FindElem("devices") || !xml.IntoElem()) return false;
  while (xml.FindElem("disk")) {
    const std::string type = xml.GetAttrib("type");
    const std::string device = xml.GetAttrib("device");
    if (!device.empty() && device != "disk") continue;
    DefinedDisk disk;
    disk.domain = domain;
    if (xml.IntoElem()) {
      if (xml.FindElem("driver")) disk.format = xml.GetAttrib("type");
      xml.ResetMainPos();
      if (xml.FindElem("target")) disk.target = xml.GetAttrib("dev");
      xml.ResetMainPos();
      if (xml.FindElem("source")) {
        disk.path = type == "block" ? xml.GetAttrib("dev")
                                    : type == "file" ? xml.GetAttrib("file") : "";
      }
      xml.ResetMainPos();
      disk.declares_chain = xml.FindElem("backingStore");
      xml.OutOfElem();
    }
    disks->push_back(disk);
  }
  return true;
}

// path as a place of the host: its directory resolved, or path itself when it has none.
std::string PlaceOf(const std::string& path) {
  std::string resolved;
  return D3ODivResolveOriginPath(path, &resolved) ? resolved : path;
}

bool Missing(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

bool D3ODivReplacedChainFiles(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                              const std::vector<std::string>& restored,
                              std::vector<std::string>* files, std::string* shared,
                              D3ODivHostInventory* others) {
  files->clear();
  if (shared != nullptr) shared->clear();
  const int defined = intf.HasDomain(vm_uuid);
  if (defined == 0) return true;
  std::string xml;
  std::vector<DefinedDisk> disks;
  // A disk that names a pool volume replaces that volume's file.
  if (defined < 0 || !intf.GetVmXml(vm_uuid, xml) || !intf.NameVolumeDisksAsFiles(xml, nullptr) ||
      !DefinedDisks(xml, &disks)) {
    return false;
  }
  D3ODivRequestInventory own;
  if (others == nullptr) others = &own.For(intf, vm_uuid);
  for (const DefinedDisk& disk : disks) {
    if (disk.path.empty() || disk.format.empty()) {
      ZO_LOG(Error, "a disk of vm %s names no file or format", vm_uuid.c_str());
      return false;
    }
    // The files there, top first, and every name met (a missing end included), which
    // tells whether the restore replaces this disk.
    std::vector<std::string> chain, names{disk.path};
    DefinedDisk node = disk;
    for (;;) {
      if (Missing(node.path)) break;
      chain.push_back(node.path);
      D3ODivDisk backing;
      // A file below the definition's own is named only by a header: the agent's header
      // reader alone reads it, and where it cannot, whatever that file names is kept.
      std::string unread;
      const int found =
          chain.size() == 1 ? intf.GetDiskBackingStore(node.path, node.format, backing)
                            : intf.ReadDiskBackingStore(node.path, node.format, backing, &unread);
      if (found == -2) {
        ZO_LOG(Warn, "backing files below %s are unknown (%s): not deleted with vm %s",
               node.path.c_str(), unread.c_str(), vm_uuid.c_str());
        break;
      }
      if (found < 0) return false;
      if (found == 1) break;
      names.push_back(backing._path);
      if (std::find(chain.begin(), chain.end(), backing._path) != chain.end() ||
          chain.size() >= static_cast<size_t>(kMaxChainDepth)) {
        ZO_LOG(Error, "backing chain of %s loops or is too deep", disk.path.c_str());
        return false;
      }
      if (Missing(backing._path)) break;
      const D3ODivHostInventory::Use use = others->Whose(backing._path);
      const char* why = use == D3ODivHostInventory::kUnknown  ? "not known to be no other domain's"
                        : use == D3ODivHostInventory::kOthers ? "another domain's"
                        : !intf.IsStorageVolume(backing._path) ? "no volume of an active pool"
                                                              : nullptr;
      if (why != nullptr) {
        ZO_LOG(Warn, "backing file %s that the header of %s names is %s: not deleted with vm %s",
               backing._path.c_str(), node.path.c_str(), why, vm_uuid.c_str());
        break;
      }
      node = {backing._path, backing._disk_type, node.domain};
    }
    const bool replaced = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return std::find(restored.begin(), restored.end(), name) != restored.end();
    });
    // A disk another domain names too (a shared cluster disk, a base of its chain) goes
    // under it: never replaced.
    std::string domain;
    if (replaced && !chain.empty() &&
        others->Whose(chain.front(), &domain) == D3ODivHostInventory::kOthers) {
      ZO_LOG(Error, "disk %s of vm %s is used by domain %s too: vm %s is not restored over it; "
             "restore it as a new VM, or undefine that domain's use of it first",
             chain.front().c_str(), vm_uuid.c_str(), domain.c_str(), vm_uuid.c_str());
      if (shared != nullptr) *shared = chain.front();
      return false;
    }
    // Base first: a deletion cut short leaves the top part of the chain, which the
    // definition still reaches.
    if (replaced) files->insert(files->end(), chain.rbegin(), chain.rend());
  }
  return true;
}

std::vector<std::string> D3ODivDisksRestoredElsewhere(const std::string& current_xml,
                                                      const std::string& next_xml,
                                                      const std::vector<std::string>& restored) {
  std::vector<DefinedDisk> now, next;
  std::vector<std::string> found;
  if (!DefinedDisks(current_xml, &now) || !DefinedDisks(next_xml, &next)) return found;
  std::vector<std::string> places, named;
  for (const std::string& path : restored) places.push_back(PlaceOf(path));
  for (const DefinedDisk& disk : next) named.push_back(PlaceOf(disk.path));
  for (const DefinedDisk& disk : now) {
    // A file the next definition still names (under any target) stays the VM's disk.
    if (std::find(named.begin(), named.end(), PlaceOf(disk.path)) != named.end()) continue;
    for (const DefinedDisk& taker : next) {
      if (disk.path.empty() || disk.target.empty() || taker.target != disk.target) continue;
      const std::string place = PlaceOf(taker.path);
      if (place != PlaceOf(disk.path) &&
          std::find(places.begin(), places.end(), place) != places.end()) {
        found.push_back(disk.path);
      }
    }
  }
  return found;
}

int D3ODivDiskOfAnotherDomain(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                              const std::string& xml, std::string* taken, std::string* domain) {
  taken->clear();
  std::vector<DefinedDisk> disks;
  std::string own = xml;
  if (!intf.NameVolumeDisksAsFiles(own, nullptr) || !DefinedDisks(own, &disks)) return -1;
  D3ODivLibvirtInventoryHost host(intf);
  D3ODivHostInventory others(host, vm_uuid);
  if (!others.DefinitionsRead()) return -1;
  for (const DefinedDisk& disk : disks) {
    std::string user;
    if (!disk.path.empty() && others.Whose(disk.path, &user) == D3ODivHostInventory::kOthers) {
      *taken = disk.path;
      if (domain != nullptr) *domain = user;
      return 1;
    }
  }
  return 0;
}

int D3ODivOtherDomainOfFile(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                            const std::string& path, std::string* domain,
                            D3ODivHostInventory* others) {
  D3ODivRequestInventory own;
  switch ((others != nullptr ? *others : own.For(intf, vm_uuid)).Whose(path, domain)) {
    case D3ODivHostInventory::kOthers:
      return 1;
    case D3ODivHostInventory::kFree:
      return 0;
    default:
      return -1;
  }
}
