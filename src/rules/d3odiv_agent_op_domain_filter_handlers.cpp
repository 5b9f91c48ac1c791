// The filter's handlers: the elements of a restored definition that need rewriting or a
// fact of the host (their rows in d3odiv_agent_op_domain_filter_rules.cpp name them).
#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_domain_filter_rules.h"
#include "d3odiv_agent_op_recovery_xml.h"

namespace d3odiv_filter {

namespace {

// A socket path that libvirt gives a channel itself (its own state directories).
bool LibvirtAssignedSocket(const std::string& path) {
  return path.compare(0, 24, "/var/lib/libvirt/qemu/ch") == 0 ||
         path.compare(0, 17, "/run/libvirt/qemu") == 0;
}

}  // namespace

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

bool Filter::Identity(const Node& in, Node& out) {
  const std::string& own = in.name == "uuid" ? _own_uuid : _own_name;
  if (own.empty() || out.text == own) return true;
  Note(kWarn, "rewrote", "domain/" + in.name + " " + in.text + " to " + own);
  out.text = own;
  out.children.clear();
  return true;
}

bool Filter::Metadata(const Node& in, Node& out) {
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
  // The agent's marks are its own: a point's may be of the restore that made its VM, or
  // a peer's forgery; the define is marked afresh after the filter.
  Namespaces in_scope = _domain_ns;
  DropRestoreMarks(out, in_scope, "domain");
  // The filter writes no declaration on the domain element: a prefix declared there that
  // the metadata uses is declared on metadata instead, so its names keep their namespace.
  // Every name here has one colon at most (checked above): its prefix is what precedes it.
  std::set<std::string> used;
  std::function<void(const Node&)> collect = [&](const Node& n) {
    const auto add = [&used](const std::string& name) {
      const size_t colon = name.find(':');
      if (colon != std::string::npos && colon + 1 < name.size()) used.insert(name.substr(0, colon));
    };
    add(n.name);
    for (const auto& a : n.attrs) {
      if (!IsNamespaceDeclaration(a.first)) add(a.first);
    }
    for (const Node& k : n.children) collect(k);
  };
  collect(out);
  std::set<std::string> declared;
  for (const auto& a : out.attrs) declared.insert(a.first);
  for (const auto& ns : _domain_ns) {
    const std::string declaration = "xmlns:" + ns.first;
    if (ns.first.empty() || D3ODivIsRestoreMarkNamespace(ns.second) ||
        declared.count(declaration) != 0 || used.count(ns.first) == 0) {
      continue;
    }
    out.attrs.emplace_back(declaration, ns.second);
  }
  return true;
}

namespace {

// The namespaces an element declares, in force in ns while the scope lives.
class NamespaceScope {
 public:
  NamespaceScope(std::map<std::string, std::string>& ns, const Node& n) : _ns(ns) {
    for (const auto& a : n.attrs) {
      if (a.first != "xmlns" && a.first.compare(0, 6, "xmlns:") != 0) continue;
      const std::string prefix = a.first == "xmlns" ? "" : a.first.substr(6);
      const auto found = ns.find(prefix);
      _saved.push_back({prefix, found != ns.end(), found != ns.end() ? found->second : ""});
      ns[prefix] = a.second;
    }
  }
  ~NamespaceScope() {
    for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
      if (it->had) {
        _ns[it->prefix] = it->uri;
      } else {
        _ns.erase(it->prefix);
      }
    }
  }
  NamespaceScope(const NamespaceScope&) = delete;
  NamespaceScope& operator=(const NamespaceScope&) = delete;

 private:
  struct Saved {
    std::string prefix;
    bool had;
    std::string uri;
  };
  std::map<std::string, std::string>& _ns;
  std::vector<Saved> _saved;
};

}  // namespace

