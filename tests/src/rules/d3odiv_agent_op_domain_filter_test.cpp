// The allow-list filter of restored definitions, as a table: one element in, what must
// and must not reach libvirt, and the exact changes logged ("!" marks a warning), so a
// change logged twice, or a drop nobody meant, fails the row.
#include "d3odiv_agent_op_domain_filter.h"
#include "d3odiv_agent_op_kept_snapshots.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The same uuid is spelled out again in Domain() and in the file name of kCopy. The three have to
// agree, because the rows on the variables file and on the VM's own identity compare them through
// the filter.
const char kUuid[] = "11111111-2222-3333-4444-555555555555";
// The one volume Args() lists as restored, in format qcow2. IsPoolVolume() does not know it, so a
// row that keeps a disk on this path shows that the list of restored volumes let it through and
// not the pool rule.
const char kVolume[] = "/pool/new_base.qcow2";
// A pool volume that no other domain has as a disk, so a cdrom on it keeps its source. The floppy
// row uses it too, where the drive still has to become read-only and raw.
const char kIso[] = "/pool/install.iso";
// Both a pool volume and another domain's disk. Rows on this path show that the second fact
// outweighs the first: a cdrom on it is emptied and an initrd on it is dropped, although the pool
// rule alone would let both stay.
const char kOtherDisk[] = "/pool/other.img";
const char kEmulator[] = "/usr/bin/qemu-system-x86_64";
const char kCode[] = "/usr/share/OVMF/OVMF_CODE_4M.fd";
// What Args() hands over as the copy of the variables file made for this request. The nvram rows
// spell this path out, so a change here has to be made in their XML as well.
const char kCopy[] = "/var/lib/libvirt/qemu/nvram/11111111-2222-3333-4444-555555555555_VARS.fd";
const char kOtherMac[] = "52:54:00:00:00:02";
// SecretVolume() ties this secret to kVolume, which is what makes it the restored volume's own and
// lets the encryption element stay on the disk.
const char kOwnSecret[] = "aaaaaaaa-0000-0000-0000-000000000001";
const char kOtherSecret[] = "aaaaaaaa-0000-0000-0000-000000000002";
// Held by another domain, like kOtherSecret, but SecretVolume() gives no volume for it. It
// therefore tests the question of who names a secret apart from the question of which volume a
// secret belongs to.
const char kOtherTpmSecret[] = "cccccccc-0000-0000-0000-000000000002";

// The host: one emulator, one firmware file, pool volumes (one of them another
// domain's disk), another domain's MAC, a secret for the restored volume and one for
// another domain's disk, and a secret another domain's TPM names.
class FakeHost : public D3ODivHostFacts {
 public:
  bool IsEmulator(const std::string& path) override { return path == kEmulator; }
  // Keeps the type and architecture it was asked with, so that a test can check that they come
  // from the domain in the document. The answer rests on the path alone: one listed file, whatever
  // the domain is.
  bool IsFirmware(const std::string& path, const std::string& virt_type, const std::string& arch,
                  const std::string&) override {
    asked_type = virt_type;
    asked_arch = arch;
    return path == kCode;
  }
  // Eleven is the length of "/pool/boot/", so every path that starts with it counts as a pool
  // volume, such as /pool/boot/vmlinuz. A path shorter than that compares unequal rather than
  // failing. The other two are single files, and kVolume is left out.
  bool IsPoolVolume(const std::string& path) override {
    return path == kIso || path == kOtherDisk || path.compare(0, 11, "/pool/boot/") == 0;
  }
  // Records the uuid the filter wants left out of the search. Were it the document's uuid instead
  // of the VM's own, a VM could be told that its own disk belongs to another domain, so a test
  // compares the recorded value.
  bool IsOtherDomainDisk(const std::string& path, const std::string& own_uuid) override {
    asked_own = own_uuid;
    return path == kOtherDisk;
  }
  // The same question, asked for kernels, initrds and device trees. It also looks in other_disks,
  // so that a boot test can declare a file such as /boot/vmlinuz another domain's disk without
  // changing the answers for disks and cdroms.
  bool IsOtherDomainDiskForBoot(const std::string& path, const std::string& own_uuid) override {
    asked_own = own_uuid;
    return path == kOtherDisk || other_disks.count(path) != 0;
  }
  // The reason is filled in whether or not the file is allowed, so a filter that logged it without
  // looking at the result would fail the rows that expect no change. With the set left empty, as
  // in the table, no path is allowed and the pool rule decides alone.
  bool IsAllowedBootFile(const std::string& path, std::string* why) override {
    *why = "not below a BootFileDirs directory";
    return allowed_boot_files.count(path) != 0;
  }
  // An empty string stands for a domain that is not defined. That is how a boot test expresses
  // that the VM the point was taken of no longer exists on the host.
  std::string DomainXml(const std::string& uuid) override {
    const auto it = domains.find(uuid);
    return it == domains.end() ? "" : it->second;
  }
  bool IsOtherDomainMac(const std::string& mac, const std::string&) override {
    return mac == kOtherMac;
  }
  // Answers for disk secrets and TPM secrets alike. A secret it does not know counts as nobody
  // else's, which is why the TPM row ending in 1 keeps its encryption while the one ending in 2
  // loses it.
  bool IsOtherDomainSecret(const std::string& secret_uuid, const std::string&) override {
    return secret_uuid == kOtherSecret || secret_uuid == kOtherTpmSecret;
  }
  // Maps a secret to the volume it unlocks: kOwnSecret to kVolume, kOtherSecret to kOtherDisk, and
  // everything else to nothing. A secret without a volume is not the restored volume's own by this
  // answer, so it can stay only for another reason, such as the VM's current definition.
  std::string SecretVolume(const std::string& secret_uuid) override {
    return secret_uuid == kOwnSecret ? kVolume : secret_uuid == kOtherSecret ? kOtherDisk : "";
  }
  // With encrypted left empty no real path matches, so the rows treat kVolume as plain. Only the
  // test that sets the member sees what happens to a volume that cannot be read without its
  // secret.
  bool IsEncryptedImage(const std::string& path) override { return encrypted == path; }
  // Two paths with equal strings are one file under two names, and an empty string means there is
  // no file. Callers have to treat the empty string apart, or two absent files would look like the
  // same one.
  std::string FileIdentity(const std::string& path) override {
    const auto it = identities.find(path);
    return it == identities.end() ? "" : it->second;
  }
  // As FileIdentity(), but a path through a link others may change has no identity here even
  // though its file exists. A filter that asked the plain question instead would keep
  // /tmp/boot-link/vmlinuz, whose identity equals that of the VM's own kernel.
  std::string SteadyFileIdentity(const std::string& path) override {
    return loose_links.count(path) != 0 ? "" : FileIdentity(path);
  }
  // True only if the path is in none of the three sets. A link that leads nowhere has no file
  // identity, yet something lies at its name, so an empty FileIdentity() is not enough to say that
  // qemu would make a new file there.
  bool NothingAt(const std::string& path) override {
    return identities.count(path) == 0 && links.count(path) == 0 &&
           loose_links.count(path) == 0;
  }
  // What the filter asked last; each call overwrites the value before it. A test has to read them
  // right after the one filter call it is about, and on a host made for that call.
  std::string asked_type, asked_arch, asked_own;
  std::string encrypted;  // the one encrypted file
  std::map<std::string, std::string> identities;  // the files there, by path
  std::set<std::string> loose_links;  // named through a link others may change
  std::set<std::string> links;        // links that lead nowhere
  std::set<std::string> other_disks;         // besides kOtherDisk
  std::set<std::string> allowed_boot_files;  // below a BootFileDirs directory
  std::map<std::string, std::string> domains;  // definitions by uuid
};

// Chooses the place where Domain() puts a row's element: directly below the domain, inside os, or
// inside devices. The same element name can fall under different rules in each place.
enum Where { TOP, OS, DEVICES };

struct Row {
  const char* label;
  Where where;
  const char* element;
  // Matched as one piece of the output, including the line breaks and indentation the filter
  // writes. A row can thereby pin the order of neighbours too, such as an empty backingStore
  // straight after the source.
  const char* must_have;      // in the result ("" for nothing to check)
  const char* must_not_have;  // never in the result ("" for nothing)
  // Compared as a whole list, so order, number and wording all count. An empty list is a demand as
  // well: the element must pass, or live state must be removed, without a line in the log.
  std::vector<const char*> changes;
  // Most rows filter for a VM made anew. A row ending in false is the original VM restored in
  // place, here without a current definition, so only its uuid ties anything in the document to
  // it.
  bool new_vm = true;
};

// Wraps one element in the smallest domain the rows need. The type, architecture and uuid are
// fixed because tests look for them, and the id attribute serves two purposes: its removal is
// checked, and later tests replace that text to add declarations to the domain tag.
std::string Domain(Where where, const std::string& element) {
  // The qemu prefix is declared here so that the commandline row is well-formed XML. Since the
  // filter writes no such declaration back, rows outside metadata also check that no xmlns is left
  // in the result.
  return "<domain type='qemu' id='7' xmlns:qemu='http://libvirt.org/schemas/domain/qemu/1.0'>"
         "<name>vm1</name><uuid>11111111-2222-3333-4444-555555555555</uuid>"
         "<memory unit='MiB'>64</memory>" +
         std::string(where == TOP ? element : "") +
         "<os><type arch='x86_64' machine='pc'>hvm</type>" + (where == OS ? element : "") +
         "</os><devices>" + (where == DEVICES ? element : "") + "</devices></domain>";
}

// Puts the warning flag into the text as a leading "!", so one comparison of string lists covers
// both the wording and the level. A change logged at the wrong level fails just as a wrong text
// does.
std::vector<std::string> Texts(const std::vector<D3ODivDefinitionChange>& changes) {
  std::vector<std::string> texts;
  for (const auto& c : changes) texts.push_back((c.warning ? "!" : "") + c.text);
  return texts;
}

// The usual request: one restored qcow2 volume with no backing files, this request's variables
// file and the VM's uuid. The current definition and the point's uuid stay unset, so a test that
// needs the VM's present state has to add it.
D3ODivDefineArgs Args(bool new_vm) {
  D3ODivDefineArgs args;
  args.volumes = {{kVolume, "qcow2", {}}};
  args.new_vm = new_vm;
  args.nvram_copy = kCopy;
  args.vm_uuid = kUuid;
  return args;
}

