// The domain XML of a recovered VM, rebuilt from saved XML texts as libvirt writes them
// (a running VM's with nested backingStore, a shut-off VM's without) and then defined on
// the host's real libvirtd, which must accept it and read it as intended.
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>

#include <string>
#include <vector>

#include "bl_markup.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "zo_libvirt_test_support.h"
#include "zo_test_support.h"

namespace {

using zotest::NewUuid;
using zotest::UniqueName;

const char kMac[] = "52:54:00:aa:bb:01";

struct Vm {
  std::string name, uuid;
};

// A saved domain XML: title, a qcow2 disk, a CD-ROM, a raw disk, two interfaces (one on a
// network). `vda_source` is the whole source part of vda (source plus any backingStore).
std::string SavedXml(const Vm& vm, const std::string& vda_source, const std::string& os_extra = "") {
  return "<domain type='qemu'><name>" + vm.name + "</name><uuid>" + vm.uuid +
         "</uuid><title>old title</title><memory unit='MiB'>32</memory><vcpu>1</vcpu>"
         "<os><type arch='x86_64' machine='pc'>hvm</type>" + os_extra + "</os><devices>"
         "<emulator>/usr/bin/qemu-system-x86_64</emulator>"
         "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/>" + vda_source +
         "<target dev='vda' bus='virtio'/></disk>"
         "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>"
         "<source file='/iso/install.iso'/><target dev='hdc' bus='ide'/><readonly/></disk>"
         "<disk type='file' device='disk'><driver name='qemu' type='raw'/>"
         "<source file='/vms/data.raw'/><target dev='vdb' bus='virtio'/></disk>"
         "<interface type='bridge'><mac address='" + std::string(kMac) + "'/>"
         "<source bridge='br-old'/><model type='virtio'/></interface>"
         "<interface type='network'><mac address='52:54:00:aa:bb:02'/>"
         "<source network='default'/><model type='virtio'/></interface>"
         "</devices></domain>";
}

// A running VM's vda: top -> mid -> base as nested backingStore with indexes.
const char kRunningVda[] =
    "<source file='/vms/top.qcow2' index='3'/>"
    "<backingStore type='file' index='2'><format type='qcow2'/><source file='/vms/mid.qcow2'/>"
    "<backingStore type='file' index='1'><format type='raw'/><source file='/vms/base.img'/>"
    "<backingStore/></backingStore></backingStore>";
// A shut-off VM's vda: only the top file.
const char kShutOffVda[] = "<source file='/vms/top.qcow2'/>";

D3ODivDisk File(const std::string& path, const std::string& format) {
  D3ODivDisk d;
  d._path = path;
  d._disk_type = format;
  return d;
}

// The description's chains: vda top -> mid -> base (raw), vdb alone.
const D3ODivDiskChainList kChains = {
    {File("/vms/top.qcow2", "qcow2"), File("/vms/mid.qcow2", "qcow2"), File("/vms/base.img", "raw")},
    {File("/vms/data.raw", "raw")}};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The text of os/nvram in a domain XML document, "" when there is none.
std::string NvramOf(const std::string& domain_xml) {
  bl::BlMarkup xml;
  if (!xml.SetDoc(domain_xml)) return "";
  xml.ResetPos();
  if (!xml.FindElem("domain") || !xml.IntoElem() || !xml.FindElem("os") || !xml.IntoElem() ||
      !xml.FindElem("nvram")) {
    return "";
  }
  return xml.GetData();
}

// A new VM in a pool of files, its interfaces on a bridge.
D3ODivNewVmXmlArgs NewVmOnBridge() {
  D3ODivNewVmXmlArgs args;
  args.pool_path = "/data/pool";
  args.new_vm_uuid = NewUuid();
  args.new_vm_name = UniqueName("zo-gt-new-");
  args.vswitch = "br-zo";
  return args;
}

class RecoveredXmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    conn_ = virConnectOpen("qemu:///system");
    if (conn_ == nullptr) ZO_END_TEST_WITHOUT_LIBVIRT();
  }
  void TearDown() override {
    for (const std::string& uuid : defined_) zotest::RemoveDomain(conn_, uuid);
    if (conn_ != nullptr) D3ODivCloseConnection(conn_);
  }
  std::string Save(const std::string& xml) {
    const std::string path = dir_ / (NewUuid() + ".xml");
    EXPECT_TRUE(zotest::WriteFile(path, xml));
    return path;
  }
  // Defines the text on libvirtd and answers libvirt's own inactive XML of it.
  std::string DefineAndRead(const std::string& xml, const std::string& uuid) {
    D3ODivVirDomain dom(virDomainDefineXML(conn_, xml.c_str()));
    if (!dom) {
      ADD_FAILURE() << "libvirt refused: " << D3ODivVirLastError() << "\n" << xml;
      return "";
    }
    defined_.push_back(uuid);
    D3ODivVirText text(virDomainGetXMLDesc(dom.get(), VIR_DOMAIN_XML_INACTIVE));
    return text ? text.get() : "";
  }

  zotest::TempDir dir_{"zo-gt-rxml"};
  virConnectPtr conn_ = nullptr;
  std::vector<std::string> defined_;
};

