// The allow-list filter of restored domain definitions (see the header). The input is
// read into a small tree and the output written from that tree, so libvirt only ever
// parses text this file wrote: no comment, entity, DOCTYPE or processing instruction of
// the input gets through, and every name and value is escaped again.
#include "d3odiv_agent_op_domain_filter.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <utility>

#include "bl_log_manager.h"
#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_backup_point.h"
#include "d3odiv_agent_op_mount_recovery.h"
#include "zo_common_info.h"

#define FILTER_LOG(level, ...) \
  CommonLog(level, D3U_LOG, "", "", __FILE__, __LINE__, __FUNCTION__, __VA_ARGS__)

namespace {

// Deeper markup than any domain definition has is dropped, not followed.
const int kMaxDepth = 24;

struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::vector<Node> children;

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
  void SetAttr(const std::string& key, const std::string& value) {
    for (auto& a : attrs) {
      if (a.first == key) {
        a.second = value;
        return;
      }
    }
    attrs.emplace_back(key, value);
  }
  const Node* Child(const std::string& tag) const {
    for (const Node& c : children) {
      if (c.name == tag) return &c;
    }
    return nullptr;
  }
};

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
  return name.compare(0, 3, "xml") != 0;
}

// A name as namespaced metadata may use it: plain parts joined by one ":".
bool IsQualifiedName(const std::string& name) {
  const size_t colon = name.find(':');
  if (colon == std::string::npos) return IsPlainName(name) || name == "xmlns";
  return name.find(':', colon + 1) == std::string::npos &&
         (name.compare(0, colon, "xmlns") == 0 || IsPlainName(name.substr(0, colon))) &&
         IsPlainName(name.substr(colon + 1));
}

bool ReadNode(bl::BlMarkup& xml, Node& node, int depth) {
  node.name = xml.GetTagName();
  std::string key, value;
  for (int n = 0; xml.GetNthAttrib(n, key, value); ++n) node.attrs.emplace_back(key, value);
  node.text = xml.GetData();
  if (depth >= kMaxDepth) return true;
  if (!xml.IntoElem()) return true;
  while (xml.FindElem()) {
    node.children.emplace_back();
    ReadNode(xml, node.children.back(), depth + 1);
  }
  xml.OutOfElem();
  return true;
}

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

bool Among(const std::string& value, std::initializer_list<const char*> list) {
  for (const char* item : list) {
    if (value == item) return true;
  }
  return false;
}

class Filter {
 public:
  Filter(const D3ODivDefineArgs& args, D3ODivHostFacts& host, std::vector<std::string>* changes)
      : _args(args), _host(host), _changes(changes), _volumes(args.volumes) {
    AddCurrentDisks();
  }

  bool Domain(const Node& in, Node& out);

 private:
  void Note(const std::string& verb, const std::string& what) {
    const std::string line = verb + " " + what;
    FILTER_LOG(3, "vm %s: %s", _vm.c_str(), line.c_str());
    if (_changes != nullptr) _changes->push_back(line);
  }
  void Dropped(const std::string& where, const Node& node, const std::string& why = "") {
    std::string what = where + "/" + node.name;
    const std::string type = node.Attr("type");
    if (!type.empty()) what += "[type=" + type + "]";
    if (!why.empty()) what += " (" + why + ")";
    Note("dropped", what);
  }

  // The subtree with only plain names: namespaced elements and attributes, xmlns
  // declarations and too-deep markup go.
  Node Plain(const Node& in, const std::string& where, int depth = 0);
  // Plain() of the children named in `keep`; every other child is dropped.
  void KeepChildren(const Node& in, Node& out, const std::string& where,
                    std::initializer_list<const char*> keep);
  // Only the attributes named in `keep`; others are dropped (logged).
  void KeepAttrs(const Node& in, Node& out, const std::string& where,
                 std::initializer_list<const char*> keep);

