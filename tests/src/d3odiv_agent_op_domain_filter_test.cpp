// The allow-list filter of restored definitions, as a table: one element in, and
// whether it is kept, dropped or rewritten (with what must and must not reach libvirt).
#include "d3odiv_agent_op_domain_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// These paths separate the ways a path is accepted. kVolume is put in args.volumes and FakeHost
// does not report it as a pool volume, so a disk kept on it passes only because the request
// restored it. kIso is the reverse: no request lists it and only IsPoolVolume() vouches for it.
const char kVolume[] = "/pool/new_base.qcow2";
const char kIso[] = "/pool/install.iso";
const char kEmulator[] = "/usr/bin/qemu-system-x86_64";
const char kCode[] = "/usr/share/OVMF/OVMF_CODE_4M.fd";
// Handed over as args.nvram_copy. One row of kRows spells the same path out in its nvram element,
// so the two must be changed together.
const char kCopy[] = "/var/lib/libvirt/qemu/nvram/11111111-2222-3333-4444-555555555555_VARS.fd";

// The host: one emulator, one firmware file, two pool volumes.
class FakeHost : public D3ODivHostFacts {
 public:
  // An exact comparison, so the filter has to pass the path as the document wrote it for the
  // listed emulator to be found.
  bool IsEmulator(const std::string& path) override { return path == kEmulator; }
  // Records what it was asked before it answers, so the recorded values are there even for a
  // refused path. The firmware test relies on this: it asks about /x, gets false and still reads
  // the type and architecture.
  bool IsFirmware(const std::string& path, const std::string& virt_type, const std::string& arch,
                  const std::string&) override {
    asked_type = virt_type;
    asked_arch = arch;
    return path == kCode;
  }
  // Does not accept kVolume on purpose. If it did, a second disk on that volume could pass as a
  // pool volume, and the test that a volume serves one disk would no longer show anything.
  bool IsPoolVolume(const std::string& path) override {
    return path == kIso || path == "/pool/vmlinuz";
  }
  // They hold the values of the latest IsFirmware() call and stay empty when the filter never
  // asks.
  std::string asked_type, asked_arch;
};

// Chooses the place in which Domain() puts the element, as the filter treats the top level, os and
// devices by different lists.
enum Where { TOP, OS, DEVICES };
// The outcome is read from the reported changes and not from a comparison of texts. KEPT means
// that no change was reported as dropped or rewritten, which still allows a quiet clean-up: the
// disk on a restored volume is KEPT although its startupPolicy and backingStore are gone. DROPPED
// may concern only a part: for memoryBacking the source goes and hugepages stays.
enum Outcome { KEPT, DROPPED, REWRITTEN };

// One case of the table. The outcome covers the whole element text, which may hold several
// siblings, so a row with a kernel and a cmdline is DROPPED for the kernel while must_have checks
// that the cmdline survived.
struct Row {
  const char* label;
  Where where;
  const char* element;
  Outcome outcome;
  // Compared as plain text with the serialized result, so quotes, attribute order and self-closing
  // tags must be written just as the filter prints them.
  const char* must_have;      // in the result ("" for nothing to check)
  const char* must_not_have;  // never in the result ("" for nothing)
  // False stands for a restore over the original VM. It decides the nvram rows: vm1_VARS.fd in
  // libvirt's directory is kept for the original VM, while a new VM may only name its own copy.
  bool new_vm;
};

// Builds a domain that is complete apart from the element under test, with name, uuid, memory and
// os type, so that a refusal can only come from that element. Just one of the three places is
// filled and the others stay empty. The element is pasted in unescaped, which lets a row hold
// siblings. The qemu prefix is declared on the root because the row with qemu:commandline would
// not be well-formed without it.
std::string Domain(Where where, const std::string& element) {
  return "<domain type='qemu' xmlns:qemu='http://libvirt.org/schemas/domain/qemu/1.0'>"
         "<name>vm1</name><uuid>11111111-2222-3333-4444-555555555555</uuid>"
         "<memory unit='MiB'>64</memory>" +
         std::string(where == TOP ? element : "") +
         "<os><type arch='x86_64' machine='pc'>hvm</type>" + (where == OS ? element : "") +
         "</os><devices>" + (where == DEVICES ? element : "") + "</devices></domain>";
}

