// OS-mount recovery's inputs: the reader of vm_build.xml and the template domain made
// into the new VM's definition.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bl_markup.h"
#include "d3odiv_agent_op_os_mount.h"
#include "zo_test_support.h"

namespace {

// A template as libvirt writes a domain: title, NVRAM, a CPU of its own, a disk and a
// cdrom between other devices, an interface on a network with a MAC.
std::string Template(const std::string& vcpu = "2", const std::string& machine = "pc") {
  // The amounts and names here differ from those Info() and Args() supply (32768 KiB against
  // 65536, tmpl against new), so a value left over from the template shows up in the result.
  return "<domain type='qemu'><name>tmpl</name><uuid>0b6c3d58-6f1e-4c59-8d0e-4c2f1a9e7d11</uuid>"
         "<title>t</title><memory unit='KiB'>32768</memory>"
         "<currentMemory unit='KiB'>32768</currentMemory><vcpu placement='static'>" + vcpu +
         "</vcpu><os><type arch='x86_64' machine='" + machine + "'>hvm</type>"
         "<nvram>/var/lib/libvirt/qemu/nvram/tmpl_VARS.fd</nvram></os>"
         "<features><acpi/></features><cpu mode='custom' match='exact'>"
         "<model fallback='forbid'>qemu64</model></cpu><devices>"
         "<emulator>/usr/bin/qemu-system-x86_64</emulator>"
         "<disk type='file' device='disk'><source file='/vms/t.qcow2'/>"
         "<target dev='vda' bus='virtio'/></disk>"
         "<disk type='file' device='cdrom'><source file='/iso/x.iso'/>"
         "<target dev='hdc' bus='ide'/></disk>"
         "<controller type='ide' index='0'/>"
         "<interface type='network'><mac address='52:54:00:00:00:01'/>"
         "<source network='default'/><model type='virtio'/></interface>"
         "</devices></domain>";
}

// Builds the description straight from its fields, as the reader of vm_build.xml would fill it.
// The memory is text in KiB, so 65536 is 64 MiB; the CPU count is text too, which lets a test pass
// one that is no number. The disks are bare file names in the order the new VM must get them.
OSToD3UMountRcvInfo Info(int os_type, const std::string& vcpu, std::vector<std::string> disks) {
  OSToD3UMountRcvInfo info;
  info._os_type = os_type;
  info._mem = "65536";
  info._vcpu = vcpu;
  info._disk_path = std::move(disks);
  return info;
}

// These values are what the tests look for in the result. The pool path, VM name and a disk's file
// name combine into its source: /nfs, new and a.qcow2 give /nfs/new_a.qcow2.
D3ODivOsMountXmlArgs Args() {
  D3ODivOsMountXmlArgs args;
  args.pool_path = "/nfs";
  args.vm_name = "new";
  args.new_vm_uuid = "11111111-2222-3333-4444-555555555555";
  args.vswitch = "br9";
  return args;
}

// The tag names of the elements directly inside the element at `path` ("domain/devices").
std::vector<std::string> Children(const std::string& doc, const std::vector<std::string>& path) {
  // The result is empty both when the path is missing and when the element has no children, so
  // compare it with a list that is not empty.
  bl::BlMarkup xml;
  std::vector<std::string> tags;
  if (!xml.SetDoc(doc)) return tags;
  xml.ResetPos();
  for (const std::string& tag : path) {
    // FindElem looks among the elements of the current level and IntoElem goes down one level.
    // Each tag of the path needs both, the last one too, as its children are what the loop below
    // lists.
    if (!xml.FindElem(tag) || !xml.IntoElem()) return tags;
  }
  while (xml.FindElem()) tags.push_back(xml.GetTagName());
  return tags;
}

// Attribute attr (or with attr "" the text) of the element at `path`.
std::string At(const std::string& doc, const std::vector<std::string>& path,
               const std::string& attr) {
  // A document that does not parse or a missing step gives "?", which keeps those failures apart
  // from an element whose text or attribute is empty.
  bl::BlMarkup xml;
  if (!xml.SetDoc(doc)) return "?";
  xml.ResetPos();
  for (size_t i = 0; i < path.size(); ++i) {
    if (!xml.FindElem(path[i])) return "?";
    // The last element is found but not entered, because GetData and GetAttrib read the element at
    // the current position. For domain/vcpu only domain is entered.
    if (i + 1 < path.size()) xml.IntoElem();
  }
  return attr.empty() ? xml.GetData() : xml.GetAttrib(attr);
}

// The text without the line feeds the markup class puts between new elements.
std::string Flat(std::string text) {
  // The tests search for several neighbouring elements as one string, which a line feed between
  // them would break.
  text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
  return text;
}

// The search goes on one character after each match, so overlapping matches count as well.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(OsMountXml, TemplateBecomesTheClientsVm) {
  const std::string xml = Flat(
      D3ODivBuildOsMountDomainXml(Template(), Info(21, "1", {"a.qcow2", "b.qcow2"}), Args()));
  ASSERT_FALSE(xml.empty());
  EXPECT_NE(xml.find("<name>new</name>"), std::string::npos);
  EXPECT_NE(xml.find("<uuid>11111111-2222-3333-4444-555555555555</uuid>"), std::string::npos);
  EXPECT_EQ(xml.find("<title>"), std::string::npos);
  // The single quotes are the template's own: the element stays and only its text is replaced.
  // Elements the builder makes, such as the disks below, carry double quotes, so the quotes in
  // these strings are part of what is checked.
  EXPECT_NE(xml.find("<memory unit='KiB'>65536</memory>"), std::string::npos);
  EXPECT_NE(xml.find("<currentMemory unit='KiB'>65536</currentMemory>"), std::string::npos);
  // The bare word is searched for, which covers both the element and the path of the template's
  // variable file.
  EXPECT_EQ(xml.find("nvram"), std::string::npos);
  // The new disks stand where the template's last disk stood, in the description's order.
  EXPECT_EQ(Children(xml, {"domain", "devices"}),
            (std::vector<std::string>{"emulator", "disk", "disk", "controller", "interface"}));
  // The target comes from the disk's place in the list, hda for the first and hdb for the second,
  // on the IDE bus although the template's own disk was vda on virtio.
  EXPECT_NE(xml.find("<disk type=\"file\" device=\"disk\"><driver name=\"qemu\" type=\"qcow2\" "
                     "cache=\"none\"/><source file=\"/nfs/new_a.qcow2\"/>"
                     "<target dev=\"hda\" bus=\"ide\"/></disk>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<source file=\"/nfs/new_b.qcow2\"/><target dev=\"hdb\" bus=\"ide\"/>"),
            std::string::npos);
  // The cdrom is a disk element too and goes with the template's disk; the two disks in the list
  // above are both new.
  EXPECT_EQ(xml.find("x.iso"), std::string::npos);
  // The interface: a bridge on the requested switch, no MAC of the template's.
  EXPECT_EQ(xml.find("52:54:00:00:00:01"), std::string::npos);
  // The template's interface was of type network. Without a MAC in the definition libvirt
  // generates one, so the new VM does not share an address with the template.
  EXPECT_NE(xml.find("<interface type=\"bridge\">"), std::string::npos);
  EXPECT_NE(xml.find("<source bridge=\"br9\"/>"), std::string::npos);
}