  void Os(const Node& in, Node& out);
  void Devices(const Node& in, Node& out);
  bool Disk(const Node& in, Node& out);
  bool Interface(const Node& in, Node& out);
  bool Graphics(const Node& in, Node& out);
  bool CharDevice(const Node& in, Node& out);
  bool Rng(const Node& in, Node& out);
  bool Tpm(const Node& in, Node& out);
  bool MemoryDevice(const Node& in, Node& out);
  bool Sysinfo(const Node& in, Node& out);
  bool TakeVolume(const std::string& path);
  void AddCurrentDisks();

  const D3ODivDefineArgs& _args;
  D3ODivHostFacts& _host;
  std::vector<std::string>* _changes;
  std::vector<std::string> _volumes;  // disk sources not yet used
  std::string _vm;
  std::string _virt_type, _arch, _machine;
  std::set<std::string> _audio_ids;  // audio backends kept
};

Node Filter::Plain(const Node& in, const std::string& where, int depth) {
  Node out;
  out.name = in.name;
  out.text = in.text;
  for (const auto& a : in.attrs) {
    if (IsPlainName(a.first)) {
      out.attrs.push_back(a);
    } else {
      Note("dropped", where + "/" + in.name + "@" + a.first);
    }
  }
  for (const Node& c : in.children) {
    if (!IsPlainName(c.name) || depth >= kMaxDepth) {
      Dropped(where + "/" + in.name, c);
      continue;
    }
    out.children.push_back(Plain(c, where + "/" + in.name, depth + 1));
  }
  return out;
}

void Filter::KeepChildren(const Node& in, Node& out, const std::string& where,
                          std::initializer_list<const char*> keep) {
  const std::string here = where + "/" + in.name;
  for (const Node& c : in.children) {
    if (Among(c.name, keep)) {
      out.children.push_back(Plain(c, here));
    } else {
      Dropped(here, c);
    }
  }
}

void Filter::KeepAttrs(const Node& in, Node& out, const std::string& where,
                       std::initializer_list<const char*> keep) {
  for (const auto& a : in.attrs) {
    if (Among(a.first, keep)) {
      out.attrs.push_back(a);
    } else {
      Note("dropped", where + "/" + in.name + "@" + a.first);
    }
  }
}

void Filter::AddCurrentDisks() {
  if (_args.new_vm || _args.current_xml.empty()) return;
  bl::BlMarkup xml;
  if (!xml.SetDoc(_args.current_xml)) return;
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem() || !xml.FindElem("devices") || !xml.IntoElem()) {
    return;
  }
  // libvirt's own definition: its disks may stay on the files they use.
  while (xml.FindElem("disk")) {
    if (!Among(xml.GetAttrib("device"), {"disk", "lun"}) || !xml.FindChildElem("source")) {
      xml.ResetChildPos();
      continue;
    }
    std::string path = xml.GetChildAttrib("file");
    if (path.empty()) path = xml.GetChildAttrib("dev");
    if (!path.empty()) _volumes.push_back(path);
    xml.ResetChildPos();
  }
}

bool Filter::TakeVolume(const std::string& path) {
  auto it = std::find(_volumes.begin(), _volumes.end(), path);
  if (path.empty() || it == _volumes.end()) return false;
  _volumes.erase(it);  // two disks on one volume would write over each other
  return true;
}