// Each row is one request of its own. To follow one: the bridge interface arrives with two
// scripts, a rom file and a backend; the filter reports at least one drop and no rewrite, the
// source bridge='br0' must remain, and the single text "/etc/" proves that both scripts and the
// rom are gone. When adding a row, choose a must_not_have that Domain() does not write itself,
// because the whole result is searched.
const Row kRows[] = {
    // Top level.
    {"qemu commandline", TOP,
     "<qemu:commandline><qemu:arg value='-fw_cfg'/></qemu:commandline>", DROPPED, "",
     "commandline", true},
    {"commandline by default namespace", TOP,
     "<commandline xmlns='http://libvirt.org/schemas/domain/qemu/1.0'><arg value='-x'/>"
     "</commandline>", DROPPED, "", "commandline", true},
    {"seclabel", TOP, "<seclabel type='none'/>", DROPPED, "", "seclabel", true},
    {"blkiotune", TOP, "<blkiotune><device><path>/dev/sda</path></device></blkiotune>", DROPPED,
     "", "/dev/sda", true},
    {"memoryBacking source", TOP,
     "<memoryBacking><source type='file'/><hugepages/></memoryBacking>", DROPPED, "<hugepages/>",
     "<source", true},
    {"launchSecurity", TOP, "<launchSecurity type='sev'/>", DROPPED, "", "launchSecurity", true},
    {"fwcfg entry from a host file", TOP,
     "<sysinfo type='fwcfg'><entry name='opt/x' file='/etc/shadow'/></sysinfo>", DROPPED, "",
     "/etc/shadow", true},
    {"smbios sysinfo", TOP,
     "<sysinfo type='smbios'><system><entry name='serial'>S1</entry></system></sysinfo>", KEPT,
     "<entry name='serial'>S1</entry>", "", true},
    {"cpu and features", TOP, "<cpu mode='host-model'/><features><acpi/><apic/></features>",
     KEPT, "<acpi/>", "", true},
    {"entity text stays text", TOP, "<description>a &amp; b &lt;c&gt;</description>", KEPT,
     "<description>a &amp; b &lt;c&gt;</description>", "", true},
    {"metadata", TOP,
     "<metadata><app:info xmlns:app='http://example.org/app'>x</app:info></metadata>", KEPT,
     "app:info", "", true},
    // os.
    {"acpi table", OS, "<acpi><table type='slic'>/etc/shadow</table></acpi>", DROPPED, "",
     "/etc/shadow", true},
    {"listed loader", OS, "<loader readonly='yes' type='pflash'>/usr/share/OVMF/OVMF_CODE_4M.fd"
     "</loader>", KEPT, "OVMF_CODE_4M.fd</loader>", "firmware=", true},
    {"loader libvirt does not list", OS,
     "<loader readonly='yes' type='pflash'>/etc/passwd</loader>", REWRITTEN,
     "<os firmware='efi'>", "/etc/passwd", true},
    {"nvram from the document (new vm)", OS, "<nvram>/etc/shadow</nvram>", DROPPED, "",
     "/etc/shadow", true},
    {"nvram that is this request's copy", OS,
     "<nvram template='/etc/shadow'>/var/lib/libvirt/qemu/nvram/"
     "11111111-2222-3333-4444-555555555555_VARS.fd</nvram>",
     DROPPED, "_VARS.fd</nvram>", "template", true},
    {"nvram of the original vm in libvirt's directory", OS,
     "<nvram>/var/lib/libvirt/qemu/nvram/vm1_VARS.fd</nvram>", KEPT, "vm1_VARS.fd</nvram>", "",
     false},
    {"nvram of the original vm elsewhere", OS,
     "<nvram>/var/lib/libvirt/qemu/nvram/../../../../etc/shadow</nvram>", DROPPED, "", "shadow",
     false},
    {"kernel outside a pool", OS, "<kernel>/boot/vmlinuz</kernel><cmdline>ro</cmdline>", DROPPED,
     "<cmdline>ro</cmdline>", "/boot/vmlinuz", true},
    {"kernel in a pool", OS, "<kernel>/pool/vmlinuz</kernel>", KEPT,
     "<kernel>/pool/vmlinuz</kernel>", "", true},
    {"init of a container", OS, "<init>/bin/sh</init>", DROPPED, "", "/bin/sh", true},
    // devices.
    {"listed emulator", DEVICES, "<emulator>/usr/bin/qemu-system-x86_64</emulator>", KEPT,
     "<emulator>", "", true},
    {"emulator libvirt does not list", DEVICES, "<emulator>/tmp/evil</emulator>", DROPPED, "",
     "/tmp/evil", true},
    {"disk on a restored volume", DEVICES,
     "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
     "<source file='/pool/new_base.qcow2' startupPolicy='optional'/>"
     "<backingStore type='file'><source file='/etc/x'/></backingStore>"
     "<target dev='vda' bus='virtio'/></disk>",
     KEPT, "<source file='/pool/new_base.qcow2'/>", "/etc/x", true},
    {"disk without a type on a restored volume", DEVICES,
     "<disk device='disk'><source file='/pool/new_base.qcow2'/><target dev='vda'/></disk>", KEPT,
     "<source file='/pool/new_base.qcow2'/>", "", true},
    {"second disk on a host file", DEVICES,
     "<disk type='file' device='disk'><source file='/etc/passwd'/><target dev='vdb'/></disk>",
     DROPPED, "", "/etc/passwd", true},
    {"lun on the host's disk", DEVICES,
     "<disk type='block' device='lun' rawio='yes'><source dev='/dev/vda'/><target dev='sda'/>"
     "</disk>", DROPPED, "", "/dev/vda", true},
    {"network disk", DEVICES,
     "<disk type='network' device='disk'><source protocol='nbd' name='x'/><target dev='vdc'/>"
     "</disk>", DROPPED, "", "nbd", true},
    {"cdrom on a host file", DEVICES,
     "<disk type='file' device='cdrom'><source file='/etc/shadow'/><target dev='hdc'/>"
     "<readonly/></disk>", REWRITTEN, "device='cdrom'", "/etc/shadow", true},
    {"cdrom on a pool volume", DEVICES,
     "<disk type='file' device='cdrom'><source file='/pool/install.iso'/><target dev='hdc'/>"
     "<readonly/></disk>", KEPT, "<source file='/pool/install.iso'/>", "", true},
    {"filesystem passthrough of /", DEVICES,
     "<filesystem type='mount' accessmode='passthrough'><source dir='/'/><target dir='r'/>"
     "</filesystem>", DROPPED, "", "filesystem", true},
    {"serial into a host file", DEVICES,
     "<serial type='file'><source path='/etc/x.log'/><target port='0'/></serial>", DROPPED, "",
     "/etc/x.log", true},
    {"pty serial with a log file", DEVICES,
     "<serial type='pty'><source path='/dev/pts/3'/><log file='/etc/x.log'/>"
     "<target port='0'/></serial>", DROPPED, "<serial type='pty'>", "/etc/x.log", true},
    {"guest agent channel", DEVICES,
     "<channel type='unix'><source mode='bind' path='/etc/sock'/>"
     "<target type='virtio' name='org.qemu.guest_agent.0'/></channel>",
     REWRITTEN, "<source mode='bind'/>", "/etc/sock", true},
    {"spice channel", DEVICES,
     "<channel type='spicevmc'><target type='virtio' name='com.redhat.spice.0'/></channel>",
     KEPT, "spicevmc", "", true},
    {"serial on a unix socket", DEVICES,
     "<serial type='unix'><source mode='bind' path='/run/x'/></serial>", DROPPED, "", "/run/x",
     true},
    {"vnc on a network listener", DEVICES,
     "<graphics type='vnc' port='-1' autoport='yes'><listen type='address' address='0.0.0.0'/>"
     "</graphics>", KEPT, "<listen type='address' address='0.0.0.0'/>", "", true},
    {"vnc on a socket", DEVICES,
     "<graphics type='vnc' socket='/etc/vnc'><listen type='socket' socket='/etc/vnc'/>"
     "</graphics>", DROPPED, "", "graphics", true},
    {"sdl graphics", DEVICES, "<graphics type='sdl' display=':0' xauth='/root/.Xauthority'/>",
     DROPPED, "", "Xauthority", true},
    {"bridge interface with scripts", DEVICES,
     "<interface type='bridge'><source bridge='br0'/><script path='/etc/evil'/>"
     "<downscript path='/etc/evil2'/><backend tap='/dev/net/tun' vhost='/dev/vhost-net'/>"
     "<rom file='/etc/rom'/><target dev='vnet9'/><model type='virtio'/></interface>",
     DROPPED, "<source bridge='br0'/>", "/etc/", true},
    {"ethernet interface", DEVICES,
     "<interface type='ethernet'><script path='/etc/evil'/></interface>", DROPPED, "",
     "/etc/evil", true},
    {"vhostuser interface", DEVICES,
     "<interface type='vhostuser'><source type='unix' path='/run/x' mode='client'/>"
     "</interface>", DROPPED, "", "/run/x", true},
    {"user interface with passt log", DEVICES,
     "<interface type='user'><backend type='passt' logFile='/etc/x'/></interface>", DROPPED,
     "<interface type='user'", "/etc/x", true},
    {"audio into a file", DEVICES, "<audio id='1' type='file' path='/etc/x.wav'/>"
     "<sound model='ich9'><audio id='1'/></sound>", DROPPED, "<sound model='ich9'/>",
     "/etc/x.wav", true},
    {"spice audio", DEVICES, "<audio id='1' type='spice'/>", KEPT, "<audio id='1' type='spice'/>",
     "", true},
    {"nvdimm on a host file", DEVICES,
     "<memory model='nvdimm'><source><path>/etc/shadow</path></source>"
     "<target><size unit='MiB'>8</size></target></memory>", DROPPED, "", "/etc/shadow", true},
    {"dimm", DEVICES,
     "<memory model='dimm'><target><size unit='MiB'>8</size><node>0</node></target></memory>",
     KEPT, "<memory model='dimm'>", "", true},
    {"rng on a host device", DEVICES,
     "<rng model='virtio'><backend model='random'>/etc/shadow</backend></rng>", REWRITTEN,
     "<backend model='random'>/dev/urandom</backend>", "/etc/shadow", true},
    {"rng through egd", DEVICES,
     "<rng model='virtio'><backend model='egd' type='file'><source path='/etc/x'/></backend>"
     "</rng>", DROPPED, "", "/etc/x", true},
    {"tpm passthrough", DEVICES,
     "<tpm model='tpm-tis'><backend type='passthrough'><device path='/dev/tpm0'/></backend></tpm>",
     DROPPED, "", "/dev/tpm0", true},
    {"tpm emulator", DEVICES,
     "<tpm model='tpm-crb'><backend type='emulator' version='2.0'/></tpm>", KEPT,
     "<backend type='emulator' version='2.0'/>", "", true},
    {"hostdev", DEVICES,
     "<hostdev mode='subsystem' type='usb'><source><vendor id='0x1'/></source></hostdev>", DROPPED,
     "", "hostdev", true},
    {"evdev input", DEVICES, "<input type='evdev'><source dev='/dev/input/event0'/></input>",
     DROPPED, "", "/dev/input", true},
    {"tablet", DEVICES, "<input type='tablet' bus='usb'/>", KEPT,
     "<input type='tablet' bus='usb'/>",
     "", true},
    {"video with a render node", DEVICES,
     "<video><model type='virtio'><acceleration accel3d='yes' rendernode='/dev/dri/x'/></model>"
     "<driver name='vhostuser'/></video>", DROPPED, "accel3d='yes'", "/dev/dri", true},
    {"controller, watchdog, balloon", DEVICES,
     "<controller type='usb' model='qemu-xhci'/><watchdog model='i6300esb' action='reset'/>"
     "<memballoon model='virtio'/>", KEPT, "<watchdog model='i6300esb' action='reset'/>", "",
     true},
    {"shmem, smartcard, redirdev", DEVICES,
     "<shmem name='x'/><smartcard mode='host'/><redirdev bus='usb' type='spicevmc'/>", DROPPED,
     "", "shmem", true},
};