TEST(OsMountXml, NothingOfHowTheTemplateBoots) {
  // A template that boots by direct kernel boot (an installer, say), its boot files
  // before and after its NVRAM.
  std::string tmpl = Template();
  // This text must match what Template() writes for its default machine. If it did not, find would
  // return npos and replace would throw, so a changed template cannot slip through here.
  const std::string os = "<os><type arch='x86_64' machine='pc'>hvm</type>";
  tmpl.replace(tmpl.find(os), os.size(),
               os + "<kernel>/var/lib/libvirt/boot/vmlinuz</kernel>"
                    "<initrd>/var/lib/libvirt/boot/initrd.img</initrd>"
                    "<dtb>/var/lib/libvirt/boot/board.dtb</dtb>");
  const std::string nvram = "</nvram>";
  // With boot elements on both sides of the NVRAM element, a removal that stopped at it would
  // leave the command line behind. The boot order has to survive, although it stands right after
  // an element that goes.
  tmpl.insert(tmpl.find(nvram) + nvram.size(),
              "<cmdline>console=ttyS0 inst.repo=x</cmdline><boot dev='hd'/>");
  const std::string xml = Flat(D3ODivBuildOsMountDomainXml(tmpl, Info(21, "1", {"a"}), Args()));
  ASSERT_FALSE(xml.empty());
  // The new VM boots from its own images, by the template's boot order.
  EXPECT_EQ(Children(xml, {"domain", "os"}), (std::vector<std::string>{"type", "boot"})) << xml;
  EXPECT_EQ(xml.find("/var/lib/libvirt/boot"), std::string::npos);
  EXPECT_EQ(xml.find("console=ttyS0"), std::string::npos);
}

