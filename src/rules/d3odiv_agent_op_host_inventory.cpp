// The inventory of what the host's other domains use (see the header).
#include "d3odiv_agent_op_host_inventory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <utility>

#include "bl_log_manager.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_bounded_work.h"
#include "d3odiv_agent_op_domain_filter_tree.h"
#include "zo_log.h"

using d3odiv_filter::Node;

namespace {

// Chains deeper than this are not the agent's to follow.
const int kMaxChainDepth = 64;

// How the log names the storage a look at other domains' files waits on.
std::string StorageLabel(const std::string& key) {
  const std::string device = D3ODivStorageDevice(key);
  return "host files on device " + (device.empty() ? "?" : device);
}

D3ODivFileId IdOf(const struct stat& st) {
  D3ODivFileId id;
  id.kind = st.st_mode & S_IFMT;
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    id.dev = st.st_rdev;
  } else {
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  return id;
}

bool Absolute(const std::string& text) { return !text.empty() && text[0] == '/'; }

// The directories from real (a resolved path) up to the root, after links.
std::vector<D3ODivFileId> DirsFrom(std::string real) {
  std::vector<D3ODivFileId> dirs;
  for (;;) {
    struct stat st;
    if (stat(real.c_str(), &st) == 0) dirs.push_back(IdOf(st));
    if (real.size() <= 1) return dirs;
    real = real.substr(0, std::max<size_t>(real.rfind('/'), 1));
  }
}

// The name path would make, once made: the directory it lies in after links (a link
// that leads nowhere followed to the name it leads to), its resolved path in *real_dir,
// and the last component. False when that cannot be told (a directory missing).
bool NameOf(const std::string& path, D3ODivFileId* dir, std::string* real_dir,
            std::string* name) {
  std::string at = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = readlink(at.c_str(), target, sizeof(target) - 1);
      if (n <= 0) return false;
      const std::string to(target, n);
      at = to[0] == '/' ? to : at.substr(0, at.rfind('/') + 1) + to;
      continue;
    }
    const size_t slash = at.rfind('/');
    if (slash == std::string::npos) return false;
    *name = at.substr(slash + 1);
    if (name->empty() || *name == "." || *name == "..") return false;
    char real[PATH_MAX];
    if (realpath(slash == 0 ? "/" : at.substr(0, slash).c_str(), real) == nullptr ||
        stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return false;
    }
    *dir = IdOf(st);
    *real_dir = real;
    return true;
  }
  return false;
}

// What a host path of a definition leads to, read by the agent.
struct Reference {
  std::string domain;
  std::string path;
  std::string format;  // a disk's: its chain is walked
  bool declares_chain = false;
  bool boot = false;  // the text of os/kernel, os/initrd or os/dtb
};

// Elements whose words are the domain's own notes, not paths it uses.
bool Notes(const std::string& name) {
  return name == "metadata" || name == "description" || name == "title";
}

}  // namespace

// One bounded look at a file: what it is, and with a format the backing file its header
// names.
struct D3ODivHostInventory::Look {
  int error = 0;       // errno of its stat (or of resolving it), 0 when found
  bool hangs = false;  // a storage on the way hangs already: nothing looked at
  D3ODivFileId id;
  std::vector<D3ODivFileId> above;  // the directories above it, after links
  // The name it has or would have (NameOf): a file another domain names that is not
  // there yet is that domain's once made.
  bool named = false;
  D3ODivFileId dir;
  std::string name;
  int backing = 1;                  // as ReadDiskBackingStore answers
  D3ODivDisk next;
  std::string unread;
};

D3ODivHostInventory::D3ODivHostInventory(D3ODivInventoryHost& host, const std::string& own_uuid)
    : _host(host), _own_uuid(own_uuid) {}

bool D3ODivHostInventory::DefinitionsRead() {
  Read();
  return _definitions_read;
}

bool D3ODivHostInventory::Complete() {
  Read();
  return _complete;
}

D3ODivHostInventory::Use D3ODivHostInventory::Whose(const std::string& path,
                                                    std::string* domain) {
  return Find(path, true, domain);
}