// Runs the table through Domain() and the filter, then checks the result in two independent ways:
// the text that reaches libvirt, and the list of reported changes. Both are needed, since a
// correct text with a missing report would hide a loss from the user, and a report alone would not
// prove that the path is gone. The last check allows a namespace declaration only in the metadata
// row, where the first one found must be the app prefix and not qemu.
TEST(DomainFilterTest, EachElementIsKeptDroppedOrRewritten) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.label);
    // Host and arguments are made anew for each row, so no row depends on what an earlier one
    // asked or used up.
    FakeHost host;
    D3ODivDefineArgs args;
    args.volumes = {kVolume};
    args.new_vm = row.new_vm;
    // Set for every row, including those for the original VM. Only an nvram element that names
    // exactly this path is the request's copy, and even then its template attribute is dropped.
    args.nvram_copy = kCopy;
    std::vector<std::string> changes;
    const std::string out =
        D3ODivFilterDomainXml(Domain(row.where, row.element), args, host, &changes);
    // An empty string is the filter's answer to input it cannot use. Without this stop, a row that
    // expects only an absence would pass on it, because nothing is found in an empty text.
    ASSERT_NE(out, "");
    if (*row.must_have) {
      EXPECT_NE(out.find(row.must_have), std::string::npos) << out;
    }
    // The guard is required here and not just a shortcut: find("") returns 0 and never npos, so a
    // row with nothing to forbid would fail.
    if (*row.must_not_have) {
      EXPECT_EQ(out.find(row.must_not_have), std::string::npos) << out;
    }
    // One matching entry is enough to set a flag, however many changes an element causes.
    bool dropped = false, rewritten = false;
    for (const std::string& c : changes) {
      // Both prefixes are 8 characters long with their trailing space. An entry shorter than that
      // simply compares unequal. If the wording of the filter's messages changes, these prefixes
      // must change with it.
      dropped = dropped || c.compare(0, 8, "dropped ") == 0;
      rewritten = rewritten || c.compare(0, 8, "rewrote ") == 0;
    }
    // Compared for equality in both directions, so a DROPPED row also fails if something was
    // rewritten, and a KEPT row fails on either report.
    EXPECT_EQ(dropped, row.outcome == DROPPED) << ::testing::PrintToString(changes);
    EXPECT_EQ(rewritten, row.outcome == REWRITTEN) << ::testing::PrintToString(changes);
    // What stays is what a libvirt domain needs: never the namespace declarations.
    EXPECT_EQ(out.find("xmlns"), row.where == TOP && std::string(row.element).find("metadata") !=
                                         std::string::npos
                                     ? out.find("xmlns:app")
                                     : std::string::npos);
  }
}

