// Rebuilding a backup point's saved domain XML for the VM that a recovery defines.
#include "d3odiv_agent_op_recovery_xml.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bl_base64.h"
#include "bl_log_manager.h"
#include "bl_markup.h"
#include "bl_util.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_backup_point.h"
#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_recovery.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// The title field of a new VM holds at most this many bytes of its name.
const size_t kMaxVmNameBytes = 1023;

// The path a source element names: a file or a block device.
std::string SourcePath(const bl::BlMarkup& xml) {
  std::string path = xml.GetAttrib("file");
  return path.empty() ? xml.GetAttrib("dev") : path;
}

// What one disk element says about its files.
struct DiskSources {
  std::vector<std::string> paths;  // own source first, then each nested backingStore's
  std::string base;                // innermost source reached through backingStore
  std::string base_format;         // that level's format type, "" when none
  bool has_base = false;
};

// Walks a copy of one disk element: nested backingStore elements are followed as long
// as the one found holds a source.
bool ReadDiskSources(const std::string& disk_doc, DiskSources& out) {
  bl::BlMarkup disk;
  if (!disk.SetDoc(disk_doc)) return false;
  disk.ResetPos();
  if (!disk.FindElem("disk") || !disk.IntoElem()) return false;
  for (;;) {
    disk.ResetMainPos();
    if (disk.FindElem("source")) out.paths.push_back(SourcePath(disk));
    disk.ResetMainPos();
    if (!disk.FindElem("backingStore") || !disk.FindChildElem("source")) break;
    disk.IntoElem();
  }
  disk.ResetMainPos();
  if (disk.FindElem("format")) out.base_format = disk.GetAttrib("type");
  disk.ResetMainPos();
  if (disk.FindElem("source")) {
    out.base = SourcePath(disk);
    out.has_base = true;
  }
  return true;
}

// The backup point's chain that holds one of the disk's files, or null.
const std::vector<D3ODivDisk>* FindChain(const D3ODivDiskChainList& chains,
                                         const std::vector<std::string>& paths) {
  for (const std::vector<D3ODivDisk>& chain : chains) {
    for (const D3ODivDisk& file : chain) {
      for (const std::string& path : paths) {
        if (!path.empty() && file._path == path) return &chain;
      }
    }
  }
  return nullptr;
}

// The number of disk elements of device "disk" in a domain document.
size_t CountDataDisks(const std::string& doc) {
  bl::BlMarkup xml;
  size_t n = 0;
  if (!xml.SetDoc(doc)) return 0;
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem() || !xml.FindElem("devices") || !xml.IntoElem()) {
    return 0;
  }
  while (xml.FindElem("disk")) n += xml.GetAttrib("device") == "disk" ? 1 : 0;
  return n;
}

// The disk's flat volume: its base file and that file's format ("" keeps the driver's).
// A disk that names no file of any chain is matched by position (index among the
// data disks) when the XML holds exactly one data disk per chain, as the XML saved with
// a backup does: its top may be an overlay made after the backup.
bool DiskBase(const bl::BlMarkup& xml, const D3ODivDiskChainList& chains, size_t index,
              bool by_position, std::string& base, std::string& format,
              std::string* capacity = nullptr) {
  DiskSources sources;
  if (!ReadDiskSources(xml.GetSubDoc(), sources)) return false;
  const std::vector<D3ODivDisk>* chain = FindChain(chains, sources.paths);
  if (chain == nullptr && by_position && index < chains.size() && !chains[index].empty()) {
    chain = &chains[index];
  }
  if (chain != nullptr) {
    base = chain->back()._path;
    format = chain->back()._disk_type;
    if (capacity != nullptr) *capacity = chain->back()._capacity;
    return !base.empty();
  }
  if (!sources.has_base || sources.base.empty()) return false;
  base = sources.base;
  format = sources.base_format;
  return true;
}

