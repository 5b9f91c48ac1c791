// The allow-list of restored domain definitions as a table of rules, one row per element
// path, and the filter object that applies it (its handlers rewrite the few elements
// that need it). Internal to the filter's files.
#ifndef SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_RULES_H_
#define SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_RULES_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_domain_filter_tree.h"

namespace d3odiv_filter {

class Filter;
using Handler = bool (Filter::*)(const Node& in, Node& out);

enum class Keep {
  kSubtree,  // the element and everything in it (plain names only)
  kElement,  // the listed attributes; children by their own rows
  kHandler,  // the handler builds the element
  kParent,   // written by the handler of the element above
  kLive,     // live state that libvirt makes again: dropped without a word
};

enum Level { kInfo, kWarn };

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

class Filter {
 public:
  Filter(const D3ODivDefineArgs& args, D3ODivHostFacts& host) : _args(args), _host(host) {}

  // False: the definition is refused as a whole.
  bool Run(const Node& in, Node& out);
  // Logs every change once and hands them out.
  void Flush(std::vector<D3ODivDefinitionChange>* changes);

  // The handlers the table names.
  bool Domain(const Node& in, Node& out);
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
  // A serial console (or the console that mirrors it) logging to a file: kept only on
  // the file the original VM logs to now, or where none is yet, on the path it names.
  bool LogFile(const Node& in, Node& out);
  bool Rng(const Node& in, Node& out);
  bool Tpm(const Node& in, Node& out);
  bool TpmSecret(const Node& in, Node& out);
  bool AudioRef(const Node& in, Node& out);

 private:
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
  // The disk's encryption as it may stay, appended to out (the disk, or its source where
  // the document has it there); refuses the definition when the volume needs the secret
  // that goes.
  void Encryption(const Node& encryption, const std::string& path, const std::string& dev,
                  bool in_source, Node& out);
  // Namespace declarations by prefix ("" the default namespace).
  using Namespaces = std::map<std::string, std::string>;
  // node without the elements and attributes of the agent's restore namespace and
  // without its declarations, wherever they sit below it (ns: the declarations in scope
  // above node, the same again on return); each element dropped is noted under path.
  void DropRestoreMarks(Node& node, Namespaces& ns, const std::string& path);
  // A boot file (kernel, initrd, dtb) that gives the VM something new: neither one the
  // VM of its uuid boots from now (_current_boot_files), nor a pool volume or a file
  // below a BootFileDirs directory that no other domain has as a disk. *why says which.
  bool ForeignBootFile(const std::string& path, std::string* why);
  // Notes the files the domain boots from in _current_boot_files.
  void NoteBootFiles(const Node& domain);

  const D3ODivDefineArgs& _args;
  D3ODivHostFacts& _host;
  std::vector<D3ODivDefinitionChange> _pending;
  // Set by a handler that refuses the whole definition: the reason.
  std::string _fatal;
  // Set by a handler that refuses its element: the reason, or the whole note instead.
  std::string _refusal;
  std::string _instead;
  Level _instead_level = kInfo;

  std::string _vm;
  Namespaces _domain_ns;  // declared on the domain element
  std::string _own_uuid, _own_name;  // "" keeps the document's
  std::string _virt_type, _arch, _machine;
  std::vector<Volume> _volumes;  // disk sources not yet used
  std::string _current_nvram;
  // The original VM's console listeners now, by graphics type.
  std::map<std::string, std::vector<Node>> _current_listens;
  // Its identities towards the host now: interface ports and VLANs (as libvirt writes
  // them), fixed vsock addresses, and the secrets of its disks by source path.
  std::set<std::string> _current_ports;
  std::set<std::string> _current_cids;
  std::map<std::string, std::set<std::string>> _current_secrets;
  std::set<std::string> _current_tpm_secrets;  // lower case
  // Its consoles' fixed ports ("vnc port 5901") and its user-mode interfaces.
  std::set<std::string> _current_graphics_ports;
  int _current_user_interfaces = 0;
  std::set<std::string> _audio_ids;         // audio backends kept
  // The files the original VM (for a new VM: the point's VM, defined beside it) boots
  // from now (kernel, initrd, dtb), by identity.
  std::set<std::string> _current_boot_files;
  // The files its serial consoles log to now, by identity, and the paths it names for
  // them (a file qemu makes there when the VM starts).
  std::set<std::string> _current_log_files;
  std::set<std::string> _current_log_paths;
  bool _kernel_kept = false;
  bool _has_kernel = false;
  std::string _kernel_why;  // why the kernel goes
  bool _wants_efi = false;
};

// The row of an element path; null when the element has none (it is dropped).
const Rule* FindRule(const std::string& path);

// The row's condition on the element's attributes; *why names what failed it.
bool Holds(const Node& in, const std::string& only, std::string* why);

}  // namespace d3odiv_filter

#endif  // SRC_D3ODIV_AGENT_OP_DOMAIN_FILTER_RULES_H_