// The same three disks go through the filter three times, and only args changes between the calls.
// vda and vdb both name the restored volume, vdc names a file that is neither restored nor in a
// pool.
TEST(DomainFilterTest, AVolumeServesOneDiskAndTheOriginalVmKeepsItsOwnDisks) {
  FakeHost host;
  const std::string disks =
      "<disk type='file' device='disk'><source file='/pool/new_base.qcow2'/><target dev='vda'/>"
      "</disk><disk type='file' device='disk'><source file='/pool/new_base.qcow2'/>"
      "<target dev='vdb'/></disk><disk type='file' device='disk'><source file='/vms/data.raw'/>"
      "<target dev='vdc'/></disk>";
  D3ODivDefineArgs args;
  args.volumes = {kVolume};
  // Restoring over the original VM is not enough to keep vdc: current_xml is still empty here, so
  // nothing shows that the VM owns /vms/data.raw.
  args.new_vm = false;
  // No change list is wanted, and the filter accepts a null pointer for it.
  const std::string out = D3ODivFilterDomainXml(Domain(DEVICES, disks), args, host, nullptr);
  // The one entry in args.volumes is taken by the first disk that names it. vda comes first in the
  // document and stays, vdb finds the volume used and is dropped.
  EXPECT_NE(out.find("'vda'"), std::string::npos);
  EXPECT_EQ(out.find("'vdb'"), std::string::npos);
  EXPECT_EQ(out.find("/vms/data.raw"), std::string::npos);
  // The same disk stays when libvirt's current definition of the VM holds it.
  args.current_xml = "<domain><devices><disk type='file' device='disk'>"
                     "<source file='/vms/data.raw'/><target dev='vdc'/></disk></devices></domain>";
  const std::string kept = D3ODivFilterDomainXml(Domain(DEVICES, disks), args, host, nullptr);
  EXPECT_NE(kept.find("<source file='/vms/data.raw'/>"), std::string::npos);
  // A peer's XML naming the path does not count: only libvirt's current definition.
  args.current_xml.clear();
  // Back to a new VM without a current definition. The document is unchanged, so the disk that was
  // kept a moment ago must disappear again.
  args.new_vm = true;
  EXPECT_EQ(D3ODivFilterDomainXml(Domain(DEVICES, disks), args, host, nullptr).find("data.raw"),
            std::string::npos);
}