// Points the disk element at the cursor to one flat volume: disk type, driver format
// and a source holding only the path (and the encryption libvirt takes inside a source
// too, for the definition filter to judge); the backing chain goes.
bool PointDiskAt(bl::BlMarkup& xml, const std::string& path, const std::string& format,
                 bool is_block) {
  xml.SetAttrib("type", is_block ? "block" : "file");
  xml.IntoElem();
  xml.ResetMainPos();
  if (!format.empty() && xml.FindElem("driver")) {
    xml.SetAttrib("type", format);
  }
  xml.ResetMainPos();
  if (!xml.FindElem("source")) {
    xml.OutOfElem();
    return false;
  }
  std::vector<std::string> encryption;
  xml.IntoElem();
  while (xml.FindElem("encryption")) encryption.push_back(xml.GetSubDoc());
  xml.OutOfElem();
  // A new element instead of an edited one: no attribute of the old file survives.
  xml.RemoveElem();
  bool set = xml.AddElem("source") && xml.SetAttrib(is_block ? "dev" : "file", path);
  if (set && !encryption.empty()) {
    xml.IntoElem();
    for (const std::string& e : encryption) set = set && xml.AddSubDoc(e);
    xml.OutOfElem();
  }
  xml.ResetMainPos();
  while (xml.FindElem("backingStore")) {
    xml.RemoveElem();
  }
  xml.OutOfElem();
  return set;
}

// The element at the cursor made anew where it stood, with only these attributes and
// its children as they were (no attribute of the old one stays); the cursor stays on
// it. False when a part cannot be added.
bool RemakeElem(bl::BlMarkup& xml, const char* name,
                const std::vector<std::pair<std::string, std::string>>& attributes) {
  std::vector<std::string> children;
  xml.IntoElem();
  while (xml.FindElem()) children.push_back(xml.GetSubDoc());
  xml.OutOfElem();
  xml.RemoveElem();
  bool set = xml.AddElem(name);
  for (const auto& attribute : attributes) {
    set = set && xml.SetAttrib(attribute.first.c_str(), attribute.second.c_str());
  }
  if (set && !children.empty()) {
    xml.IntoElem();
    for (const std::string& child : children) set = set && xml.AddSubDoc(child);
    xml.OutOfElem();
  }
  return set;
}

// qemu reads and writes a file opened for direct I/O in blocks of its file system's
// sector, and refuses a raw file whose size is no multiple of it ("Image size is not a
// multiple of request alignment"); 4 KiB is the largest a host's disks have.
const uint64_t kDirectIoBlock = 4096;

// The disk element at the cursor, on the new raw file path of `size` bytes (a disk
// pool's partition restored as a file, say): a size no multiple of kDirectIoBlock keeps
// its driver's options but those that need direct I/O. The file then goes through the
// host's page cache ('directsync' becomes 'writethrough', each write still durable), and
// the guest sees the size its disk had. False when the driver cannot be rewritten.
bool KeepOffDirectIo(bl::BlMarkup& xml, const std::string& path, uint64_t size) {
  if (size % kDirectIoBlock == 0) return true;
  xml.IntoElem();
  xml.ResetMainPos();
  const bool direct = xml.FindElem("driver") &&
                      (xml.GetAttrib("cache") == "none" || xml.GetAttrib("cache") == "directsync" ||
                       xml.GetAttrib("io") == "native");
  if (!direct) {
    xml.OutOfElem();
    return true;
  }
  std::vector<std::pair<std::string, std::string>> kept;
  std::string name, value, dropped;
  for (int n = 0; xml.GetNthAttrib(n, name, value); ++n) {
    const bool off = (name == "cache" && value == "none") || (name == "io" && value == "native");
    if (off || (name == "cache" && value == "directsync")) {
      dropped += (dropped.empty() ? "" : " ") + name + "='" + value + "'";
    }
    if (name == "cache" && value == "directsync") value = "writethrough";
    if (!off) kept.emplace_back(name, value);
  }
  const bool set = RemakeElem(xml, "driver", kept);
  xml.OutOfElem();
  ZO_LOG(Warn, "disk %s: a raw file of %llu bytes, no multiple of %llu, which direct I/O "
         "cannot open: its driver keeps no %s", path.c_str(),
         static_cast<unsigned long long>(size), static_cast<unsigned long long>(kDirectIoBlock),
         dropped.c_str());
  return set;
}