TEST(OsMountXml, ClientTypeAndCpuCount) {
  struct Case {
    const char* label;
    int os_type;
    std::string template_vcpu, cpu_num;
    std::string vcpu_max, cpu_model, nic_model;
  };
  // The maximum is the larger of the template's count and the requested one: 2 and 1 give 2, 2 and
  // 4 give 4. The requested count becomes the current attribute. The CPU and card change between
  // types 21 and 22.
  const Case cases[] = {
      {"WIN10_X32 keeps the template's CPU and cards", 21, "2", "1", "2", "qemu64", "virtio"},
      {"WIN10_X64 gets the fixed CPU and e1000", 22, "2", "2", "2", "core2duo", "e1000"},
      {"a Linux type counts as above", 110, "1", "1", "1", "core2duo", "e1000"},
      {"more CPUs than the template's maximum raise it", 0, "2", "4", "4", "qemu64", "virtio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string xml = D3ODivBuildOsMountDomainXml(
        Template(c.template_vcpu), Info(c.os_type, c.cpu_num, {"a.qcow2"}), Args());
    ASSERT_FALSE(xml.empty());
    EXPECT_EQ(At(xml, {"domain", "vcpu"}, ""), c.vcpu_max);
    EXPECT_EQ(At(xml, {"domain", "vcpu"}, "current"), c.cpu_num);
    // At() reads the first match only, so a second CPU element beside the template's would go
    // unnoticed without this count. The space after the tag name keeps longer names that begin
    // with cpu out of it.
    EXPECT_EQ(Count(xml, "<cpu "), 1u) << xml;
    EXPECT_EQ(At(xml, {"domain", "cpu", "model"}, ""), c.cpu_model);
    EXPECT_EQ(At(xml, {"domain", "devices", "interface", "model"}, "type"), c.nic_model);
  }
  // The fixed CPU stands right after features.
  const std::string xml =
      Flat(D3ODivBuildOsMountDomainXml(Template(), Info(22, "1", {"a.qcow2"}), Args()));
  EXPECT_NE(xml.find("</features><cpu mode=\"custom\" match=\"exact\"><model fallback=\"allow\">"
                     "core2duo</model><vendor>Intel</vendor></cpu>"),
            std::string::npos)
      << xml;
}

// An empty string is how the builder reports failure. The inputs are more disks than the machine
// holds, no template, a template without devices, and a CPU count that is no number.
TEST(OsMountXml, UnusableInputGivesNoXml) {
  std::vector<std::string> many;
  for (int i = 0; i < 27; ++i) many.push_back("d" + std::to_string(i) + ".qcow2");
  EXPECT_TRUE(D3ODivBuildOsMountDomainXml(Template(), Info(0, "1", many), Args()).empty());
  EXPECT_TRUE(D3ODivBuildOsMountDomainXml("", Info(0, "1", {"a"}), Args()).empty());
  EXPECT_TRUE(D3ODivBuildOsMountDomainXml("<domain><name>x</name><uuid/><memory/>"
                                          "<currentMemory/><vcpu>1</vcpu></domain>",
                                          Info(0, "1", {"a"}), Args())
                  .empty());
  EXPECT_TRUE(D3ODivBuildOsMountDomainXml(Template(), Info(0, "none", {"a"}), Args()).empty());
}

