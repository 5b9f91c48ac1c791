// Which files go with a VM that a restore replaces, and whether a definition set aside
// may be defined again. A qcow2 header is written by whoever writes the image (a guest,
// an export): what it names is the VM's own only when nothing else on the host claims it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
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

// Every "file" or "dev" of a <source> at or below the markup's current level.
void CollectSources(bl::BlMarkup& xml, std::vector<std::string>* paths) {
  while (xml.FindElem()) {
    if (xml.GetTagName() == "source") {
      for (const char* attrib : {"file", "dev"}) {
        if (!xml.GetAttrib(attrib).empty()) paths->push_back(xml.GetAttrib(attrib));
      }
    }
    if (xml.IntoElem()) {
      CollectSources(xml, paths);
      xml.OutOfElem();
    }
  }
}

// A path as it is compared: resolved where it can be.
std::string Key(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// Adds the Key of every source a domain definition names to keys (and, with owners,
// the domain's name to each not named before).
void AddSourceKeys(const std::string& text, std::set<std::string>* keys,
                   std::map<std::string, std::string>* owners = nullptr) {
  std::vector<std::string> sources;
  bl::BlMarkup xml;
  std::string domain;
  if (xml.SetDoc(text)) {
    xml.ResetPos();
    if (owners != nullptr && xml.FindElem("domain") && xml.IntoElem() && xml.FindElem("name")) {
      domain = xml.GetData();
    }
    xml.ResetPos();
    CollectSources(xml, &sources);
  }
  for (const std::string& path : sources) {
    keys->insert(Key(path));
    if (owners != nullptr) owners->emplace(Key(path), domain);
  }
}

bool Missing(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The files the other domains use: every source their definitions (running and stored)
// name, and the backing files their disks' headers name. A disk whose chain a definition
// declares is taken from it; the others are walked by the agent's header reader alone,
// as no request vouches for another domain's images: one it cannot read (another
// format, a header it refuses) leaves that chain unknown, and then what the other
// domains use is unknown. Read once, when first asked.
class OtherDomainFiles {
 public:
  OtherDomainFiles(R3IDizOreriInterface& intf, const std::string& own_uuid)
      : _intf(intf), _own_uuid(own_uuid) {}

  // False when the other domains cannot all be read.
  bool Known() {
    Read();
    return _known;
  }

  bool Names(const std::string& path) {
    Read();
    return _keys.count(Key(path)) != 0;
  }

  // The name of a domain that names path ("" when none does).
  std::string Owner(const std::string& path) {
    Read();
    auto it = _owners.find(Key(path));
    return it != _owners.end() ? it->second : "";
  }

 private:
  void Read() {
    if (_read) return;
    _read = true;
    std::vector<std::string> xmls;
    _known = _intf.GetOtherDomainXmls(_own_uuid, xmls);
    std::vector<DefinedDisk> disks;
    for (const std::string& text : xmls) {
      AddSourceKeys(text, &_keys, &_owners);
      DefinedDisks(text, &disks);
    }
    // A running domain's stored definition names the same disk without its chain.
    std::set<std::string> declared;
    for (const DefinedDisk& disk : disks) {
      if (disk.declares_chain) declared.insert(Key(disk.path));
    }
    for (const DefinedDisk& disk : disks) {
      if (_known && declared.count(Key(disk.path)) == 0) Walk(disk);
    }
  }

  void Walk(DefinedDisk node) {
    const std::string top = node.path;
    for (int depth = 0; depth < kMaxChainDepth; ++depth) {
      if (node.path.empty() || node.format.empty() || Missing(node.path)) return;
      D3ODivDisk backing;
      std::string why;
      const int found = _intf.ReadDiskBackingStore(node.path, node.format, backing, &why);
      if (found == 1) return;
      if (found != 0) {
        Unknown(top, node.path + ": " + (why.empty() ? "its header cannot be read" : why));
        return;
      }
      if (!_keys.insert(Key(backing._path)).second) return;
      _owners.emplace(Key(backing._path), node.domain);
      node = {backing._path, backing._disk_type, node.domain};
    }
    Unknown(top, "it is deeper than " + std::to_string(kMaxChainDepth) + " files");
  }

  void Unknown(const std::string& disk, const std::string& why) {
    _known = false;
    ZO_LOG(Warn, "chain of disk %s of another domain is unknown (%s): no backing file of vm %s "
           "is deleted for being no other domain's", disk.c_str(), why.c_str(), _own_uuid.c_str());
  }

  R3IDizOreriInterface& _intf;
  const std::string _own_uuid;
  bool _read = false;
  bool _known = false;
  std::set<std::string> _keys;
  std::map<std::string, std::string> _owners;  // Key -> a domain's name
};

}  // namespace

bool D3ODivReplacedChainFiles(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                              const std::vector<std::string>& restored,
                              std::vector<std::string>* files) {
  files->clear();
  const int defined = intf.HasDomain(vm_uuid);
  if (defined == 0) return true;
  std::string xml;
  std::vector<DefinedDisk> disks;
  // A disk that names a pool volume replaces that volume's file.
  if (defined < 0 || !intf.GetVmXml(vm_uuid, xml) || !intf.NameVolumeDisksAsFiles(xml, nullptr) ||
      !DefinedDisks(xml, &disks)) {
    return false;
  }
  OtherDomainFiles others(intf, vm_uuid);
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
      const char* why = !others.Known()                     ? "not known to be no other domain's"
                        : others.Names(backing._path)       ? "another domain's"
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
    // Base first: a deletion cut short leaves the top part of the chain, which the
    // definition still reaches.
    if (replaced) files->insert(files->end(), chain.rbegin(), chain.rend());
  }
  return true;
}

int D3ODivDiskOfAnotherDomain(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                              const std::string& xml, std::string* taken) {
  taken->clear();
  std::vector<DefinedDisk> disks;
  std::vector<std::string> xmls;
  std::string own = xml;
  if (!intf.NameVolumeDisksAsFiles(own, nullptr) || !DefinedDisks(own, &disks) ||
      !intf.GetOtherDomainXmls(vm_uuid, xmls)) {
    return -1;
  }
  std::set<std::string> used;
  for (const std::string& text : xmls) AddSourceKeys(text, &used);
  for (const DefinedDisk& disk : disks) {
    if (!disk.path.empty() && used.count(Key(disk.path)) != 0) {
      *taken = disk.path;
      return 1;
    }
  }
  return 0;
}

int D3ODivOtherDomainOfFile(R3IDizOreriInterface& intf, const std::string& vm_uuid,
                            const std::string& path, std::string* domain) {
  domain->clear();
  OtherDomainFiles others(intf, vm_uuid);
  if (others.Names(path)) {
    *domain = others.Owner(path);
    return 1;
  }
  return others.Known() ? 0 : -1;
}