// Each row is filtered by itself, in a domain holding nothing else. In the kernel rows the
// expected lines follow the document: the cmdline stands before its kernel, so its line comes
// first although the kernel is the reason. The fate of the kernel must therefore be known before
// its companions are written.
const Row kRows[] = {
    // Top level.
    {"qemu commandline", TOP,
     "<qemu:commandline><qemu:arg value='-fw_cfg'/></qemu:commandline>", "", "commandline",
     {"dropped domain/qemu:commandline"}},
    {"commandline by default namespace", TOP,
     "<commandline xmlns='http://libvirt.org/schemas/domain/qemu/1.0'><arg value='-x'/>"
     "</commandline>", "", "commandline", {"dropped domain/commandline"}},
    {"seclabel", TOP, "<seclabel type='none'/>", "", "seclabel",
     {"dropped domain/seclabel[type=none]"}},
    {"blkiotune", TOP, "<blkiotune><device><path>/dev/sda</path></device></blkiotune>", "",
     "/dev/sda", {"dropped domain/blkiotune"}},
    {"memoryBacking source", TOP,
     "<memoryBacking><source type='file'/><hugepages/></memoryBacking>", "<hugepages/>",
     "<source", {"dropped domain/memoryBacking/source[type=file]"}},
    {"launchSecurity", TOP, "<launchSecurity type='sev'/>", "", "launchSecurity",
     {"dropped domain/launchSecurity[type=sev]"}},
    {"fwcfg entry from a host file", TOP,
     "<sysinfo type='fwcfg'><entry name='opt/x' file='/etc/shadow'/><entry name='opt/y'>v"
     "</entry></sysinfo>", "<entry name='opt/y'>v</entry>", "/etc/shadow",
     {"dropped domain/sysinfo/entry (file /etc/shadow)"}},
    {"smbios sysinfo", TOP,
     "<sysinfo type='smbios'><system><entry name='serial'>S1</entry></system></sysinfo>",
     "<entry name='serial'>S1</entry>", "", {}},
    {"cpu and features", TOP, "<cpu mode='host-model'/><features><acpi/><apic/></features>",
     "<acpi/>", "", {}},
    {"memory dump on crash", TOP,
     "<on_poweroff>destroy</on_poweroff><on_reboot>restart</on_reboot>"
     "<on_crash>coredump-restart</on_crash><on_lockfailure>poweroff</on_lockfailure>",
     "<on_crash>restart</on_crash>", "coredump",
     {"!rewrote domain/on_crash coredump-restart to restart (no memory dump into the host's "
      "dump directory)"}},
    {"memory dump, then off", TOP, "<on_crash>coredump-destroy</on_crash>",
     "<on_crash>destroy</on_crash>", "coredump",
     {"!rewrote domain/on_crash coredump-destroy to destroy (no memory dump into the host's "
      "dump directory)"}},
    {"plain crash action", TOP, "<on_crash>restart</on_crash>", "<on_crash>restart</on_crash>",
     "", {}},
    {"entity text stays text", TOP, "<description>a &amp; b &lt;c&gt;</description>",
     "<description>a &amp; b &lt;c&gt;</description>", "", {}},
    {"metadata", TOP,
     "<metadata><app:info xmlns:app='http://example.org/app'>x</app:info></metadata>",
     "app:info", "", {}},
    // The agent's restore mark is its own to write, in any spelling and wherever it sits.
    {"restore mark", TOP,
     "<metadata><zo:restore xmlns:zo='http://d3odiv.zo/xmlns/restore/1' "
     "token='0123456789abcdef0123456789abcdef'/></metadata>",
     "", "token", {"dropped domain/metadata/zo:restore (the agent's own restore mark)"}},
    {"restore mark, another prefix", TOP,
     "<metadata><t:mark xmlns:t='http://d3odiv.zo/xmlns/restore/1' token='aa'/></metadata>", "",
     "token", {"dropped domain/metadata/t:mark (the agent's own restore mark)"}},
    {"restore mark, default namespace", TOP,
     "<metadata><restore xmlns='http://d3odiv.zo/xmlns/restore/1' token='aa'/></metadata>", "",
     "token", {"dropped domain/metadata/restore (the agent's own restore mark)"}},
    {"restore mark, upper case", TOP,
     "<metadata><zo:restore xmlns:zo='HTTP://D3ODIV.ZO/XMLNS/Restore/1' token='aa'/></metadata>",
     "", "token", {"dropped domain/metadata/zo:restore (the agent's own restore mark)"}},
    {"restore mark, declared on metadata", TOP,
     "<metadata xmlns:q='http://d3odiv.zo/xmlns/restore/1'><q:restore token='aa'/>"
     "<app:info xmlns:app='http://example.org/app'>x</app:info></metadata>",
     "<app:info xmlns:app='http://example.org/app'>x</app:info>", "d3odiv.zo",
     {"dropped domain/metadata/q:restore (the agent's own restore mark)"}},
    {"restore mark, nested", TOP,
     "<metadata><app:info xmlns:app='http://example.org/app'>"
     "<app:a><zo:restore xmlns:zo='http://d3odiv.zo/xmlns/restore/1' token='aa'/></app:a>"
     "</app:info></metadata>",
     "<app:a/>", "token",
     {"dropped domain/metadata/app:info/app:a/zo:restore (the agent's own restore mark)"}},
    {"restore mark, an attribute", TOP,
     "<metadata><app:info xmlns:app='http://example.org/app' "
     "xmlns:zo='http://d3odiv.zo/xmlns/restore/1' zo:token='aa' app:token='bb'>x</app:info>"
     "</metadata>",
     "app:token='bb'", "zo:token",
     {"dropped domain/metadata/app:info@zo:token (the agent's own restore mark)"}},
    // The mark of the point a VM is made of is the agent's too: a point's forged one
    // would answer a later request for another point.
    {"restored-from mark", TOP,
     "<metadata><zo:point xmlns:zo='http://d3odiv.zo/xmlns/restored-from/1' root='/exp' "
     "uuid='u' timestamp='t'/></metadata>",
     "", "restored-from", {"dropped domain/metadata/zo:point (the agent's own restore mark)"}},
    {"restored-from mark declared on metadata", TOP,
     "<metadata xmlns:f='http://d3odiv.zo/xmlns/restored-from/1'><f:point root='/exp' "
     "uuid='u' timestamp='t'/><app:info xmlns:app='http://example.org/app'>x</app:info>"
     "</metadata>",
     "<app:info xmlns:app='http://example.org/app'>x</app:info>", "restored-from",
     {"dropped domain/metadata/f:point (the agent's own restore mark)"}},
    {"restored-from mark, default namespace", TOP,
     "<metadata><point xmlns='http://d3odiv.zo/xmlns/restored-from/1' root='/exp' uuid='u' "
     "timestamp='t'/></metadata>",
     "", "restored-from", {"dropped domain/metadata/point (the agent's own restore mark)"}},
    {"restored-from attributes on another element", TOP,
     "<metadata><app:info xmlns:app='http://example.org/app' "
     "xmlns:f='http://d3odiv.zo/xmlns/restored-from/1' f:root='/exp'>x</app:info></metadata>",
     "<app:info xmlns:app='http://example.org/app'>x</app:info>", "f:root",
     {"dropped domain/metadata/app:info@f:root (the agent's own restore mark)"}},
    {"a restore element of another namespace", TOP,
     "<metadata><app:restore xmlns:app='http://d3odiv.zo/xmlns/restore/2' token='aa'/>"
     "</metadata>",
     "<app:restore xmlns:app='http://d3odiv.zo/xmlns/restore/2' token='aa'/>", "", {}},
    {"a restore element of no namespace", TOP, "<metadata><restore token='bb'/></metadata>",
     "<restore token='bb'/>", "", {}},
    {"real-time schedulers", TOP,
     "<cputune><shares>2048</shares><period>100000</period><quota>50000</quota>"
     "<vcpupin vcpu='0' cpuset='1'/><vcpusched vcpus='0' scheduler='fifo' priority='99'/>"
     "<iothreadsched iothreads='1' scheduler='rr' priority='99'/>"
     "<emulatorsched scheduler='fifo' priority='99'/></cputune>",
     "<vcpupin vcpu='0' cpuset='1'/>", "sched",
     {"dropped domain/cputune/vcpusched", "dropped domain/cputune/iothreadsched",
      "dropped domain/cputune/emulatorsched"}},
    // os.
    {"acpi table", OS, "<acpi><table type='slic'>/etc/shadow</table></acpi>", "",
     "/etc/shadow", {"!dropped domain/os/acpi"}},
    {"host smbios", OS, "<smbios mode='host'/>", "", "smbios",
     {"dropped domain/os/smbios (mode=host)"}},
    {"sysinfo smbios", OS, "<smbios mode='sysinfo'/>", "<smbios mode='sysinfo'/>", "", {}},
    {"listed loader", OS, "<loader readonly='yes' type='pflash'>/usr/share/OVMF/OVMF_CODE_4M.fd"
     "</loader>", "OVMF_CODE_4M.fd</loader>", "firmware=", {}},
    {"loader libvirt does not list", OS,
     "<loader readonly='yes' type='pflash'>/etc/passwd</loader>", "<os firmware='efi'>",
     "/etc/passwd",
     {"!rewrote domain/os/loader /etc/passwd (no firmware libvirt lists) to os firmware='efi'"}},
    {"nvram from the document (new vm)", OS, "<nvram>/etc/shadow</nvram>", "", "/etc/shadow",
     {"!dropped domain/os/nvram (/etc/shadow, not this VM's own)"}},
    {"nvram that is this request's copy", OS,
     "<nvram template='/etc/shadow'>/var/lib/libvirt/qemu/nvram/"
     "11111111-2222-3333-4444-555555555555_VARS.fd</nvram>",
     "_VARS.fd</nvram>", "/etc/shadow",
     {"!dropped domain/os/nvram@template /etc/shadow (libvirt takes the firmware's own)"}},
    {"nvram of the original vm named after its uuid", OS,
     "<nvram>/var/lib/libvirt/qemu/nvram/11111111-2222-3333-4444-555555555555_VARS.fd</nvram>",
     "_VARS.fd</nvram>", "", {}, false},
    {"nvram of the original vm with the firmware's template", OS,
     "<nvram template='/usr/share/OVMF/OVMF_VARS_4M.fd' templateFormat='raw'>"
     "/var/lib/libvirt/qemu/nvram/11111111-2222-3333-4444-555555555555_VARS.fd</nvram>",
     "_VARS.fd</nvram>", "template",
     {"!dropped domain/os/nvram@template /usr/share/OVMF/OVMF_VARS_4M.fd (libvirt takes the "
      "firmware's own)"}, false},
    {"nvram of another vm", OS, "<nvram>/var/lib/libvirt/qemu/nvram/vm2_VARS.fd</nvram>", "",
     "vm2", {"!dropped domain/os/nvram (/var/lib/libvirt/qemu/nvram/vm2_VARS.fd, not this VM's "
             "own)"}, false},
    {"nvram of the original vm elsewhere", OS,
     "<nvram>/var/lib/libvirt/qemu/nvram/../../../../etc/shadow</nvram>", "", "shadow",
     {"!dropped domain/os/nvram (/var/lib/libvirt/qemu/nvram/../../../../etc/shadow, not this "
      "VM's own)"}, false},
    {"kernel outside a pool takes its companions", OS,
     "<cmdline>ro</cmdline><kernel>/boot/vmlinuz</kernel><initrd>/pool/boot/initrd</initrd>"
     "<dtb>/pool/boot/dtb</dtb>", "", "/boot",
     {"!dropped domain/os/cmdline (its kernel was dropped)",
      "!dropped domain/os/kernel (/boot/vmlinuz is no pool volume and not below a "
      "BootFileDirs directory)",
      "!dropped domain/os/initrd (its kernel was dropped)",
      "!dropped domain/os/dtb (its kernel was dropped)"}},
    {"command line without a kernel", OS, "<cmdline>ro</cmdline>", "", "cmdline",
     {"!dropped domain/os/cmdline (no kernel)"}},
    {"kernel in a pool", OS,
     "<kernel>/pool/boot/vmlinuz</kernel><initrd>/etc/initrd</initrd><cmdline>ro</cmdline>",
     "<cmdline>ro</cmdline>", "/etc/initrd",
     {"!dropped domain/os/initrd (/etc/initrd is no pool volume and not below a BootFileDirs "
      "directory)"}},
    {"initrd on another domain's disk", OS,
     "<kernel>/pool/boot/vmlinuz</kernel><initrd>/pool/other.img</initrd><cmdline>ro</cmdline>",
     "<kernel>/pool/boot/vmlinuz</kernel>", "other.img",
     {"!dropped domain/os/initrd (/pool/other.img is a disk of another domain)"}},
    {"dtb on another domain's disk", OS,
     "<kernel>/pool/boot/vmlinuz</kernel><dtb>/pool/other.img</dtb>",
     "<kernel>/pool/boot/vmlinuz</kernel>", "other.img",
     {"!dropped domain/os/dtb (/pool/other.img is a disk of another domain)"}},
    {"kernel on another domain's disk takes its companions", OS,
     "<kernel>/pool/other.img</kernel><initrd>/pool/boot/initrd</initrd><cmdline>ro</cmdline>",
     "", "/pool/",
     {"!dropped domain/os/kernel (/pool/other.img is a disk of another domain)",
      "!dropped domain/os/initrd (its kernel was dropped)",
      "!dropped domain/os/cmdline (its kernel was dropped)"}},
    {"init of a container", OS, "<init>/bin/sh</init>", "", "/bin/sh",
     {"!dropped domain/os/init"}},
    // devices.
    {"listed emulator", DEVICES, "<emulator>/usr/bin/qemu-system-x86_64</emulator>",
     "<emulator>", "", {}},
    {"emulator libvirt does not list", DEVICES, "<emulator>/tmp/evil</emulator>", "",
     "/tmp/evil",
     {"!dropped domain/devices/emulator (/tmp/evil is no emulator libvirt lists)"}},
    {"disk on a restored volume", DEVICES,
     "<disk type='file' device='disk'><driver name='qemu' type='raw' cache='none'/>"
     "<source file='/pool/new_base.qcow2' startupPolicy='optional'/>"
     "<backingStore type='file'><source file='/etc/x'/></backingStore>"
     "<target dev='vda' bus='virtio'/></disk>",
     "<driver name='qemu' type='qcow2' cache='none'/>\n"
     "      <source file='/pool/new_base.qcow2'/>\n      <backingStore/>", "/etc/x",
     {"rewrote domain/devices/disk vda driver type raw to qcow2"}},
    {"disk without a type on a restored volume", DEVICES,
     "<disk device='disk'><source file='/pool/new_base.qcow2'/><target dev='vda'/></disk>",
     "<driver name='qemu' type='qcow2'/>", "", {}},
    {"second disk on a host file", DEVICES,
     "<disk type='file' device='disk'><source file='/etc/passwd'/><target dev='vdb'/>"
     "<serial>x</serial></disk>", "", "/etc/passwd",
     {"!dropped domain/devices/disk[type=file] (disk vdb on /etc/passwd, not a volume this "
      "recovery restored)"}},
    {"lun on the host's disk", DEVICES,
     "<disk type='block' device='lun' rawio='yes'><source dev='/dev/vda'/><target dev='sda'/>"
     "</disk>", "", "/dev/vda",
     {"!dropped domain/devices/disk[type=block] (disk sda on /dev/vda, not a volume this "
      "recovery restored)"}},
    {"network disk", DEVICES,
     "<disk type='network' device='disk'><source protocol='nbd' name='x'/><target dev='vdc'/>"
     "</disk>", "", "nbd", {"!dropped domain/devices/disk[type=network] (disk vdc)"}},
    {"cdrom on a host file", DEVICES,
     "<disk type='file' device='cdrom'><source file='/etc/shadow'/><target dev='hdc'/>"
     "<readonly/></disk>", "device='cdrom'", "/etc/shadow",
     {"!rewrote domain/devices/disk hdc on /etc/shadow to an empty cdrom drive (not a pool "
      "volume)"}},
    {"cdrom on a pool volume", DEVICES,
     "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>"
     "<source file='/pool/install.iso'/><target dev='hdc'/><readonly/></disk>",
     "<source file='/pool/install.iso'/>\n      <backingStore/>", "", {}},
    {"cdrom on another domain's disk", DEVICES,
     "<disk type='file' device='cdrom'><source file='/pool/other.img'/><target dev='hdc'/>"
     "<readonly/></disk>", "<readonly/>", "other.img",
     {"!rewrote domain/devices/disk hdc on /pool/other.img to an empty cdrom drive (a disk "
      "of another domain)"}},
    {"disk with another domain's secret", DEVICES,
     "<disk type='file' device='disk'><source file='/pool/new_base.qcow2'/><target dev='vda'/>"
     "<encryption format='luks'><secret type='passphrase' "
     "uuid='aaaaaaaa-0000-0000-0000-000000000002'/></encryption></disk>",
     "<source file='/pool/new_base.qcow2'/>", "encryption",
     {"!dropped domain/devices/disk vda encryption (secret aaaaaaaa-0000-0000-0000-000000000002 "
      "is not this volume's own)"}},
    {"disk with a secret named by another volume's usage", DEVICES,
     "<disk type='file' device='disk'><source file='/pool/new_base.qcow2'/><target dev='vda'/>"
     "<encryption format='luks'><secret type='passphrase' usage='/pool/other.img'/>"
     "</encryption></disk>", "<source file='/pool/new_base.qcow2'/>", "encryption",
     {"!dropped domain/devices/disk vda encryption (secret /pool/other.img is not this "
      "volume's own)"}},
    {"disk with another domain's secret inside its source", DEVICES,
     "<disk type='file' device='disk'><source file='/pool/new_base.qcow2'>"
     "<encryption format='luks'><secret type='passphrase' "
     "uuid='aaaaaaaa-0000-0000-0000-000000000002'/></encryption></source>"
     "<target dev='vda'/></disk>",
     "<source file='/pool/new_base.qcow2'/>", "encryption",
     {"!dropped domain/devices/disk vda source encryption (secret "
      "aaaaaaaa-0000-0000-0000-000000000002 is not this volume's own)"}},
    {"disk with its volume's own secret inside its source", DEVICES,
     "<disk type='file' device='disk'><source file='/pool/new_base.qcow2'>"
     "<encryption format='luks'><secret type='passphrase' "
     "uuid='aaaaaaaa-0000-0000-0000-000000000001'/></encryption></source>"
     "<target dev='vda'/></disk>",
     "<source file='/pool/new_base.qcow2'>\n        <encryption format='luks'>\n"
     "          <secret type='passphrase' uuid='aaaaaaaa-0000-0000-0000-000000000001'/>",
     "", {}},
    {"disk with its volume's own secret", DEVICES,
     "<disk type='file' device='disk'><source file='/pool/new_base.qcow2'/><target dev='vda'/>"
     "<encryption format='luks'><secret type='passphrase' "
     "uuid='aaaaaaaa-0000-0000-0000-000000000001'/></encryption></disk>",
     "<encryption format='luks'>\n        <secret type='passphrase' "
     "uuid='aaaaaaaa-0000-0000-0000-000000000001'/>", "", {}},
    {"writable floppy on a pool volume", DEVICES,
     "<disk type='file' device='floppy'><driver name='qemu' type='qcow2'/>"
     "<source file='/pool/install.iso'/><target dev='fda'/></disk>",
     "<readonly/>", "qcow2",
     {"rewrote domain/devices/disk fda to read-only",
      "rewrote domain/devices/disk fda driver type qcow2 to raw"}},
    {"filesystem passthrough of /", DEVICES,
     "<filesystem type='mount' accessmode='passthrough'><source dir='/'/><target dir='r'/>"
     "</filesystem>", "", "filesystem", {"!dropped domain/devices/filesystem[type=mount]"}},
    {"serial into a host file", DEVICES,
     "<serial type='file'><source path='/etc/x.log'/><target port='0'/></serial>", "",
     "/etc/x.log", {"!dropped domain/devices/serial[type=file]"}},
    {"pty console with its live terminal and a log file", DEVICES,
     "<console type='pty' tty='/dev/pts/3'><source path='/dev/pts/3'/><log file='/etc/x.log'/>"
     "<target type='serial' port='0'/><alias name='serial0'/></console>",
     "<console type='pty'>", "/dev/pts/3", {"dropped domain/devices/console/log"}},
    {"guest agent channel on a host path", DEVICES,
     "<channel type='unix'><source mode='bind' path='/etc/sock'/>"
     "<target type='virtio' name='org.qemu.guest_agent.0'/></channel>",
     "<source mode='bind'/>", "/etc/sock",
     {"rewrote domain/devices/channel/source without its path /etc/sock"}},
    {"guest agent channel on libvirt's socket", DEVICES,
     "<channel type='unix'><source mode='bind' path='/var/lib/libvirt/qemu/channel/target/"
     "domain-7-vm1/org.qemu.guest_agent.0'/><target type='virtio' "
     "name='org.qemu.guest_agent.0' state='connected'/></channel>",
     "<source mode='bind'/>", "domain-7", {}},
    {"spice channel", DEVICES,
     "<channel type='spicevmc'><target type='virtio' name='com.redhat.spice.0'/></channel>",
     "spicevmc", "", {}},
    {"serial on a unix socket", DEVICES,
     "<serial type='unix'><source mode='bind' path='/run/x'/></serial>", "", "/run/x",
     {"!dropped domain/devices/serial[type=unix]"}},
    {"vnc on a network listener (new vm)", DEVICES,
     "<graphics type='vnc' port='5900' autoport='yes' listen='0.0.0.0'>"
     "<listen type='address' address='0.0.0.0'/></graphics>",
     "<graphics type='vnc' port='5900' autoport='yes'/>", "0.0.0.0",
     {"!dropped domain/devices/graphics[type=vnc] listen 0.0.0.0 (not this VM's own on this "
      "host)"}},
    {"spice on libvirt's default address", DEVICES,
     "<graphics type='spice' autoport='yes'><listen type='address'/><image compression='off'/>"
     "</graphics>", "<image compression='off'/>", "", {}},
    {"vnc listening nowhere", DEVICES,
     "<graphics type='vnc' autoport='yes'><listen type='none'/></graphics>",
     "<listen type='none'/>", "", {}},
    {"vnc on a socket", DEVICES,
     "<graphics type='vnc' socket='/etc/vnc'><listen type='socket' socket='/etc/vnc'/>"
     "</graphics>", "", "graphics",
     {"!dropped domain/devices/graphics[type=vnc] (listens on a socket)"}},
    {"vnc on a fixed port and websocket", DEVICES,
     "<graphics type='vnc' port='5901' autoport='no' websocket='5701'/>",
     "<graphics type='vnc' autoport='yes' websocket='-1'/>", "57",
     {"!rewrote domain/devices/graphics[type=vnc] port 5901, websocket 5701 to ones libvirt "
      "assigns (a fixed port is host-wide)"}},
    {"spice on fixed ports without autoport", DEVICES,
     "<graphics type='spice' port='5903' tlsPort='5904'/>",
     "<graphics type='spice' autoport='yes'/>", "590",
     {"!rewrote domain/devices/graphics[type=spice] port 5903, tlsPort 5904 to ones libvirt "
      "assigns (a fixed port is host-wide)"}},
    {"vnc on assigned ports with a fixed websocket", DEVICES,
     "<graphics type='vnc' port='5905' autoport='yes' websocket='5702'/>",
     "<graphics type='vnc' port='5905' autoport='yes' websocket='-1'/>", "5702",
     {"!rewrote domain/devices/graphics[type=vnc] websocket 5702 to ones libvirt assigns (a "
      "fixed port is host-wide)"}},
    {"vnc on assigned ports", DEVICES,
     "<graphics type='vnc' port='-1' autoport='yes' websocket='-1'/>",
     "<graphics type='vnc' port='-1' autoport='yes' websocket='-1'/>", "", {}},
    {"sdl graphics", DEVICES, "<graphics type='sdl' display=':0' xauth='/root/.Xauthority'/>",
     "", "Xauthority", {"!dropped domain/devices/graphics[type=sdl]"}},
    {"bridge interface with scripts and live state", DEVICES,
     "<interface type='bridge'><source bridge='br0'/><script path='/etc/evil'/>"
     "<downscript path='/etc/evil2'/><backend tap='/dev/net/tun' vhost='/dev/vhost-net'/>"
     "<rom file='/etc/rom'/><target dev='vnet9'/><model type='virtio'/>"
     "<alias name='net0'/></interface>",
     "<source bridge='br0'/>", "/etc/",
     {"dropped domain/devices/interface/script", "dropped domain/devices/interface/downscript",
      "dropped domain/devices/interface/backend", "dropped domain/devices/interface/rom@file"}},
    {"interface with another domain's mac", DEVICES,
     "<interface type='network'><mac address='52:54:00:00:00:02'/><source network='default'/>"
     "<model type='virtio'/></interface>", "<source network='default'/>", "52:54:00",
     {"!rewrote domain/devices/interface mac 52:54:00:00:00:02 to a new one (another domain "
      "has it)"}},
    {"interface with a mac of its own", DEVICES,
     "<interface type='network'><mac address='52:54:00:00:00:01'/><source network='default'/>"
     "</interface>", "<mac address='52:54:00:00:00:01'/>", "", {}},
    {"switch port and vlan of another port", DEVICES,
     "<interface type='bridge'><source bridge='ovsbr0'/><virtualport type='openvswitch'>"
     "<parameters interfaceid='09b11c53-8b5c-4eeb-8f00-d84eaa0aaa4f'/></virtualport>"
     "<vlan><tag id='4000'/></vlan><model type='virtio'/></interface>",
     "<virtualport type='openvswitch'/>", "4000",
     {"!dropped domain/devices/interface/virtualport/parameters (not this VM's own on this "
      "host)",
      "!dropped domain/devices/interface/vlan (not this VM's own on this host)"}},
    {"network interface with its live port", DEVICES,
     "<interface type='network'><source network='default' portid='0c3c' bridge='virbr0'/>"
     "<target dev='vnet0'/><model type='virtio'/></interface>",
     "<source network='default'/>", "virbr0", {}},
    {"direct interface in passthrough mode", DEVICES,
     "<interface type='direct'><source dev='eth0' mode='passthrough'/></interface>", "",
     "eth0", {"!dropped domain/devices/interface[type=direct] (mode passthrough)"}},
    {"direct interface in bridge mode", DEVICES,
     "<interface type='direct'><source dev='eth0' mode='bridge'/><target dev='macvtap0'/>"
     "</interface>", "<source dev='eth0' mode='bridge'/>", "macvtap", {}},
    {"ethernet interface", DEVICES,
     "<interface type='ethernet'><script path='/etc/evil'/></interface>", "", "/etc/evil",
     {"!dropped domain/devices/interface[type=ethernet]"}},
    {"vhostuser interface", DEVICES,
     "<interface type='vhostuser'><source type='unix' path='/run/x' mode='client'/>"
     "</interface>", "", "/run/x", {"!dropped domain/devices/interface[type=vhostuser]"}},
    {"user interface", DEVICES,
     "<interface type='user'><mac address='52:54:00:00:00:01'/><model type='virtio'/>"
     "</interface>", "", "interface",
     {"!dropped domain/devices/interface[type=user] (mac 52:54:00:00:00:01, user-mode "
      "networking: its guest reaches the host's loopback services)"}},
    {"user interface on passt", DEVICES,
     "<interface type='user'><backend type='passt' logFile='/etc/x'/></interface>", "",
     "interface",
     {"!dropped domain/devices/interface[type=user] (user-mode networking: its guest reaches "
      "the host's loopback services)"}},
    {"user interface of an original vm that has none now", DEVICES,
     "<interface type='user'><model type='virtio'/></interface>", "", "interface",
     {"!dropped domain/devices/interface[type=user] (user-mode networking: its guest reaches "
      "the host's loopback services)"}, false},
    {"audio into a file", DEVICES, "<audio id='1' type='file' path='/etc/x.wav'/>"
     "<sound model='ich9'><audio id='1'/></sound>", "<sound model='ich9'/>", "/etc/x.wav",
     {"!dropped domain/devices/audio[type=file]", "dropped domain/devices/sound/audio"}},
    {"spice audio", DEVICES, "<audio id='1' type='spice'/>", "<audio id='1' type='spice'/>", "",
     {}},
    {"nvdimm on a host file", DEVICES,
     "<memory model='nvdimm'><source><path>/etc/shadow</path></source>"
     "<target><size unit='MiB'>8</size></target></memory>", "", "/etc/shadow",
     {"!dropped domain/devices/memory (model=nvdimm)"}},
    {"dimm", DEVICES,
     "<memory model='dimm'><target><size unit='MiB'>8</size><node>0</node></target></memory>",
     "<memory model='dimm'>", "", {}},
    {"rng on a host device", DEVICES,
     "<rng model='virtio'><backend model='random'>/etc/shadow</backend></rng>",
     "<backend model='random'>/dev/urandom</backend>", "/etc/shadow",
     {"rewrote domain/devices/rng/backend /etc/shadow to /dev/urandom"}},
    {"rng through egd", DEVICES,
     "<rng model='virtio'><backend model='egd' type='file'><source path='/etc/x'/></backend>"
     "</rng>", "", "/etc/x", {"!dropped domain/devices/rng (backend egd)"}},
    {"tpm passthrough", DEVICES,
     "<tpm model='tpm-tis'><backend type='passthrough'><device path='/dev/tpm0'/></backend></tpm>",
     "", "/dev/tpm0", {"!dropped domain/devices/tpm (backend passthrough)"}},
    {"tpm emulator", DEVICES,
     "<tpm model='tpm-crb'><backend type='emulator' version='2.0'/></tpm>",
     "<backend type='emulator' version='2.0'/>", "", {}},
    {"tpm with another domain's secret", DEVICES,
     "<tpm model='tpm-crb'><backend type='emulator' version='2.0'>"
     "<encryption secret='cccccccc-0000-0000-0000-000000000002'/></backend></tpm>",
     "<backend type='emulator' version='2.0'/>", "encryption",
     {"!dropped domain/devices/tpm/backend/encryption (secret "
      "cccccccc-0000-0000-0000-000000000002 is another domain's)"}},
    {"tpm with a secret no other domain names", DEVICES,
     "<tpm model='tpm-crb'><backend type='emulator' version='2.0'>"
     "<encryption secret='cccccccc-0000-0000-0000-000000000001'/></backend></tpm>",
     "<encryption secret='cccccccc-0000-0000-0000-000000000001'/>", "", {}},
    {"hostdev", DEVICES,
     "<hostdev mode='subsystem' type='usb'><source><vendor id='0x1'/></source></hostdev>", "",
     "hostdev", {"!dropped domain/devices/hostdev[type=usb]"}},
    {"evdev input", DEVICES, "<input type='evdev'><source dev='/dev/input/event0'/></input>", "",
     "/dev/input", {"!dropped domain/devices/input[type=evdev]"}},
    {"tablet", DEVICES, "<input type='tablet' bus='usb'/>", "<input type='tablet' bus='usb'/>",
     "", {}},
    {"video with a render node", DEVICES,
     "<video><model type='virtio'><acceleration accel3d='yes' rendernode='/dev/dri/x'/></model>"
     "<driver name='vhostuser'/></video>", "accel3d='yes'", "/dev/dri",
     {"dropped domain/devices/video/model/acceleration@rendernode",
      "dropped domain/devices/video/driver (name=vhostuser)"}},
    {"controller, watchdog, balloon", DEVICES,
     "<controller type='usb' model='qemu-xhci'/><watchdog model='i6300esb' action='reset'/>"
     "<memballoon model='virtio'/>", "<watchdog model='i6300esb' action='reset'/>", "", {}},
    {"watchdog that dumps", DEVICES, "<watchdog model='i6300esb' action='dump'/>",
     "<watchdog model='i6300esb' action='reset'/>", "dump",
     {"!rewrote domain/devices/watchdog action dump to reset (no memory dump into the host's "
      "dump directory)"}},
    {"vsock on a fixed address", DEVICES,
     "<vsock model='virtio'><cid auto='no' address='3'/></vsock>",
     "<vsock model='virtio'>\n      <cid auto='yes'/>", "address='3'",
     {"!rewrote domain/devices/vsock cid 3 to one libvirt assigns (a fixed address is "
      "host-wide)"}},
    {"vsock on an assigned address", DEVICES,
     "<vsock model='virtio'><cid auto='yes' address='5'/></vsock>", "<cid auto='yes'/>",
     "address='5'", {}},
    {"usb redirected from the spice client", DEVICES,
     "<redirdev bus='usb' type='spicevmc'><address type='usb' bus='0' port='2'/></redirdev>"
     "<redirdev bus='usb' type='spicevmc'/>",
     "<redirdev bus='usb' type='spicevmc'>\n      <address type='usb' bus='0' port='2'/>\n"
     "    </redirdev>\n    <redirdev bus='usb' type='spicevmc'/>", "", {}},
    {"shmem, smartcard, redirdev over tcp", DEVICES,
     "<shmem name='x'/><smartcard mode='host'/><redirdev bus='usb' type='tcp'>"
     "<source mode='connect' host='localhost' service='4000'/></redirdev>", "",
     "shmem",
     {"!dropped domain/devices/shmem", "!dropped domain/devices/smartcard",
      "!dropped domain/devices/redirdev[type=tcp]"}},
};

