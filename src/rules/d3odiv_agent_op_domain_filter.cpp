// The allow-list filter of restored domain definitions (see the header). The input is
// read into a small tree and the output written from that tree, so libvirt only ever
// parses text this filter wrote: no comment, entity, DOCTYPE or processing instruction
// of the input gets through, and every name and value is escaped again.
//
// What a restored VM keeps is the table kRules (d3odiv_agent_op_domain_filter_rules.cpp);
// the handlers (d3odiv_agent_op_domain_filter_handlers.cpp) are the few elements that
// need rewriting or a fact of the host. This file walks a definition through the table.
#include "d3odiv_agent_op_domain_filter.h"

#include <sstream>

#include "bl_log_manager.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_domain_filter_rules.h"
#include "d3odiv_agent_op_recovery.h"
#include "zo_log.h"

namespace d3odiv_filter {

// The text reads as a path with its reason, so an interface of type direct below domain/devices
// becomes "domain/devices/interface[type=direct] (why)". The type is added because many elements
// share one name and differ in it alone; an empty type or why leaves its part out.
void Filter::Dropped(Level level, const std::string& parent, const Node& node,
                     const std::string& why) {
  std::string what = parent + "/" + node.name;
  const std::string type = node.Attr("type");
  if (!type.empty()) what += "[type=" + type + "]";
  if (!why.empty()) what += " (" + why + ")";
  Note(level, "dropped", what);
}

// Copies an element with its subtree by name checks alone, without asking the rule table about
// what lies below. The live list applies to this element only, since the recursion does not pass
// it on.
Node Filter::Plain(const Node& in, const std::string& parent, int depth, const char* live) {
  const std::string path = parent + "/" + in.name;
  Node out = Element(in.name);
  out.text = in.text;
  for (const auto& a : in.attrs) {
    // These go without a note, while an attribute refused for its name is reported below.
    if (IsNamespaceDeclaration(a.first) || InList(a.first, live)) continue;
    if (IsPlainName(a.first)) {
      out.attrs.push_back(a);
    } else {
      Note(kInfo, "dropped", path + "@" + a.first);
    }
  }
  for (const Node& c : in.children) {
    // The depth limit bounds the recursion on a deeply nested input. A child that fails either
    // test goes with its whole subtree and leaves one note.
    if (!IsPlainName(c.name) || depth + 1 >= kMaxDepth) {
      Dropped(kInfo, path, c, "");
      continue;
    }
    out.children.push_back(Plain(c, path, depth + 1));
  }
  return out;
}

// Decides on one child by its joined path: disk below domain/devices asks for the rule of
// "domain/devices/disk". Build calls this for the children of an element, and this calls Build for
// a child with a rule, so the two walk the tree together.
void Filter::CopyChild(const Node& child, const std::string& parent, Node& out, int depth) {
  // The name is tested before it becomes part of a path. A name that fails, or an element too
  // deep, gets no rule and is dropped with a note just as an unlisted one is.
  const Rule* rule = IsPlainName(child.name) && depth < kMaxDepth
                         ? FindRule(parent + "/" + child.name)
                         : nullptr;
  if (rule == nullptr) {
    // What a user would miss: a device, or something of the firmware and boot.
    const bool warn = parent == "domain/devices" || parent == "domain/os";
    Dropped(warn ? kWarn : kInfo, parent, child, "");
    return;
  }
  // Left out without a note, unlike an element that has no rule.
  if (rule->keep == Keep::kParent || rule->keep == Keep::kLive) return;
  Node kept;
  // Build gets the rule's own path, so the children are looked up below that path. The copy joins
  // the output only once Build has accepted it.
  if (Build(child, rule->path, *rule, kept, depth)) out.children.push_back(kept);
}

// Makes the copy of one element in three steps: the rule's condition, the copy its keep kind asks
// for, then the handler. On false the caller must discard out, which may be partly filled, and the
// reason has been noted already.
bool Filter::Build(const Node& in, const std::string& path, const Rule& rule, Node& out,
                   int depth) {
  // "domain/devices/disk" gives "domain/devices". The root path "domain" has no slash, so rfind
  // returns npos and the parent is "domain" itself.
  const std::string parent = path.substr(0, path.rfind('/'));
  std::string why;
  if (!Holds(in, rule.only, &why)) {
    Dropped(rule.level, parent, in, why);
    return false;
  }
  // Notes of a copy that its handler then refuses are no changes of the result.
  const size_t mark = _pending.size();
  // A subtree is copied whole, and kElement takes the listed attributes and sends its children
  // through the table. With another kind out stays a bare element of the same name, for the
  // handler to fill.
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
      if ((any && IsPlainName(a.first)) || InList(a.first, rule.attrs)) {
        out.attrs.push_back(a);
      } else {
        Note(kInfo, "dropped", path + "@" + a.first);
      }
    }
    for (const Node& c : in.children) CopyChild(c, path, out, depth + 1);
  }
  if (rule.handler == nullptr) return true;
  // Both fields are shared by the handlers, and those of the children have already run by now.
  // Without clearing, a handler that refuses without a word would be reported with a child's
  // reason.
  _refusal.clear();
  _instead.clear();
  // The handler sees the untouched input beside the prepared copy, whose children are already
  // filtered, and may still change or refuse that copy.
  if ((this->*rule.handler)(in, out)) return true;
  // With 3 notes at the mark and 2 more from the children, the list goes back from 5 to 3, and the
  // single note below stands for the whole element.
  _pending.resize(mark);
  // A handler that set _instead is reported as having rewritten the element, though the element
  // itself is left out here just as a refused one is.
  if (_instead.empty()) {
    Dropped(rule.level, parent, in, _refusal);
  } else {
    Note(_instead_level, "rewrote", _instead);
  }
  return false;
}