bool Filter::Domain(const Node& in, Node& out) {
  if (in.name != "domain") return false;
  const Node* name = in.Child("name");
  if (name == nullptr || name->text.empty()) return false;
  _vm = name->text;
  _virt_type = in.Attr("type");
  const Node* os = in.Child("os");
  const Node* type = os != nullptr ? os->Child("type") : nullptr;
  if (type != nullptr) {
    _arch = type->Attr("arch");
    _machine = type->Attr("machine");
  }

  out.name = "domain";
  for (const auto& a : in.attrs) {
    // Namespace declarations go with the elements that used them.
    if (a.first == "type") {
      out.attrs.push_back(a);
    } else if (a.first.compare(0, 5, "xmlns") != 0) {
      Note("dropped", "domain@" + a.first);
    }
  }
  for (const Node& c : in.children) {
    if (Among(c.name, {"name", "uuid", "genid", "title", "description", "memory",
                       "currentMemory", "maxMemory", "vcpu", "vcpus", "iothreads", "iothreadids",
                       "defaultiothread", "cputune", "memtune", "numatune", "cpu", "features",
                       "clock", "on_poweroff", "on_reboot", "on_crash", "on_lockfailure", "pm"})) {
      out.children.push_back(Plain(c, "domain"));
    } else if (c.name == "metadata") {
      // Kept as libvirt stores it (namespaced, never interpreted by libvirt).
      Node meta = c;
      std::function<bool(const Node&)> qualified = [&](const Node& n) {
        for (const auto& a : n.attrs) {
          if (!IsQualifiedName(a.first)) return false;
        }
        for (const Node& k : n.children) {
          if (!IsQualifiedName(k.name) || !qualified(k)) return false;
        }
        return true;
      };
      if (qualified(meta)) {
        out.children.push_back(meta);
      } else {
        Dropped("domain", c, "malformed names");
      }
    } else if (c.name == "memoryBacking") {
      Node mb;
      mb.name = c.name;
      KeepChildren(c, mb, "domain",
                   {"hugepages", "nosharepages", "locked", "access", "allocation", "discard"});
      out.children.push_back(mb);
    } else if (c.name == "sysinfo") {
      Node si;
      if (Sysinfo(c, si)) out.children.push_back(si);
    } else if (c.name == "os") {
      Node o;
      Os(c, o);
      out.children.push_back(o);
    } else if (c.name == "devices") {
      Node d;
      Devices(c, d);
      out.children.push_back(d);
    } else {
      Dropped("domain", c);
    }
  }
  return true;
}

bool Filter::Sysinfo(const Node& in, Node& out) {
  const std::string type = in.Attr("type");
  if (type != "smbios" && type != "fwcfg") {
    Dropped("domain", in);
    return false;
  }
  out = Plain(in, "domain");
  if (type == "fwcfg") {
    // An entry with a file hands that host file to the guest.
    std::vector<Node> kept;
    for (const Node& e : out.children) {
      if (e.HasAttr("file")) {
        Dropped("domain/sysinfo", e, e.Attr("file"));
      } else {
        kept.push_back(e);
      }
    }
    out.children = kept;
  }
  return true;
}

void Filter::Os(const Node& in, Node& out) {
  out.name = "os";
  const std::string firmware = in.Attr("firmware");
  for (const auto& a : in.attrs) {
    if (a.first == "firmware" && Among(a.second, {"efi", "bios"})) {
      out.attrs.push_back(a);
    } else {
      Note("dropped", "domain/os@" + a.first);
    }
  }
  bool wants_efi = false;
  for (const Node& c : in.children) {
    if (Among(c.name, {"type", "boot", "bootmenu", "smbios", "bios", "cmdline", "firmware"})) {
      out.children.push_back(Plain(c, "domain/os"));
    } else if (c.name == "loader") {
      const bool uefi = c.Attr("type") == "pflash";
      if (!c.text.empty() && !_host.IsFirmware(c.text, _virt_type, _arch, _machine)) {
        // A UEFI guest whose firmware file this host lacks boots on libvirt's own choice.
        if (uefi) {
          Note("rewrote", "domain/os/loader " + c.text + " (no firmware libvirt lists) to "
                          "os firmware='efi'");
        } else {
          Dropped("domain/os", c, c.text + " is no firmware libvirt lists");
        }
        wants_efi = wants_efi || uefi;
        continue;
      }
      Node loader;
      loader.name = c.name;
      loader.text = c.text;
      KeepAttrs(c, loader, "domain/os", {"readonly", "type", "secure", "stateless", "format"});
      out.children.push_back(loader);
    } else if (c.name == "nvram") {
      const std::string dir = std::string(D3ODIV_NVRAM_DIR) + "/";
      const bool ours = _args.new_vm
                            ? !_args.nvram_copy.empty() && c.text == _args.nvram_copy
                            : c.text.compare(0, dir.size(), dir) == 0 &&
                                  D3ODivIsSingleComponent(c.text.substr(dir.size()));
      if (!ours || !c.children.empty()) {
        Dropped("domain/os", c, c.text);
        continue;
      }
      Node nvram;
      nvram.name = c.name;
      nvram.text = c.text;
      KeepAttrs(c, nvram, "domain/os", {});  // never a template from the document
      out.children.push_back(nvram);
    } else if (Among(c.name, {"kernel", "initrd", "dtb"})) {
      if (D3ODivIsCleanAbsolutePath(c.text) && _host.IsPoolVolume(c.text)) {
        Node file;
        file.name = c.name;
        file.text = c.text;
        out.children.push_back(file);
      } else {
        Dropped("domain/os", c, c.text);
      }
    } else {
      Dropped("domain/os", c);
    }
  }
  if (wants_efi && firmware.empty()) out.attrs.emplace_back("firmware", "efi");
}

