// What a restored VM keeps: the table kRules. Read this file to see what a restored
// definition may hold; the handlers (d3odiv_agent_op_domain_filter_handlers.cpp) are
// the few elements that need rewriting or a fact of the host.
#include "d3odiv_agent_op_domain_filter_rules.h"

#include <sstream>

namespace d3odiv_filter {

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
     "under the disk or inside its source, where the document has it: only a secret libvirt "
     "gives as this volume's own (or the original VM's current definition names for it); an "
     "encrypted volume without one is refused"},

    {"domain/devices/interface", Keep::kElement, "type trustGuestRxFilters", "",
     "type=" D3ODIV_INTERFACE_TYPES, &Filter::Interface, kWarn,
     "direct only in bridge, vepa or private mode: passthrough hands the host's link over; "
     "user only where the original VM's current definition has one: its guest reaches the "
     "host's loopback services as a local peer"},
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
     kWarn, "never on a socket; listen addresses and fixed ports only the original VM's own "
     "on this host (a fixed port is host-wide: libvirt assigns one instead)"},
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
    {"domain/devices/serial", Keep::kElement, "type", "tty", "", &Filter::CharDevice, kWarn,
     "a log file only the one the original VM logs to now (none made yet: its path)"},
    {"domain/devices/console", Keep::kElement, "type", "tty", "", &Filter::CharDevice, kWarn,
     "as the serial console it mirrors"},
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
    {"domain/devices/tpm/backend/encryption", Keep::kSubtree, "", "", "", &Filter::TpmSecret,
     kWarn, "a secret no other domain names (or the original VM's current definition names "
     "for its TPM)"},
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

// Finds the row for one full element path, written from the root with slashes, as in
// "domain/devices/disk/source". The pointer leads into kRules, so it stays valid while the program
// runs and the caller must not free it. A row that is found may still have a null handler, as
// "domain/genid" has, so test the handler before calling it.
const Rule* FindRule(const std::string& path) {
  // Built once, on the first call; the language makes other threads wait until that is done.
  // Afterwards the map is only read, so lookups need no lock. A change to kRules needs no second
  // edit here, because the index is made from the table itself.
  static const std::map<std::string, const Rule*> by_path = [] {
    // The map holds its own string for each path but only a pointer to the row. Rows are thus not
    // copied, and a Rule pointer can serve to tell one row from another. Handlers cannot do that:
    // kernel, initrd, dtb and cmdline are four rows with the same Filter::BootFile.
    std::map<std::string, const Rule*> m;
    // emplace does not replace an existing key. If a path is entered in the table twice, the first
    // row wins and the second is ignored without a message, so change the existing row and do not
    // add another further down. Apart from that, the order of the rows has no effect on a lookup.
    for (const Rule& r : kRules) m.emplace(r.path, &r);
    // Handing the map over to the static leaves its pointers valid, since they point at kRules and
    // not into the local map.
    return m;
  }();
  // The whole path has to match, including case and with no trailing slash. There is no wildcard
  // and no step up to the parent: "domain/cpu" has a row, yet a lookup of "domain/cpu/topology"
  // finds nothing, although the parent row is marked kSubtree. What a parent's row means for its
  // children is therefore for the caller to apply.
  auto it = by_path.find(path);
  // Null is the normal answer for an element the table does not list, not an error.
  // "domain/cputune/vcpusched", for example, gives null while "domain/cputune/vcpupin" gives its
  // row, so each caller has to check before it reads the rule.
  return it == by_path.end() ? nullptr : it->second;
}

// Tests the one condition a row may put on an element's attributes. It has four forms: empty holds
// for all elements, "!file" wants the attribute absent, "type=a|b" wants one of the values, and
// "name!=a|b" wants none of them. There is no way to join two conditions, so a rule on two
// attributes needs a handler. Except for the empty form, *why is written whatever the result, so
// it must not be null and explains a refusal only after false.
bool Holds(const Node& in, const std::string& only, std::string* why) {
  // Most rows have no condition and end here. *why is left as the caller had it, so text from an
  // earlier call can still be in it.
  if (only.empty()) return true;
  // This form has to be taken before the search for '=', because "!file" contains none and the
  // code below relies on finding one. Only a '!' in first place counts here; the one in
  // "name!=vhostuser" comes later and is handled below.
  if (only[0] == '!') {
    // For "!file" the attribute is "file". The text put into *why is the name, a space and the
    // value, so an entry with file="/etc/hosts" is reported as "file /etc/hosts".
    const std::string attr = only.substr(1);
    *why = attr + " " + in.Attr(attr);
    // Asks whether the attribute is there, not what it holds, so the value reported in *why plays
    // no part in the decision.
    return !in.HasAttr(attr);
  }
  // From here on the condition must contain '=', since the index and both substr calls below are
  // worked out from its position. A new row with a bare attribute name would break that. The first
  // '=' is the divider; a later one belongs to the values, so "a=b=c" compares attribute a with
  // "b=c".
  const size_t eq = only.find('=');
  // The '!' must stand directly before the '='. In "name!=vhostuser" the '=' is at 5 and position
  // 4 holds '!', so the test is negated; in "type=smbios|fwcfg" the '=' is at 4 and position 3
  // holds 'e', so it is not. The eq > 0 check keeps the index from going below zero when the
  // condition starts with '='.
  const bool negate = eq > 0 && only[eq - 1] == '!';
  // A negated condition loses one more character, so that the '!' does not end up in the name:
  // "name!=vhostuser" is cut at 4 and "type=smbios|fwcfg" also at 4, giving "name" and "type".
  const std::string attr = only.substr(0, negate ? eq - 1 : eq);
  // A missing attribute has no branch of its own: what Attr returns for it is compared like a
  // written value. The same value goes into *why as "model=nvdimm", for instance, whereas for the
  // attribute type *why is emptied, so a caller gets no detail from here in that case.
  const std::string value = in.Attr(attr);
  // Starts as false, so a condition with nothing after '=' matches no value: "x=" then refuses
  // each element and "x!=" accepts each one.
  bool among = false;
  // Splits the rest at '|'. The values are compared exactly, so case counts and a space next to
  // '|' would become part of a value. D3ODIV_INTERFACE_TYPES is joined to "type=" as one literal
  // in the table and must therefore use the same separator.
  std::istringstream values(only.substr(eq + 1));
  // Holds one alternative at a time. An empty alternative arises from "|a" or "a||b", but not from
  // a trailing '|', because getline finds no characters left after it and ends the loop. A match
  // is kept once found; later alternatives that differ do not clear it.
  std::string v;
  while (std::getline(values, v, '|')) among = among || v == value;
  *why = attr == "type" ? "" : attr + "=" + value;
  // Comparing the two flags serves both forms. For "model=dimm|virtio-mem|sgx-epc" negate is
  // false: dimm gives true != false and holds, nvdimm gives false != false and is refused. For
  // "name!=vhostuser" negate is true: vhostuser gives true != true and is refused, while qemu
  // gives false != true and holds.
  return among != negate;
}

}  // namespace d3odiv_filter