void Filter::DropRestoreMarks(Node& node, Namespaces& ns, const std::string& path) {
  // A name's prefix in the restore namespace ("" the default namespace, for elements).
  const auto ours = [&ns](const std::string& name, bool element) {
    const size_t colon = name.find(':');
    if (colon == std::string::npos && !element) return false;  // attributes: no namespace
    const auto found = ns.find(colon == std::string::npos ? "" : name.substr(0, colon));
    return found != ns.end() && D3ODivIsRestoreMarkNamespace(found->second);
  };
  const NamespaceScope scope(ns, node);
  const std::string here = path + "/" + node.name;
  const char kWhy[] = " (the agent's own restore mark)";
  node.attrs.erase(std::remove_if(node.attrs.begin(), node.attrs.end(),
                                  [&](const std::pair<std::string, std::string>& a) {
                                    if (IsNamespaceDeclaration(a.first)) {
                                      return D3ODivIsRestoreMarkNamespace(a.second);
                                    }
                                    if (!ours(a.first, false)) return false;
                                    Note(kInfo, "dropped", here + "@" + a.first + kWhy);
                                    return true;
                                  }),
                   node.attrs.end());
  // Kept children move up over dropped ones, in order: one pass, however many go.
  size_t kept = 0;
  for (size_t i = 0; i < node.children.size(); ++i) {
    Node& child = node.children[i];
    bool drop;
    {
      const NamespaceScope child_scope(ns, child);
      drop = ours(child.name, true);
    }
    if (drop) {
      Note(kInfo, "dropped", here + "/" + child.name + kWhy);
      continue;
    }
    DropRestoreMarks(child, ns, here);
    if (kept != i) node.children[kept] = std::move(child);
    ++kept;
  }
  node.children.resize(kept);
}

bool Filter::Os(const Node& in, Node& out) {
  // A UEFI guest whose firmware file this host lacks boots on libvirt's own choice.
  if (_wants_efi && in.Attr("firmware").empty()) out.SetAttr("firmware", "efi");
  return true;
}