TEST_F(RecoveredXmlTest, OriginalVmPutsEachDiskOnItsBaseFile) {
  struct Case {
    const char* what;
    const char* vda;
    D3ODivDiskChainList chains;
    std::string want_source, want_format;
  } const kCases[] = {
      {"running VM, chain in the description", kRunningVda, kChains, "/vms/base.img", "raw"},
      {"running VM, no description chain: nested backingStore", kRunningVda, {}, "/vms/base.img", "raw"},
      {"shut-off VM: the description's base", kShutOffVda, kChains, "/vms/base.img", "raw"},
      {"shut-off VM without a chain keeps its own file", kShutOffVda, {}, "/vms/top.qcow2", "qcow2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const Vm vm{UniqueName("zo-gt-rxml-"), NewUuid()};
    const std::string xml = D3ODivRebuildOriginalDomainXml(Save(SavedXml(vm, c.vda)), c.chains);
    ASSERT_FALSE(xml.empty());
    EXPECT_EQ(Count(xml, "backingStore"), 0u);
    EXPECT_EQ(Count(xml, "index="), 0u);
    const std::string defined = DefineAndRead(xml, vm.uuid);
    EXPECT_NE(defined.find("<name>" + vm.name + "</name>"), std::string::npos);
    EXPECT_NE(defined.find("<driver name='qemu' type='" + c.want_format +
                           "'/>\n      <source file='" + c.want_source + "'/>"),
              std::string::npos)
        << defined;
    // Identity and devices stay: the CD-ROM, the MAC, the network interface.
    EXPECT_NE(defined.find("/iso/install.iso"), std::string::npos);
    EXPECT_NE(defined.find(kMac), std::string::npos);
    EXPECT_NE(defined.find("<source network='default'/>"), std::string::npos);
  }
}

TEST_F(RecoveredXmlTest, NewVmGetsNewNamesVolumesAndTheBridge) {
  for (const char* vda : {kRunningVda, kShutOffVda}) {
    SCOPED_TRACE(vda);
    const Vm old_vm{UniqueName("zo-gt-rxml-"), NewUuid()};
    const D3ODivNewVmXmlArgs args = NewVmOnBridge();
    const std::string xml = D3ODivRebuildNewDomainXml(Save(SavedXml(old_vm, vda)), kChains, args);
    ASSERT_FALSE(xml.empty());
    EXPECT_EQ(Count(xml, "<mac"), 0u);
    EXPECT_EQ(Count(xml, "cdrom"), 0u);
    EXPECT_EQ(Count(xml, "backingStore"), 0u);
    const std::string defined = DefineAndRead(xml, args.new_vm_uuid);
    EXPECT_NE(defined.find("<name>" + args.new_vm_name + "</name>"), std::string::npos);
    EXPECT_NE(defined.find("<uuid>" + args.new_vm_uuid + "</uuid>"), std::string::npos);
    const std::string title = zotest::RunCapture("printf %s '" + args.new_vm_name + "' | base64 -w0");
    EXPECT_NE(defined.find("<title>" + title + "</title>"), std::string::npos) << defined;
    // vda collapses into its raw base; vdb keeps its format.
    EXPECT_NE(defined.find("<driver name='qemu' type='raw'/>\n      <source file='/data/pool/" +
                           args.new_vm_name + "_base.img'/>"),
              std::string::npos)
        << defined;
    EXPECT_NE(defined.find("<source file='/data/pool/" + args.new_vm_name + "_data.raw'/>"),
              std::string::npos);
    EXPECT_EQ(defined.find("/vms/"), std::string::npos);
    // Both interfaces, the network one included, now on the bridge with new MACs.
    EXPECT_EQ(Count(defined, "<interface type='bridge'>"), 2u) << defined;
    EXPECT_EQ(Count(defined, "<source bridge='br-zo'/>"), 2u);
    EXPECT_EQ(defined.find(kMac), std::string::npos);
    EXPECT_EQ(defined.find("network="), std::string::npos);
  }
}

TEST_F(RecoveredXmlTest, NewVmInABlockPoolUsesBlockSources) {
  const Vm old_vm{UniqueName("zo-gt-rxml-"), NewUuid()};
  D3ODivNewVmXmlArgs args;
  args.pool_path = "/dev/zo-vg";
  args.pool_is_block = D3ODivPoolTypeIsBlock("logical");
  args.new_vm_uuid = NewUuid();
  args.new_vm_name = UniqueName("zo-gt-new-");
  args.vswitch = "br-zo";
  const std::string xml = D3ODivRebuildNewDomainXml(Save(SavedXml(old_vm, kShutOffVda)), kChains, args);
  ASSERT_FALSE(xml.empty());
  const std::string defined = DefineAndRead(xml, args.new_vm_uuid);
  EXPECT_EQ(Count(defined, "<disk type='block' device='disk'>"), 2u) << defined;
  EXPECT_NE(defined.find("<source dev='/dev/zo-vg/" + args.new_vm_name + "_base.img'/>"),
            std::string::npos);
  EXPECT_EQ(Count(defined, "<source file="), 0u);
}

TEST_F(RecoveredXmlTest, NewVmOnARawFileOfNoWhole4KiBKeepsNoDirectIoOption) {
  // A disk pool's partition restored as a file as long as the partition.
  struct Case {
    uint64_t capacity;
    const char* format;
    bool into_block_pool;
    const char* driver;  // the saved disk's driver attributes after name and type
    const char* want;    // the new VM's, as libvirt reads them
  };
  const Case cases[] = {
      {8615936, "raw", false, "cache='none' io='native' discard='unmap'", "discard='unmap'"},
      {8615936, "raw", false, "cache='directsync' io='threads'",
       "cache='writethrough' io='threads'"},
      {8615936, "raw", false, "cache='writeback'", "cache='writeback'"},
      {8388608, "raw", false, "cache='none' io='native'", "cache='none' io='native'"},
      {8615936, "qcow2", false, "cache='none' io='native'", "cache='none' io='native'"},
      {8615936, "raw", true, "cache='none' io='native'", "cache='none' io='native'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " " + c.format + " " + c.driver);
    const Vm old_vm{UniqueName("zo-gt-rxml-"), NewUuid()};
    const std::string saved =
        "<domain type='qemu'><name>" + old_vm.name + "</name><uuid>" + old_vm.uuid +
        "</uuid><memory unit='MiB'>32</memory><vcpu>1</vcpu>"
        "<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
        "<disk type='block' device='disk'><driver name='qemu' type='raw' " + c.driver +
        "/><source dev='/dev/sdz1'/><target dev='vda' bus='virtio'/></disk></devices></domain>";
    D3ODivDisk file = File("/dev/sdz1", c.format);
    file._capacity = std::to_string(c.capacity);
    D3ODivNewVmXmlArgs args;
    args.pool_path = c.into_block_pool ? "/dev/zo-vg" : "/data/pool";
    args.pool_is_block = c.into_block_pool;
    args.new_vm_uuid = NewUuid();
    args.new_vm_name = UniqueName("zo-gt-new-");
    const std::string xml = D3ODivRebuildNewDomainXml(Save(saved), {{file}}, args);
    ASSERT_FALSE(xml.empty());
    const std::string defined = DefineAndRead(xml, args.new_vm_uuid);
    EXPECT_NE(defined.find("<driver name='qemu' type='" + std::string(c.format) + "' " +
                           c.want + "/>"),
              std::string::npos)
        << defined;
  }
}

TEST_F(RecoveredXmlTest, NvramOfANewVmIsNeverTheSourcesFile) {
  const std::string nvram = "<loader readonly='yes' type='pflash'>/usr/share/OVMF/OVMF_CODE.fd</loader>"
                            "<nvram>/var/lib/libvirt/qemu/nvram/old_VARS.fd</nvram>";
  const Vm old_vm{UniqueName("zo-gt-rxml-"), NewUuid()};
  const std::string saved = Save(SavedXml(old_vm, kShutOffVda, nvram));
  D3ODivNewVmXmlArgs args;
  args.new_vm_uuid = NewUuid();
  args.new_vm_name = "web";
  args.vswitch = "br-zo";
  args.nvram_path = "/var/lib/libvirt/qemu/nvram/new_VARS.fd";
  EXPECT_EQ(NvramOf(D3ODivRebuildNewDomainXml(saved, kChains, args)), args.nvram_path);
  args.nvram_path.clear();
  // Without a copy the source's file stays named, for the definition filter to drop
  // with a line.
  const std::string without = D3ODivRebuildNewDomainXml(saved, kChains, args);
  ASSERT_FALSE(without.empty());
  EXPECT_EQ(NvramOf(without), "/var/lib/libvirt/qemu/nvram/old_VARS.fd");
  EXPECT_EQ(NvramOf(D3ODivRebuildOriginalDomainXml(saved, kChains)),
            "/var/lib/libvirt/qemu/nvram/old_VARS.fd");
}

TEST_F(RecoveredXmlTest, OriginalVmKeepsTheDisksThePointDoesNotHold) {
  const Vm vm{UniqueName("zo-gt-rxml-"), NewUuid()};
  // The point holds vda only: its saved XML lacks vdb, the VM's definition has it.
  std::string saved = SavedXml(vm, kShutOffVda);
  const size_t vdb = saved.find("<disk type='file' device='disk'><driver name='qemu' type='raw'/>");
  saved.erase(vdb, saved.find("</disk>", vdb) + 7 - vdb);
  const D3ODivDiskChainList vda_only = {kChains[0]};
  const std::string rebuilt = D3ODivRebuildOriginalDomainXml(Save(saved), vda_only);
  ASSERT_EQ(rebuilt.find("/vms/data.raw"), std::string::npos);
  const std::string current = SavedXml(vm, kRunningVda);
  const std::string xml = D3ODivKeepUnrestoredDisks(rebuilt, current, vda_only);
  const std::string defined = DefineAndRead(xml, vm.uuid);
  EXPECT_NE(defined.find("<source file='/vms/data.raw'/>"), std::string::npos) << defined;
  EXPECT_NE(defined.find("<source file='/vms/base.img'/>"), std::string::npos);
  EXPECT_EQ(Count(defined, "device='disk'"), 2u);
  // A restored disk of the definition is not added a second time.
  EXPECT_EQ(D3ODivKeepUnrestoredDisks(rebuilt, current, kChains), rebuilt);
  EXPECT_EQ(D3ODivKeepUnrestoredDisks(rebuilt, "<vm/>", kChains), "");
}

// Thousands of CD-ROM drives, among the other devices, go as the one of the saved XML
// goes.
TEST_F(RecoveredXmlTest, NewVmLosesEveryCdromOfMany) {
  const Vm old_vm{UniqueName("zo-gt-rxml-"), NewUuid()};
  const D3ODivNewVmXmlArgs args = NewVmOnBridge();
  const std::string saved = SavedXml(old_vm, kShutOffVda);
  const std::string one = D3ODivRebuildNewDomainXml(Save(saved), kChains, args);
  ASSERT_FALSE(one.empty());
  std::string cdroms;
  for (int i = 0; i < 3000; ++i) {
    cdroms += "<disk type='file' device='cdrom'><target dev='hd" + std::to_string(i) +
              "'/></disk>\n  ";
  }
  std::string many = saved;
  for (const char* before : {"<disk type='file' device='cdrom'>", "<interface type='network'>",
                             "</devices>"}) {
    many.insert(many.find(before), cdroms);
  }
  EXPECT_EQ(D3ODivRebuildNewDomainXml(Save(many), kChains, args), one);
}

TEST_F(RecoveredXmlTest, AnEncryptionInsideTheSourceStaysWithTheDisk) {
  // libvirt takes it there as well as under the disk: the definition filter judges it.
  const std::string encryption =
      "<encryption format='luks'><secret type='passphrase' "
      "uuid='aaaaaaaa-0000-0000-0000-000000000001'/></encryption>";
  const Vm vm{UniqueName("zo-gt-rxml-"), NewUuid()};
  const std::string saved =
      Save(SavedXml(vm, "<source file='/vms/top.qcow2'>" + encryption + "</source>"));
  D3ODivNewVmXmlArgs args;
  args.pool_path = "/data/pool";
  args.new_vm_uuid = NewUuid();
  args.new_vm_name = "web";
  const std::string rebuilt[] = {D3ODivRebuildOriginalDomainXml(saved, kChains),
                                 D3ODivRebuildNewDomainXml(saved, kChains, args)};
  for (const std::string& xml : rebuilt) {
    const size_t source = xml.find("<source file=");
    ASSERT_NE(source, std::string::npos) << xml;
    const size_t end = xml.find("</source>", source);
    ASSERT_NE(end, std::string::npos) << xml;
    EXPECT_NE(xml.substr(source, end - source).find(encryption), std::string::npos) << xml;
    EXPECT_EQ(Count(xml, "<encryption"), 1u) << xml;
  }
}

TEST_F(RecoveredXmlTest, UnusableInputGivesNoXml) {
  const Vm vm{"web", NewUuid()};
  std::string no_device = SavedXml(vm, kShutOffVda);
  no_device.replace(no_device.find(" device='disk'"), 14, "");
  const std::string no_source = "<domain><name>a</name><devices><disk device='disk'>"
                                "<target dev='vda'/></disk></devices></domain>";
  D3ODivNewVmXmlArgs args;
  args.new_vm_uuid = NewUuid();
  args.new_vm_name = "web";
  struct Case {
    const char* what;
    std::string path;
  } const kCases[] = {
      {"missing file", dir_ / "missing.xml"},
      {"not XML", Save("<domain>")},
      {"no domain", Save("<vm/>")},
      {"no devices", Save("<domain><name>a</name></domain>")},
      {"a disk without device", Save(no_device)},
      {"a disk without source", Save(no_source)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(D3ODivRebuildOriginalDomainXml(c.path, kChains), "");
    EXPECT_EQ(D3ODivRebuildNewDomainXml(c.path, kChains, args), "");
  }
  const std::string good = Save(SavedXml(vm, kShutOffVda));
  for (const std::string& name : {std::string(), std::string(1024, 'n')}) {
    args.new_vm_name = name;
    EXPECT_EQ(D3ODivRebuildNewDomainXml(good, kChains, args), "") << name.size();
  }
}

// The restore token: one element of the agent's namespace, however a point spelled the
// ones it carried, and the rest of the metadata as it was.
TEST(RestoreTokenTest, MarkReplacesTheAgentsElementAndKeepsTheRest) {
  const std::string ns = "http://d3odiv.zo/xmlns/restore/1";
  const std::string old_token(32, 'a');
  const std::string app = "<app:info xmlns:app='http://example.org/app'><app:x n='1'/></app:info>";
  const std::string foreign = "<zo:restore xmlns:zo='http://example.org/other' token='" +
                              std::string(32, 'b') + "'/>";
  struct Case {
    const char* what;
    std::string metadata;  // the domain's metadata element, "" none
    std::string kept;      // what of it must stay
  } const kCases[] = {
      {"no metadata", "", ""},
      {"empty metadata", "<metadata/>", ""},
      {"other metadata only", "<metadata>" + app + "</metadata>", app},
      {"an older token", "<metadata>" + app + "<zo:restore xmlns:zo='" + ns + "' token='" +
                             old_token + "'/></metadata>", app},
      {"another prefix", "<metadata><t:restore xmlns:t='" + ns + "' token='" + old_token +
                             "'/>" + app + "</metadata>", app},
      {"declared on metadata", "<metadata xmlns:q='" + ns + "'><q:restore token='" +
                                   old_token + "'/></metadata>", ""},
      {"default namespace", "<metadata><restore xmlns='" + ns + "' token='" + old_token +
                                "'/></metadata>", ""},
      {"two of them", "<metadata><zo:restore xmlns:zo='" + ns + "' token='" + old_token +
                          "'/><zo:other xmlns:zo='" + ns + "'>x</zo:other></metadata>", ""},
      {"our prefix, another namespace", "<metadata>" + foreign + "</metadata>", foreign},
  };
  const std::string token = D3ODivNewRestoreToken();
  ASSERT_EQ(token.size(), 32u);
  EXPECT_NE(token, D3ODivNewRestoreToken());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string xml = "<domain type='kvm'><name>a</name><uuid>" + NewUuid() + "</uuid>" +
                      c.metadata + "<memory>1</memory></domain>";
    ASSERT_TRUE(D3ODivMarkRestoreToken(xml, token));
    EXPECT_EQ(D3ODivRestoreTokenOf(xml), token) << xml;
    const size_t tokens = 1 + Count(c.kept, "token=");
    EXPECT_EQ(Count(xml, "token="), tokens) << xml;
    EXPECT_EQ(Count(xml, "<metadata"), 1u) << xml;
    if (!c.kept.empty()) {
      EXPECT_NE(xml.find(c.kept), std::string::npos) << xml;
    }
    EXPECT_NE(xml.find("<memory>1</memory>"), std::string::npos) << xml;
    // Marked again (a point of a restored VM), it still holds one token: the new one.
    const std::string again = D3ODivNewRestoreToken();
    ASSERT_TRUE(D3ODivMarkRestoreToken(xml, again));
    EXPECT_EQ(D3ODivRestoreTokenOf(xml), again);
    EXPECT_EQ(Count(xml, "token="), tokens) << xml;
    // Taken out again (the agent's own, before its definition is filtered once more),
    // the rest stays.
    const std::string without = D3ODivWithoutRestoreToken(xml);
    EXPECT_EQ(D3ODivRestoreTokenOf(without), "");
    EXPECT_EQ(Count(without, "token="), tokens - 1) << without;
    if (!c.kept.empty()) {
      EXPECT_NE(without.find(c.kept), std::string::npos) << without;
    }
  }
}

// Thousands of the agent's marks, among other metadata, all go; the rest stays as it was.
TEST(RestoreTokenTest, EveryMarkOfManyIsTakenOut) {
  const std::string ns = "http://d3odiv.zo/xmlns/restore/1";
  std::string marked = "<domain><uuid>u</uuid><metadata xmlns:zo='" + ns + "'>";
  std::string kept = marked;
  for (int i = 0; i < 3000; ++i) {
    const std::string other = "<app:x xmlns:app='http://example.org/' n='" +
                              std::to_string(i) + "'/>\n";
    marked += other + "<zo:restore token='" + std::string(32, 'a') + "'/>\n";
    kept += other;
  }
  marked += "</metadata><memory>1</memory></domain>";
  kept += "</metadata><memory>1</memory></domain>";
  EXPECT_EQ(D3ODivWithoutRestoreToken(marked), kept);
  // Marked anew, it holds one mark: the new one.
  const std::string token = D3ODivNewRestoreToken();
  ASSERT_TRUE(D3ODivMarkRestoreToken(marked, token));
  EXPECT_EQ(Count(marked, "token="), 1u);
  EXPECT_EQ(D3ODivRestoreTokenOf(marked), token);
}

// Each of thousands of interfaces is edited as the same interface alone is.
TEST(BridgeInterfacesTest, EachInterfaceOfManyAsOneAlone) {
  const std::string unit =
      "<interface type='bridge'><mac address='52:54:00:aa:bb:01'/><source bridge='b'/>"
      "<model type='virtio'/></interface>\n  "
      "<interface type='network'><source network='n'/><mac address='52:54:00:aa:bb:02'/>"
      "<mac address='52:54:00:aa:bb:03'/></interface>"
      "<interface type='network'/>"
      "<interface type='ethernet'><mac address='52:54:00:aa:bb:04'/></interface>"
      "<disk device='cdrom'/>\n  ";
  const std::string head = "<domain><devices>\n  <emulator>e</emulator>";
  const std::string tail = "</devices></domain>";
  struct Case {
    const char* vswitch;
    bool keep_mac;
  } const kCases[] = {{"br-zo", false}, {"br-zo", true}, {"", false}, {"", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.vswitch) + (c.keep_mac ? " keep" : ""));
    const auto bridged = [&c](const std::string& text) {
      bl::BlMarkup xml;
      EXPECT_TRUE(D3ODivIntoDomainDevices(xml, text));
      EXPECT_TRUE(D3ODivBridgeInterfaces(xml, c.vswitch, c.keep_mac));
      // The cursor stays among the devices.
      xml.ResetMainPos();
      EXPECT_TRUE(xml.FindElem("emulator"));
      return xml.GetDoc();
    };
    const std::string alone = bridged(head + unit + tail);
    ASSERT_EQ(alone.compare(0, head.size(), head), 0) << alone;
    ASSERT_EQ(alone.compare(alone.size() - tail.size(), tail.size(), tail), 0) << alone;
    const std::string edited = alone.substr(head.size(), alone.size() - head.size() - tail.size());
    std::string many = head, expected = head;
    for (int i = 0; i < 2000; ++i) {
      many += unit;
      expected += edited;
    }
    EXPECT_EQ(bridged(many + tail), expected + tail);
  }
}

TEST(RestoreTokenTest, OnlyATokenOfTheAgentsOwnIsRead) {
  const std::string ns = "http://d3odiv.zo/xmlns/restore/1";
  const std::string token(32, 'c');
  struct Case {
    const char* what;
    std::string xml;
  } const kCases[] = {
      {"no metadata", "<domain><uuid>u</uuid></domain>"},
      {"another namespace", "<domain><metadata><zo:restore xmlns:zo='http://example.org/' "
                            "token='" + token + "'/></metadata></domain>"},
      {"not hex", "<domain><metadata><zo:restore xmlns:zo='" + ns + "' token='" +
                      std::string(32, 'g') + "'/></metadata></domain>"},
      {"too short", "<domain><metadata><zo:restore xmlns:zo='" + ns + "' token='" +
                        token.substr(1) + "'/></metadata></domain>"},
      {"no domain", "<vm><metadata><zo:restore xmlns:zo='" + ns + "' token='" + token +
                        "'/></metadata></vm>"},
      {"not XML", "<domain><metadata>"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(D3ODivRestoreTokenOf(c.xml), "") << c.what;
  }
  // Declared on the domain element, as a hand-written definition may do.
  EXPECT_EQ(D3ODivRestoreTokenOf("<domain xmlns:k='" + ns + "'><metadata><k:restore token='" +
                                 token + "'/></metadata></domain>"),
            token);

  std::string no_uuid = "<domain><name>a</name></domain>";
  std::string not_xml = "<domain>";
  std::string fine = "<domain><uuid>u</uuid></domain>";
  EXPECT_FALSE(D3ODivMarkRestoreToken(no_uuid, token));
  EXPECT_FALSE(D3ODivMarkRestoreToken(not_xml, token));
  EXPECT_FALSE(D3ODivMarkRestoreToken(fine, "not a token"));
  EXPECT_EQ(fine, "<domain><uuid>u</uuid></domain>");
}

}  // namespace

namespace {

// A domain of the disks given, each "<disk ...>...</disk>" text.
std::string DiskDomain(const std::vector<std::string>& disks) {
  std::string text = "<domain type='qemu'><name>v</name><devices>";
  for (const std::string& disk : disks) text += disk;
  return text + "</devices></domain>";
}

std::string FileDisk(const std::string& dev, const std::string& path,
                     const std::string& inside = "") {
  return "<disk type='file' device='disk'><driver name='qemu' type='raw'/><source file='" +
         path + "'>" + inside + "</source><target dev='" + dev + "' bus='virtio'/></disk>";
}

std::string VolumeDisk(const std::string& dev, const std::string& volume) {
  return "<disk type='volume' device='disk'><driver name='qemu' type='raw'/><source pool='p' "
         "volume='" + volume + "' mode='host'/><target dev='" + dev + "' bus='virtio'/></disk>";
}

}  // namespace

// A disk whose restored file is the volume it named names that volume again; any other
// keeps the file the filter gave it.
TEST(KeepVolumeDisksTest, OnlyADiskRestoredOntoItsVolumeNamesItAgain) {
  zotest::TempDir tmp("zo-gt-voldisk");
  const std::string dir = tmp.path();
  const std::string seclabel = "<seclabel model='dac' relabel='no'/>";
  // vda: the volume was the top of the chain restored onto its base; vdb: restored onto
  // its volume (named through a doubled '/'); vdc: a file before; vdd: a volume the
  // filtered text names on a new name beside it.
  const std::string filtered = DiskDomain(
      {FileDisk("vda", dir + "/base.qcow2"), FileDisk("vdb", dir + "/data.raw", seclabel),
       FileDisk("vdc", dir + "/other.raw"), FileDisk("vdd", dir + "/e.restored-1.raw")});
  const std::string form = DiskDomain({VolumeDisk("vda", "top.qcow2"),
                                       VolumeDisk("vdb", "data.raw"),
                                       FileDisk("vdc", dir + "/other.raw"),
                                       VolumeDisk("vdd", "e.raw")});
  const std::string named = DiskDomain(
      {FileDisk("vda", dir + "/top.qcow2"), FileDisk("vdb", dir + "//data.raw"),
       FileDisk("vdc", dir + "/other.raw"), FileDisk("vdd", dir + "/e.raw")});
  const std::string kept = D3ODivKeepVolumeDisks(filtered, form, named);
  bl::BlMarkup xml;
  ASSERT_TRUE(D3ODivIntoDomainDevices(xml, kept)) << kept;
  std::vector<std::string> got;
  while (xml.FindElem("disk")) {
    xml.IntoElem();
    xml.FindElem("source");
    const std::string inside = xml.GetSubDoc();
    xml.OutOfElem();
    got.push_back(xml.GetAttrib("type") + " " + inside);
  }
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].find("file <source file='" + dir + "/base.qcow2'"), std::string::npos);
  EXPECT_EQ(got[1].rfind("volume <source pool=\"p\" volume=\"data.raw\" mode=\"host\"", 0), 0u)
      << got[1];
  EXPECT_NE(got[1].find(seclabel), std::string::npos) << got[1];  // its children the filter's
  EXPECT_EQ(got[1].find(dir), std::string::npos) << got[1];
  EXPECT_EQ(got[2].rfind("file ", 0), 0u);
  EXPECT_EQ(got[3].rfind("file ", 0), 0u);
  // Nothing to take a form from: the filtered text as it is; no domain to keep: none.
  EXPECT_EQ(D3ODivKeepVolumeDisks(filtered, "", named), filtered);
  EXPECT_EQ(D3ODivKeepVolumeDisks("<pool/>", form, named), "");
}