bool EnterDevices(bl::BlMarkup& xml) {
  if (!xml.FindElem("devices")) {
    ZO_LOG(Error, "devices not found");
    return false;
  }
  return xml.IntoElem();
}

bool LoadDomain(bl::BlMarkup& xml, const std::string& path) {
  if (!D3ODivLoadDescription(xml, path, D3ODIV_DEFINITION_MAX_BYTES)) {
    ZO_LOG(Error, "Load xml file failed, xml file: %s", path.c_str());
    return false;
  }
  xml.ResetPos();
  if (!xml.FindElem("domain")) {
    ZO_LOG(Error, "domain not found");
    return false;
  }
  return xml.IntoElem();
}

}  // namespace

bool D3ODivPoolTypeIsBlock(const std::string& pool_type) {
  return pool_type == "logical" || pool_type == "disk" || pool_type == "iscsi" ||
         pool_type == "iscsi-direct" || pool_type == "scsi" || pool_type == "mpath";
}

std::string D3ODivRebuildOriginalDomainXml(const std::string& backup_vm_config,
                                           const D3ODivDiskChainList& chains) {
  bl::BlMarkup xml;
  if (!LoadDomain(xml, backup_vm_config) || !EnterDevices(xml)) return "";
  const bool by_position = CountDataDisks(xml.GetDoc()) == chains.size();
  size_t index = 0;
  while (xml.FindElem("disk")) {
    const std::string device = xml.GetAttrib("device");
    if (device.empty()) return "";
    if (device != "disk") continue;
    std::string base, format;
    if (!DiskBase(xml, chains, index++, by_position, base, format)) {
      ZO_LOG(Error, "source not found:\n");
      return "";
    }
    if (!PointDiskAt(xml, base, format, base.compare(0, 5, "/dev/") == 0)) {
      ZO_LOG(Error, "set disk path failed.");
      return "";
    }
  }
  return xml.GetDoc();
}

std::string D3ODivRebuildNewDomainXml(const std::string& backup_vm_config,
                                      const D3ODivDiskChainList& chains,
                                      const D3ODivNewVmXmlArgs& args) {
  if (args.new_vm_name.empty() || args.new_vm_name.size() > kMaxVmNameBytes) {
    ZO_LOG(Error, "invalid new vm name length %zu", args.new_vm_name.size());
    return "";
  }
  bl::BlMarkup xml;
  if (!LoadDomain(xml, backup_vm_config)) return "";
  if (!xml.FindElem("name")) return "";
  xml.SetData(args.new_vm_name);
  if (xml.FindElem("uuid")) xml.SetData(args.new_vm_uuid);
  if (xml.FindElem("title")) {
    xml.SetData(bl::BlBase64::Encode(args.new_vm_name.data(),
                                     static_cast<int>(args.new_vm_name.size())));
  }

  if (!EnterDevices(xml)) return "";
  // The CD-ROM drives go in one rebuild of the text, however many there are.
  while (xml.FindElem("disk")) {
    const std::string device = xml.GetAttrib("device");
    if (device.empty()) {
      ZO_LOG(Error, "disk devices not found");
      return "";
    }
    if (device == "cdrom" && !xml.QueueRemoveElem()) return "";
  }
  if (!xml.ApplyElemEdits()) return "";
  xml.ResetMainPos();
  const bool by_position = CountDataDisks(xml.GetDoc()) == chains.size();
  size_t index = 0;
  while (xml.FindElem("disk")) {
    if (xml.GetAttrib("device") != "disk") continue;
    std::string base, format, capacity;
    if (!DiskBase(xml, chains, index++, by_position, base, format, &capacity)) {
      ZO_LOG(Error, "source not found\n");
      return "";
    }
    const std::string path =
        D3ODivNewVolumePrefix(args.pool_path, args.new_vm_name) + D3ODivPathLastComponent(base);
    // A raw volume of a pool of files is as long as its disk's capacity.
    const uint64_t size =
        static_cast<uint64_t>(std::max<int64_t>(0, bl::BlUtil::BlStringToNum<int64_t>(capacity)));
    if (!PointDiskAt(xml, path, format, args.pool_is_block) ||
        (!args.pool_is_block && format == "raw" && !KeepOffDirectIo(xml, path, size))) {
      ZO_LOG(Error, "set new disk path failed.");
      return "";
    }
  }
  if (!D3ODivBridgeInterfaces(xml, args.vswitch)) return "";
  xml.OutOfElem();

  // The source's NVRAM file belongs to the source VM: the new VM names its copy, or
  // keeps the source's for the definition filter to drop with a line.
  xml.ResetMainPos();
  if (!args.nvram_path.empty() && xml.FindElem("os") && xml.IntoElem() &&
      xml.FindElem("nvram")) {
    xml.SetData(args.nvram_path);
  }
  return xml.GetDoc();
}