// Runs the table. Every row checks the same things: the result is not empty, the wanted text is
// there, the unwanted text is not, and the log is exactly as listed. Two further checks on the
// domain id and the namespaces hold for each row without being written in it.
TEST(DomainFilterTest, EachElementIsKeptDroppedOrRewrittenWithEachChangeLoggedOnce) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.label);
    // A new host for each row, so that nothing one row made the filter ask or set can answer for
    // the next.
    FakeHost host;
    std::vector<D3ODivDefinitionChange> changes;
    const std::string out =
        D3ODivFilterDomainXml(Domain(row.where, row.element), Args(row.new_vm), host, &changes);
    // A fatal check ends the whole test, so the rows after a failing one are not run. The checks
    // below only record a failure and let the table go on.
    ASSERT_NE(out, "");
    if (*row.must_have) {
      EXPECT_NE(out.find(row.must_have), std::string::npos) << out;
    }
    // The test for an empty string is needed here, because find() reports an empty text at
    // position 0 and the row would fail. For must_have it only saves a check that could not fail.
    if (*row.must_not_have) {
      EXPECT_EQ(out.find(row.must_not_have), std::string::npos) << out;
    }
    EXPECT_EQ(Texts(changes), std::vector<std::string>(row.changes.begin(), row.changes.end()));
    // The domain's live id goes without a word; namespace declarations go with the
    // names that used them.
    EXPECT_EQ(out.find("id='7'"), std::string::npos);
    // In a metadata row the first xmlns of the output has to be that of the app prefix. Where no
    // app element is left both searches find nothing, and the two equal npos values mean that no
    // declaration stayed behind. In all other rows there must be none at all.
    EXPECT_EQ(out.find("xmlns"), row.where == TOP && std::string(row.element).find("metadata") !=
                                         std::string::npos
                                     ? out.find("xmlns:app")
                                     : std::string::npos);
  }
}