// Hands the collected notes to the log and, where the caller gave a list, to that list as well.
// Clearing them afterwards keeps a second call from reporting them again.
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

// Gathers what the VM's present definition already holds. An empty or unreadable definition
// returns without an error and leaves the own uuid empty, which Run then makes up for or refuses.
// Run adds the restored volumes before this call, so they stand ahead of the current ones in
// _volumes.
void Filter::ReadCurrent() {
  Node current;
  if (_args.current_xml.empty() || !ReadDocument(_args.current_xml, "domain", current)) return;
  if (const Node* uuid = current.Child("uuid")) _own_uuid = uuid->text;
  if (const Node* name = current.Child("name")) _own_name = name->text;
  const Node* os = current.Child("os");
  if (const Node* nvram = os != nullptr ? os->Child("nvram") : nullptr) {
    _current_nvram = nvram->text;
  }
  // What the VM boots from now it keeps: restoring it gives the VM nothing new.
  NoteBootFiles(current);
  const Node* devices = current.Child("devices");
  if (devices == nullptr) return;
  for (const Node& d : devices->children) {
    // A missing device attribute means disk to libvirt, hence the empty string. CD-ROM and floppy
    // drives add no volume.
    if (d.name == "disk" && Among(d.Attr("device"), {"", "disk", "lun"})) {
      // libvirt's own definition: its disks may stay on the files they use.
      const Node* source = d.Child("source");
      const Node* driver = d.Child("driver");
      if (source == nullptr) continue;
      // A source with neither attribute, such as a network disk, gives an empty path: its secrets
      // are still recorded under that key, but no volume is added.
      const std::string path = source->HasAttr("dev") ? source->Attr("dev") : source->Attr("file");
      for (const Node* encryption : DiskEncryptions(d)) {
        for (const Node& secret : encryption->children) {
          if (secret.name != "secret") continue;
          _current_secrets[path].insert(secret.HasAttr("uuid") ? UuidKey(secret.Attr("uuid"))
                                                               : secret.Attr("usage"));
        }
      }
      if (!path.empty()) {
        Volume v;
        v.file = {path, driver != nullptr ? driver->Attr("type") : "", {}};
        v.restored = false;
        _volumes.push_back(v);
      }
    } else if (d.name == "interface") {
      if (d.Attr("type") == "user") ++_current_user_interfaces;
      for (const Node& c : d.children) {
        if (c.name == "virtualport" || c.name == "vlan") _current_ports.insert(Text(c));
      }
    } else if (d.name == "vsock") {
      const Node* cid = d.Child("cid");
      // With auto="yes" libvirt picks the address at start, so only an address set by hand is
      // recorded.
      if (cid != nullptr && cid->Attr("auto") != "yes" && !cid->Attr("address").empty()) {
        _current_cids.insert(cid->Attr("address"));
      }
    } else if (Among(d.name, {"serial", "console"}) && d.Attr("type") == "file") {
      const Node* source = d.Child("source");
      const std::string path = source != nullptr ? source->Attr("path") : "";
      const std::string identity = !path.empty() ? _host.FileIdentity(path) : "";
      // A path whose file yields no identity is still remembered by its name on the next line.
      if (!identity.empty()) _current_log_files.insert(identity);
      if (!path.empty()) _current_log_paths.insert(path);
    } else if (d.name == "tpm") {
      const Node* backend = d.Child("backend");
      const Node* encryption = backend != nullptr ? backend->Child("encryption") : nullptr;
      if (encryption != nullptr) _current_tpm_secrets.insert(UuidKey(encryption->Attr("secret")));
    } else if (d.name == "graphics") {
      for (const std::string& port : FixedPorts(d)) {
        // The type is part of the key, as in "vnc 5901", so a port held for one type does not
        // count for another.
        _current_graphics_ports.insert(d.Attr("type") + " " + port);
      }
      std::vector<Node>& listens = _current_listens[d.Attr("type")];
      for (const Node& l : d.children) {
        const std::string kind = l.Attr("type");
        if (l.name != "listen" || !Among(kind, {"address", "network", "none"})) continue;
        // The element is built anew, so its other attributes stay behind. The type's value is also
        // the name of the attribute that belongs to it: type address keeps address, and type
        // network keeps network.
        Node kept = Element("listen", {{"type", kind}});
        if (!l.Attr(kind).empty()) kept.SetAttr(kind, l.Attr(kind));
        listens.push_back(kept);
      }
      if (listens.empty() && !d.Attr("listen").empty()) {
        listens.push_back(Element("listen", {{"type", "address"}, {"address", d.Attr("listen")}}));
      }
    }
  }
}