namespace {

std::string TargetDev(bl::BlMarkup& xml) {
  xml.ResetChildPos();
  return xml.FindChildElem("target") ? xml.GetChildAttrib("dev") : "";
}

}  // namespace

bool D3ODivIntoDomainDevices(bl::BlMarkup& xml, const std::string& text) {
  if (!xml.SetDoc(text)) return false;
  xml.ResetPos();
  return xml.FindElem("domain") && xml.IntoElem() && xml.FindElem("devices") && xml.IntoElem();
}

std::string D3ODivKeepUnrestoredDisks(const std::string& rebuilt_xml,
                                      const std::string& current_xml,
                                      const D3ODivDiskChainList& chains) {
  bl::BlMarkup rebuilt, current;
  if (!D3ODivIntoDomainDevices(rebuilt, rebuilt_xml) ||
      !D3ODivIntoDomainDevices(current, current_xml)) {
    return "";
  }
  std::vector<std::string> targets;
  while (rebuilt.FindElem("disk")) targets.push_back(TargetDev(rebuilt));
  // The cursor stays on the rebuilt XML's last disk: kept disks follow it.
  while (current.FindElem("disk")) {
    if (current.GetAttrib("device") != "disk") continue;
    DiskSources sources;
    if (!ReadDiskSources(current.GetSubDoc(), sources) || FindChain(chains, sources.paths)) {
      continue;
    }
    const std::string dev = TargetDev(current);
    bool taken = false;
    for (const std::string& t : targets) taken = taken || t == dev;
    if (taken) continue;
    if (!rebuilt.AddSubDoc(current.GetSubDoc())) return "";
    targets.push_back(dev);
  }
  return rebuilt.GetDoc();
}

namespace {

// The block device a path names, 0 when none.
dev_t DeviceOf(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) ? st.st_rdev : 0;
}

// The source of the disk (device "disk") of target dev at the cursor's level, as the
// child position; false when there is none.
bool FindSourceOf(bl::BlMarkup& xml, const std::string& dev) {
  xml.ResetMainPos();
  while (xml.FindElem("disk")) {
    if (xml.GetAttrib("device") != "disk" || TargetDev(xml) != dev) continue;
    xml.ResetChildPos();
    return xml.FindChildElem("source");
  }
  return false;
}

// The source element's attribute that names what a disk of that type is on.
const std::vector<std::string>& FormAttributes(const std::string& type) {
  static const std::vector<std::string> block{"dev"}, file{"file"},
      volume{"pool", "volume", "mode"}, none;
  return type == "block" ? block : type == "file" ? file : type == "volume" ? volume : none;
}

}  // namespace

