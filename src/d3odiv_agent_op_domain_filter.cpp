// The allow-list filter of restored domain definitions (see the header). The input is
// read into a small tree and the output written from that tree, so libvirt only ever
// parses text this file wrote: no comment, entity, DOCTYPE or processing instruction of
// the input gets through, and every name and value is escaped again.
//
// What a restored VM keeps is the table kRules below; the handlers after it are the few
// elements that need rewriting or a fact of the host.
#include "d3odiv_agent_op_domain_filter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_access.h"
#include "zo_common_info.h"
#include "zo_log.h"

namespace {

// Deeper markup than any domain definition has is dropped, not followed.
const int kMaxDepth = 24;

// One element with all it contains; copying a Node copies its whole subtree. Attributes keep the
// order of the document, which matters because Text compares elements with their attributes in
// that order.
struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<Node> children;

  // An absent attribute and an empty one look the same here. Where the difference counts, as in
  // choosing dev over file or uuid over usage, HasAttr is asked.
  std::string Attr(const std::string& key) const {
    for (const auto& a : attrs) {
      if (a.first == key) return a.second;
    }
    return "";
  }
  bool HasAttr(const std::string& key) const {
    for (const auto& a : attrs) {
      if (a.first == key) return true;
    }
    return false;
  }
  // An existing attribute keeps its place and a new one goes to the end, so each name occurs once
  // when elements are built through this.
  void SetAttr(const std::string& key, const std::string& value) {
    for (auto& a : attrs) {
      if (a.first == key) {
        a.second = value;
        return;
      }
    }
    attrs.emplace_back(key, value);
  }
  void RemoveAttr(const std::string& key) {
    attrs.erase(std::remove_if(attrs.begin(), attrs.end(),
                               [&](const std::pair<std::string, std::string>& a) {
                                 return a.first == key;
                               }),
                attrs.end());
  }
  // The first child of that name only. The pointer leads into the children vector and is void as
  // soon as that vector grows or is replaced, so handlers must be done with it before they add
  // children.
  const Node* Child(const std::string& tag) const {
    for (const Node& c : children) {
      if (c.name == tag) return &c;
    }
    return nullptr;
  }
  Node* Child(const std::string& tag) {
    for (Node& c : children) {
      if (c.name == tag) return &c;
    }
    return nullptr;
  }
};

Node Element(const std::string& name,
             std::vector<std::pair<std::string, std::string>> attrs = {}) {
  Node n;
  n.name = name;
  n.attrs = std::move(attrs);
  return n;
}

// An XML name without a namespace prefix: letters, digits, "_", "-", ".".
bool IsPlainName(const std::string& name) {
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) {
    return false;
  }
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.') {
      return false;
    }
  }
  // Names that begin with "xml" are reserved by the XML standard; this also turns away xmlns,
  // which IsQualifiedName lets in again for metadata.
  return name.compare(0, 3, "xml") != 0;
}

// A name as namespaced metadata may use it: plain parts joined by one ":".
bool IsQualifiedName(const std::string& name) {
  // Examples: "a:b", "xmlns:a" and plain "a" pass, while "a:b:c", ":b" and "a:" fail, the last two
  // because an empty part is no plain name.
  const size_t colon = name.find(':');
  if (colon == std::string::npos) return IsPlainName(name) || name == "xmlns";
  return name.find(':', colon + 1) == std::string::npos &&
         (name.compare(0, colon, "xmlns") == 0 || IsPlainName(name.substr(0, colon))) &&
         IsPlainName(name.substr(colon + 1));
}

// A namespace declaration: it goes with the namespaced names, which are logged.
bool IsNamespaceDeclaration(const std::string& name) { return name.compare(0, 5, "xmlns") == 0; }

// Expects the cursor of xml on the element to be read and leaves it there: each IntoElem is paired
// with an OutOfElem, so that the caller's FindElem goes on with the next sibling. At the depth
// limit it returns before stepping in, which keeps that pairing.
void ReadNode(bl::BlMarkup& xml, Node& node, int depth) {
  node.name = xml.GetTagName();
  std::string key, value;
  for (int n = 0; xml.GetNthAttrib(n, key, value); ++n) node.attrs.emplace_back(key, value);
  node.text = xml.GetData();
  if (depth >= kMaxDepth) return;
  if (!xml.IntoElem()) return;
  while (xml.FindElem()) {
    // The new child is filled in place. The reference to it holds during the recursion, because
    // deeper calls only grow the child's own vector and not this one.
    node.children.emplace_back();
    ReadNode(xml, node.children.back(), depth + 1);
  }
  xml.OutOfElem();
}

// The root element `root` of a document; false for anything else.
bool ReadDocument(const std::string& text, const char* root, Node& node) {
  // Empty text, text the parser rejects and another root element all give false. node is filled
  // only when the root was found.
  bl::BlMarkup xml;
  if (text.empty() || !xml.SetDoc(text)) return false;
  xml.ResetPos();
  if (!xml.FindElem(root)) return false;
  ReadNode(xml, node, 0);
  return true;
}

// Works character by character, so an ampersand it has just written is not escaped again. Both
// kinds of quotes are covered; WriteNode puts values in single quotes, and a bare apostrophe would
// end the value early.
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Only values and text are escaped; names are written as they are, so the names in the result must
// have passed a name check or a row of the table. An element with children loses its own text,
// which in indented documents is just white space.
void WriteNode(const Node& node, int depth, std::string& out) {
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  out += indent + "<" + node.name;
  for (const auto& a : node.attrs) out += " " + a.first + "='" + Escape(a.second) + "'";
  if (node.children.empty() && node.text.empty()) {
    out += "/>\n";
    return;
  }
  out += ">";
  if (node.children.empty()) {
    out += Escape(node.text) + "</" + node.name + ">\n";
    return;
  }
  out += "\n";
  for (const Node& c : node.children) WriteNode(c, depth + 1, out);
  out += indent + "</" + node.name + ">\n";
}

// An element as this file writes it: what two definitions are compared by.
std::string Text(const Node& node) {
  // Writing both sides the same way removes differences in quoting and escaping between two
  // documents. A different order of attributes still counts as a difference.
  std::string text;
  WriteNode(node, 0, text);
  return text;
}

// Words of a space-separated list.
bool InList(const std::string& word, const char* list) {
  std::istringstream words(list);
  // Whole words only, so "dev" is not found in "type device". An empty word is never found, as
  // reading with >> yields none.
  std::string w;
  while (words >> w) {
    if (w == word) return true;
  }
  return false;
}

// Unlike InList this can match the empty string: callers put "" in the list where an absent
// attribute is to be accepted.
bool Among(const std::string& value, std::initializer_list<const char*> list) {
  for (const char* item : list) {
    if (value == item) return true;
  }
  return false;
}

// Every file a domain's disks (device disk or lun) use, their chains included.
void DiskFiles(const Node& domain, std::vector<std::string>& files) {
  const Node* devices = domain.Child("devices");
  if (devices == nullptr) return;
  for (const Node& disk : devices->children) {
    // An absent device attribute means a disk in libvirt, hence the "" in the list. CD-ROM and
    // floppy images are left out, since several domains may share one.
    if (disk.name != "disk" || !Among(disk.Attr("device"), {"", "disk", "lun"})) continue;
    // Steps from the disk into its nested backingStore elements. A chain ends with an empty
    // backingStore, which has no source, and there the walk stops.
    for (const Node* at = &disk; at != nullptr; at = at->Child("backingStore")) {
      const Node* source = at->Child("source");
      if (source == nullptr) break;
      const std::string path = source->HasAttr("dev") ? source->Attr("dev") : source->Attr("file");
      if (!path.empty()) files.push_back(path);
    }
  }
}

std::string LowerCase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Every MAC address of a domain's interfaces, in lower case.
void Macs(const Node& domain, std::vector<std::string>& macs) {
  const Node* devices = domain.Child("devices");
  if (devices == nullptr) return;
  for (const Node& device : devices->children) {
    const Node* mac = device.name == "interface" ? device.Child("mac") : nullptr;
    if (mac != nullptr && !mac->Attr("address").empty()) {
      macs.push_back(LowerCase(mac->Attr("address")));
    }
  }
}

// Declared ahead because the Handler type and the rows of the table need the class name before its
// definition.
class Filter;
using Handler = bool (Filter::*)(const Node& in, Node& out);

// CopyChild passes over kParent and kLive elements alike without a log line. The difference is
// that a kParent element comes back if the handler of the enclosing element adds it, as Disk does
// with source; such a handler reads it from its input, since the copy does not have it.
enum class Keep {
  kSubtree,  // the element and everything in it (plain names only)
  kElement,  // the listed attributes; children by their own rows
  kHandler,  // the handler builds the element
  kParent,   // written by the handler of the element above
  kLive,     // live state that libvirt makes again: dropped without a word
};

enum Level { kInfo, kWarn };