// Run calls this for the VM's current definition, or for the point's VM when a new one is made.
// Files are remembered by identity instead of by path.
void Filter::NoteBootFiles(const Node& domain) {
  const Node* os = domain.Child("os");
  // The conditional yields a temporary list that lives until the loop ends; without an os element
  // it is empty.
  for (const Node& c : os != nullptr ? os->children : std::vector<Node>()) {
    if (!Among(c.name, {"kernel", "initrd", "dtb"}) || c.text.empty()) continue;
    const std::string identity = _host.FileIdentity(c.text);
    if (!identity.empty()) _current_boot_files.insert(identity);
  }
}

// Gives out each entry once: it is removed as it is handed over, so a second disk asking for the
// same place finds nothing unless another entry names it. On false, taken is left as it was.
bool Filter::TakeVolume(const std::string& path, Volume* taken) {
  if (path.empty()) return false;
  // The definition may name a volume's place by another name than the restore did (a
  // link to the pool's directory): the same place once its directory is resolved.
  std::string place;
  int placed = -1;  // not resolved yet
  // The asked path is resolved at most once, and not at all while the spellings agree. If it
  // cannot be resolved, only an entry spelled the same matches.
  const auto same_place = [&](const std::string& other) {
    if (placed < 0) placed = D3ODivResolveOriginPath(path, &place) ? 1 : 0;
    std::string other_place;
    return placed == 1 && D3ODivResolveOriginPath(other, &other_place) && other_place == place;
  };
  for (auto it = _volumes.begin(); it != _volumes.end(); ++it) {
    if (it->file.path != path && !same_place(it->file.path)) continue;
    // Two disks on one volume would write over each other.
    *taken = *it;
    // The erase invalidates the iterator, so the loop must end here.
    _volumes.erase(it);
    return true;
  }
  return false;
}

// Gathers the facts first and then builds the output in one walk from the root, because handlers
// run during that walk and read what was set before it. On false, out may be partly filled and
// must not be used.
bool Filter::Run(const Node& in, Node& out) {
  const Node* name = in.Child("name");
  if (in.name != "domain" || name == nullptr || name->text.empty()) return false;
  for (const D3ODivRestoredVolume& v : _args.volumes) _volumes.push_back({v, true});
  if (!_args.new_vm) {
    ReadCurrent();
    // The uuid of the current definition comes first, and the caller's is the fallback. With
    // neither, an existing VM is refused.
    if (_own_uuid.empty()) _own_uuid = _args.vm_uuid;
    if (_own_uuid.empty()) {
      ZO_LOG(Error, "vm %s: the original VM's own uuid is unknown", name->text.c_str());
      return false;
    }
  } else {
    _own_uuid = _args.vm_uuid;
    // The point's VM, where it stands beside the new one: what it boots from.
    Node point_vm;
    const std::string point_xml =
        _args.point_uuid.empty() ? "" : _host.DomainXml(_args.point_uuid);
    if (!point_xml.empty() && ReadDocument(point_xml, "domain", point_vm)) {
      NoteBootFiles(point_vm);
    }
  }
  // An existing VM is logged under its present name, even if the point knew it by another. A new
  // VM has no own name here and takes the one in the definition.
  _vm = _own_name.empty() ? name->text : _own_name;
  for (const auto& a : in.attrs) {
    if (a.first == "xmlns") _domain_ns[""] = a.second;
    // "xmlns:qemu" is stored under "qemu", and the default namespace under the empty prefix. They
    // are kept here because Build leaves the declarations out of the copy.
    if (a.first.compare(0, 6, "xmlns:") == 0) _domain_ns[a.first.substr(6)] = a.second;
  }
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
  _kernel_kept = kernel != nullptr && !ForeignBootFile(kernel->text, &_kernel_why);
  // Audio backends first: sound and graphics name them by id.
  if (const Node* devices = in.Child("devices")) {
    for (const Node& c : devices->children) {
      if (c.name == "audio" && Among(c.Attr("type"), {"none", "spice"})) {
        _audio_ids.insert(c.Attr("id"));
      }
    }
  }
  // The table must hold a rule for "domain", since the result of the lookup is used without a
  // test.
  if (!Build(in, "domain", *FindRule("domain"), out, 0)) return false;
  // A fatal finding refuses the whole definition even where the walk itself succeeded.
  if (!_fatal.empty()) {
    ZO_LOG(Error, "vm %s: refused: %s", _vm.c_str(), _fatal.c_str());
    return false;
  }
  return true;
}

}  // namespace d3odiv_filter