TEST(DomainFilterTest, FirmwareIsAskedForTheDomainsOwnKindAndBrokenInputGivesNothing) {
  FakeHost host;
  D3ODivDefineArgs args;
  // The result is ignored, as only the question put to the host matters. /x is not the listed
  // firmware, but the host records the call anyway.
  D3ODivFilterDomainXml(Domain(OS, "<loader type='pflash'>/x</loader>"), args, host, nullptr);
  // The two values come from different places in the document: "qemu" is the type attribute of
  // domain, "x86_64" the arch attribute of the type element inside os.
  EXPECT_EQ(host.asked_type, "qemu");
  EXPECT_EQ(host.asked_arch, "x86_64");
  // Four kinds of unusable input: no text, text that is not XML, a domain that lacks a name, and
  // well-formed XML whose root is not a domain.
  for (const char* text :
       {"", "not xml", "<domain><uuid>x</uuid></domain>", "<pool><name>p</name></pool>"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(D3ODivFilterDomainXml(text, args, host, nullptr), "");
  }
}

// A chain of two files yields one path, because a recovery writes one file per chain here: the
// base by default, the top when the last argument is true.
TEST(DomainFilterTest, ChainVolumesAreTheFilesTheRecoveryWrites) {
  D3ODivDisk top, base;
  top._path = "/old/top.qcow2";
  base._path = "/old/base.img";
  const D3ODivDiskChainList chains = {{top, base}};
  EXPECT_EQ(D3ODivChainVolumes(chains, ""), std::vector<std::string>{"/old/base.img"});
  // The prefix replaces the directory and is joined to the file name without a separator:
  // /old/base.img with /pool/web_ becomes /pool/web_base.img. The empty prefix above leaves the
  // old path as it is.
  EXPECT_EQ(D3ODivChainVolumes(chains, "/pool/web_"),
            std::vector<std::string>{"/pool/web_base.img"});
  EXPECT_EQ(D3ODivChainVolumes(chains, "/root/web_", true),
            std::vector<std::string>{"/root/web_top.qcow2"});
}

}  // namespace