// Build applies a row in a fixed order: the condition in only, then the copy according to keep,
// then the handler. live and attrs take names separated by spaces, while the values in only are
// separated by "|".
struct Rule {
  const char* path;
  Keep keep;
  const char* attrs;  // kElement: kept attributes ("*": every plain one)
  const char* live;   // attributes that are live state: dropped without a word
  const char* only;   // "a=x|y": a's value among (absent is ""), "a!=x|y", "!a": absent
  Handler handler;    // after the copy: rewrites, or refuses the element (false)
  Level level;        // of the element's own drop or rewrite
  const char* why;
};

// Serves one definition. Run first gathers the facts that handlers need whatever the order of
// elements, then walks the input along kRules, and handlers pass their findings on through the
// members. Flush comes afterwards, also when Run refused.
class Filter {
 public:
  Filter(const D3ODivDefineArgs& args, D3ODivHostFacts& host) : _args(args), _host(host) {}

  // False: the definition is refused as a whole.
  bool Run(const Node& in, Node& out);
  // Logs every change once and hands them out.
  void Flush(std::vector<D3ODivDefinitionChange>* changes);

  // The handlers the table names.
  bool Domain(const Node& in, Node& out);
  // A handler gets the input element and the copy its row made; for kHandler rows the copy is
  // nothing but the name. It returns true to keep out as it now is, or false to drop the element,
  // having put the reason in _refusal or a complete note in _instead.
  bool Identity(const Node& in, Node& out);
  bool Metadata(const Node& in, Node& out);
  bool Os(const Node& in, Node& out);
  bool Loader(const Node& in, Node& out);
  bool Nvram(const Node& in, Node& out);
  bool BootFile(const Node& in, Node& out);
  bool Emulator(const Node& in, Node& out);
  bool Lifecycle(const Node& in, Node& out);
  bool Disk(const Node& in, Node& out);
  bool Interface(const Node& in, Node& out);
  bool Watchdog(const Node& in, Node& out);
  bool Vsock(const Node& in, Node& out);
  // An interface's MAC, switch port and VLAN: only what is this VM's own.
  void InterfaceIdentity(const Node& in, Node& out);
  bool Graphics(const Node& in, Node& out);
  bool CharDevice(const Node& in, Node& out);
  bool Rng(const Node& in, Node& out);
  bool Tpm(const Node& in, Node& out);
  bool AudioRef(const Node& in, Node& out);

 private:
  // Notes are collected and not logged at once, because Build takes back those of an element that
  // its handler refuses.
  void Note(Level level, const std::string& verb, const std::string& what) {
    _pending.push_back({level == kWarn, verb + " " + what});
  }
  void Dropped(Level level, const std::string& parent, const Node& node, const std::string& why);
  // The child as its row says, appended to out; dropped (logged) without a row.
  void CopyChild(const Node& child, const std::string& parent, Node& out, int depth);
  // The element as its row says; false when it is dropped (logged once).
  bool Build(const Node& in, const std::string& path, const Rule& rule, Node& out, int depth);
  // The subtree with only plain names: namespaced elements and attributes and too-deep
  // markup go.
  Node Plain(const Node& in, const std::string& parent, int depth, const char* live = "");
  void ReadCurrent();
  // A disk source: a volume this request restored, whose whole chain the definition
  // names, or one the original VM's current definition holds, which keeps its format
  // and leaves the chain to libvirt as before.
  struct Volume {
    D3ODivRestoredVolume file;
    bool restored = true;
  };
  bool TakeVolume(const std::string& path, Volume* taken);
  // The disk's encryption as it may stay, appended to out; refuses the definition when
  // the volume needs the secret that goes.
  void Encryption(const Node& encryption, const std::string& path, const std::string& dev,
                  Node& out);
  // A file another domain uses as a disk, or no pool volume: *why says which.
  bool ForeignFile(const std::string& path, std::string* why);

  // Both are references: the arguments and the host facts must outlive the filter.
  const D3ODivDefineArgs& _args;
  D3ODivHostFacts& _host;
  std::vector<D3ODivDefinitionChange> _pending;
  // Set by a handler that refuses the whole definition: the reason.
  std::string _fatal;
  // Set by a handler that refuses its element: the reason, or the whole note instead.
  std::string _refusal;
  // For an element that goes because something else takes its place; Build then logs "rewrote"
  // with this text where it would log "dropped".
  std::string _instead;
  Level _instead_level = kInfo;

  std::string _vm;
  std::string _own_uuid, _own_name;  // "" keeps the document's
  std::string _virt_type, _arch, _machine;
  // Filled with the restored volumes and then with the original VM's current disks; TakeVolume
  // removes an entry when a disk uses it.
  std::vector<Volume> _volumes;  // disk sources not yet used
  std::string _current_nvram;
  // The original VM's console listeners now, by graphics type.
  std::map<std::string, std::vector<Node>> _current_listens;
  // Its identities towards the host now: interface ports and VLANs (as libvirt writes
  // them), fixed vsock addresses, and the secrets of its disks by source path.
  std::set<std::string> _current_ports;
  // Addresses set with auto are not in here, since those belong to the running VM only.
  std::set<std::string> _current_cids;
  std::map<std::string, std::set<std::string>> _current_secrets;
  // Collected by Run before the walk, because a sound or graphics element may stand before the
  // audio element it names.
  std::set<std::string> _audio_ids;         // audio backends kept
  bool _kernel_kept = false;
  bool _has_kernel = false;
  std::string _kernel_why;  // why the kernel goes
  // Set by Loader and read by Os. That works because Build copies the children of an element
  // before it calls the element's own handler.
  bool _wants_efi = false;
};