void Filter::Devices(const Node& in, Node& out) {
  out.name = "devices";
  const std::string where = "domain/devices";
  // Audio backends first: sound and graphics name them by id.
  for (const Node& c : in.children) {
    if (c.name == "audio" && Among(c.Attr("type"), {"none", "spice"})) {
      _audio_ids.insert(c.Attr("id"));
    }
  }
  for (const Node& c : in.children) {
    Node kept;
    bool keep = false;
    if (c.name == "emulator") {
      keep = _host.IsEmulator(c.text);
      if (keep) {
        kept.name = c.name;
        kept.text = c.text;
      } else {
        Dropped(where, c, c.text + " is no emulator libvirt lists");
        continue;
      }
    } else if (c.name == "disk") {
      keep = Disk(c, kept);
    } else if (c.name == "interface") {
      keep = Interface(c, kept);
    } else if (c.name == "graphics") {
      keep = Graphics(c, kept);
    } else if (Among(c.name, {"serial", "console", "parallel", "channel"})) {
      keep = CharDevice(c, kept);
    } else if (c.name == "rng") {
      keep = Rng(c, kept);
    } else if (c.name == "tpm") {
      keep = Tpm(c, kept);
    } else if (c.name == "memory") {
      keep = MemoryDevice(c, kept);
    } else if (c.name == "input") {
      keep = Among(c.Attr("type"), {"mouse", "keyboard", "tablet"});
      if (keep) {
        kept = Node();
        kept.name = c.name;
        kept.attrs = Plain(c, where).attrs;
        KeepChildren(c, kept, where, {"address", "alias"});
      }
    } else if (c.name == "audio") {
      keep = _audio_ids.count(c.Attr("id")) > 0;
      if (keep) kept = Plain(c, where);
    } else if (c.name == "video") {
      kept.name = c.name;
      kept.attrs = Plain(c, where).attrs;
      for (const Node& v : c.children) {
        if (v.name == "model") {
          Node model = Plain(v, where + "/video");
          for (Node& acc : model.children) {
            std::vector<std::pair<std::string, std::string>> attrs;
            for (const auto& a : acc.attrs) {
              if (a.first == "rendernode") {
                Note("dropped", where + "/video/model/" + acc.name + "@rendernode");
              } else {
                attrs.push_back(a);
              }
            }
            acc.attrs = attrs;
          }
          kept.children.push_back(model);
        } else if (Among(v.name, {"address", "alias"}) ||
                   (v.name == "driver" && v.Attr("name") != "vhostuser")) {
          kept.children.push_back(Plain(v, where + "/video"));
        } else {
          Dropped(where + "/video", v);
        }
      }
      keep = true;
    } else if (c.name == "sound") {
      keep = true;
      kept = Plain(c, where);
    } else if (Among(c.name, {"controller", "watchdog", "memballoon", "panic", "iommu", "vsock",
                              "crypto"})) {
      keep = true;
      kept = Plain(c, where);
    }
    if (!keep) {
      Dropped(where, c);
      continue;
    }
    if (c.name == "sound") {
      // A reference to an audio backend that was dropped would not define.
      std::vector<Node> children;
      for (const Node& k : kept.children) {
        if (k.name == "audio" && _audio_ids.count(k.Attr("id")) == 0) {
          Dropped(where + "/sound", k);
        } else {
          children.push_back(k);
        }
      }
      kept.children = children;
    }
    out.children.push_back(kept);
  }
}