bool Filter::Loader(const Node& in, Node& out) {
  const bool uefi = in.Attr("type") == "pflash";
  if (!in.text.empty() && !_host.IsFirmware(in.text, _virt_type, _arch, _machine)) {
    if (uefi) {
      _wants_efi = true;
      _instead_level = kWarn;
      _instead =
          "domain/os/loader " + in.text + " (no firmware libvirt lists) to os firmware='efi'";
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

bool Filter::Nvram(const Node& in, Node& out) {
  const std::string own = d3odiv_access::OwnNvramFile(_own_uuid);
  const bool ours = _args.new_vm
                        ? !_args.nvram_copy.empty() && in.text == _args.nvram_copy
                        : !in.text.empty() && (in.text == _current_nvram || in.text == own);
  if (!ours || !in.children.empty()) {
    _refusal = in.text.empty() ? "" : in.text + ", not this VM's own";
    return false;
  }
  out.text = in.text;
  for (const auto& a : in.attrs) {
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

bool Filter::ForeignBootFile(const std::string& path, std::string* why) {
  // By identity, never by spelling: another name of the same file gives nothing new,
  // the same name leading elsewhere now does.
  const bool booted_now = !_current_boot_files.empty() &&
                         _current_boot_files.count(_host.SteadyFileIdentity(path)) != 0;
  // A new VM beside the original reads what that one boots from, unless another domain
  // has the file as a disk.
  if (booted_now && !_args.new_vm) return false;
  std::string below = "not below a BootFileDirs directory";
  if (!booted_now && (!D3ODivIsCleanAbsolutePath(path) ||
                      (!_host.IsPoolVolume(path) && !_host.IsAllowedBootFile(path, &below)))) {
    *why = path + " is no pool volume and " + below;
    return true;
  }
  // qemu would read that domain's disk into this guest's memory; a file other domains
  // only boot from is no disk of theirs.
  if (_host.IsOtherDomainDiskForBoot(path, _own_uuid)) {
    *why = path + " is a disk of another domain";
    return true;
  }
  return false;
}

bool Filter::BootFile(const Node& in, Node& out) {
  if (!_kernel_kept) {
    if (in.name == "kernel") {
      _refusal = _kernel_why;
    } else {
      _refusal = _has_kernel ? "its kernel was dropped" : "no kernel";
    }
    return false;
  }
  if (in.name != "cmdline" && in.name != "kernel" && ForeignBootFile(in.text, &_refusal)) {
    return false;
  }
  out.text = in.text;
  return true;
}

bool Filter::Lifecycle(const Node& in, Node& out) {
  const std::string prefix = "coredump-";
  if (in.text.compare(0, prefix.size(), prefix) != 0) return true;
  out.text = in.text.substr(prefix.size());
  Note(kWarn, "rewrote", "domain/" + in.name + " " + in.text + " to " + out.text +
                             " (no memory dump into the host's dump directory)");
  return true;
}

bool Filter::Emulator(const Node& in, Node& out) {
  if (!_host.IsEmulator(in.text)) {
    _refusal = in.text + " is no emulator libvirt lists";
    return false;
  }
  out.text = in.text;
  return true;
}

bool Filter::Disk(const Node& in, Node& out) {
  const std::string where = "domain/devices/disk";
  const std::string device = in.Attr("device").empty() ? "disk" : in.Attr("device");
  const std::string type = in.Attr("type").empty() ? "file" : in.Attr("type");  // libvirt's default
  const char* key = type == "block" ? "dev" : "file";
  const Node* source = in.Child("source");
  const std::string path = source == nullptr ? "" : source->Attr(key);
  const Node* target = in.Child("target");
  const std::string dev = target != nullptr ? target->Attr("dev") : "";
  const std::string label = "disk " + dev + (path.empty() ? "" : " on " + path);
  if (!Among(type, {"file", "block"})) {
    _refusal = label;
    return false;
  }
  std::string format;
  std::vector<D3ODivChainFile> chain;
  bool with_source = false;
  bool owner_set = false;
  bool whole_chain = false;
  if (Among(device, {"disk", "lun"})) {
    Volume volume;
    if (!TakeVolume(path, &volume)) {
      _refusal = label + ", not a volume this recovery restored";
      return false;
    }
    with_source = true;
    owner_set = volume.file.owner_set;
    format = volume.file.format;
    chain = volume.file.backing;
    whole_chain = volume.restored && !format.empty();
  } else if (Among(device, {"cdrom", "floppy"})) {
    std::string why;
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
  // Only the DAC model: a security driver still labels the files for this VM.
  auto source_of = [&](const std::string& file) {
    Node s = Element("source", {{key, file}});
    if (owner_set) s.children.push_back(Element("seclabel", {{"model", "dac"}, {"relabel", "no"}}));
    return s;
  };
  if (with_source) {
    Node s = source_of(path);
    // libvirt takes a disk's encryption inside its source as well as under the disk.
    const Node* inner = source->Child("encryption");
    if (inner != nullptr) Encryption(*inner, path, dev, true, s);
    head.push_back(s);
    if (whole_chain) {
      // The whole chain as the agent checked it, down to an empty backingStore.
      Node top = Element("backingStore");
      Node* at = &top;
      for (const D3ODivChainFile& file : chain) {
        at->SetAttr("type", type);
        at->children.push_back(Element("format", {{"type", file.format}}));
        at->children.push_back(source_of(file.path));
        at->children.push_back(Element("backingStore"));
        at = &at->children.back();
      }
      head.push_back(top);
    }
  }
  for (Node& c : out.children) {
    if (c.name != "driver") head.push_back(std::move(c));
  }
  out.children = std::move(head);
  // An empty drive has nothing to decrypt.
  const Node* encryption = in.Child("encryption");
  if (encryption != nullptr && with_source) Encryption(*encryption, path, dev, false, out);
  return true;
}

void Filter::Encryption(const Node& named, const std::string& path, const std::string& dev,
                        bool in_source, Node& out) {
  const auto current = _current_secrets.find(path);
  // A secret this request copied for the volume, or found defined for it, stands in for
  // the one named.
  Node encryption = named;
  const auto copy = _args.new_vm ? _args.secret_copies.find(path) : _args.secret_copies.end();
  for (Node& secret : encryption.children) {
    if (secret.name != "secret" || copy == _args.secret_copies.end()) continue;
    const std::string id = secret.HasAttr("uuid") ? secret.Attr("uuid") : secret.Attr("usage");
    if (id != copy->second.first) continue;
    secret.RemoveAttr("usage");
    secret.SetAttr("uuid", copy->second.second);
    Note(kInfo, "rewrote", "domain/devices/disk " + dev + " encryption secret " + id + " to " +
                               copy->second.second + " (the new volume's own)");
  }
  std::string foreign;
  for (const Node& secret : encryption.children) {
    if (secret.name != "secret") continue;
    // By uuid, or by usage: for a volume its path.
    const bool by_uuid = secret.HasAttr("uuid");
    const std::string id = by_uuid ? secret.Attr("uuid") : secret.Attr("usage");
    const bool own = (by_uuid ? _host.SecretVolume(id) == path : id == path) ||
                     (current != _current_secrets.end() &&
                      current->second.count(by_uuid ? UuidKey(id) : id) != 0);
    if (!own) foreign = id;
  }
  if (foreign.empty()) {
    out.children.push_back(Plain(encryption, in_source ? "domain/devices/disk/source"
                                                       : "domain/devices/disk",
                                 in_source ? 4 : 3));
    return;
  }
  Note(kWarn, "dropped", "domain/devices/disk " + dev + (in_source ? " source" : "") +
                             " encryption (secret " + foreign + " is not this volume's own)");
  if (_host.IsEncryptedImage(path)) {
    _fatal = "disk " + dev + " on " + path + " is encrypted, and its secret is not its own";
  }
}

bool Filter::Interface(const Node& in, Node& out) {
  const std::string here = "domain/devices/interface";
  const std::string type = in.Attr("type");
  const Node* source = in.Child("source");
  if (type == "user") {
    // Its guest reaches the host's loopback services (the agent's port among them) as a
    // connection from the host itself.
    if (_current_user_interfaces == 0) {
      const Node* mac = in.Child("mac");
      _refusal = (mac != nullptr && !mac->Attr("address").empty()
                      ? "mac " + mac->Attr("address") + ", "
                      : std::string()) +
                 "user-mode networking: its guest reaches the host's loopback services";
      return false;
    }
    --_current_user_interfaces;
  }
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
  if (keep == nullptr) {
    Dropped(kInfo, here, *source, "");
    return true;
  }
  Node s = Element("source");
  for (const auto& a : source->attrs) {
    // A network's port and bridge are what libvirt allocated for the running VM.
    const bool live = type == "network" && InList(a.first, "portid bridge");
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
    if (parameters != kept.children.end() && _current_ports.count(Text(*port)) == 0) {
      // The switch gives the port an identity of its own.
      kept.children.erase(parameters);
      Note(kWarn, "dropped", here + "/virtualport/parameters (not this VM's own on this host)");
    }
    out.children.push_back(kept);
  }
  if (const Node* vlan = in.Child("vlan")) {
    if (_current_ports.count(Text(*vlan)) != 0) {
      out.children.push_back(Plain(*vlan, here, 3));
    } else {
      Note(kWarn, "dropped", here + "/vlan (not this VM's own on this host)");
    }
  }
}

bool Filter::Watchdog(const Node& in, Node& out) {
  if (in.Attr("action") != "dump") return true;
  out.SetAttr("action", "reset");
  Note(kWarn, "rewrote", "domain/devices/watchdog action dump to reset (no memory dump into "
                         "the host's dump directory)");
  return true;
}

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
    for (const Node& l : listens) own.insert(l.Attr(l.Attr("type")));
  }
  if (!in.Attr("listen").empty() && own.count(in.Attr("listen")) == 0) {
    dropped.insert(in.Attr("listen"));
  }
  out.RemoveAttr("listen");
  for (const Node& c : in.children) {
    if (c.name != "listen") continue;
    const std::string kind = c.Attr("type");
    if (kind == "none" && current == _current_listens.end()) {
      listens.push_back(Element("listen", {{"type", "none"}}));
    } else if (kind != "none" && !c.Attr(kind).empty() && own.count(c.Attr(kind)) == 0) {
      dropped.insert(c.Attr(kind));
    }
  }
  out.children.insert(out.children.begin(), listens.begin(), listens.end());
  // A fixed port is host-wide: a second VM on it would not start. Only the original VM's
  // own stay; otherwise libvirt assigns them.
  std::string moved;
  bool listening_moved = false;
  for (const std::string& port : FixedPorts(in)) {
    if (_current_graphics_ports.count(type + " " + port) != 0) continue;
    moved += (moved.empty() ? "" : ", ") + port;
    if (port.compare(0, 10, "websocket ") == 0) {
      out.SetAttr("websocket", "-1");
    } else {
      listening_moved = true;
    }
  }
  if (listening_moved) {
    out.SetAttr("autoport", "yes");
    out.RemoveAttr("port");
    out.RemoveAttr("tlsPort");
  }
  if (!moved.empty()) {
    Note(kWarn, "rewrote", "domain/devices/graphics[type=" + type + "] " + moved +
                               " to ones libvirt assigns (a fixed port is host-wide)");
  }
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
  if (type == "file" && Among(in.name, {"serial", "console"})) return LogFile(in, out);
  if (!(Among(type, {"pty", "spicevmc", "qemu-vdagent"}) || unix_ok) || target_type == "guestfwd") {
    return false;
  }
  const Node* source = in.Child("source");
  if (source == nullptr) return true;
  Node s = Element("source");
  if (type == "unix") {
    s.SetAttr("mode", "bind");
    const std::string path = source->Attr("path");
    if (!path.empty() && !LibvirtAssignedSocket(path)) {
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

bool Filter::LogFile(const Node& in, Node& out) {
  // The guest writes there as root's proxy: only where the VM writes now, by identity
  // (another name of that file is the same file; the same name leading elsewhere is not).
  const Node* source = in.Child("source");
  const std::string path = source != nullptr ? source->Attr("path") : "";
  if (_args.new_vm || path.empty()) return false;
  const std::string identity = _host.SteadyFileIdentity(path);
  // No file there yet (a VM never started, its log rotated away): the very path its
  // definition names now, where qemu makes the file anyway; never a link lying there.
  const bool kept = identity.empty()
                        ? _current_log_paths.count(path) != 0 && _host.NothingAt(path)
                        : _current_log_files.count(identity) != 0;
  if (!kept) return false;
  Node s = Element("source", {{"path", path}});
  if (Among(source->Attr("append"), {"on", "off"})) s.SetAttr("append", source->Attr("append"));
  out.children.insert(out.children.begin(), s);
  return true;
}

bool Filter::Rng(const Node& in, Node& out) {
  const Node* backend = in.Child("backend");
  const std::string model = backend != nullptr ? backend->Attr("model") : "";
  if (!Among(model, {"builtin", "random"})) {
    _refusal = "backend " + model;
    return false;
  }
  Node b = Element("backend", {{"model", model}});
  if (model == "random") {
    b.text = "/dev/urandom";
    if (!backend->text.empty() && backend->text != b.text) {
      Note(kInfo, "rewrote", "domain/devices/rng/backend " + backend->text + " to /dev/urandom");
    }
  }
  out.children.insert(out.children.begin(), b);
  return true;
}

bool Filter::Tpm(const Node& in, Node&) {
  const Node* backend = in.Child("backend");
  if (backend == nullptr || backend->Attr("type") != "emulator") {
    _refusal = backend != nullptr ? "backend " + backend->Attr("type") : "";
    return false;
  }
  return true;
}

bool Filter::TpmSecret(const Node& in, Node&) {
  // The key of the TPM's state: another domain's would serve this one.
  const std::string secret = in.Attr("secret");
  if (secret.empty()) return false;
  if (_current_tpm_secrets.count(UuidKey(secret)) != 0) return true;
  if (!_host.IsOtherDomainSecret(secret, _own_uuid)) return true;
  _refusal = "secret " + secret + " is another domain's";
  return false;
}

bool Filter::AudioRef(const Node& in, Node&) { return _audio_ids.count(in.Attr("id")) > 0; }

}  // namespace d3odiv_filter