D3ODivHostInventory::Use D3ODivHostInventory::WhoseBootFile(const std::string& path,
                                                            std::string* domain) {
  return Find(path, false, domain);
}

D3ODivHostInventory::Use D3ODivHostInventory::Find(const std::string& path, bool boot_uses,
                                                   std::string* domain) {
  Read();
  if (domain != nullptr) domain->clear();
  Look look;
  std::string why;
  if (!Absolute(path) || !Bounded(path, "", !_dirs.empty(), &look, &why)) return kUnknown;
  if (look.error != 0 && look.error != ENOENT) return kUnknown;
  const std::string* user = nullptr;
  auto used = look.error == 0 ? _used.find(look.id) : _used.end();
  if (used != _used.end()) user = &used->second;
  auto boot = look.error == 0 && boot_uses ? _boot.find(look.id) : _boot.end();
  if (user == nullptr && boot != _boot.end()) user = &boot->second;
  auto named = look.named ? _names.find({look.dir, look.name}) : _names.end();
  if (user == nullptr && named != _names.end()) user = &named->second;
  std::vector<D3ODivFileId> dirs = look.above;
  if (look.error == 0) dirs.insert(dirs.begin(), look.id);
  for (size_t i = 0; user == nullptr && i < dirs.size(); ++i) {
    auto dir = _dirs.find(dirs[i]);
    if (dir != _dirs.end()) user = &dir->second;
  }
  if (user != nullptr) {
    if (domain != nullptr) *domain = *user;
    return kOthers;
  }
  return _complete ? kFree : kUnknown;
}

void D3ODivHostInventory::Unknown(const std::string& what, const std::string& why) {
  _complete = false;
  ZO_LOG(Warn, "%s is unknown (%s): counted as another domain's", what.c_str(), why.c_str());
}

bool D3ODivHostInventory::Bounded(const std::string& path, const std::string& format, bool above,
                                  Look* look, std::string* why) {
  // Where the name starts; a link may lead the look to other storage (it then waits
  // there, charged to that storage's key, the one every request uses).
  const std::string key = D3ODivStorageKeyOf(path);
  if (D3ODivStorageHangs(key)) {
    *why = "its storage still hangs";
    return false;
  }
  auto out = std::make_shared<Look>();
  // Bounded on its own: the wait counts for no bounded work around it.
  D3ODivOffStorage off;
  const D3ODivWorkEnd end = D3ODivRunBounded(
      key, StorageLabel(key), D3ODivReplayTimeout(), nullptr, [out, path, format, above] {
        // A link may lead to other storage than the name's: each look-up waits on its own.
        std::string storage;
        out->hangs = D3ODivMountTable().Find(path, &storage) == D3ODivStorageFound::kHangs;
        if (out->hangs) return;
        struct stat st;
        std::string real_dir;
        if (stat(path.c_str(), &st) != 0) {
          out->error = errno;
          // Not there: the name it would be made under, and what lies above it.
          if (out->error == ENOENT) {
            out->named = NameOf(path, &out->dir, &real_dir, &out->name);
            if (out->named && above) out->above = DirsFrom(real_dir);
          }
          return;
        }
        out->id = IdOf(st);
        out->named = NameOf(path, &out->dir, &real_dir, &out->name);
        if (above) {
          char real[PATH_MAX];
          if (realpath(path.c_str(), real) == nullptr) {
            out->error = errno;  // what may be below a shared directory is not known
            return;
          }
          out->above = DirsFrom(real);
          if (!out->above.empty()) out->above.erase(out->above.begin());  // itself
        }
        if (!format.empty() && (out->id.kind == S_IFREG || out->id.kind == S_IFBLK)) {
          out->backing =
              R3IDizOreriInterface::ReadDiskBackingStore(path, format, out->next, &out->unread);
        }
      });
  if (end != D3ODivWorkEnd::kEnded) {
    *why = end == D3ODivWorkEnd::kThrew
               ? std::string("its look ended by exception")
               : "its storage did not answer within " + std::to_string(D3ODivReplayTimeout()) +
                     " s";
    return false;
  }
  if (out->hangs) {
    *why = "its storage still hangs";
    return false;
  }
  *look = *out;
  return true;
}