bool Filter::Disk(const Node& in, Node& out) {
  const std::string where = "domain/devices";
  const std::string device = in.Attr("device").empty() ? "disk" : in.Attr("device");
  const std::string type = in.Attr("type").empty() ? "file" : in.Attr("type");  // libvirt's default
  const Node* source = in.Child("source");
  const std::string path =
      source == nullptr ? "" : (type == "block" ? source->Attr("dev") : source->Attr("file"));
  const Node* target = in.Child("target");
  const std::string label =
      "disk " + (target ? target->Attr("dev") : std::string()) + " on " + path;
  if (!Among(type, {"file", "block"})) {
    Dropped(where, in, label);
    return false;
  }
  bool with_source = false;
  if (Among(device, {"disk", "lun"})) {
    if (!TakeVolume(path)) {
      Dropped(where, in, label + ", not a volume this recovery restored");
      return false;
    }
    with_source = true;
  } else if (Among(device, {"cdrom", "floppy"})) {
    with_source = !path.empty() && D3ODivIsCleanAbsolutePath(path) && _host.IsPoolVolume(path);
    if (!with_source && !path.empty()) {
      Note("rewrote", where + "/disk " + label + " to an empty " + device + " drive");
    }
  } else {
    Dropped(where, in, label);
    return false;
  }
  out.name = "disk";
  KeepAttrs(in, out, where, {"type", "device", "model", "snapshot"});
  const std::string here = where + "/disk";
  for (const Node& c : in.children) {
    if (c.name == "source") {
      if (!with_source) continue;
      Node s;
      s.name = "source";
      s.attrs.emplace_back(type == "block" ? "dev" : "file", path);
      out.children.push_back(s);
    } else if (c.name == "driver") {
      Node d;
      d.name = c.name;
      d.attrs = Plain(c, here).attrs;
      out.children.push_back(d);
    } else if (Among(c.name, {"target", "boot", "readonly", "shareable", "serial", "wwn",
                              "vendor", "product", "address", "alias", "geometry", "blockio",
                              "iotune", "encryption"})) {
      out.children.push_back(Plain(c, here));
    } else if (c.name == "backingStore" || c.name == "format") {
      // Read from the volume itself.
    } else {
      Dropped(here, c);
    }
  }
  return true;
}

bool Filter::Interface(const Node& in, Node& out) {
  const std::string where = "domain/devices";
  const std::string type = in.Attr("type");
  if (!Among(type, {"bridge", "network", "direct", "user"})) {
    Dropped(where, in);
    return false;
  }
  out.name = "interface";
  KeepAttrs(in, out, where, {"type", "trustGuestRxFilters"});
  const std::string here = where + "/interface";
  for (const Node& c : in.children) {
    if (c.name == "source") {
      Node s;
      s.name = "source";
      if (type == "bridge") {
        KeepAttrs(c, s, here, {"bridge"});
      } else if (type == "network") {
        KeepAttrs(c, s, here, {"network", "portgroup"});
      } else if (type == "direct") {
        KeepAttrs(c, s, here, {"dev", "mode"});
      } else {
        Dropped(here, c);
        continue;
      }
      out.children.push_back(s);
    } else if (c.name == "rom") {
      Node r;
      r.name = c.name;
      KeepAttrs(c, r, here, {"bar", "enabled"});
      out.children.push_back(r);
    } else if (Among(c.name, {"mac", "model", "driver", "address", "alias", "boot", "filterref",
                              "bandwidth", "vlan", "virtualport", "link", "mtu", "coalesce", "tune",
                              "port", "acpi", "ip", "route"})) {
      out.children.push_back(Plain(c, here));
    } else {
      Dropped(here, c);
    }
  }
  return true;
}