TEST(OsMountXml, NoMoreIdeDisksThanTheMachineTypeHolds) {
  struct Case {
    const char* machine;
    size_t holds;
  };
  // The i440fx machines have two IDE channels of two drives each, hence 4. An empty machine type
  // counts as one of them, while q35 and microvm get no IDE disk at all.
  const Case cases[] = {
      {"pc", 4},          {"pc-i440fx-7.2", 4}, {"pc-i440fx-rhel7.6.0", 4}, {"rhel6.6.0", 4},
      {"pc-1.3", 4},      {"", 4},              {"q35", 0},                 {"pc-q35-7.2", 0},
      {"microvm", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(D3ODivIdeDiskCapacity(c.machine), c.holds);
    // The count runs to one past the largest capacity. For pc four disks give a definition and
    // five give none; for q35 even one disk is refused.
    for (size_t count = 1; count <= 5; ++count) {
      std::vector<std::string> disks;
      for (size_t i = 0; i < count; ++i) disks.push_back("d" + std::to_string(i) + ".qcow2");
      const std::string xml =
          Flat(D3ODivBuildOsMountDomainXml(Template("2", c.machine), Info(0, "1", disks), Args()));
      EXPECT_EQ(xml.empty(), count > c.holds) << count << " disks";
      if (!xml.empty()) {
        // The last letter follows from the count: four disks end at 'a' + 3, which is hdd.
        const std::string last = "<target dev=\"hd" + std::string(1, 'a' + count - 1) + "\"";
        EXPECT_NE(xml.find(last), std::string::npos) << xml;
      }
    }
  }
}

class VmBuildInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir((dir_ / "mount_rcv").c_str(), 0755), 0); }
  // A failed assertion here leaves only this helper; the calling test is marked as failed but runs
  // on.
  void Write(const std::string& text) {
    ASSERT_TRUE(zotest::WriteFile(dir_ / "mount_rcv/vm_build.xml", text));
  }
  zotest::TempDir dir_{"zo_os_mount"};
};

TEST_F(VmBuildInfoTest, ReadsTheDescription) {
  // The unknown element before disk_info must be passed over without failing the read.
  Write("<vm_info><client_real_os_type>22</client_real_os_type><memMB>4096</memMB>"
        "<cpu_num>4</cpu_num><other/><disk_info><disk><disk_file_name>a.qcow2</disk_file_name>"
        "</disk><disk><disk_file_name>b.qcow2</disk_file_name></disk></disk_info></vm_info>");
  OSToD3UMountRcvInfo info;
  ASSERT_TRUE(D3ODivReadVmBuildFile(dir_ / "mount_rcv/vm_build.xml", info));
  EXPECT_EQ(info._os_type, 22);
  // The file gives megabytes and the description holds KiB: 4096 times 1024 is 4194304.
  EXPECT_EQ(info._mem, "4194304");
  EXPECT_EQ(info._vcpu, "4");
  EXPECT_EQ(info._disk_path, (std::vector<std::string>{"a.qcow2", "b.qcow2"}));
}

TEST_F(VmBuildInfoTest, RefusesWhatCannotBeUsed) {
  struct Case {
    const char* label;
    std::string text;
    bool ok;
  };
  // A usable description up to the disks, so that a case built on it can fail only by what it
  // appends.
  const std::string head =
      "<vm_info><client_real_os_type>1</client_real_os_type><memMB>64</memMB><cpu_num>1</cpu_num>";
  // The order of elements counts, so memMB ahead of the OS type is refused. An empty disk_info is
  // accepted but a missing one is not. The large memory value is 2^54, and times 1024 it is 2^64,
  // one more than 64 bits hold. The repeated image has another disk in between, so comparing
  // neighbours alone would miss it.
  const Case cases[] = {
      {"memMB before the OS type",
       "<vm_info><memMB>64</memMB><client_real_os_type>1</client_real_os_type>"
       "<cpu_num>1</cpu_num><disk_info/></vm_info>",
       false},
      {"no disk_info", head + "</vm_info>", false},
      {"a disk without its file name", head + "<disk_info><disk/></disk_info></vm_info>", false},
      {"a file name that climbs up",
       head + "<disk_info><disk><disk_file_name>../x</disk_file_name></disk></disk_info></vm_info>",
       false},
      {"memory that overflows in KiB",
       "<vm_info><client_real_os_type>1</client_real_os_type><memMB>18014398509481984</memMB>"
       "<cpu_num>1</cpu_num><disk_info/></vm_info>",
       false},
      {"two disks of one image",
       head + "<disk_info><disk><disk_file_name>a.qcow2</disk_file_name></disk><disk>"
              "<disk_file_name>b.qcow2</disk_file_name></disk><disk><disk_file_name>a.qcow2"
              "</disk_file_name></disk></disk_info></vm_info>",
       false},
      {"no disks at all", head + "<disk_info/></vm_info>", true},
      {"not XML", "vm_info", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Write(c.text);
    // A new description for each case keeps values read by an earlier one out of the next.
    OSToD3UMountRcvInfo info;
    EXPECT_EQ(D3ODivReadVmBuildFile(dir_ / "mount_rcv/vm_build.xml", info), c.ok);
  }
}

}  // namespace