void D3ODivHostInventory::Read() {
  if (_read) return;
  _read = true;
  std::vector<std::string> xmls;
  _definitions_read = _host.OtherDomainXmls(_own_uuid, &xmls);
  _complete = _definitions_read;
  if (!_definitions_read) {
    ZO_LOG(Warn, "the other domains' definitions cannot all be read: what they use counts as "
           "another domain's");
  }
  for (const std::string& text : xmls) ReadDefinition(text);
}

void D3ODivHostInventory::ReadDefinition(const std::string& text) {
  Node root;
  if (!d3odiv_filter::ReadDocument(text, "domain", root)) {
    _definitions_read = false;
    Unknown("what a definition of another domain names", "it does not parse");
    return;
  }
  const Node* name = root.Child("name");
  const std::string domain = name != nullptr ? name->text : "(unnamed)";
  std::vector<Reference> refs;
  // Each volume reference asked of libvirt once: "" when it cannot be resolved (told).
  std::map<std::pair<std::string, std::string>, std::string> volumes;
  auto volume_path = [&](const std::string& pool, const std::string& volume) {
    const auto key = std::make_pair(pool, volume);
    auto it = volumes.find(key);
    if (it != volumes.end()) return it->second;
    std::string path, why;
    const bool told = _host.VolumePath(pool, volume, &path, &why);
    // A pool that does not exist, or keeps its volumes off this host, holds no host file.
    if (told && path.empty()) return volumes[key] = path;
    if (!told || !Absolute(path)) {
      path.clear();
      Unknown("volume " + volume + " of pool " + pool + " that domain " + domain + " names",
              why.empty() ? "libvirt gives no path" : why);
    }
    return volumes[key] = path;
  };
  // What the domain boots from: qemu reads these files, never writes them.
  std::vector<const Node*> boot_files;
  if (const Node* os = root.Child("os")) {
    for (const Node& c : os->children) {
      if (c.name != "kernel" && c.name != "initrd" && c.name != "dtb") continue;
      boot_files.push_back(&c);
      if (c.children.empty() && Absolute(c.text)) {
        refs.push_back({domain, c.text, "", false, true});
      }
    }
  }
  // Every other host path it names: attributes and element texts, volume references
  // through libvirt; a disk's source also with its format, for the chain below it.
  std::function<void(const Node&)> collect = [&](const Node& node) {
    if (Notes(node.name)) return;
    for (const auto& a : node.attrs) {
      if (Absolute(a.second)) refs.push_back({domain, a.second, "", false});
    }
    const bool boot =
        std::find(boot_files.begin(), boot_files.end(), &node) != boot_files.end();
    if (node.children.empty() && Absolute(node.text) && !boot)
      refs.push_back({domain, node.text, "", false});
    const std::string pool = node.Attr("pool"), volume = node.Attr("volume");
    if (!pool.empty() && !volume.empty()) {
      const std::string path = volume_path(pool, volume);
      if (!path.empty()) refs.push_back({domain, path, "", false});
    }
    for (const Node& c : node.children) collect(c);
  };
  collect(root);
  const Node* devices = root.Child("devices");
  for (size_t i = 0; devices != nullptr && i < devices->children.size(); ++i) {
    const Node& disk = devices->children[i];
    const Node* source = disk.Child("source");
    const Node* driver = disk.Child("driver");
    if (disk.name != "disk" || source == nullptr || driver == nullptr) continue;
    const std::string path = disk.Attr("type") == "volume"
                                 ? volume_path(source->Attr("pool"), source->Attr("volume"))
                             : source->Attr("file").empty() ? source->Attr("dev")
                                                            : source->Attr("file");
    if (!Absolute(path) || driver->Attr("type").empty()) continue;
    // A running domain's definition names its whole chain so, an empty one its end.
    refs.push_back({domain, path, driver->Attr("type"), disk.Child("backingStore") != nullptr});
  }
  // Declared chains first: the stored definition of a running domain names the same top
  // without its chain, which is then not walked.
  std::stable_sort(refs.begin(), refs.end(), [](const Reference& a, const Reference& b) {
    return a.declares_chain && !b.declares_chain;
  });
  for (const Reference& ref : refs) {
    Look look;
    std::string why;
    if (!Bounded(ref.path, "", false, &look, &why)) {
      Unknown("file " + ref.path + " that domain " + ref.domain + " names", why);
      continue;
    }
    if (look.error == ENOENT) {
      // Nothing there to take yet: a file made under that name would be that domain's.
      if (look.named) _names.emplace(std::make_pair(look.dir, look.name), ref.domain);
      continue;
    }
    if (look.error != 0) {
      Unknown("file " + ref.path + " that domain " + ref.domain + " names", strerror(look.error));
      continue;
    }
    if (ref.boot && look.id.kind == S_IFREG) {
      _boot.emplace(look.id, ref.domain);
      continue;
    }
    if (ref.declares_chain) _declared.push_back(look.id);
    const bool declared =
        std::find(_declared.begin(), _declared.end(), look.id) != _declared.end();
    Add(ref.domain, ref.path, declared ? "" : ref.format);
  }
}