bool Filter::Graphics(const Node& in, Node& out) {
  const std::string where = "domain/devices";
  bool on_socket = in.HasAttr("socket");
  for (const Node& c : in.children) {
    on_socket = on_socket || (c.name == "listen" && !Among(c.Attr("type"), {"address", "network"}));
  }
  if (!Among(in.Attr("type"), {"vnc", "spice"}) || on_socket) {
    Dropped(where, in, on_socket ? "listens on a socket" : "");
    return false;
  }
  out.name = in.name;
  const std::string here = where + "/graphics";
  for (const auto& a : in.attrs) {
    if (a.first == "socket" || !IsPlainName(a.first)) {
      Note("dropped", here + "@" + a.first);
    } else {
      out.attrs.push_back(a);
    }
  }
  for (const Node& c : in.children) {
    if (c.name == "listen") {
      if (!Among(c.Attr("type"), {"address", "network"})) {
        Dropped(here, c);
        continue;
      }
      Node l;
      l.name = c.name;
      KeepAttrs(c, l, here, {"type", "address", "network"});
      out.children.push_back(l);
    } else if (c.name == "audio") {
      if (_audio_ids.count(c.Attr("id")) == 0) {
        Dropped(here, c);
      } else {
        out.children.push_back(Plain(c, here));
      }
    } else if (Among(c.name, {"image", "jpeg", "zlib", "playback", "streaming", "clipboard",
                              "mouse", "filetransfer", "channel"})) {
      out.children.push_back(Plain(c, here));
    } else {
      Dropped(here, c);
    }
  }
  return true;
}

bool Filter::CharDevice(const Node& in, Node& out) {
  const std::string where = "domain/devices";
  const std::string type = in.Attr("type");
  const Node* target = in.Child("target");
  const std::string target_type = target != nullptr ? target->Attr("type") : "";
  // A unix socket without a path is one libvirt names itself: only for virtio channels.
  const bool unix_ok = type == "unix" && in.name == "channel" && target_type == "virtio";
  if (!(Among(type, {"pty", "spicevmc", "qemu-vdagent"}) || unix_ok) || target_type == "guestfwd") {
    Dropped(where, in);
    return false;
  }
  out.name = in.name;
  KeepAttrs(in, out, where, {"type"});
  const std::string here = where + "/" + in.name;
  for (const Node& c : in.children) {
    if (c.name == "source") {
      if (type == "unix") {
        Node s;
        s.name = "source";
        s.attrs.emplace_back("mode", "bind");
        if (c.HasAttr("path")) Note("rewrote", here + "/source without its path " + c.Attr("path"));
        out.children.push_back(s);
      } else if (type == "qemu-vdagent") {
        Node s;
        s.name = "source";
        KeepChildren(c, s, here, {"clipboard", "mouse"});
        out.children.push_back(s);
      }
      // A pty's source is the live terminal path: libvirt allocates a new one.
    } else if (Among(c.name, {"target", "address", "alias"})) {
      out.children.push_back(Plain(c, here));
    } else {
      Dropped(here, c);
    }
  }
  return true;
}

bool Filter::Rng(const Node& in, Node& out) {
  const std::string where = "domain/devices";
  const Node* backend = in.Child("backend");
  const std::string model = backend != nullptr ? backend->Attr("model") : "";
  if (!Among(model, {"builtin", "random"})) {
    Dropped(where, in, "backend " + model);
    return false;
  }
  out.name = in.name;
  out.attrs = Plain(in, where).attrs;
  const std::string here = where + "/rng";
  for (const Node& c : in.children) {
    if (c.name == "backend") {
      Node b;
      b.name = c.name;
      b.attrs.emplace_back("model", model);
      if (model == "random") {
        b.text = "/dev/urandom";
        if (c.text != b.text) Note("rewrote", here + "/backend " + c.text + " to /dev/urandom");
      }
      out.children.push_back(b);
    } else if (Among(c.name, {"rate", "address", "alias", "driver"})) {
      out.children.push_back(Plain(c, here));
    } else {
      Dropped(here, c);
    }
  }
  return true;
}