// The restore mark's prefix declared on the domain element, which the filter does not
// write, names the mark all the same.
TEST(DomainFilterTest, ARestoreMarkDeclaredOnTheDomainGoesToo) {
  // Here the mark uses a prefix that metadata itself does not declare. The filter has to look the
  // prefix up on the domain element of the input, since its own output has no such declaration to
  // go by.
  FakeHost host;
  std::vector<D3ODivDefinitionChange> changes;
  std::string in = Domain(TOP, "<metadata><zo:restore token='aa'/></metadata>");
  // The six characters are the id attribute, which is put back together with the declaration. The
  // XML has to be built in two steps, as Domain() takes no attributes for the domain tag.
  in.replace(in.find("id='7'"), 6, "id='7' xmlns:zo='http://d3odiv.zo/xmlns/restore/1'");
  const std::string out = D3ODivFilterDomainXml(in, Args(true), host, &changes);
  ASSERT_NE(out, "");
  EXPECT_EQ(out.find("restore"), std::string::npos) << out;
  EXPECT_EQ(Texts(changes), std::vector<std::string>{
                                "dropped domain/metadata/zo:restore (the agent's own restore mark)"});
}

// The restored-from mark's prefix declared on the domain element, under another prefix
// or as the domain's default namespace: the mark goes all the same. Another
// application's prefix declared there stays usable: it is declared on metadata.
TEST(DomainFilterTest, ARestoredFromMarkDeclaredOnTheDomainGoesToo) {
  // The namespace is what makes an element the mark. The cases below bind it to a prefix, to no
  // prefix, and to one prefix that is bound anew further down, so a filter that went by the
  // spelling x: or by the name point would fail one of them.
  const std::string ns = "http://d3odiv.zo/xmlns/restored-from/1";
  struct Case {
    const char* what;
    // The attribute name alone, "xmlns:x" or "xmlns"; the loop adds the namespace as its value.
    // With plain xmlns the unprefixed point element in metadata is in the mark's namespace by
    // inheritance.
    const char* declared;  // on the domain element
    const char* metadata;
    // The single change expected, with the path as the document spells it. In the last case
    // x:point means another namespace by then and must not be listed; y:point, which declares the
    // mark's namespace itself, is the one that goes.
    const char* dropped;
  } const kCases[] = {
      {"a prefix", "xmlns:x", "<x:point root='/exp' uuid='u' timestamp='t'/>",
       "dropped domain/metadata/x:point (the agent's own restore mark)"},
      {"the default namespace", "xmlns", "<point root='/exp' uuid='u' timestamp='t'/>",
       "dropped domain/metadata/point (the agent's own restore mark)"},
      {"redeclared below", "xmlns:x",
       "<app:i xmlns:app='http://example.org/app' xmlns:x='http://example.org/x'>"
       "<x:point root='/a'/><y:point xmlns:y='http://d3odiv.zo/xmlns/restored-from/1'/>"
       "</app:i>",
       "dropped domain/metadata/app:i/y:point (the agent's own restore mark)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    std::vector<D3ODivDefinitionChange> changes;
    // A harmless note with a prefix declared on the domain is added to each case. It shows that
    // removing the mark does not take along the neighbours, nor the declarations these still need.
    std::string in = Domain(TOP, std::string("<metadata>") + c.metadata +
                                     "<k:note>kept</k:note></metadata>");
    // Both declarations go onto the domain tag: k for the note and the case's own for the mark's
    // namespace. The filter writes neither there, so whatever is still used has to be declared
    // further down.
    in.replace(in.find("id='7'"), 6,
               "id='7' xmlns:k='http://example.org/k' " + std::string(c.declared) + "='" + ns +
                   "'");
    const std::string out = D3ODivFilterDomainXml(in, Args(true), host, &changes);
    ASSERT_NE(out, "");
    // The namespace must be gone as a whole, from the mark and from any declaration moved to
    // metadata. A declaration carried along without a user would still show here.
    EXPECT_EQ(out.find("restored-from"), std::string::npos) << out;
    EXPECT_EQ(out.find("timestamp"), std::string::npos) << out;
    EXPECT_EQ(Texts(changes), std::vector<std::string>{c.dropped});
    // The complete start tag, so k is the only prefix declared on metadata. Without that
    // declaration the note would be kept with a prefix nobody binds, and the definition would no
    // longer be well-formed for a namespace-aware parser.
    EXPECT_NE(out.find("<metadata xmlns:k='http://example.org/k'>"), std::string::npos) << out;
    EXPECT_NE(out.find("<k:note>kept</k:note>"), std::string::npos) << out;
  }
  // The x prefix redeclared for another namespace below keeps its element.
  FakeHost host;
  // The same redeclaration without a mark beside it: x is the mark's namespace on the domain and
  // example.org's inside app:i. The inner binding counts, so x:point is an ordinary element there
  // and has to survive.
  std::string in = Domain(TOP, "<metadata><app:i xmlns:app='http://example.org/app' "
                               "xmlns:x='http://example.org/x'><x:point root='/a'/></app:i>"
                               "</metadata>");
  in.replace(in.find("id='7'"), 6, "id='7' xmlns:x='" + ns + "'");
  // The list of changes may be null when only the resulting text matters, as here and in several
  // tests below.
  const std::string out = D3ODivFilterDomainXml(in, Args(true), host, nullptr);
  EXPECT_NE(out.find("<x:point root='/a'/>"), std::string::npos) << out;
}

// As many declarations and marks as a full-size definition holds: every mark goes, the
// other elements keep their order, and only the prefixes metadata uses are declared on it.
TEST(DomainFilterTest, ManyNamespacesAndMarksAreSortedOutInOnePass) {
  // Large enough that searching all declarations again for each element would be felt as a slow
  // test. The test measures no time itself; it checks that the result is still right at this size.
  const int kPrefixes = 20000;
  std::string declarations;
  std::string metadata = "<metadata>";
  for (int i = 0; i < kPrefixes; ++i) {
    const std::string p = "p" + std::to_string(i);
    // Every prefix gets a namespace of its own, with the same number in both, so that a
    // declaration paired with the wrong namespace can be told from the right one below.
    declarations += " xmlns:" + p + "='http://example.org/" + std::to_string(i) + "'";
    // Every other prefix used, every third element the agent's restore mark.
    if (i % 2 == 0) metadata += "<" + p + ":e n='" + std::to_string(i) + "'/>";
    // Each mark declares its own prefix, unlike the p prefixes that come from the domain tag. For
    // i = 0, 6, 12 and so on a mark directly follows a used element, so kept and dropped elements
    // are closely mixed.
    if (i % 3 == 0) metadata += "<zo:restore xmlns:zo='http://d3odiv.zo/xmlns/restore/1'/>";
  }
  std::string in = Domain(TOP, metadata + "</metadata>");
  in.replace(in.find("id='7'"), 6, "id='7'" + declarations);
  FakeHost host;
  std::vector<D3ODivDefinitionChange> changes;
  const std::string out = D3ODivFilterDomainXml(in, Args(true), host, &changes);
  ASSERT_NE(out, "");
  EXPECT_EQ(out.find("restore"), std::string::npos);
  // One change for each mark. The marks stand at i = 0, 3, up to 19998, which makes 6667, and
  // (20000 + 2) / 3 rounds down to the same number.
  EXPECT_EQ(changes.size(), static_cast<size_t>((kPrefixes + 2) / 3));
  // Each search starts where the last element was found, so an element that moved ahead of its
  // predecessor is not found and fails the test. It also spares going through the whole output for
  // each of the 10000 names.
  size_t at = 0;
  for (int i = 0; i < kPrefixes; i += 2) {
    const std::string p = "p" + std::to_string(i);
    at = out.find("<" + p + ":e n='" + std::to_string(i) + "'/>", at);
    ASSERT_NE(at, std::string::npos) << p;
  }
  // Cuts out the start tag of metadata up to its first ">". The values declared here contain no
  // such character, so the cut falls at the end of the tag, and a declaration on an element below
  // cannot be mistaken for one on metadata.
  const size_t open = out.find("<metadata");
  const std::string tag = out.substr(open, out.find('>', open) - open);
  // The first and last used prefix are declared, p0 and p19998, both even. Their odd neighbours p1
  // and p19999 are not. The "=" after the name is needed, or p1 would also be found in p10.
  EXPECT_NE(tag.find(" xmlns:p0='http://example.org/0'"), std::string::npos);
  EXPECT_NE(tag.find(" xmlns:p19998='http://example.org/19998'"), std::string::npos);
  EXPECT_EQ(tag.find(" xmlns:p1="), std::string::npos);
  EXPECT_EQ(tag.find(" xmlns:p19999="), std::string::npos);
}

// The document's word on formats and backing files counts for nothing: it says raw for a qcow2
// image and names a host file below it. The result is built from the list of volumes, whose
// formats were checked when the chain was.
TEST(DomainFilterTest, ARestoredDiskNamesItsWholeChainWithTheCheckedFormats) {
  FakeHost host;
  D3ODivDefineArgs args = Args(true);
  // One disk with two backing files, listed from the one next to the top down to the base. The
  // order matters, because each file becomes the backing store of the one before it.
  args.volumes = {{"/exp/vm_top.qcow2", "qcow2",
                   {{"/exp/vm_mid.qcow2", "qcow2"}, {"/exp/vm_base.img", "raw"}}}};
  const std::string out = D3ODivFilterDomainXml(
      Domain(DEVICES, "<disk type='file' device='disk'><driver name='qemu' type='raw'/>"
                      "<source file='/exp/vm_top.qcow2'/><backingStore type='file'>"
                      "<format type='qcow2'/><source file='/etc/shadow'/></backingStore>"
                      "<target dev='vda' bus='virtio'/></disk>"),
      args, host, nullptr);
  // The expected text is the entire disk element. Each backing file lies one level deeper than the
  // one above, with its format before its source, and the empty backingStore at the bottom ends
  // the chain. It tells libvirt that the base has nothing below it, so no header is probed for
  // more.
  EXPECT_NE(out.find("    <disk type='file' device='disk'>\n"
                     "      <driver name='qemu' type='qcow2'/>\n"
                     "      <source file='/exp/vm_top.qcow2'/>\n"
                     "      <backingStore type='file'>\n"
                     "        <format type='qcow2'/>\n"
                     "        <source file='/exp/vm_mid.qcow2'/>\n"
                     "        <backingStore type='file'>\n"
                     "          <format type='raw'/>\n"
                     "          <source file='/exp/vm_base.img'/>\n"
                     "          <backingStore/>\n"
                     "        </backingStore>\n"
                     "      </backingStore>\n"
                     "      <target dev='vda' bus='virtio'/>\n"
                     "    </disk>\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("/etc/shadow"), std::string::npos);
}

// Three disks under two rules. A restored volume is given to the first disk that names it, and a
// disk on any other file stays only if libvirt's definition of this VM has that file now. The disk
// vdc is filtered three times with only the request changed.
TEST(DomainFilterTest, AVolumeServesOneDiskAndTheOriginalVmKeepsItsOwnDisks) {
  FakeHost host;
  // The disks vda and vdb name the same file; two writable disks on one image would damage it, so
  // only the first may stay. The disk vdc claims raw for a file that libvirt will be shown to have
  // as qcow2.
  const std::string disks =
      "<disk type='file' device='disk'><source file='/pool/new_base.qcow2'/><target dev='vda'/>"
      "</disk><disk type='file' device='disk'><source file='/pool/new_base.qcow2'/>"
      "<target dev='vdb'/></disk><disk type='file' device='disk'>"
      "<driver name='qemu' type='raw'/><source file='/vms/data.qcow2'/>"
      "<target dev='vdc'/></disk>";
  D3ODivDefineArgs args = Args(false);
  // No current definition is set yet. Restoring the original VM does not by itself give a document
  // a claim to a file, so vdc is dropped here.
  const std::string out = D3ODivFilterDomainXml(Domain(DEVICES, disks), args, host, nullptr);
  EXPECT_NE(out.find("'vda'"), std::string::npos);
  EXPECT_EQ(out.find("'vdb'"), std::string::npos);
  EXPECT_EQ(out.find("/vms/data.qcow2"), std::string::npos);
  // The same disk stays when libvirt's current definition of the VM holds it, in the
  // format libvirt has for it; its chain stays libvirt's.
  args.current_xml = "<domain><name>vm1</name><uuid>11111111-2222-3333-4444-555555555555</uuid>"
                     "<devices><disk type='file' device='disk'><driver name='qemu' "
                     "type='qcow2'/><source file='/vms/data.qcow2'/><target dev='vdc'/></disk>"
                     "</devices></domain>";
  // The driver type comes from the current definition, qcow2, against the document's raw. The
  // expected text goes from source straight to target, so unlike on a restored volume no
  // backingStore is written.
  const std::string kept = D3ODivFilterDomainXml(Domain(DEVICES, disks), args, host, nullptr);
  EXPECT_NE(kept.find("<driver name='qemu' type='qcow2'/>\n      <source file='/vms/data.qcow2'/>"
                      "\n      <target dev='vdc'/>"),
            std::string::npos)
      << kept;
  // A peer's XML naming the path does not count: only libvirt's current definition.
  args.current_xml.clear();
  args.new_vm = true;
  EXPECT_EQ(D3ODivFilterDomainXml(Domain(DEVICES, disks), args, host, nullptr).find("data.qcow2"),
            std::string::npos);
}

// The document describes a domain with another name, uuid, console address and variables file. The
// tests then ask what the original VM keeps of its own, first with libvirt's current definition at
// hand, then with the uuid alone, and at last with neither.
TEST(DomainFilterTest, TheOriginalVmIsDefinedOnlyAsItselfWithItsOwnConsoleAndVariables) {
  // Stands only in the document. It may appear in the log as the value that was replaced, but not
  // in any definition the filter returns.
  const std::string kOther = "99999999-2222-3333-4444-555555555555";
  // A document naming another domain, with its console and variables file.
  const std::string document =
      "<domain type='qemu'><name>other</name><uuid>" + kOther + "</uuid>"
      "<os><type arch='x86_64'>hvm</type><nvram>/var/lib/libvirt/qemu/nvram/other_VARS.fd"
      "</nvram></os><devices><graphics type='vnc' autoport='yes'>"
      "<listen type='address' address='0.0.0.0'/><listen type='address' address='127.0.0.1'/>"
      "</graphics><disk type='file' device='cdrom'><source file='/pool/install.iso'/>"
      "<target dev='hdc'/><readonly/></disk></devices></domain>";
  struct Case {
    const char* label;
    // What libvirt has for the VM now. From it come the name, the uuid, and the listen addresses
    // the VM may keep; without it only the uuid of the request is known.
    std::string current_xml;
    std::string vm_uuid;
    std::vector<std::string> must_have;
    std::vector<std::string> changes;
  };
  const Case cases[] = {
      {"libvirt's current definition",
       "<domain><name>vm1</name><uuid>" + std::string(kUuid) + "</uuid><os>"
       "<nvram>/var/lib/libvirt/qemu/nvram/vm1_VARS.fd</nvram></os><devices>"
       "<graphics type='vnc' listen='127.0.0.1'><listen type='address' address='127.0.0.1'/>"
       "</graphics></devices></domain>",
       "",
       {"<name>vm1</name>", "<uuid>" + std::string(kUuid) + "</uuid>",
        "<listen type='address' address='127.0.0.1'/>"},
       {"!rewrote domain/name other to vm1", "!rewrote domain/uuid " + kOther + " to " + kUuid,
        "!dropped domain/os/nvram (/var/lib/libvirt/qemu/nvram/other_VARS.fd, not this VM's "
        "own)",
        "!dropped domain/devices/graphics[type=vnc] listen 0.0.0.0 (not this VM's own on this "
        "host)"}},
      {"no current definition: the request's uuid", "", kUuid,
       {"<name>other</name>", "<uuid>" + std::string(kUuid) + "</uuid>"},
       {"!rewrote domain/uuid " + kOther + " to " + kUuid,
        "!dropped domain/os/nvram (/var/lib/libvirt/qemu/nvram/other_VARS.fd, not this VM's "
        "own)",
        "!dropped domain/devices/graphics[type=vnc] listen 0.0.0.0, 127.0.0.1 (not this VM's "
        "own on this host)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHost host;
    // Built from nothing rather than by Args(), which would fill in a uuid, a volume and a
    // variables file. The first case must have no uuid in the request, so that the one in the
    // result can only come from the current definition.
    D3ODivDefineArgs args;
    args.new_vm = false;
    args.current_xml = c.current_xml;
    args.vm_uuid = c.vm_uuid;
    std::vector<D3ODivDefinitionChange> changes;
    const std::string out = D3ODivFilterDomainXml(document, args, host, &changes);
    for (const std::string& text : c.must_have) EXPECT_NE(out.find(text), std::string::npos) << out;
    // Searched for in the whole text, not only in the uuid element, as the document's identity
    // must not survive anywhere.
    EXPECT_EQ(out.find(kOther), std::string::npos) << out;
    EXPECT_EQ(Texts(changes), c.changes);
    // Another domain's disks are asked for with the VM's own uuid left out.
    EXPECT_EQ(host.asked_own, kUuid);
  }
  // Without either, the VM's own uuid is unknown: nothing is defined.
  FakeHost host;
  // In place and without a uuid, the only identity left is the one the document claims. Defining
  // it would overwrite whichever domain has that uuid, so the filter gives an empty result instead
  // of a definition.
  D3ODivDefineArgs args;
  args.new_vm = false;
  EXPECT_EQ(D3ODivFilterDomainXml(document, args, host, nullptr), "");
}

TEST(DomainFilterTest, BootFilesStayWhereTheyGiveTheVmNothingNew) {
  // A VM booted from host files (direct kernel boot). What the VM of its uuid boots from
  // now gives it nothing new, by identity (a link to the same file counts, the same
  // spelling of a file that is gone does not): the original VM restored in place keeps
  // it, a new VM beside it too unless another domain has the file as a disk. So does a
  // file below a BootFileDirs directory. Anything else is held to the pool rule.
  const std::string kPoint = "99999999-2222-3333-4444-555555555555";
  // The document's boot files in most cases. The initrd and the command line only mean something
  // with the kernel, which is why losing the kernel takes both along while losing the initrd takes
  // nothing.
  const std::string boot =
      "<kernel>/boot/vmlinuz</kernel><initrd>/boot/initrd.img</initrd><cmdline>ro quiet</cmdline>";
  // The definition the document is compared with. It names the same kernel and initrd but no
  // command line, so the command line in the result comes from the document and not from here.
  const std::string current =
      "<domain><name>vm1</name><uuid>" + std::string(kUuid) + "</uuid><os>"
      "<type arch='x86_64'>hvm</type><kernel>/boot/vmlinuz</kernel>"
      "<initrd>/boot/initrd.img</initrd></os><devices/></domain>";
  // Files with no entry among the identities below. They can stay only through the list of allowed
  // boot files, which keeps this rule apart from the one on the VM's present files.
  const std::string allowed =
      "<kernel>/var/lib/libvirt/boot/vmlinuz</kernel><initrd>/var/lib/libvirt/boot/initrd"
      "</initrd><cmdline>ro quiet</cmdline>";
  struct Case {
    const char* label;
    bool new_vm;
    std::string current_xml;  // the original VM's, or for a new VM the point's VM's
    std::string document_os;
    // Whether the kernel and the command line are in the result. It says nothing on the initrd,
    // which can be dropped with the kernel kept; those cases show it in their list of changes.
    bool kept;
    std::vector<std::string> changes;
    // Put into the host's other_disks when not empty. It outweighs both other rules: a new VM
    // loses a kernel that the point's VM boots from, and an initrd below an allowed directory goes
    // too.
    std::string other_disk = "";  // a file another domain has as a disk
  };
  const std::vector<std::string> dropped = {
      "!dropped domain/os/kernel (/boot/vmlinuz is no pool volume and not below a BootFileDirs "
      "directory)",
      "!dropped domain/os/initrd (its kernel was dropped)",
      "!dropped domain/os/cmdline (its kernel was dropped)"};
  // The cases change one thing at a time: the spelling of the path, who may change a link on the
  // way, new or original VM, and what the current definition says. So "/var/lib/boot-link/vmlinuz"
  // stays as another name of the kernel in use, while "/boot/vmlinuz-old" goes although it lies in
  // the same directory.
  const Case cases[] = {
      {"the files it boots from now", false, current, boot, true, {}},
      {"another name of the same files", false, current,
       "<kernel>/var/lib/boot-link/vmlinuz</kernel><initrd>/var/lib/boot-link/initrd.img"
       "</initrd><cmdline>ro quiet</cmdline>",
       true, {}},
      {"a new vm beside the point's vm", true, current, boot, true, {}},
      {"a new vm beside it by another name", true, current,
       "<kernel>/var/lib/boot-link/vmlinuz</kernel><initrd>/var/lib/boot-link/initrd.img"
       "</initrd><cmdline>ro quiet</cmdline>",
       true, {}},
      {"its files through a link others may change", false, current,
       "<kernel>/tmp/boot-link/vmlinuz</kernel><initrd>/tmp/boot-link/initrd.img"
       "</initrd><cmdline>ro quiet</cmdline>",
       false,
       {"!dropped domain/os/kernel (/tmp/boot-link/vmlinuz is no pool volume and not below a "
        "BootFileDirs directory)",
        "!dropped domain/os/initrd (its kernel was dropped)",
        "!dropped domain/os/cmdline (its kernel was dropped)"}},
      {"a new vm, the point's vm not defined", true, "", boot, false, dropped},
      {"a new vm beside it, the kernel another domain's disk", true, current, boot, false,
       {"!dropped domain/os/kernel (/boot/vmlinuz is a disk of another domain)",
        "!dropped domain/os/initrd (its kernel was dropped)",
        "!dropped domain/os/cmdline (its kernel was dropped)"},
       "/boot/vmlinuz"},
      {"a vm that boots from its disks now", false,
       "<domain><name>vm1</name><uuid>" + std::string(kUuid) + "</uuid><devices/></domain>", boot,
       false, dropped},
      {"a kernel the vm does not boot from now", false, current,
       "<kernel>/boot/vmlinuz-old</kernel><initrd>/boot/initrd.img</initrd>"
       "<cmdline>ro quiet</cmdline>",
       false,
       {"!dropped domain/os/kernel (/boot/vmlinuz-old is no pool volume and not below a "
        "BootFileDirs directory)",
        "!dropped domain/os/initrd (its kernel was dropped)",
        "!dropped domain/os/cmdline (its kernel was dropped)"}},
      {"its kernel, with an initrd it does not boot from now", false, current,
       "<kernel>/boot/vmlinuz</kernel><initrd>/etc/initrd</initrd><cmdline>ro quiet</cmdline>",
       true,
       {"!dropped domain/os/initrd (/etc/initrd is no pool volume and not below a BootFileDirs "
        "directory)"}},
      {"files below a BootFileDirs directory, new vm", true, "", allowed, true, {}},
      {"files below a BootFileDirs directory, undefined original", false, "", allowed, true, {}},
      {"an initrd below it that another domain has as a disk", true, "", allowed, true,
       {"!dropped domain/os/initrd (/var/lib/libvirt/boot/initrd is a disk of another domain)"},
       "/var/lib/libvirt/boot/initrd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHost host;
    // Equal strings stand for one file. The kernel has three names here, /boot, /var/lib/boot-link
    // and /tmp/boot-link, all with the same identity, so the differing outcomes for them cannot
    // come from the file itself.
    host.identities = {{"/boot/vmlinuz", "8:1:100"}, {"/boot/initrd.img", "8:1:101"},
                       {"/var/lib/boot-link/vmlinuz", "8:1:100"},
                       {"/var/lib/boot-link/initrd.img", "8:1:101"},
                       {"/tmp/boot-link/vmlinuz", "8:1:100"},
                       {"/tmp/boot-link/initrd.img", "8:1:101"},
                       {"/boot/vmlinuz-old", "8:1:99"}, {"/etc/initrd", "8:1:5"}};
    // Takes the steady identity from the two names below /tmp while the file is still found under
    // them. It is the only difference from the names below /var/lib/boot-link.
    host.loose_links = {"/tmp/boot-link/vmlinuz", "/tmp/boot-link/initrd.img"};
    host.allowed_boot_files = {"/var/lib/libvirt/boot/vmlinuz", "/var/lib/libvirt/boot/initrd"};
    if (!c.other_disk.empty()) host.other_disks.insert(c.other_disk);
    D3ODivDefineArgs args = Args(c.new_vm);
    // The same definition reaches the filter by two ways. For the original VM it is part of the
    // request; for a new one only the point's uuid is, and the filter has to look the domain up at
    // the host. An empty text leaves the host without an entry, so that domain is not defined.
    if (c.new_vm) {
      args.point_uuid = kPoint;
      if (!c.current_xml.empty()) host.domains[kPoint] = c.current_xml;
    } else {
      args.current_xml = c.current_xml;
    }
    std::vector<D3ODivDefinitionChange> changes;
    const std::string out = D3ODivFilterDomainXml(Domain(OS, c.document_os), args, host, &changes);
    ASSERT_NE(out, "");
    // The kernel and its command line have to share one fate. A command line left without its
    // kernel would fail here even if every log line were right.
    EXPECT_EQ(out.find("<kernel>") != std::string::npos, c.kept) << out;
    EXPECT_EQ(out.find("<cmdline>ro quiet</cmdline>") != std::string::npos, c.kept) << out;
    EXPECT_EQ(Texts(changes), c.changes);
  }
  // A file the current definition names that is gone now is nothing the VM has.
  FakeHost host;
  D3ODivDefineArgs args = Args(false);
  args.current_xml = current;
  EXPECT_EQ(D3ODivFilterDomainXml(Domain(OS, boot), args, host, nullptr).find("<kernel>"),
            std::string::npos);
}

TEST(DomainFilterTest, TheOriginalVmKeepsTheConsoleLogItWritesNow) {
  // A serial console logging to a file, and the console that mirrors it: restored in
  // place, the file the VM logs to now stays (by identity, with its append mode), and so
  // does the very path its definition names where no file is yet (qemu makes it); any
  // other file, or a new VM, loses both with the line as before.
  const std::string serial =
      "<serial type='file'><source path='%s' append='on'/><target type='isa-serial' port='0'>"
      "<model name='isa-serial'/></target></serial><console type='file'>"
      "<source path='%s' append='on'/><target type='serial' port='0'/></console>";
  // Fills in the two places one after the other: once the first "%s" is replaced, find() comes to
  // the second. The path itself must not contain "%s".
  const auto devices = [&](const std::string& path) {
    std::string text = serial;
    for (int i = 0; i < 2; ++i) text.replace(text.find("%s"), 2, path);
    return text;
  };
  // A current definition with the very devices the document has, logging to the given path. A case
  // can so make the path in libvirt's definition equal to the document's or different from it.
  const auto named = [&](const std::string& path) {
    return "<domain><name>vm1</name><uuid>" + std::string(kUuid) + "</uuid><devices>" +
           devices(path) + "</devices></domain>";
  };
  const std::string current = named("/var/log/vm1/console.log");
  // One line for each of the two devices. The console goes by the same rule as the serial port, so
  // neither may stay when the other is dropped.
  const std::vector<std::string> dropped = {"!dropped domain/devices/serial[type=file]",
                                            "!dropped domain/devices/console[type=file]"};
  struct Case {
    const char* label;
    bool new_vm;
    std::string current_xml;
    std::string path;
    bool kept;
  };
  // Two ways to be kept: the path leads to the file now logged to, or it is the exact path of the
  // current definition and nothing lies there yet. The second needs the same spelling: gone.log
  // does not exist either, but the definition names console.log, so it is dropped.
  const Case cases[] = {
      {"the file it logs to now", false, current, "/var/log/vm1/console.log", true},
      {"another name of that file", false, current, "/var/log/vm1-link/console.log", true},
      {"that file through a link others may change", false, current,
       "/tmp/vm1-link/console.log", false},
      {"a host file", false, current, "/etc/shadow", false},
      {"a file that is not there", false, current, "/var/log/vm1/gone.log", false},
      {"the path it names, no file made yet", false, named("/var/log/vm1/new.log"),
       "/var/log/vm1/new.log", true},
      {"the path it names, a link lying there", false, named("/var/log/vm1/link.log"),
       "/var/log/vm1/link.log", false},
      {"the path it names, no file made yet, through a link others may change", false,
       named("/tmp/vm1-link/new.log"), "/tmp/vm1-link/new.log", false},
      {"the path it names, no file made yet, for a new vm", true,
       named("/var/log/vm1/new.log"), "/var/log/vm1/new.log", false},
      {"a vm that logs nowhere now", false,
       "<domain><name>vm1</name><uuid>" + std::string(kUuid) + "</uuid><devices/></domain>",
       "/var/log/vm1/console.log", false},
      {"a new vm", true, current, "/var/log/vm1/console.log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHost host;
    host.identities = {{"/var/log/vm1/console.log", "8:1:300"},
                       {"/var/log/vm1-link/console.log", "8:1:300"},
                       {"/tmp/vm1-link/console.log", "8:1:300"}, {"/etc/shadow", "8:1:2"}};
    // The second path has no identity, so it would pass for a file not made yet if only files were
    // looked at. Being named through a link others may change, it could lead anywhere by the time
    // qemu opens it.
    host.loose_links = {"/tmp/vm1-link/console.log", "/tmp/vm1-link/new.log"};
    // A name with no file behind it but not free either. Writing through such a link would create
    // the file wherever it points, so the case with link.log has to be dropped.
    host.links = {"/var/log/vm1/link.log"};
    D3ODivDefineArgs args = Args(c.new_vm);
    // Given to new VMs too, unlike in the boot test. The cases for a new VM thus have a matching
    // current definition and an existing file, and still lose the log, since two VMs would write
    // to one file.
    args.current_xml = c.current_xml;
    std::vector<D3ODivDefinitionChange> changes;
    const std::string out =
        D3ODivFilterDomainXml(Domain(DEVICES, devices(c.path)), args, host, &changes);
    ASSERT_NE(out, "");
    const std::string source = "<source path='" + c.path + "' append='on'/>";
    // The source has to be found twice, as the serial port and the console both carry it. One
    // alone counts as not kept, so a filter that saved just one of the two would fail the cases
    // that expect both.
    size_t at = out.find(source);
    EXPECT_EQ(at != std::string::npos && out.find(source, at + 1) != std::string::npos, c.kept)
        << out;
    // The model lies deep inside the serial port's target. Finding it shows that a kept device
    // passes with its children, and in the dropped cases that nothing of it stays behind.
    EXPECT_EQ(out.find("<model name='isa-serial'/>") != std::string::npos, c.kept) << out;
    EXPECT_EQ(Texts(changes), c.kept ? std::vector<std::string>{} : dropped);
  }
}

TEST(DomainFilterTest, ASnapshotIsKeptOnlyWithWhatItSavedInsideTheImages) {
  // libvirt's own description of a snapshot, one part changed per row: what it saved
  // inside the images is kept with its domain filtered; a file of its own, a disk the
  // restored VM lacks or a broken description is not.
  const std::string disk =
      "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>"
      "<source file='%s'/><target dev='vda' bus='virtio'/></disk>";
  // Builds a snapshot description from the part that varies, what was saved, and the path of its
  // disk. The serial port into a host file and the cookie are in every one, as text that must be
  // gone from any snapshot that is kept.
  const auto snapshot = [&](const std::string& saved, const std::string& disk_path) {
    std::string d = disk;
    d.replace(d.find("%s"), 2, disk_path);
    return "<domainsnapshot><name>s2</name><description>before the upgrade</description>"
           "<state>shutoff</state><parent><name>s1</name></parent>"
           "<creationTime>1765000000</creationTime>" + saved +
           Domain(DEVICES, d + "<serial type='file'><source path='/etc/x.log'/></serial>") +
           "<cookie><cpu/></cookie></domainsnapshot>";
  };
  // The accepted form: no memory file, vda saved inside its image, hdc not part of the snapshot.
  // The cases that are refused replace this text or the path of the disk.
  const std::string internal = "<memory snapshot='no'/><disks><disk name='vda' "
                               "snapshot='internal'/><disk name='hdc' snapshot='no'/></disks>";
  struct Case {
    const char* label;
    std::string xml;
    // Maps each snapshot that is not kept to its parent. The filter follows it from the parent the
    // description names until it reaches a name that is not in the map, or an empty one, which
    // means that no ancestor is left.
    std::map<std::string, std::string> gone;
    const char* why;     // "" when kept
    const char* parent;  // kept: the parent it names ("" none)
  };
  // With s1 mapped to s0, the snapshot hangs below s0. With s0 mapped to nothing as well, it
  // becomes a root. The loop s1, s0, s1 has to end with no parent too, instead of being followed
  // for good.
  const Case cases[] = {
      {"an internal snapshot", snapshot(internal, kVolume), {}, "", "s1"},
      {"its parent not kept", snapshot(internal, kVolume), {{"s1", "s0"}}, "", "s0"},
      {"no ancestor kept", snapshot(internal, kVolume), {{"s1", "s0"}, {"s0", ""}}, "", ""},
      {"ancestors in a loop", snapshot(internal, kVolume), {{"s1", "s0"}, {"s0", "s1"}}, "", ""},
      {"memory in a file", snapshot("<memory snapshot='external' file='/etc/shadow'/>"
                                    "<disks><disk name='vda' snapshot='internal'/></disks>",
                                    kVolume),
       {}, "it saved the memory to a file of its own", ""},
      {"an external disk", snapshot("<memory snapshot='no'/><disks><disk name='vda' "
                                    "snapshot='external'><source file='/etc/shadow'/></disk>"
                                    "</disks>", kVolume),
       {}, "its disk vda was saved to a file of its own", ""},
      {"no disk saved", snapshot("<memory snapshot='no'/><disks><disk name='vda' "
                                 "snapshot='no'/></disks>", kVolume),
       {}, "it holds no disk", ""},
      {"its disk on a host file", snapshot(internal, "/etc/shadow"), {},
       "its disk vda is none the restored VM has", ""},
      {"no description", "<domain/>", {}, "its description cannot be read", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHost host;
    // The request lists kVolume as restored and has no current definition. A snapshot on any other
    // file, such as /etc/shadow, therefore finds no disk of the restored VM to belong to.
    const D3ODivKeptSnapshot kept = D3ODivFilterSnapshotXml(c.xml, Args(false), host, c.gone);
    EXPECT_EQ(kept.why, c.why);
    // A refused snapshot has a reason and no XML, so a caller cannot define it by accident. The
    // fields checked below are only looked at for a kept one.
    if (*c.why != 0) {
      EXPECT_EQ(kept.xml, "");
      continue;
    }
    EXPECT_EQ(kept.name, "s2");
    // The field gives the parent as the description had it, even when that one is not kept. Only
    // the XML names the replacement, which is checked separately below.
    EXPECT_EQ(kept.parent, "s1");
    // Only the disks the snapshot saved, each with its image. The drive hdc is described with
    // snapshot='no' and so is not among them.
    EXPECT_EQ(kept.images, (std::vector<std::pair<std::string, std::string>>{{"vda", kVolume}}));
    const std::string parent =
        *c.parent != 0 ? "<parent>\n    <name>" + std::string(c.parent) + "</name>\n  </parent>"
                       : "";
    // This check carries the case without a parent. The expected text is empty then, and the
    // search for it in the next line succeeds whatever the XML holds.
    EXPECT_EQ(kept.xml.find("<parent>") != std::string::npos, *c.parent != 0) << kept.xml;
    EXPECT_NE(kept.xml.find(parent), std::string::npos) << kept.xml;
    for (const char* part : {"<name>s2</name>", "<description>before the upgrade</description>",
                             "<state>shutoff</state>", "<creationTime>1765000000</creationTime>",
                             "<memory snapshot='no'/>", "<disk name='vda' snapshot='internal'/>",
                             "<disk name='hdc' snapshot='no'/>", "<source file='/pool/new_base.qcow2'/>"}) {
      EXPECT_NE(kept.xml.find(part), std::string::npos) << part << "\n" << kept.xml;
    }
    for (const char* gone : {"/etc/x.log", "serial", "cookie"}) {
      EXPECT_EQ(kept.xml.find(gone), std::string::npos) << gone << "\n" << kept.xml;
    }
  }
}

TEST(DomainFilterTest, TheRestoredVmKeepsTheSnapshotsItsImageHoldsAndACurrentOne) {
  // The tree s1 > s2 > s3 with a branch s1 > b1, as libvirt lists it (parents first);
  // each row: the snapshots the restored image holds and the one current before. One
  // taken after the point is dropped, its children hang below what is kept, and a
  // dropped current one leaves its nearest kept ancestor current.
  const auto described = [](const std::string& name, const std::string& parent) {
    return "<domainsnapshot><name>" + name + "</name>" +
           (parent.empty() ? "" : "<parent><name>" + parent + "</name></parent>") +
           "<memory snapshot='no'/><disks><disk name='vda' snapshot='internal'/></disks>" +
           Domain(DEVICES, std::string("<disk type='file' device='disk'><driver name='qemu' "
                                       "type='qcow2'/><source file='") +
                               kVolume + "'/><target dev='vda' bus='virtio'/></disk>") +
           "</domainsnapshot>";
  };
  // The order is part of the input: each parent stands before its children, and the kept list is
  // expected in the same order. Defining a child before its parent would leave it without the one
  // it names.
  const std::vector<std::pair<std::string, std::string>> tree = {
      {"s1", ""}, {"s2", "s1"}, {"b1", "s1"}, {"s3", "s2"}};
  struct Case {
    const char* label;
    std::vector<std::string> held;
    const char* current;  // before the restore ("" none)
    std::vector<std::string> kept;
    const char* kept_current;
  };
  // When s3 was current and the image holds s1 and b1, the search goes from s3 over s2 to s1. A
  // sibling is not taken: with b1 dropped, s1 becomes current and not s2. Where nothing was
  // current, nothing becomes so.
  const Case cases[] = {
      {"all held", {"s1", "s2", "b1", "s3"}, "s2", {"s1", "s2", "b1", "s3"}, "s2"},
      {"the current one after the point", {"s1", "s2", "b1"}, "s3", {"s1", "s2", "b1"}, "s2"},
      {"its parent after the point too", {"s1", "b1"}, "s3", {"s1", "b1"}, "s1"},
      {"a current branch dropped", {"s1", "s2", "s3"}, "b1", {"s1", "s2", "s3"}, "s1"},
      {"a parent dropped, its child kept", {"s1", "s3"}, "s3", {"s1", "s3"}, "s3"},
      {"none held", {}, "s3", {}, ""},
      {"none current", {"s1", "s2"}, "", {"s1", "s2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<D3ODivVmSnapshot> listed;
    for (const auto& one : tree) {
      listed.push_back({one.first, described(one.first, one.second), one.first == c.current});
    }
    FakeHost host;
    // Stands in for reading the snapshot names out of an image, and succeeds for the restored
    // volume only. The reason is set on success as well, so the result and not the text has to
    // tell the two apart.
    const auto read = [&](const std::string& path, std::vector<std::string>* names,
                          std::string* why) {
      *names = c.held;
      *why = "no such image";
      return path == kVolume;
    };
    const std::vector<D3ODivVmSnapshot> kept =
        D3ODivSnapshotsKept(kUuid, listed, Args(false), host, read, "");
    std::vector<std::string> names;
    // The names of all snapshots marked current are joined. Two of them, say s1 and s2, would give
    // "s1s2" and fail, so the comparison also checks that there is at most one.
    std::string current;
    for (const D3ODivVmSnapshot& one : kept) {
      names.push_back(one.name);
      if (one.current) current += one.name;
    }
    EXPECT_EQ(names, c.kept);
    EXPECT_EQ(current, c.kept_current);
  }
}

TEST(DomainFilterTest, TheOriginalVmKeepsOnlyTheIdentitiesTowardsTheHostItHasNow) {
  // Its switch port, VLAN, fixed vsock address, user-mode interface, fixed console
  // ports, TPM secret and disk secret (in the source form), as libvirt writes them.
  const std::string own =
      "<interface type='bridge'><source bridge='ovsbr0'/><virtualport type='openvswitch'>"
      "<parameters interfaceid='09b11c53-8b5c-4eeb-8f00-d84eaa0aaa4f'/></virtualport>"
      "<vlan><tag id='4000'/></vlan></interface><vsock model='virtio'>"
      "<cid auto='no' address='3'/></vsock><interface type='user'><model type='virtio'/>"
      "</interface><graphics type='vnc' port='5901' autoport='no' websocket='5701'/>"
      "<tpm model='tpm-crb'><backend type='emulator' version='2.0'>"
      "<encryption secret='cccccccc-0000-0000-0000-000000000002'/></backend></tpm>";
  // SecretVolume() knows no volume for this secret, so the host's answer does not make it the
  // volume's own. It can stay only because the VM's current definition uses it for this disk.
  const std::string disk =
      "<disk type='file' device='disk'><source file='/pool/new_base.qcow2'><encryption "
      "format='luks'><secret type='passphrase' uuid='bbbbbbbb-0000-0000-0000-000000000001'/>"
      "</encryption></source><target dev='vda'/></disk>";
  struct Case {
    const char* label;
    std::string current_devices;
    std::vector<std::string> changes;
  };
  // The first current definition has the same devices in another order, the disk last, so what is
  // compared cannot depend on position. In the second one the console's websocket 5701 is still
  // the same and only the port differs, so the log names port 5901 alone.
  const Case cases[] = {
      {"libvirt has them for this VM now", own + disk, {}},
      {"libvirt has other ones",
       "<interface type='bridge'><source bridge='ovsbr0'/><virtualport type='openvswitch'>"
       "<parameters interfaceid='11111111-8b5c-4eeb-8f00-d84eaa0aaa4f'/></virtualport>"
       "<vlan><tag id='10'/></vlan></interface><vsock model='virtio'><cid auto='yes'/></vsock>"
       "<graphics type='vnc' port='5902' autoport='no' websocket='5701'/>",
       {"!dropped domain/devices/disk vda source encryption (secret "
        "bbbbbbbb-0000-0000-0000-000000000001 is not this volume's own)",
        "!dropped domain/devices/interface/virtualport/parameters (not this VM's own on this "
        "host)",
        "!dropped domain/devices/interface/vlan (not this VM's own on this host)",
        "!rewrote domain/devices/vsock cid 3 to one libvirt assigns (a fixed address is "
        "host-wide)",
        "!dropped domain/devices/interface[type=user] (user-mode networking: its guest reaches "
        "the host's loopback services)",
        "!rewrote domain/devices/graphics[type=vnc] port 5901 to ones libvirt assigns (a fixed "
        "port is host-wide)",
        "!dropped domain/devices/tpm/backend/encryption (secret "
        "cccccccc-0000-0000-0000-000000000002 is another domain's)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHost host;
    D3ODivDefineArgs args = Args(false);
    args.current_xml = "<domain><name>vm1</name><uuid>" + std::string(kUuid) +
                       "</uuid><devices>" + c.current_devices + "</devices></domain>";
    std::vector<D3ODivDefinitionChange> changes;
    // The disk stands first in the document and so its change is first in the expected list.
    const std::string out =
        D3ODivFilterDomainXml(Domain(DEVICES, disk + own), args, host, &changes);
    EXPECT_EQ(Texts(changes), c.changes);
    // All or nothing: with no changes every identity has to be in the result, and in the other
    // case none of them may be. A piece that was logged as dropped but still written would show
    // here.
    const bool kept = c.changes.empty();
    for (const char* text : {"interfaceid='09b11c53", "<tag id='4000'/>", "address='3'",
                             "uuid='bbbbbbbb-0000-0000-0000-000000000001'",
                             "<interface type='user'>", "port='5901'",
                             "secret='cccccccc-0000-0000-0000-000000000002'"}) {
      EXPECT_EQ(out.find(text) != std::string::npos, kept) << text << "\n" << out;
    }
  }
}

TEST(DomainFilterTest, AnEncryptedVolumeWithoutItsOwnSecretIsNotDefined) {
  // The encryption under the disk and inside its source: one rule.
  const std::string encryption =
      "<encryption format='luks'><secret type='passphrase' uuid='%s'/></encryption>";
  // The same disk with the encryption as a child of the disk and as a child of its source. Both
  // spellings are in use with libvirt, and a rule that looked at only one would miss a wrong
  // secret in the other.
  const std::string forms[] = {
      "<disk type='file' device='disk'><source file='/pool/new_base.qcow2'/><target dev='vda'/>" +
          encryption + "</disk>",
      "<disk type='file' device='disk'><source file='/pool/new_base.qcow2'>" + encryption +
          "</source><target dev='vda'/></disk>"};
  for (const std::string& disk : forms) {
    for (const char* secret : {kOwnSecret, kOtherSecret}) {
      SCOPED_TRACE(disk + " " + secret);
      FakeHost host;
      // This is what sets the test apart from the table. There the volume counts as plain, and a
      // wrong secret costs the disk only its encryption element. Here the image really is
      // encrypted, and a disk without its key would show the guest ciphertext as if it were its
      // data.
      host.encrypted = kVolume;
      std::string element = disk;
      element.replace(element.find("%s"), 2, secret);
      const std::string out =
          D3ODivFilterDomainXml(Domain(DEVICES, element), Args(true), host, nullptr);
      // With the right secret the definition comes out with the secret in it. With the other one
      // there is no definition at all, as dropping just the element would leave a VM that cannot
      // read its disk.
      if (std::string(secret) == kOwnSecret) {
        EXPECT_NE(out.find(kOwnSecret), std::string::npos) << out;
      } else {
        EXPECT_EQ(out, "");
      }
    }
  }
}

TEST(DomainFilterTest, FirmwareIsAskedForTheDomainsOwnKindAndBrokenInputGivesNothing) {
  FakeHost host;
  D3ODivDefineArgs args;
  // The result is of no interest, only what the filter asked on the way. The loader's path is one
  // the host does not list, so the question has to be put with the domain's type and architecture
  // before the loader can be rewritten.
  D3ODivFilterDomainXml(Domain(OS, "<loader type='pflash'>/x</loader>"), args, host, nullptr);
  EXPECT_EQ(host.asked_type, "qemu");
  EXPECT_EQ(host.asked_arch, "x86_64");
  // Nothing at all, text that is no XML, a domain without a name, and XML with another root
  // element. Each gives an empty string, which is how the filter reports that there is nothing to
  // define.
  for (const char* text :
       {"", "not xml", "<domain><uuid>x</uuid></domain>", "<pool><name>p</name></pool>"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(D3ODivFilterDomainXml(text, args, host, nullptr), "");
  }
}

TEST(DomainFilterTest, ChainVolumesAreTheFilesTheRecoveryWrites) {
  // A chain of two, listed from the top image to its base. Both paths are in /old, so that a
  // result with another directory can only come from the prefix given to the call.
  D3ODivDisk top, base;
  top._path = "/old/top.qcow2";
  top._disk_type = "qcow2";
  base._path = "/old/base.img";
  base._disk_type = "raw";
  const D3ODivDiskChainList chains = {{top, base}};
  // Flattens volumes into lines of "path:format", with each backing file indented by two spaces
  // below its volume. A backing file listed as a volume of its own would thus give a different
  // text.
  const auto paths = [](const std::vector<D3ODivRestoredVolume>& volumes) {
    std::vector<std::string> out;
    for (const auto& v : volumes) {
      out.push_back(v.path + ":" + v.format);
      for (const auto& f : v.backing) out.push_back("  " + f.path + ":" + f.format);
    }
    return out;
  };
  // Without the third argument a chain comes down to one file, under the base's name and in the
  // base's format, raw, and not the qcow2 of its top. An empty prefix leaves the path as it was.
  EXPECT_EQ(paths(D3ODivChainVolumes(chains, "")), std::vector<std::string>{"/old/base.img:raw"});
  // The prefix takes the place of the directory and goes straight before the file name:
  // "/pool/web_" and "base.img" give "/pool/web_base.img".
  EXPECT_EQ(paths(D3ODivChainVolumes(chains, "/pool/web_")),
            std::vector<std::string>{"/pool/web_base.img:raw"});
  // With the third argument set, every file of the chain is written. The top becomes the volume,
  // with its own format, and the base its backing file; the prefix applies to both, so no path
  // leads back to /old.
  EXPECT_EQ(paths(D3ODivChainVolumes(chains, "/root/web_", true)),
            (std::vector<std::string>{"/root/web_top.qcow2:qcow2", "  /root/web_base.img:raw"}));
}

}  // namespace