void D3ODivHostInventory::Add(const std::string& domain, const std::string& path,
                              const std::string& format) {
  std::string at = path, as = format;
  std::set<D3ODivFileId> walked;
  for (int depth = 0; depth < kMaxChainDepth; ++depth) {
    Look look;
    std::string why;
    if (!Bounded(at, as, false, &look, &why)) {
      if (depth == 0) {
        Unknown("file " + at + " that domain " + domain + " names", why);
      } else {
        Unknown("chain of disk " + path + " of another domain", "domain " + domain + ", " + at +
                                                                     ": " + why);
      }
      return;
    }
    if (look.error == ENOENT) {
      if (look.named) _names.emplace(std::make_pair(look.dir, look.name), domain);
      return;
    }
    if (look.error != 0) {
      Unknown("chain of disk " + path + " of another domain",
              "domain " + domain + ", " + at + ": " + strerror(look.error));
      return;
    }
    (look.id.kind == S_IFDIR ? _dirs : _used).emplace(look.id, domain);
    if (as.empty() || look.backing == 1 || !walked.insert(look.id).second) return;
    if (look.backing != 0) {
      Unknown("chain of disk " + path + " of another domain",
              "domain " + domain + ", " + at + ": " +
                  (look.unread.empty() ? "its header cannot be read" : look.unread));
      return;
    }
    at = look.next._path;
    as = look.next._disk_type;
  }
  Unknown("chain of disk " + path + " of another domain",
          "domain " + domain + ", deeper than " + std::to_string(kMaxChainDepth) + " files");
}

bool D3ODivLibvirtInventoryHost::OtherDomainXmls(const std::string& own_uuid,
                                                 std::vector<std::string>* xmls) {
  return _intf.GetOtherDomainXmls(own_uuid, *xmls);
}

bool D3ODivLibvirtInventoryHost::VolumePath(const std::string& pool, const std::string& volume,
                                            std::string* path, std::string* why) {
  std::string named;
  bool names_nothing = false;
  if (_intf.GetVolumeReferencePath(pool, volume, path, why, nullptr, &named, &names_nothing)) {
    return true;
  }
  if (names_nothing) return true;
  // Whose a file is counts what the other domain would use, wherever it lies or whether
  // it is there now: it is looked at as any file a definition names.
  *path = named;
  return !named.empty();
}

D3ODivHostInventory& D3ODivRequestInventory::For(R3IDizOreriInterface& intf,
                                                 const std::string& own_uuid) {
  if (!_inventory || _intf != &intf || _own_uuid != own_uuid) {
    _inventory.reset();
    _host.reset(new D3ODivLibvirtInventoryHost(intf));
    _inventory.reset(new D3ODivHostInventory(*_host, own_uuid));
    _intf = &intf;
    _own_uuid = own_uuid;
  }
  return *_inventory;
}