std::string D3ODivKeepDiskForms(const std::string& filtered_xml, const std::string& current_xml,
                                const std::string& current_named,
                                const std::vector<std::string>& places) {
  bl::BlMarkup filtered, current, named;
  if (!D3ODivIntoDomainDevices(filtered, filtered_xml) ||
      !D3ODivIntoDomainDevices(current, current_xml) ||
      !D3ODivIntoDomainDevices(named, current_named)) {
    return "";
  }
  std::vector<dev_t> devices;
  for (const std::string& place : places) devices.push_back(DeviceOf(place));
  size_t kept = 0;
  while (filtered.FindElem("disk")) {
    if (filtered.GetAttrib("device") != "disk") continue;
    const std::string dev = TargetDev(filtered);
    filtered.ResetChildPos();
    if (!filtered.FindChildElem("source")) continue;
    const dev_t device = DeviceOf(filtered.GetChildAttrib("dev").empty()
                                      ? filtered.GetChildAttrib("file")
                                      : filtered.GetChildAttrib("dev"));
    if (device == 0 || std::find(devices.begin(), devices.end(), device) == devices.end()) {
      continue;
    }
    // The VM's own disk of that target, on the same device.
    if (!FindSourceOf(named, dev) ||
        DeviceOf(named.GetChildAttrib(named.GetAttrib("type") == "block" ? "dev" : "file")) !=
            device ||
        !FindSourceOf(current, dev)) {
      return "";
    }
    const std::string type = current.GetAttrib("type");
    const std::vector<std::string>& form = FormAttributes(type);
    if (form.empty()) return "";
    filtered.SetAttrib("type", type);
    filtered.IntoElem();
    filtered.ResetMainPos();
    filtered.FindElem("source");
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const std::string& name : form) {
      const std::string value = current.GetChildAttrib(name.c_str());
      if (!value.empty()) attributes.emplace_back(name, value);
    }
    // No attribute of the filter's form stays.
    const bool set = RemakeElem(filtered, "source", attributes);
    // Back to the disk, at the level of the devices.
    filtered.OutOfElem();
    if (!set) return "";
    ++kept;
  }
  return kept == places.size() ? filtered.GetDoc() : "";
}

std::string D3ODivKeepVolumeDisks(const std::string& filtered_xml, const std::string& form_xml,
                                  const std::string& named_xml) {
  bl::BlMarkup filtered, form, named;
  if (!D3ODivIntoDomainDevices(filtered, filtered_xml)) return "";
  if (!D3ODivIntoDomainDevices(form, form_xml) || !D3ODivIntoDomainDevices(named, named_xml)) {
    return filtered_xml;
  }
  while (filtered.FindElem("disk")) {
    const std::string type = filtered.GetAttrib("type");
    if (filtered.GetAttrib("device") != "disk" || !(type.empty() || type == "file")) continue;
    const std::string dev = TargetDev(filtered);
    filtered.ResetChildPos();
    std::string file, was;
    if (dev.empty() || !filtered.FindChildElem("source") ||
        !D3ODivResolveOriginPath(filtered.GetChildAttrib("file"), &file) ||
        !FindSourceOf(form, dev) || form.GetAttrib("type") != "volume" ||
        !FindSourceOf(named, dev) ||
        !D3ODivResolveOriginPath(named.GetChildAttrib("file"), &was) || was != file) {
      continue;
    }
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const std::string& name : FormAttributes("volume")) {
      const std::string value = form.GetChildAttrib(name.c_str());
      if (!value.empty()) attributes.emplace_back(name, value);
    }
    filtered.SetAttrib("type", "volume");
    filtered.IntoElem();
    filtered.ResetMainPos();
    filtered.FindElem("source");
    const bool set = RemakeElem(filtered, "source", attributes);
    filtered.OutOfElem();
    if (!set) return "";
  }
  return filtered.GetDoc();
}

std::string D3ODivNewVolumePrefix(const std::string& pool_path, const std::string& new_vm_name) {
  return pool_path + "/" + new_vm_name + "_";
}

namespace {

// Removes the elements named name among those at the cursor's level in one rebuild (an
// empty name: none); the cursor is then at the start of that level. False when the
// rebuild was refused.
bool RemoveChildren(bl::BlMarkup& xml, const char* name) {
  xml.ResetMainPos();
  if (*name == '\0') return true;
  while (xml.FindElem(name)) {
    if (!xml.QueueRemoveElem()) return false;
  }
  return xml.ApplyElemEdits();
}

}  // namespace