// What a restored VM keeps. A row names an element by its path; an element without a
// row is dropped and logged. Handlers run after the copy and may refuse or rewrite.
const Rule kRules[] = {
    // path, keep, attrs, live, only, handler, level, why
    {"domain", Keep::kElement, "type", "id", "", &Filter::Domain, kWarn, ""},
    {"domain/name", Keep::kSubtree, "", "", "", &Filter::Identity, kWarn,
     "original VM: its own, from libvirt"},
    {"domain/uuid", Keep::kSubtree, "", "", "", &Filter::Identity, kWarn,
     "original VM: its own, from libvirt; another domain's is never defined over"},
    {"domain/genid", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/title", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/description", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/metadata", Keep::kHandler, "", "", "", &Filter::Metadata, kInfo,
     "namespaced as libvirt stores it; libvirt never interprets it"},
    {"domain/memory", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/currentMemory", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/maxMemory", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/memoryBacking", Keep::kElement, "", "", "", nullptr, kInfo,
     "not its source: a memory file on the host"},
    {"domain/memoryBacking/hugepages", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/memoryBacking/nosharepages", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/memoryBacking/locked", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/memoryBacking/access", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/memoryBacking/allocation", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/memoryBacking/discard", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/vcpu", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/vcpus", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/iothreads", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/iothreadids", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/defaultiothread", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    // Shares, period, quota and pinning; no real-time scheduler (vcpusched,
    // iothreadsched, emulatorsched): a busy guest at FIFO 99 starves the host's CPUs.
    {"domain/cputune", Keep::kElement, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/shares", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/period", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/quota", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/global_period", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/global_quota", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/emulator_period", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/emulator_quota", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/iothread_period", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/iothread_quota", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/vcpupin", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/emulatorpin", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/iothreadpin", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/cachetune", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cputune/memorytune", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/memtune", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/numatune", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/cpu", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/features", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/clock", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    // A guest may not fill the host's dump directory: coredump-* becomes its plain
    // action (restart, destroy).
    {"domain/on_poweroff", Keep::kSubtree, "", "", "", &Filter::Lifecycle, kWarn, ""},
    {"domain/on_reboot", Keep::kSubtree, "", "", "", &Filter::Lifecycle, kWarn, ""},
    {"domain/on_crash", Keep::kSubtree, "", "", "", &Filter::Lifecycle, kWarn,
     "no memory dump into the host's dump directory"},
    {"domain/on_lockfailure", Keep::kSubtree, "", "", "", &Filter::Lifecycle, kWarn, ""},
    {"domain/pm", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/sysinfo", Keep::kElement, "type", "", "type=smbios|fwcfg", nullptr, kInfo, ""},
    {"domain/sysinfo/bios", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/sysinfo/system", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/sysinfo/baseBoard", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/sysinfo/chassis", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/sysinfo/processor", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/sysinfo/memory", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/sysinfo/oemStrings", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/sysinfo/entry", Keep::kSubtree, "", "", "!file", nullptr, kInfo,
     "an entry with a file hands that host file to the guest"},

    {"domain/os", Keep::kElement, "firmware", "", "", &Filter::Os, kWarn, ""},
    {"domain/os/type", Keep::kSubtree, "", "", "", nullptr, kWarn, ""},
    {"domain/os/boot", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/os/bootmenu", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/os/bios", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/os/firmware", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/os/smbios", Keep::kSubtree, "", "", "mode=emulate|sysinfo", nullptr, kInfo,
     "mode host gives the guest the host's identity"},
    {"domain/os/loader", Keep::kHandler, "", "", "", &Filter::Loader, kWarn,
     "only a firmware file libvirt lists for this kind of domain"},
    {"domain/os/nvram", Keep::kHandler, "", "", "", &Filter::Nvram, kWarn,
     "only the VM's own variables file"},
    {"domain/os/kernel", Keep::kHandler, "", "", "", &Filter::BootFile, kWarn,
     "a pool volume no other domain uses as a disk; without it the VM boots from its "
     "disks"},
    {"domain/os/initrd", Keep::kHandler, "", "", "", &Filter::BootFile, kWarn,
     "as the kernel: only with it, only a pool volume no other domain uses as a disk"},
    {"domain/os/dtb", Keep::kHandler, "", "", "", &Filter::BootFile, kWarn,
     "as the kernel: only with it, only a pool volume no other domain uses as a disk"},
    {"domain/os/cmdline", Keep::kHandler, "", "", "", &Filter::BootFile, kWarn,
     "only with a kernel: qemu refuses to start otherwise"},

    {"domain/devices", Keep::kElement, "", "", "", nullptr, kWarn, ""},
    {"domain/devices/emulator", Keep::kHandler, "", "", "", &Filter::Emulator, kWarn,
     "only a binary libvirt lists"},
    {"domain/devices/disk", Keep::kElement, "type device model snapshot", "", "",
     &Filter::Disk, kWarn,
     "disks only on what this recovery restored (or the original VM has); CD-ROM and "
     "floppy on a pool volume no other domain uses as a disk, read-only"},
    {"domain/devices/disk/source", Keep::kParent, "", "", "", nullptr, kWarn, ""},
    {"domain/devices/disk/backingStore", Keep::kParent, "", "", "", nullptr, kInfo,
     "the chain the agent checked, never the document's"},
    {"domain/devices/disk/driver", Keep::kElement, "*", "", "", nullptr, kInfo,
     "its type is the format the agent checked"},
    {"domain/devices/disk/target", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/boot", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/readonly", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/shareable", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/serial", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/wwn", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/vendor", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/product", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/geometry", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/blockio", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/iotune", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/disk/encryption", Keep::kParent, "", "", "", nullptr, kWarn,
     "only a secret libvirt gives as this volume's own (or the original VM's current "
     "definition names for it); an encrypted volume without one is refused"},

    {"domain/devices/interface", Keep::kElement, "type trustGuestRxFilters", "",
     "type=" D3ODIV_INTERFACE_TYPES, &Filter::Interface, kWarn,
     "direct only in bridge, vepa or private mode: passthrough hands the host's link over"},
    {"domain/devices/interface/source", Keep::kParent, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/target", Keep::kLive, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/rom", Keep::kElement, "bar enabled", "", "", nullptr, kInfo,
     "not a ROM file from the host"},
    {"domain/devices/interface/mac", Keep::kSubtree, "", "", "", nullptr, kWarn,
     "not one another domain has: libvirt makes a new one"},
    {"domain/devices/interface/model", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/driver", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/boot", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/filterref", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/bandwidth", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/vlan", Keep::kParent, "", "", "", nullptr, kWarn,
     "only as the original VM's current definition has it: any VLAN of the host's bridge"},
    {"domain/devices/interface/virtualport", Keep::kParent, "", "", "", nullptr, kWarn,
     "its parameters only as the original VM's current definition has them: another "
     "port's identity in the switch"},
    {"domain/devices/interface/link", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/mtu", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/coalesce", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/tune", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/port", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/acpi", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/ip", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/interface/route", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},

    {"domain/devices/graphics", Keep::kElement, "*", "", "type=vnc|spice", &Filter::Graphics,
     kWarn, "never on a socket; listen addresses only the original VM's own on this host"},
    {"domain/devices/graphics/listen", Keep::kParent, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/graphics/audio", Keep::kSubtree, "", "", "", &Filter::AudioRef, kInfo,
     "only a backend that is kept"},
    {"domain/devices/graphics/image", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/graphics/jpeg", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/graphics/zlib", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/graphics/playback", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/graphics/streaming", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/graphics/clipboard", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/graphics/mouse", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/graphics/filetransfer", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/graphics/channel", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},

    // Consoles and channels: a terminal libvirt allocates, or a socket it names itself.
    {"domain/devices/serial", Keep::kElement, "type", "tty", "", &Filter::CharDevice, kWarn, ""},
    {"domain/devices/console", Keep::kElement, "type", "tty", "", &Filter::CharDevice, kWarn, ""},
    {"domain/devices/parallel", Keep::kElement, "type", "tty", "", &Filter::CharDevice, kWarn,
     ""},
    {"domain/devices/channel", Keep::kElement, "type", "tty", "", &Filter::CharDevice, kWarn,
     ""},
    {"domain/devices/serial/source", Keep::kParent, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/console/source", Keep::kParent, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/parallel/source", Keep::kParent, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/channel/source", Keep::kParent, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/serial/target", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/console/target", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/parallel/target", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/channel/target", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/serial/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/console/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/parallel/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/channel/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/serial/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/console/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/parallel/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/channel/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},

    {"domain/devices/rng", Keep::kElement, "*", "", "", &Filter::Rng, kWarn,
     "builtin, or random on /dev/urandom"},
    {"domain/devices/rng/backend", Keep::kParent, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/rng/rate", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/rng/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/rng/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/rng/driver", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/tpm", Keep::kElement, "model", "", "", &Filter::Tpm, kWarn,
     "an emulated TPM only, never the host's"},
    {"domain/devices/tpm/backend", Keep::kElement, "type version persistent_state", "", "",
     nullptr, kInfo, ""},
    {"domain/devices/tpm/backend/encryption", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/tpm/backend/active_pcr_banks", Keep::kSubtree, "", "", "", nullptr, kInfo,
     ""},
    {"domain/devices/tpm/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/tpm/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/memory", Keep::kElement, "*", "", "model=dimm|virtio-mem|sgx-epc", nullptr,
     kWarn, "never backed by a host file"},
    {"domain/devices/memory/target", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/memory/source", Keep::kElement, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/memory/source/pagesize", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/memory/source/nodemask", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/memory/source/alignsize", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/memory/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/memory/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/input", Keep::kElement, "*", "", "type=mouse|keyboard|tablet", nullptr,
     kWarn, "not a host input device"},
    {"domain/devices/input/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/input/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/audio", Keep::kSubtree, "", "", "type=none|spice", nullptr, kWarn,
     "no backend that writes a file or reaches a host sound server"},
    {"domain/devices/sound", Keep::kElement, "*", "", "", nullptr, kWarn, ""},
    {"domain/devices/sound/codec", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/sound/audio", Keep::kSubtree, "", "", "", &Filter::AudioRef, kInfo,
     "only a backend that is kept"},
    {"domain/devices/sound/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/sound/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/video", Keep::kElement, "*", "", "", nullptr, kWarn, ""},
    {"domain/devices/video/model", Keep::kElement, "*", "", "", nullptr, kInfo, ""},
    {"domain/devices/video/model/acceleration", Keep::kElement, "accel3d accel2d", "", "",
     nullptr, kInfo, "not a host render node"},
    {"domain/devices/video/model/resolution", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/video/driver", Keep::kSubtree, "", "", "name!=vhostuser", nullptr, kInfo,
     "not an outside process on a socket"},
    {"domain/devices/video/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/video/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/controller", Keep::kSubtree, "", "", "", nullptr, kWarn, ""},
    {"domain/devices/watchdog", Keep::kSubtree, "", "", "", &Filter::Watchdog, kWarn,
     "no dump action: reset, libvirt's default, instead"},
    {"domain/devices/memballoon", Keep::kSubtree, "", "", "", nullptr, kWarn, ""},
    {"domain/devices/panic", Keep::kSubtree, "", "", "", nullptr, kWarn, ""},
    {"domain/devices/iommu", Keep::kSubtree, "", "", "", nullptr, kWarn, ""},
    {"domain/devices/vsock", Keep::kElement, "model", "", "", &Filter::Vsock, kWarn,
     "an address libvirt assigns, unless the original VM has this fixed one now: a fixed "
     "one is another VM's identity towards the host"},
    {"domain/devices/vsock/cid", Keep::kParent, "", "", "", nullptr, kWarn, ""},
    {"domain/devices/vsock/driver", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/vsock/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/vsock/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/redirdev", Keep::kElement, "bus type", "", "type=spicevmc", nullptr, kWarn,
     "USB from the SPICE client: nothing of the host"},
    {"domain/devices/redirdev/address", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/redirdev/alias", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/redirdev/boot", Keep::kSubtree, "", "", "", nullptr, kInfo, ""},
    {"domain/devices/redirfilter", Keep::kSubtree, "", "", "", nullptr, kWarn, ""},
    {"domain/devices/crypto", Keep::kSubtree, "", "", "", nullptr, kWarn, ""},
};

const Rule* FindRule(const std::string& path) {
  // Built on the first call and shared afterwards; C++ makes sure that only one thread builds it.
  // If a path stood in the table twice, emplace would keep the first row.
  static const std::map<std::string, const Rule*> by_path = [] {
    std::map<std::string, const Rule*> m;
    for (const Rule& r : kRules) m.emplace(r.path, &r);
    return m;
  }();
  auto it = by_path.find(path);
  return it == by_path.end() ? nullptr : it->second;
}

// The row's condition on the element's attributes; *why names what failed it.
bool Holds(const Node& in, const std::string& only, std::string* why) {
  if (only.empty()) return true;
  // The form "!a" asks for absence, not for an empty value: with "!file" an element with file=''
  // fails as well.
  if (only[0] == '!') {
    const std::string attr = only.substr(1);
    *why = attr + " " + in.Attr(attr);
    return !in.HasAttr(attr);
  }
  // For "name!=vhostuser" eq is 5 and the character before it is '!', so attr becomes the first
  // four characters, "name". For "type=vnc|spice" eq is 4 and attr is "type".
  const size_t eq = only.find('=');
  const bool negate = eq > 0 && only[eq - 1] == '!';
  const std::string attr = only.substr(0, negate ? eq - 1 : eq);
  const std::string value = in.Attr(attr);
  bool among = false;
  std::istringstream values(only.substr(eq + 1));
  std::string v;
  while (std::getline(values, v, '|')) among = among || v == value;
  *why = attr == "type" ? "" : attr + "=" + value;
  // With "=" the value must be in the list, with "!=" it must not. An absent attribute reads as ""
  // and so fails "type=vnc|spice" but passes "name!=vhostuser". A failed type is not put into
  // *why, as Dropped prints the type anyway.
  return among != negate;
}

// A socket path that libvirt gives a channel itself (its own state directories).
bool LibvirtAssignedSocket(const std::string& path) {
  // The numbers are the lengths of the two prefixes, so anything that begins with them matches.
  // The answer only decides whether CharDevice logs the loss of the path; the path is left out in
  // both cases.
  return path.compare(0, 24, "/var/lib/libvirt/qemu/ch") == 0 ||
         path.compare(0, 17, "/run/libvirt/qemu") == 0;
}

// A network disk with target vda, for example, gives "dropped domain/devices/disk[type=network]
// (disk vda)".
void Filter::Dropped(Level level, const std::string& parent, const Node& node,
                     const std::string& why) {
  std::string what = parent + "/" + node.name;
  const std::string type = node.Attr("type");
  if (!type.empty()) what += "[type=" + type + "]";
  if (!why.empty()) what += " (" + why + ")";
  Note(level, "dropped", what);
}

// Copies an element without asking the table about its contents; only the form of the names and
// the depth decide. live applies to the top element alone, as the recursion does not pass it on.
Node Filter::Plain(const Node& in, const std::string& parent, int depth, const char* live) {
  const std::string path = parent + "/" + in.name;
  Node out = Element(in.name);
  out.text = in.text;
  for (const auto& a : in.attrs) {
    // Both are expected in an ordinary document and go without a note. A prefixed attribute such
    // as a:b is noted below, since it may have carried a setting.
    if (IsNamespaceDeclaration(a.first) || InList(a.first, live)) continue;
    if (IsPlainName(a.first)) {
      out.attrs.push_back(a);
    } else {
      Note(kInfo, "dropped", path + "@" + a.first);
    }
  }
  for (const Node& c : in.children) {
    // ReadNode still records an element at the depth limit, without its children. Dropping it here
    // makes the cut show up in the log.
    if (!IsPlainName(c.name) || depth + 1 >= kMaxDepth) {
      Dropped(kInfo, path, c, "");
      continue;
    }
    out.children.push_back(Plain(c, path, depth + 1));
  }
  return out;
}

// The row is looked up by the full path, so each element inside a kElement row needs a row of its
// own. What lies inside a kSubtree element is left to Plain and needs none.
void Filter::CopyChild(const Node& child, const std::string& parent, Node& out, int depth) {
  const Rule* rule = IsPlainName(child.name) && depth < kMaxDepth
                         ? FindRule(parent + "/" + child.name)
                         : nullptr;
  if (rule == nullptr) {
    // What a user would miss: a device, or something of the firmware and boot.
    const bool warn = parent == "domain/devices" || parent == "domain/os";
    Dropped(warn ? kWarn : kInfo, parent, child, "");
    return;
  }
  if (rule->keep == Keep::kParent || rule->keep == Keep::kLive) return;
  Node kept;
  // Appended only after Build has agreed, so a refused child leaves no trace in out.
  if (Build(child, rule->path, *rule, kept, depth)) out.children.push_back(kept);
}

// Children are finished before the handler of the element runs. Handlers count on that: they find
// the kept children in out, and Os sees what Loader has found out.
bool Filter::Build(const Node& in, const std::string& path, const Rule& rule, Node& out,
                   int depth) {
  const std::string parent = path.substr(0, path.rfind('/'));
  std::string why;
  // Tested on the input before anything is copied, so handlers may take the row's condition as
  // given: Graphics, for one, is called for vnc and spice only.
  if (!Holds(in, rule.only, &why)) {
    Dropped(rule.level, parent, in, why);
    return false;
  }
  // Notes of a copy that its handler then refuses are no changes of the result.
  const size_t mark = _pending.size();
  if (rule.keep == Keep::kSubtree) {
    out = Plain(in, parent, depth, rule.live);
  } else {
    out = Element(in.name);
  }
  if (rule.keep == Keep::kElement) {
    out.text = in.text;
    const bool any = std::string(rule.attrs) == "*";
    for (const auto& a : in.attrs) {
      if (IsNamespaceDeclaration(a.first) || InList(a.first, rule.live)) continue;
      // With "*" the name must still be plain. Listed names need no such test, as they come from
      // the table.
      if ((any && IsPlainName(a.first)) || InList(a.first, rule.attrs)) {
        out.attrs.push_back(a);
      } else {
        Note(kInfo, "dropped", path + "@" + a.first);
      }
    }
    for (const Node& c : in.children) CopyChild(c, path, out, depth + 1);
  }
  if (rule.handler == nullptr) return true;
  // Cleared here and not at the start, because the handlers of the children use the same two
  // members and may have left a reason behind.
  _refusal.clear();
  _instead.clear();
  if ((this->*rule.handler)(in, out)) return true;
  // Takes back what the children and the handler noted. With 5 notes at the mark and 8 now, the
  // list is cut to 5, and the single note on the whole element makes 6.
  _pending.resize(mark);
  if (_instead.empty()) {
    Dropped(rule.level, parent, in, _refusal);
  } else {
    Note(_instead_level, "rewrote", _instead);
  }
  return false;
}

// Each note goes to the log and, if the caller gave a list, into that list as well. Clearing the
// queue keeps a second call from repeating them.
void Filter::Flush(std::vector<D3ODivDefinitionChange>* changes) {
  for (const D3ODivDefinitionChange& c : _pending) {
    if (c.warning) {
      ZO_LOG(Warn, "vm %s: %s", _vm.c_str(), c.text.c_str());
    } else {
      ZO_LOG(Info, "vm %s: %s", _vm.c_str(), c.text.c_str());
    }
    if (changes != nullptr) changes->push_back(c);
  }
  _pending.clear();
}

// Takes the original VM's identities from the definition the request carries. If there is none or
// it cannot be read, everything stays empty; ports, VLANs, fixed vsock addresses and listeners of
// the document then count as foreign.
void Filter::ReadCurrent() {
  Node current;
  if (_args.current_xml.empty() || !ReadDocument(_args.current_xml, "domain", current)) return;
  if (const Node* uuid = current.Child("uuid")) _own_uuid = uuid->text;
  if (const Node* name = current.Child("name")) _own_name = name->text;
  const Node* os = current.Child("os");
  if (const Node* nvram = os != nullptr ? os->Child("nvram") : nullptr) {
    _current_nvram = nvram->text;
  }
  const Node* devices = current.Child("devices");
  if (devices == nullptr) return;
  for (const Node& d : devices->children) {
    if (d.name == "disk" && Among(d.Attr("device"), {"", "disk", "lun"})) {
      // libvirt's own definition: its disks may stay on the files they use.
      const Node* source = d.Child("source");
      const Node* driver = d.Child("driver");
      if (source == nullptr) continue;
      const std::string path = source->HasAttr("dev") ? source->Attr("dev") : source->Attr("file");
      if (const Node* encryption = d.Child("encryption")) {
        for (const Node& secret : encryption->children) {
          if (secret.name != "secret") continue;
          // Must pick the id just as Encryption does, uuid first and usage otherwise, or the VM's
          // own secrets would not be recognised there.
          _current_secrets[path].insert(secret.HasAttr("uuid") ? secret.Attr("uuid")
                                                               : secret.Attr("usage"));
        }
      }
      if (!path.empty()) {
        Volume v;
        // The format is the one the current definition states, or "" if it states none, and the
        // chain is left empty. With restored false, Disk then writes no backingStore.
        v.file = {path, driver != nullptr ? driver->Attr("type") : "", {}};
        v.restored = false;
        _volumes.push_back(v);
      }
    } else if (d.name == "interface") {
      for (const Node& c : d.children) {
        // Port and VLAN texts can share one set, because each text begins with the element's own
        // name.
        if (c.name == "virtualport" || c.name == "vlan") _current_ports.insert(Text(c));
      }
    } else if (d.name == "vsock") {
      const Node* cid = d.Child("cid");
      if (cid != nullptr && cid->Attr("auto") != "yes" && !cid->Attr("address").empty()) {
        _current_cids.insert(cid->Attr("address"));
      }
    } else if (d.name == "graphics") {
      // The subscript creates the entry even if no listener follows. Graphics tells by the entry
      // whether the VM has a console of this type at all, so that has to be recorded too.
      std::vector<Node>& listens = _current_listens[d.Attr("type")];
      for (const Node& l : d.children) {
        const std::string kind = l.Attr("type");
        if (l.name != "listen" || !Among(kind, {"address", "network", "none"})) continue;
        Node kept = Element("listen", {{"type", kind}});
        // The type is also the name of the attribute that holds the value: address for address,
        // network for network. For none there is no such attribute and only the type is kept.
        if (!l.Attr(kind).empty()) kept.SetAttr(kind, l.Attr(kind));
        listens.push_back(kept);
      }
      // The short form, a listen attribute on the graphics element itself, counts only when no
      // listen child was taken; otherwise the same listener would appear twice.
      if (listens.empty() && !d.Attr("listen").empty()) {
        listens.push_back(Element("listen", {{"type", "address"}, {"address", d.Attr("listen")}}));
      }
    }
  }
}

// Takes the first entry with this path. Run queues the restored volumes before ReadCurrent adds
// the current disks, so a file that is in both is used with its restored format and chain. An
// empty path matches nothing.
bool Filter::TakeVolume(const std::string& path, Volume* taken) {
  for (auto it = _volumes.begin(); it != _volumes.end(); ++it) {
    if (path.empty() || it->file.path != path) continue;
    // Two disks on one volume would write over each other.
    *taken = *it;
    _volumes.erase(it);
    return true;
  }
  return false;
}

// The order matters: volumes and current identities first, then the own uuid that the host checks
// need, then kernel and audio, and only then the walk through the table.
bool Filter::Run(const Node& in, Node& out) {
  const Node* name = in.Child("name");
  // Without a name the definition is refused at once, since every later message and the result
  // need one.
  if (in.name != "domain" || name == nullptr || name->text.empty()) return false;
  for (const D3ODivRestoredVolume& v : _args.volumes) _volumes.push_back({v, true});
  if (!_args.new_vm) {
    ReadCurrent();
    // The uuid in the current definition wins over that of the request, which only fills the gap.
    // Without any uuid the VM's own disks and MAC addresses could not be told from those of other
    // domains, so the run stops.
    if (_own_uuid.empty()) _own_uuid = _args.vm_uuid;
    if (_own_uuid.empty()) {
      ZO_LOG(Error, "vm %s: the original VM's own uuid is unknown", name->text.c_str());
      return false;
    }
  } else {
    // May be empty, in which case Identity keeps the uuid of the document. _own_name stays empty
    // for a new VM, so the document's name is kept as well.
    _own_uuid = _args.vm_uuid;
  }
  _vm = _own_name.empty() ? name->text : _own_name;
  _virt_type = in.Attr("type");
  const Node* os = in.Child("os");
  const Node* type = os != nullptr ? os->Child("type") : nullptr;
  if (type != nullptr) {
    _arch = type->Attr("arch");
    _machine = type->Attr("machine");
  }
  // Kernel and its companions stand or fall together, whatever their order.
  const Node* kernel = os != nullptr ? os->Child("kernel") : nullptr;
  _has_kernel = kernel != nullptr;
  // Decided before the walk, because initrd or cmdline may stand before the kernel in the
  // document. ForeignFile leaves the reason in _kernel_why for BootFile.
  _kernel_kept = kernel != nullptr && !ForeignFile(kernel->text, &_kernel_why);
  // Audio backends first: sound and graphics name them by id.
  if (const Node* devices = in.Child("devices")) {
    for (const Node& c : devices->children) {
      // The same types as in the condition of the domain/devices/audio row. The two must change
      // together, or a reference would be kept to a backend that is dropped.
      if (c.name == "audio" && Among(c.Attr("type"), {"none", "spice"})) {
        _audio_ids.insert(c.Attr("id"));
      }
    }
  }
  // FindRule is used without a test here, so the table must keep its row for "domain".
  if (!Build(in, "domain", *FindRule("domain"), out, 0)) return false;
  // Encryption sits deep in the walk and has no return value, so it can only leave its verdict in
  // _fatal; the walk is finished and the verdict read here.
  if (!_fatal.empty()) {
    ZO_LOG(Error, "vm %s: refused: %s", _vm.c_str(), _fatal.c_str());
    return false;
  }
  return true;
}

bool Filter::Domain(const Node&, Node& out) {
  // An identity the document lacks comes from the request or libvirt.
  if (out.Child("uuid") == nullptr && !_own_uuid.empty()) {
    Node uuid = Element("uuid");
    uuid.text = _own_uuid;
    out.children.insert(out.children.begin(), uuid);
  }
  if (out.Child("name") == nullptr) {
    Node name = Element("name");
    name.text = _vm;
    out.children.insert(out.children.begin(), name);
  }
  return true;
}

// Serves both name and uuid. An empty own value means there is nothing to enforce and the
// document's stays; an equal value passes without a note.
bool Filter::Identity(const Node& in, Node& out) {
  const std::string& own = in.name == "uuid" ? _own_uuid : _own_name;
  if (own.empty() || out.text == own) return true;
  Note(kWarn, "rewrote", "domain/" + in.name + " " + in.text + " to " + own);
  out.text = own;
  // WriteNode writes children in place of text, so any that were left would hide the new value.
  out.children.clear();
  return true;
}

// The one place where prefixed names get through. Because WriteNode does not escape names, each
// element and attribute name in the subtree is checked first, and a single malformed one drops the
// metadata as a whole.
bool Filter::Metadata(const Node& in, Node& out) {
  // A std::function, since the lambda has to call itself for the children.
  std::function<bool(const Node&)> qualified = [&](const Node& n) {
    for (const auto& a : n.attrs) {
      if (!IsQualifiedName(a.first)) return false;
    }
    for (const Node& k : n.children) {
      if (!IsQualifiedName(k.name) || !qualified(k)) return false;
    }
    return true;
  };
  if (!qualified(in)) {
    _refusal = "malformed names";
    return false;
  }
  out = in;
  return true;
}

// A firmware attribute the document already has is left as it is; only a missing one is filled in.
bool Filter::Os(const Node& in, Node& out) {
  // A UEFI guest whose firmware file this host lacks boots on libvirt's own choice.
  if (_wants_efi && in.Attr("firmware").empty()) out.SetAttr("firmware", "efi");
  return true;
}

// Three outcomes: a listed file, or a loader without a file name, is kept with the attributes
// below; an unlisted pflash loader is replaced by automatic firmware selection; any other unlisted
// loader is dropped.
bool Filter::Loader(const Node& in, Node& out) {
  const bool uefi = in.Attr("type") == "pflash";
  if (!in.text.empty() && !_host.IsFirmware(in.text, _virt_type, _arch, _machine)) {
    if (uefi) {
      // Os picks this up once all children of the os element are done. As the loader is replaced
      // and not merely lost, the note goes through _instead.
      _wants_efi = true;
      _instead_level = kWarn;
      _instead = "domain/os/loader " + in.text + " (no firmware libvirt lists) to os firmware='efi'";
    } else {
      _refusal = in.text + " is no firmware libvirt lists";
    }
    return false;
  }
  out.text = in.text;
  for (const auto& a : in.attrs) {
    if (InList(a.first, "readonly type secure stateless format")) {
      out.attrs.push_back(a);
    } else if (!IsNamespaceDeclaration(a.first)) {
      Note(kInfo, "dropped", "domain/os/loader@" + a.first);
    }
  }
  return true;
}

// A new VM may use only the copy that the request names. For the original VM it is the file in its
// current definition or the one OwnNvramFile gives for its uuid.
bool Filter::Nvram(const Node& in, Node& out) {
  const std::string own = d3odiv_access::OwnNvramFile(_own_uuid);
  const bool ours = _args.new_vm
                        ? !_args.nvram_copy.empty() && in.text == _args.nvram_copy
                        : !in.text.empty() && (in.text == _current_nvram || in.text == own);
  // Only the text is compared with the VM's own file. Child elements could name a file in another
  // way that was not compared, so with any of them the element is refused.
  if (!ours || !in.children.empty()) {
    _refusal = in.text.empty() ? "" : in.text + ", not this VM's own";
    return false;
  }
  out.text = in.text;
  for (const auto& a : in.attrs) {
    // The two template attributes are left out of this generic note: template gets a warning of
    // its own below, and templateFormat means nothing without it.
    if (!IsNamespaceDeclaration(a.first) && a.first != "template" &&
        a.first != "templateFormat") {
      Note(kInfo, "dropped", "domain/os/nvram@" + a.first);
    }
  }
  // The template is libvirt's own choice from the firmware; a file from the document
  // would be copied into the VM's variables. Fresh variables would lose boot entries.
  if (in.HasAttr("template")) {
    Note(kWarn, "dropped", "domain/os/nvram@template " + in.Attr("template") +
                               " (libvirt takes the firmware's own)");
  }
  return true;
}

// True means the file must not be used, and *why then holds the reason; on false *why is not
// touched. The form of the path is tested first, so the host is asked only about paths in the
// expected form.
bool Filter::ForeignFile(const std::string& path, std::string* why) {
  if (!D3ODivIsCleanAbsolutePath(path) || !_host.IsPoolVolume(path)) {
    *why = path + " is no pool volume";
    return true;
  }
  // qemu would read that domain's disk into this guest's memory.
  if (_host.IsOtherDomainDisk(path, _own_uuid)) {
    *why = path + " is a disk of another domain";
    return true;
  }
  return false;
}

bool Filter::BootFile(const Node& in, Node& out) {
  // Without a kernel all four elements go. The reason differs: the kernel gives what ForeignFile
  // said, the others say whether a kernel was dropped or never there.
  if (!_kernel_kept) {
    if (in.name == "kernel") {
      _refusal = _kernel_why;
    } else {
      _refusal = _has_kernel ? "its kernel was dropped" : "no kernel";
    }
    return false;
  }
  // Run has already checked the kernel, and cmdline is plain text and no file, so this concerns
  // initrd and dtb.
  if (in.name != "cmdline" && in.name != "kernel" && ForeignFile(in.text, &_refusal)) {
    return false;
  }
  out.text = in.text;
  return true;
}

// "coredump-destroy" becomes "destroy" and "coredump-restart" becomes "restart". Any other action
// stays as the subtree copy has it.
bool Filter::Lifecycle(const Node& in, Node& out) {
  const std::string prefix = "coredump-";
  if (in.text.compare(0, prefix.size(), prefix) != 0) return true;
  out.text = in.text.substr(prefix.size());
  Note(kWarn, "rewrote", "domain/" + in.name + " " + in.text + " to " + out.text +
                             " (no memory dump into the host's dump directory)");
  return true;
}

// An empty name is refused like an unknown one. Without the element libvirt fills in its default
// emulator, so the VM can still be defined.
bool Filter::Emulator(const Node& in, Node& out) {
  if (!_host.IsEmulator(in.text)) {
    _refusal = in.text + " is no emulator libvirt lists";
    return false;
  }
  out.text = in.text;
  return true;
}

// Disks and LUNs must be found in _volumes, while CD-ROM and floppy drives may use a pool volume
// or become empty. After that the children are laid out anew: driver, source, backingStore, then
// what the table kept, then encryption.
bool Filter::Disk(const Node& in, Node& out) {
  const std::string where = "domain/devices/disk";
  const std::string device = in.Attr("device").empty() ? "disk" : in.Attr("device");
  const std::string type = in.Attr("type").empty() ? "file" : in.Attr("type");  // libvirt's default
  // Only the attribute that fits the type is read. A block disk that gives file instead of dev
  // thus has an empty path and finds no volume.
  const char* key = type == "block" ? "dev" : "file";
  const Node* source = in.Child("source");
  const std::string path = source == nullptr ? "" : source->Attr(key);
  const Node* target = in.Child("target");
  const std::string dev = target != nullptr ? target->Attr("dev") : "";
  const std::string label = "disk " + dev + (path.empty() ? "" : " on " + path);
  // Holds for drives as well: a CD-ROM of type network is dropped altogether, not turned into an
  // empty drive.
  if (!Among(type, {"file", "block"})) {
    _refusal = label;
    return false;
  }
  std::string format;
  std::vector<D3ODivChainFile> chain;
  bool with_source = false;
  bool whole_chain = false;
  if (Among(device, {"disk", "lun"})) {
    Volume volume;
    if (!TakeVolume(path, &volume)) {
      _refusal = label + ", not a volume this recovery restored";
      return false;
    }
    with_source = true;
    format = volume.file.format;
    chain = volume.file.backing;
    // A chain is spelled out only for a restored volume with a known format. For a disk of the
    // current definition the chain was not checked here, so nothing is claimed about it.
    whole_chain = volume.restored && !format.empty();
  } else if (Among(device, {"cdrom", "floppy"})) {
    std::string why;
    // A drive that is already empty stays empty and needs no note.
    if (path.empty()) {
    } else if (!D3ODivIsCleanAbsolutePath(path) || !_host.IsPoolVolume(path)) {
      why = "not a pool volume";
    } else if (_host.IsOtherDomainDisk(path, _own_uuid)) {
      why = "a disk of another domain";
    } else {
      with_source = true;
      // An image of a drive is read as it is: no header may name further files.
      format = "raw";
      whole_chain = true;
    }
    if (!why.empty()) {
      // The drive itself is kept, so the guest still finds its device; only the source is missing,
      // as with_source is still false.
      Note(kWarn, "rewrote",
           where + " " + dev + " on " + path + " to an empty " + device + " drive (" + why + ")");
    }
    if (out.Child("readonly") == nullptr) {
      Note(kInfo, "rewrote", where + " " + dev + " to read-only");
      out.children.push_back(Element("readonly"));
    }
  } else {
    _refusal = label;
    return false;
  }
  std::vector<Node> head;
  Node* driver = out.Child("driver");
  if (!format.empty()) {
    // Copied while out.children is unchanged; the pointer is void once the list is replaced below.
    // A disk without a driver element gets one, because its type is the only place where the
    // format can be stated.
    Node d = driver != nullptr ? *driver : Element("driver", {{"name", "qemu"}});
    const std::string said = d.Attr("type");
    if (!said.empty() && said != format) {
      Note(kInfo, "rewrote", where + " " + dev + " driver type " + said + " to " + format);
    }
    d.SetAttr("type", format);
    head.push_back(d);
  } else if (driver != nullptr) {
    head.push_back(*driver);
  }
  if (with_source) {
    head.push_back(Element("source", {{key, path}}));
    if (whole_chain) {
      // The whole chain as the agent checked it, down to an empty backingStore.
      Node top = Element("backingStore");
      // For a restored top file with backing files b (qcow2) and a (raw) this gives a backingStore
      // with b, in it one with a, and in that an empty one. An empty list leaves just the empty
      // element, which tells libvirt that there is no further file and none to probe for.
      Node* at = &top;
      for (const D3ODivChainFile& file : chain) {
        at->SetAttr("type", type);
        at->children.push_back(Element("format", {{"type", file.format}}));
        at->children.push_back(Element("source", {{key, file.path}}));
        at->children.push_back(Element("backingStore"));
        // The pointer stays good because the nested backingStore is the last child added at its
        // level, so that vector does not grow again.
        at = &at->children.back();
      }
      head.push_back(top);
    }
  }
  for (Node& c : out.children) {
    // The driver is already in head, with its format corrected; taking it again would write it
    // twice.
    if (c.name != "driver") head.push_back(std::move(c));
  }
  out.children = std::move(head);
  // An empty drive has nothing to decrypt.
  const Node* encryption = in.Child("encryption");
  if (encryption != nullptr && with_source) Encryption(*encryption, path, dev, out);
  return true;
}

// Looks at each secret the element names. If all belong to the volume, the element is kept. If one
// does not, the whole element goes, and an image that really is encrypted then makes the
// definition fail.
void Filter::Encryption(const Node& encryption, const std::string& path, const std::string& dev,
                        Node& out) {
  const auto current = _current_secrets.find(path);
  std::string foreign;
  for (const Node& secret : encryption.children) {
    if (secret.name != "secret") continue;
    // By uuid, or by usage: for a volume its path.
    const bool by_uuid = secret.HasAttr("uuid");
    const std::string id = by_uuid ? secret.Attr("uuid") : secret.Attr("usage");
    // A secret is the volume's own if libvirt says its usage is this path, if it is named by this
    // path itself, or if the current definition uses it for the same path. SecretVolume gives ""
    // for an unknown uuid, which equals no path here.
    const bool own = (by_uuid ? _host.SecretVolume(id) == path : id == path) ||
                     (current != _current_secrets.end() && current->second.count(id) != 0);
    if (!own) foreign = id;
  }
  if (foreign.empty()) {
    // The 3 is the depth of an element inside a disk: domain is 0, devices 1, disk 2. Plain counts
    // on from there towards kMaxDepth.
    out.children.push_back(Plain(encryption, "domain/devices/disk", 3));
    return;
  }
  Note(kWarn, "dropped", "domain/devices/disk " + dev + " encryption (secret " + foreign +
                             " is not this volume's own)");
  // Losing the element does no harm to a plain image, so the file's header decides. For an
  // encrypted one the VM would be defined with a disk it cannot read.
  if (_host.IsEncryptedImage(path)) {
    _fatal = "disk " + dev + " on " + path + " is encrypted, and its secret is not its own";
  }
}

bool Filter::Interface(const Node& in, Node& out) {
  const std::string here = "domain/devices/interface";
  const std::string type = in.Attr("type");
  const Node* source = in.Child("source");
  // An absent mode passes, as the "" in the list shows. The source is read from the input, for its
  // row leaves it to this handler.
  if (type == "direct" && source != nullptr &&
      !Among(source->Attr("mode"), {"", "bridge", "vepa", "private"})) {
    _refusal = "mode " + source->Attr("mode");
    return false;
  }
  InterfaceIdentity(in, out);
  if (source == nullptr) return true;
  const char* keep = type == "bridge"    ? "bridge"
                     : type == "network" ? "network portgroup"
                     : type == "direct"  ? "dev mode"
                                         : nullptr;
  // Any other type the row lets through has no source attribute to keep, so the source goes as a
  // whole while the interface stays.
  if (keep == nullptr) {
    Dropped(kInfo, here, *source, "");
    return true;
  }
  Node s = Element("source");
  for (const auto& a : source->attrs) {
    // A network's port and bridge are what libvirt allocated for the running VM.
    const bool live = type == "network" && InList(a.first, "portid bridge");
    // For a network, "bridge" is not in the keep list and goes silently as live state; for type
    // bridge the same attribute is what names the bridge and is kept.
    if (InList(a.first, keep)) {
      s.attrs.push_back(a);
    } else if (!live && !IsNamespaceDeclaration(a.first)) {
      Note(kInfo, "dropped", here + "/source@" + a.first);
    }
  }
  for (const Node& c : source->children) Dropped(kInfo, here + "/source", c, "");
  out.children.insert(out.children.begin(), s);
  return true;
}

void Filter::InterfaceIdentity(const Node& in, Node& out) {
  const std::string here = "domain/devices/interface";
  // Works on the copy, in which the mac element was kept by its own row. After the erase the
  // iterator is void, hence the break.
  for (auto it = out.children.begin(); it != out.children.end(); ++it) {
    const std::string mac = it->name == "mac" ? it->Attr("address") : "";
    if (!mac.empty() && _host.IsOtherDomainMac(mac, _own_uuid)) {
      // Two guests with one MAC on a segment lose each other's traffic.
      Note(kWarn, "rewrote", here + " mac " + mac + " to a new one (another domain has it)");
      out.children.erase(it);
      break;
    }
  }
  if (const Node* port = in.Child("virtualport")) {
    Node kept = Plain(*port, here, 3);
    const auto parameters = std::find_if(kept.children.begin(), kept.children.end(),
                                         [](const Node& c) { return c.name == "parameters"; });
    // The text of the whole port in the input must equal one in the current definition, not just
    // its parameters. Otherwise the type of the port is kept and the parameters go.
    if (parameters != kept.children.end() && _current_ports.count(Text(*port)) == 0) {
      // The switch gives the port an identity of its own.
      kept.children.erase(parameters);
      Note(kWarn, "dropped", here + "/virtualport/parameters (not this VM's own on this host)");
    }
    out.children.push_back(kept);
  }
  if (const Node* vlan = in.Child("vlan")) {
    // A VLAN has no part that could be kept alone: it either matches the current definition word
    // for word or goes entirely.
    if (_current_ports.count(Text(*vlan)) != 0) {
      out.children.push_back(Plain(*vlan, here, 3));
    } else {
      Note(kWarn, "dropped", here + "/vlan (not this VM's own on this host)");
    }
  }
}

// The subtree copy already carries the action, so every value except dump is left as it stands.
bool Filter::Watchdog(const Node& in, Node& out) {
  if (in.Attr("action") != "dump") return true;
  out.SetAttr("action", "reset");
  Note(kWarn, "rewrote", "domain/devices/watchdog action dump to reset (no memory dump into "
                         "the host's dump directory)");
  return true;
}

// Without a cid element nothing is added. A fixed address is kept if the current definition has
// the same one: with 5 in both, the result is auto='no' and address 5. With 7 against 5 it becomes
// auto='yes' and a warning.
bool Filter::Vsock(const Node& in, Node& out) {
  const Node* cid = in.Child("cid");
  if (cid == nullptr) return true;
  // With auto, an address is what libvirt assigned the running VM.
  const std::string address = cid->Attr("auto") == "yes" ? "" : cid->Attr("address");
  if (!address.empty() && _current_cids.count(address) != 0) {
    out.children.insert(out.children.begin(),
                        Element("cid", {{"auto", "no"}, {"address", address}}));
    return true;
  }
  if (!address.empty()) {
    Note(kWarn, "rewrote", "domain/devices/vsock cid " + address +
                               " to one libvirt assigns (a fixed address is host-wide)");
  }
  out.children.insert(out.children.begin(), Element("cid", {{"auto", "yes"}}));
  return true;
}

bool Filter::Graphics(const Node& in, Node& out) {
  const std::string type = in.Attr("type");
  // A listen element of a type other than the three below counts as a socket, and so does one
  // without a type. The whole console is refused then, not just the listener.
  bool on_socket = in.HasAttr("socket");
  for (const Node& c : in.children) {
    on_socket = on_socket ||
                (c.name == "listen" && !Among(c.Attr("type"), {"address", "network", "none"}));
  }
  if (on_socket) {
    _refusal = "listens on a socket";
    return false;
  }
  // Only where the original VM listens on this host now; otherwise libvirt's
  // configured default.
  const auto current = _current_listens.find(type);
  std::vector<Node> listens;
  std::set<std::string> own, dropped;
  if (current != _current_listens.end()) {
    listens = current->second;
    // The inner Attr gives the kind and the outer one the value under that name: for
    // type='network' network='lan' it yields "lan". These are the values that the document may
    // repeat without a note.
    for (const Node& l : listens) own.insert(l.Attr(l.Attr("type")));
  }
  // Values from the document are never copied; they are only compared, to find out what has to be
  // reported as lost. The listeners written are those of the current definition.
  if (!in.Attr("listen").empty() && own.count(in.Attr("listen")) == 0) {
    dropped.insert(in.Attr("listen"));
  }
  out.RemoveAttr("listen");
  for (const Node& c : in.children) {
    if (c.name != "listen") continue;
    const std::string kind = c.Attr("type");
    // When the VM has no such console now, "none" is still taken from the document, as it opens no
    // port at all. Without it libvirt's default would listen where the document wanted nothing.
    if (kind == "none" && current == _current_listens.end()) {
      listens.push_back(Element("listen", {{"type", "none"}}));
    } else if (kind != "none" && !c.Attr(kind).empty() && own.count(c.Attr(kind)) == 0) {
      dropped.insert(c.Attr(kind));
    }
  }
  out.children.insert(out.children.begin(), listens.begin(), listens.end());
  if (!dropped.empty()) {
    std::string list;
    for (const std::string& v : dropped) list += (list.empty() ? "" : ", ") + v;
    // The console is then reached only where libvirt's default listens.
    Note(kWarn, "dropped", "domain/devices/graphics[type=" + type + "] listen " + list +
                               " (not this VM's own on this host)");
  }
  return true;
}

bool Filter::CharDevice(const Node& in, Node& out) {
  const std::string here = "domain/devices/" + in.name;
  const std::string type = in.Attr("type");
  const Node* target = in.Child("target");
  const std::string target_type = target != nullptr ? target->Attr("type") : "";
  // A unix socket without a path is one libvirt names itself: only for virtio channels.
  const bool unix_ok = type == "unix" && in.name == "channel" && target_type == "virtio";
  // No reason is set, because the type that Dropped prints says it already. A guestfwd channel is
  // refused whatever its type, as it is tied to a network address inside the guest.
  if (!(Among(type, {"pty", "spicevmc", "qemu-vdagent"}) || unix_ok) || target_type == "guestfwd") {
    return false;
  }
  const Node* source = in.Child("source");
  if (source == nullptr) return true;
  Node s = Element("source");
  if (type == "unix") {
    // In bind mode qemu itself creates the socket. The path is left out on purpose: libvirt then
    // chooses one for this VM.
    s.SetAttr("mode", "bind");
    const std::string path = source->Attr("path");
    if (!path.empty() && !LibvirtAssignedSocket(path)) {
      // A path that libvirt chose earlier is no setting of the user, so only a foreign one is
      // worth a note.
      Note(kInfo, "rewrote", here + "/source without its path " + path);
    }
  } else if (type == "qemu-vdagent") {
    for (const Node& c : source->children) {
      if (Among(c.name, {"clipboard", "mouse"})) {
        s.children.push_back(Plain(c, here + "/source", 3));
      } else {
        Dropped(kInfo, here + "/source", c, "");
      }
    }
  } else {
    return true;  // a pty's source is the live terminal: libvirt allocates a new one
  }
  out.children.insert(out.children.begin(), s);
  return true;
}

// A missing backend gives an empty model and is refused like an unknown one, for example egd,
// which would reach outside the guest.
bool Filter::Rng(const Node& in, Node& out) {
  const Node* backend = in.Child("backend");
  const std::string model = backend != nullptr ? backend->Attr("model") : "";
  if (!Among(model, {"builtin", "random"})) {
    _refusal = "backend " + model;
    return false;
  }
  Node b = Element("backend", {{"model", model}});
  if (model == "random") {
    // The device is set whatever the document says. A note is made only if it named another one;
    // an empty text is not reported.
    b.text = "/dev/urandom";
    if (!backend->text.empty() && backend->text != b.text) {
      Note(kInfo, "rewrote", "domain/devices/rng/backend " + backend->text + " to /dev/urandom");
    }
  }
  out.children.insert(out.children.begin(), b);
  return true;
}

// Nothing is rewritten here: the attributes a backend may keep are listed in its own row. A
// missing backend is refused as well, since its type cannot be told.
bool Filter::Tpm(const Node& in, Node&) {
  const Node* backend = in.Child("backend");
  if (backend == nullptr || backend->Attr("type") != "emulator") {
    _refusal = backend != nullptr ? "backend " + backend->Attr("type") : "";
    return false;
  }
  return true;
}

// Both a reference and a backend without an id read as "", so they match each other.
bool Filter::AudioRef(const Node& in, Node&) { return _audio_ids.count(in.Attr("id")) > 0; }

}  // namespace

// Turns chains, listed from the newest file to the base, into the volumes a definition may use.
// With chain c, b, a and prefix /r/ the result is /r/c backed by /r/b and /r/a; with use_top false
// it is /r/a alone. The prefix is put directly before the file name and so must end in a slash.
std::vector<D3ODivRestoredVolume> D3ODivChainVolumes(const D3ODivDiskChainList& chains,
                                                     const std::string& prefix, bool use_top) {
  const auto place = [&](const std::string& file) {
    return prefix.empty() ? file : prefix + D3ODivPathLastComponent(file);
  };
  std::vector<D3ODivRestoredVolume> volumes;
  for (const std::vector<D3ODivDisk>& chain : chains) {
    if (chain.empty()) continue;
    D3ODivRestoredVolume volume;
    if (use_top) {
      volume.path = place(chain.front()._path);
      volume.format = chain.front()._disk_type;
      for (size_t i = 1; i < chain.size(); ++i) {
        volume.backing.push_back({place(chain[i]._path), chain[i]._disk_type});
      }
    } else {
      // A collapsed chain: everything is in the base file, in the base's format.
      volume.path = place(chain.back()._path);
      volume.format = chain.back()._disk_type;
    }
    volumes.push_back(volume);
  }
  return volumes;
}

// Reads the same list as the interface row of kRules, so that a caller who asks here gets the
// answer the filter would give.
bool D3ODivIsAllowedInterfaceType(const std::string& type) {
  std::istringstream types(D3ODIV_INTERFACE_TYPES);
  std::string t;
  while (std::getline(types, t, '|')) {
    if (t == type) return true;
  }
  return false;
}

// An empty string means that the definition could not be read or was refused. The changes are
// flushed before that is looked at, so a refused definition also leaves its notes in the log and
// with the caller.
std::string D3ODivFilterDomainXml(const std::string& domain_xml, const D3ODivDefineArgs& args,
                                  D3ODivHostFacts& host,
                                  std::vector<D3ODivDefinitionChange>* changes) {
  Node in, out;
  if (!ReadDocument(domain_xml, "domain", in)) return "";
  Filter filter(args, host);
  const bool defined = filter.Run(in, out);
  filter.Flush(changes);
  if (!defined) return "";
  std::string text;
  WriteNode(out, 0, text);
  return text;
}

// ---------------------------------------------------------------------------
// Host facts from libvirt.

bool D3ODivLibvirtHostFacts::IsEmulator(const std::string& path) {
  // The flag is set before the call, so libvirt is asked once only. If that fails, the list stays
  // as it is and is not fetched again by this object.
  if (!_emulators_read) {
    _emulators_read = true;
    _intf.GetEmulators(_emulators);
  }
  return !path.empty() && std::find(_emulators.begin(), _emulators.end(), path) != _emulators.end();
}

// The answer depends on all three properties, so the lists are cached under the triple. If neither
// query succeeds, the list is stored as well and the same question is not asked again.
bool D3ODivLibvirtHostFacts::IsFirmware(const std::string& path, const std::string& virt_type,
                                        const std::string& arch, const std::string& machine) {
  const auto key = std::make_tuple(virt_type, arch, machine);
  auto it = _firmware.find(key);
  if (it == _firmware.end()) {
    std::vector<std::string> paths;
    // A machine this host does not know still has the arch's firmware list.
    if (!_intf.GetFirmwarePaths(virt_type, arch, machine, paths) && !machine.empty()) {
      _intf.GetFirmwarePaths(virt_type, arch, "", paths);
    }
    it = _firmware.emplace(key, paths).first;
  }
  return !path.empty() && std::find(it->second.begin(), it->second.end(), path) != it->second.end();
}

// Remembered per path for the life of the object: a volume that joins or leaves a pool later does
// not change an answer already given.
bool D3ODivLibvirtHostFacts::IsPoolVolume(const std::string& path) {
  auto it = _volumes.find(path);
  if (it == _volumes.end()) it = _volumes.emplace(path, _intf.IsStorageVolume(path)).first;
  return it->second;
}

// Reads the definitions of all other domains once per own uuid and keeps only their disk files and
// MAC addresses, since one definition asks about many paths. The uuid tells libvirt which domain
// to leave out.
const D3ODivLibvirtHostFacts::OtherDomains& D3ODivLibvirtHostFacts::Others(
    const std::string& own_uuid) {
  auto it = _others.find(own_uuid);
  if (it != _others.end()) return it->second;
  OtherDomains& others = _others[own_uuid];
  std::vector<std::string> xmls;
  others.read = _intf.GetOtherDomainXmls(own_uuid, xmls);
  for (const std::string& text : xmls) {
    Node domain;
    if (!ReadDocument(text, "domain", domain)) continue;
    DiskFiles(domain, others.disks);
    Macs(domain, others.macs);
  }
  return others;
}

bool D3ODivLibvirtHostFacts::IsOtherDomainDisk(const std::string& path,
                                               const std::string& own_uuid) {
  // If the other domains could not be read, the answer is yes for each path: a file is not handed
  // out while its other users are unknown.
  const OtherDomains& others = Others(own_uuid);
  return !others.read || std::find(others.disks.begin(), others.disks.end(), path) !=
                             others.disks.end();
}

bool D3ODivLibvirtHostFacts::IsOtherDomainMac(const std::string& mac,
                                              const std::string& own_uuid) {
  // Here too an unreadable host means yes, and the interface then gets a new MAC address. The
  // argument is put in lower case because the stored addresses are.
  const OtherDomains& others = Others(own_uuid);
  return !others.read || std::find(others.macs.begin(), others.macs.end(), LowerCase(mac)) !=
                             others.macs.end();
}

// "" covers both a secret libvirt does not know and one that is not for a volume.
std::string D3ODivLibvirtHostFacts::SecretVolume(const std::string& secret_uuid) {
  std::string volume;
  return _intf.GetSecretUsageVolume(secret_uuid, volume) ? volume : "";
}

// Judges by the first bytes of the file and not by what the definition says. A file that cannot be
// opened, or that is shorter than 36 bytes, is reported as not encrypted.
bool D3ODivLibvirtHostFacts::IsEncryptedImage(const std::string& path) {
  // Opened as the image checks do: no link followed, never blocking on a FIFO.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // 36 bytes reach just to the end of the qcow2 field at offset 32, which is four bytes long.
  unsigned char head[36] = {0};
  const ssize_t got = pread(fd, head, sizeof(head), 0);
  close(fd);
  if (got < static_cast<ssize_t>(sizeof(head))) return false;
  static const unsigned char kQcow2[] = {'Q', 'F', 'I', 0xfb};
  static const unsigned char kLuks[] = {'L', 'U', 'K', 'S', 0xba, 0xbe};
  // The LUKS mark alone is enough, as such a header stands only before encrypted data. A qcow2
  // file has the same mark with and without encryption, so its method field is needed too.
  if (memcmp(head, kLuks, sizeof(kLuks)) == 0) return true;
  // qcow2: the encryption method, a big-endian word at offset 32 (0: none).
  return memcmp(head, kQcow2, sizeof(kQcow2)) == 0 &&
         (head[32] | head[33] | head[34] | head[35]) != 0;
}