bool Filter::Tpm(const Node& in, Node& out) {
  const std::string where = "domain/devices";
  const Node* backend = in.Child("backend");
  if (backend == nullptr || backend->Attr("type") != "emulator") {
    Dropped(where, in, backend != nullptr ? "backend " + backend->Attr("type") : "");
    return false;
  }
  out.name = in.name;
  KeepAttrs(in, out, where, {"model"});
  const std::string here = where + "/tpm";
  for (const Node& c : in.children) {
    if (c.name == "backend") {
      Node b;
      b.name = c.name;
      KeepAttrs(c, b, here, {"type", "version", "persistent_state"});
      KeepChildren(c, b, here, {"encryption", "active_pcr_banks"});
      out.children.push_back(b);
    } else if (Among(c.name, {"address", "alias"})) {
      out.children.push_back(Plain(c, here));
    } else {
      Dropped(here, c);
    }
  }
  return true;
}

bool Filter::MemoryDevice(const Node& in, Node& out) {
  const std::string where = "domain/devices";
  if (!Among(in.Attr("model"), {"dimm", "virtio-mem", "sgx-epc"})) {
    Dropped(where, in, in.Attr("model"));
    return false;
  }
  out = Plain(in, where);
  for (Node& c : out.children) {
    if (c.name != "source") continue;
    std::vector<Node> kept;
    for (const Node& s : c.children) {
      if (Among(s.name, {"pagesize", "nodemask", "alignsize"})) {
        kept.push_back(s);
      } else {
        Dropped(where + "/memory/source", s);
      }
    }
    c.children = kept;
  }
  return true;
}

}  // namespace

std::vector<std::string> D3ODivChainVolumes(const D3ODivDiskChainList& chains,
                                            const std::string& prefix, bool use_top) {
  std::vector<std::string> volumes;
  for (const std::vector<D3ODivDisk>& chain : chains) {
    if (chain.empty()) continue;
    const std::string& file = use_top ? chain.front()._path : chain.back()._path;
    volumes.push_back(prefix.empty() ? file : prefix + D3ODivPathLastComponent(file));
  }
  return volumes;
}

std::string D3ODivFilterDomainXml(const std::string& domain_xml, const D3ODivDefineArgs& args,
                                  D3ODivHostFacts& host, std::vector<std::string>* changes) {
  bl::BlMarkup xml;
  if (domain_xml.empty() || !xml.SetDoc(domain_xml)) return "";
  xml.ResetPos();
  if (!xml.FindElem("domain")) return "";
  Node in, out;
  ReadNode(xml, in, 0);
  Filter filter(args, host, changes);
  if (!filter.Domain(in, out)) return "";
  std::string text;
  WriteNode(out, 0, text);
  return text;
}

// ---------------------------------------------------------------------------
// Host facts from libvirt.

bool D3ODivLibvirtHostFacts::IsEmulator(const std::string& path) {
  if (!_emulators_read) {
    _emulators_read = true;
    _intf.GetEmulators(_emulators);
  }
  return !path.empty() && std::find(_emulators.begin(), _emulators.end(), path) != _emulators.end();
}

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

bool D3ODivLibvirtHostFacts::IsPoolVolume(const std::string& path) {
  auto it = _volumes.find(path);
  if (it == _volumes.end()) it = _volumes.emplace(path, _intf.IsStorageVolume(path)).first;
  return it->second;
}

bool R3IDizOreriOP::_DefineRestoredVm(const std::string& xml, const D3ODivDefineArgs& args) {
  D3ODivLibvirtHostFacts host(*zod_intf);
  const std::string filtered = D3ODivFilterDomainXml(xml, args, host, nullptr);
  if (filtered.empty()) {
    FILTER_LOG(4, "the restored definition is not a domain with a name");
    return false;
  }
  return zod_intf->CreateVm(filtered);
}