bool D3ODivBridgeInterfaces(bl::BlMarkup& xml, const std::string& vswitch, bool keep_mac) {
  // Every interface, wherever it stands among the devices: a network-type interface
  // would keep its network (libvirt drops a bridge attribute there), and a kept MAC
  // would sit twice on one segment.
  // Each interface is edited on its own and the definition rebuilt once: an edit in
  // place would shift all that follows it, for every interface.
  xml.ResetMainPos();
  while (xml.FindElem("interface")) {
    // Types that run host programs or open host sockets stay as they are, for the
    // definition filter to drop.
    if (!D3ODivIsAllowedInterfaceType(xml.GetAttrib("type")) || (keep_mac && vswitch.empty())) {
      continue;
    }
    bl::BlMarkup one(xml.GetDocFlags());
    // Ill-formed or not, the element reads alone as it did among the devices.
    one.SetDoc(xml.GetSubDoc());
    if (!one.FindElem("interface")) continue;
    // No switch asked for: the interface stays on the network it had (a bridge named
    // "" would define but never start).
    if (!vswitch.empty()) one.SetAttrib("type", "bridge");
    one.IntoElem();
    if (!RemoveChildren(one, keep_mac ? "" : "mac")) return false;
    if (!vswitch.empty()) {
      if (!RemoveChildren(one, "source")) return false;
      one.AddElem("source");
      one.SetAttrib("bridge", vswitch);
    }
    if (!xml.QueueReplaceElem(one.GetDoc())) return false;
  }
  // An interface that is not well-formed refuses the whole rebuild: no interface is left
  // with the network or MAC address it had.
  if (!xml.ApplyElemEdits()) {
    ZO_LOG(Error, "the interfaces of the definition cannot be rewritten");
    return false;
  }
  return true;
}

size_t D3ODivCountDataDisks(const std::string& domain_xml) { return CountDataDisks(domain_xml); }

std::vector<std::string> D3ODivDiskFiles(const std::string& disk_doc) {
  DiskSources sources;
  ReadDiskSources(disk_doc, sources);
  return sources.paths;
}

const std::vector<D3ODivDisk>* D3ODivChainOfDisk(const bl::BlMarkup& xml,
                                                 const D3ODivDiskChainList& chains, size_t index,
                                                 bool by_position) {
  DiskSources sources;
  if (!ReadDiskSources(xml.GetSubDoc(), sources)) return nullptr;
  const std::vector<D3ODivDisk>* chain = FindChain(chains, sources.paths);
  if (chain == nullptr && by_position && index < chains.size() && !chains[index].empty()) {
    chain = &chains[index];
  }
  return chain;
}

bool D3ODivPointDiskAt(bl::BlMarkup& xml, const std::string& path, const std::string& format,
                       bool is_block) {
  return PointDiskAt(xml, path, format, is_block);
}