using d3odiv_filter::Filter;
using d3odiv_filter::Node;
using d3odiv_filter::ReadDocument;
using d3odiv_filter::WriteNode;

// Lists one entry per secret, so a disk with two secrets appears twice with the same dev and path.
// An unreadable definition gives an empty list, the same as one without secrets.
std::vector<D3ODivDiskSecret> D3ODivDiskSecrets(const std::string& domain_xml) {
  std::vector<D3ODivDiskSecret> found;
  Node domain;
  const Node* devices =
      ReadDocument(domain_xml, "domain", domain) ? domain.Child("devices") : nullptr;
  if (devices == nullptr) return found;
  for (const Node& disk : devices->children) {
    if (disk.name != "disk" || !(disk.Attr("device").empty() || disk.Attr("device") == "disk")) {
      continue;
    }
    const Node* source = disk.Child("source");
    const Node* target = disk.Child("target");
    D3ODivDiskSecret one;
    one.dev = target != nullptr ? target->Attr("dev") : "";
    one.path = source == nullptr ? "" : source->Attr(disk.Attr("type") == "block" ? "dev" : "file");
    for (const Node* encryption : d3odiv_filter::DiskEncryptions(disk)) {
      for (const Node& secret : encryption->children) {
        if (secret.name != "secret") continue;
        one.by_uuid = secret.HasAttr("uuid");
        one.secret = one.by_uuid ? secret.Attr("uuid") : secret.Attr("usage");
        if (!one.secret.empty()) found.push_back(one);
      }
    }
  }
  return found;
}

// Each chain runs from its top file to its base. For top, middle and base, use_top gives the top
// with the other two as backing, in that order; otherwise it gives the base alone.
std::vector<D3ODivRestoredVolume> D3ODivChainVolumes(const D3ODivDiskChainList& chains,
                                                     const std::string& prefix, bool use_top) {
  const auto place = [&](const std::string& file) {
    // The prefix is joined as it stands, with no separator added: "/pool/new-" and "/old/a.img"
    // give "/pool/new-a.img".
    return prefix.empty() ? file : prefix + D3ODivPathLastComponent(file);
  };
  std::vector<D3ODivRestoredVolume> volumes;
  for (const std::vector<D3ODivDisk>& chain : chains) {
    // An empty chain adds no entry, so positions in the result need not match those in chains.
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

// Compares whole entries between the bars: with a list "a|b", "a" passes and "a|b" does not.
bool D3ODivIsAllowedInterfaceType(const std::string& type) {
  std::istringstream types(D3ODIV_INTERFACE_TYPES);
  std::string t;
  while (std::getline(types, t, '|')) {
    if (t == type) return true;
  }
  return false;
}

// Returns an empty string both for input that cannot be read and for a definition that was
// refused; in the first case changes is left untouched.
std::string D3ODivFilterDomainXml(const std::string& domain_xml, const D3ODivDefineArgs& args,
                                  D3ODivHostFacts& host,
                                  std::vector<D3ODivDefinitionChange>* changes) {
  Node in, out;
  if (!ReadDocument(domain_xml, "domain", in)) return "";
  Filter filter(args, host);
  const bool defined = filter.Run(in, out);
  // Flushed before the result is looked at, so the notes of a refused definition reach the log and
  // the caller too.
  filter.Flush(changes);
  if (!defined) return "";
  std::string text;
  WriteNode(out, 0, text);
  return text;
}