namespace {

const char kRestoreTokenUri[] = "http://d3odiv.zo/xmlns/restore/1";
const size_t kRestoreTokenBytes = 16;

// Namespace declarations by prefix ("" the default namespace).
using Declarations = std::map<std::string, std::string>;

// ns with the declarations of the element at the cursor over it.
Declarations DeclaredAt(const bl::BlMarkup& xml, Declarations ns) {
  std::vector<std::pair<std::string, std::string>> attribs;
  xml.GetAttribs(attribs);
  for (const auto& a : attribs) {
    if (a.first == "xmlns") ns[""] = a.second;
    if (a.first.compare(0, 6, "xmlns:") == 0) ns[a.first.substr(6)] = a.second;
  }
  return ns;
}

// The element at the cursor is in namespace uri, its prefix resolved by its own
// declarations (the last of a prefix counts), then by outer (those of metadata and
// domain). Nothing of outer is copied: metadata may hold many elements.
bool InNamespace(const bl::BlMarkup& xml, const Declarations& outer, const char* uri) {
  const std::string tag = xml.GetTagName();
  const size_t colon = tag.find(':');
  const std::string prefix = colon == std::string::npos ? "" : tag.substr(0, colon);
  std::vector<std::pair<std::string, std::string>> attribs;
  xml.GetAttribs(attribs);
  const std::string* own = nullptr;
  for (const auto& a : attribs) {
    const bool declares = a.first == "xmlns" || a.first.compare(0, 6, "xmlns:") == 0;
    if (declares && a.first.compare(a.first == "xmlns" ? 5 : 6, std::string::npos, prefix) == 0) {
      own = &a.second;
    }
  }
  if (own != nullptr) return *own == uri;
  const auto found = outer.find(prefix);
  return found != outer.end() && found->second == uri;
}

bool InTokenNamespace(const bl::BlMarkup& xml, const Declarations& outer) {
  return InNamespace(xml, outer, kRestoreTokenUri);
}

// The cursor into domain/metadata, *outer the declarations in scope there; with make a
// missing metadata element is added after uuid.
bool IntoMetadata(bl::BlMarkup& xml, bool make, Declarations* outer) {
  xml.ResetPos();
  if (!xml.FindElem("domain")) return false;
  *outer = DeclaredAt(xml, {});
  if (!xml.IntoElem()) return false;
  if (!xml.FindElem("metadata")) {
    xml.ResetMainPos();
    if (!make || !xml.FindElem("uuid") || !xml.AddElem("metadata")) return false;
  }
  *outer = DeclaredAt(xml, *outer);
  return xml.IntoElem();
}

// Removes the elements of namespace uri among those at the cursor's level (inside
// metadata); false when they could not be.
bool RemoveElementsOf(bl::BlMarkup& xml, const Declarations& outer, const char* uri) {
  while (xml.FindElem()) {
    if (InNamespace(xml, outer, uri) && !xml.QueueRemoveElem()) return false;
  }
  if (!xml.ApplyElemEdits()) return false;
  xml.ResetMainPos();
  return true;
}

bool RemoveTokenElements(bl::BlMarkup& xml, const Declarations& outer) {
  return RemoveElementsOf(xml, outer, kRestoreTokenUri);
}

bool IsToken(const std::string& text) {
  return text.size() == 2 * kRestoreTokenBytes &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

}  // namespace

bool D3ODivIsRestoreToken(const std::string& text) { return IsToken(text); }

const char kD3ODivRestoredFromUri[] = "http://d3odiv.zo/xmlns/restored-from/1";

bool D3ODivIsRestoreMarkNamespace(const std::string& uri) {
  const auto same = [&uri](const std::string& ours) {
    return uri.size() == ours.size() &&
           std::equal(uri.begin(), uri.end(), ours.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  };
  return same(kRestoreTokenUri) || same(kD3ODivRestoredFromUri);
}

std::string D3ODivNewRestoreToken() {
  unsigned char random[kRestoreTokenBytes];
  if (getrandom(random, sizeof(random), 0) != static_cast<ssize_t>(sizeof(random))) return "";
  static const char kDigits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : random) {
    token += kDigits[c >> 4];
    token += kDigits[c & 15];
  }
  return token;
}

bool D3ODivMarkRestoreToken(std::string& domain_xml, const std::string& token) {
  return IsToken(token) &&
         D3ODivSetAgentMark(domain_xml, kRestoreTokenUri, "restore", {{"token", token}});
}

bool D3ODivSetAgentMark(std::string& domain_xml, const char* uri, const std::string& tag,
                        const std::vector<std::pair<std::string, std::string>>& attrs) {
  bl::BlMarkup xml;
  Declarations outer;
  if (!xml.SetDoc(domain_xml) || !IntoMetadata(xml, true, &outer)) return false;
  // A point's definition may carry the mark of the restore that made its VM.
  if (!RemoveElementsOf(xml, outer, uri)) return false;
  xml.AddElem("zo:" + tag);
  xml.SetAttrib("xmlns:zo", uri);
  for (const auto& attr : attrs) xml.SetAttrib(attr.first, attr.second);
  domain_xml = xml.GetDoc();
  return true;
}

std::string D3ODivWithoutRestoreToken(const std::string& domain_xml) {
  bl::BlMarkup xml;
  Declarations outer;
  if (!xml.SetDoc(domain_xml) || !IntoMetadata(xml, false, &outer)) return domain_xml;
  // Nothing, rather than a mark kept.
  if (!RemoveTokenElements(xml, outer)) return "";
  return xml.GetDoc();
}

std::string D3ODivRestoreTokenOf(const std::string& domain_xml) {
  bl::BlMarkup xml;
  Declarations outer;
  if (!xml.SetDoc(domain_xml) || !IntoMetadata(xml, false, &outer)) return "";
  while (xml.FindElem()) {
    if (!InTokenNamespace(xml, outer)) continue;
    const std::string token = xml.GetAttrib("token");
    return IsToken(token) ? token : "";
  }
  return "";
}
