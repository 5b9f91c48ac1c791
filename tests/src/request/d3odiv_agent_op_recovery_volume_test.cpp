// Storage pools, recovery volumes, rollback, VM deletion and the chain collapse, against
// the host's real libvirtd: transient dir pools under a temp dir of the test's own,
// qcow2 chains made with qemu-img and filled with qemu-io. The process runs in a private
// mount namespace with a tmpfs on libvirt's NVRAM directory, where the start-up clean-up
// test leaves an NVRAM copy: nothing is written into the host's directory.
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bl_function.h"
#include "d3odiv_agent.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_agent_op.h"
#include "d3odiv_agent_op_access.h"
#include "d3odiv_agent_op_aside_dirs.h"
#include "d3odiv_agent_op_host_inventory.h"
#include "d3odiv_agent_op_record_replay.h"
#include "d3odiv_agent_op_record_storage.h"
#include "d3odiv_agent_op_recovery.h"
#include "d3odiv_agent_op_recovery_xml.h"
#include "d3odiv_agent_op_restore_journal.h"
#include "d3odiv_agent_op_old_aside.h"
#include "d3odiv_agent_op_staged_place.h"
#include "zo_common_error_codes.h"
#include "zo_libvirt_test_support.h"
#include "zo_test_support.h"

namespace {

// Set up before any test, while the process has one thread (a mount namespace cannot be
// left by one thread alone). The tests' libvirtd never reads that directory: no domain
// defined here names a file in it.
class PrivateNvramDirectory : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(zotest::PrivateMountNamespace(), "");
    ASSERT_EQ(zotest::PrivateDirectory(D3ODIV_NVRAM_DIR), "");
    ASSERT_TRUE(zotest::MountTmpfs(D3ODIV_NVRAM_DIR, "mode=0755,size=1m"))
        << D3ODIV_NVRAM_DIR << ": " << std::strerror(errno);
  }
};

::testing::Environment* const kPrivateNvram =
    ::testing::AddGlobalTestEnvironment(new PrivateNvramDirectory);

using zotest::NewUuid;
using zotest::UniqueName;

bool RunOk(const std::vector<std::string>& argv, std::string* output = nullptr) {
  std::string out;
  const bool ok = bl::BlFunction::ExeArgvOk(argv, &out);
  if (!ok) ADD_FAILURE() << bl::BlFunction::JoinArgv(argv) << ": " << out;
  if (output != nullptr) *output = out;
  return ok;
}

using zotest::Exists;

std::string Sha(const std::string& path) {
  std::string out;
  RunOk({"sha256sum", path}, &out);
  return out.substr(0, 64);
}

// The guest's view of an image (its whole chain) as raw bytes.
std::string GuestContent(const std::string& image, const std::string& scratch) {
  if (!RunOk({"qemu-img", "convert", "-O", "raw", image, scratch})) return "";
  return zotest::ReadFile(scratch);
}

D3ODivStoragePool Pool(const std::string& name, const std::string& path) {
  D3ODivStoragePool p;
  p._pool_name = name;
  p._path = path;
  return p;
}

// A pool of network block storage has no target path: the listing of the active pools
// leaves it out instead of failing for every pool.
TEST(PoolTargetPath, ADirectoryPoolHasOneANetworkBlockPoolNone) {
  struct Case {
    const char* what;
    const char* xml;
    const char* want;
  } const kCases[] = {
      {"dir", "<pool type='dir'><name>vms</name><uuid>0c3ec5e0-1b5d-4f5c-9d8e-3a3e1f2b4c5d</uuid>"
              "<capacity unit='bytes'>1</capacity><allocation unit='bytes'>0</allocation>"
              "<available unit='bytes'>1</available><source/><target><path>/srv/vms</path>"
              "<permissions><mode>0711</mode></permissions></target></pool>",
       "/srv/vms"},
      {"rbd", "<pool type='rbd'><name>ceph</name><uuid>4d2b7e3a-9c1f-4e8a-b6d5-2f7a8c9e0b1d</uuid>"
              "<capacity unit='bytes'>1</capacity><allocation unit='bytes'>0</allocation>"
              "<available unit='bytes'>1</available><source><host name='mon1' port='6789'/>"
              "<name>rbdpool</name><auth type='ceph' username='libvirt'>"
              "<secret uuid='2ec115d7-3a88-3ceb-bc12-0ac909a6fd87'/></auth></source></pool>",
       ""},
      {"source path only", "<pool type='rbd'><source><path>/dev/x</path></source></pool>", ""},
      {"not XML", "<pool", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(D3ODivPoolTargetPath(c.xml), c.want);
  }
  EXPECT_EQ(D3ODivPoolTargetPath(nullptr), "");
}

// Transient dir pools over directories of one temp tree, and domains defined on their
// files; all of it removed at the end.
class RecoveryHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    D3ODivInstallRecordSteps();  // as the agent's start-up does
    conn_ = virConnectOpen("qemu:///system");
    if (conn_ == nullptr) ZO_END_TEST_WITHOUT_LIBVIRT();
    op_.zod_intf = new R3IDizOreriInterface;
    ASSERT_EQ(op_.Init(), 0);
  }
  void TearDown() override {
    for (const std::string& uuid : domains_) zotest::RemoveDomain(conn_, uuid);
    for (D3ODivVirPool& pool : pools_) virStoragePoolDestroy(pool.get());
    pools_.clear();
    if (conn_ != nullptr) D3ODivCloseConnection(conn_);
  }
  // A dir pool over tmp/<sub>; its name.
  std::string StartPool(const std::string& sub) {
    const std::string dir = tmp_ / sub;
    EXPECT_TRUE(RunOk({"mkdir", "-p", dir}));
    const std::string name = UniqueName("zo-gt-rpool-");
    const std::string xml = "<pool type='dir'><name>" + name + "</name><target><path>" + dir +
                            "</path></target></pool>";
    pools_.emplace_back(virStoragePoolCreateXML(conn_, xml.c_str(), 0));
    EXPECT_TRUE(pools_.back()) << D3ODivVirLastError();
    return name;
  }
  D3ODivStoragePool PoolRecord(const std::string& name) {
    D3ODivStoragePool pool;
    EXPECT_TRUE(op_.zod_intf->GetStoragePoolInfoByName(name, pool));
    return pool;
  }
  // The name of the pool that holds the volume at path, "" when libvirt knows none.
  std::string PoolOfVolume(const std::string& path) {
    D3ODivVirVolume vol(virStorageVolLookupByPath(conn_, path.c_str()));
    D3ODivVirPool pool(vol ? virStoragePoolLookupByVolume(vol.get()) : nullptr);
    return pool ? virStoragePoolGetName(pool.get()) : "";
  }
  void Refresh() {
    for (D3ODivVirPool& pool : pools_) virStoragePoolRefresh(pool.get(), 0);
  }
  // The directory of path held, as a road over the original VM holds it before its
  // first change; false when the rule refuses it.
  bool HoldDirOf(const std::string& path) {
    auto held = std::make_shared<D3ODivHeldDir>();
    if (!D3ODivHoldPoolTarget(D3ODivParentOf(path), held.get())) return false;
    op_._journal.AsideDirs().HoldPlace(D3ODivParentOf(path), std::move(held));
    return true;
  }
  std::string Define(const std::string& disks, const std::string& os_extra = "") {
    const std::string uuid = NewUuid();
    std::string xml = zotest::DomainXml(UniqueName("zo-gt-rvm-"), uuid, disks);
    // UEFI firmware needs ACPI.
    if (!os_extra.empty()) xml.replace(xml.find("</os>"), 5, os_extra + "</os><features><acpi/></features>");
    D3ODivVirDomain dom(virDomainDefineXML(conn_, xml.c_str()));
    EXPECT_TRUE(dom) << D3ODivVirLastError();
    if (dom) domains_.push_back(uuid);
    return uuid;
  }
  bool Defined(const std::string& uuid) {
    return static_cast<bool>(D3ODivVirDomain(virDomainLookupByUUIDString(conn_, uuid.c_str())));
  }
  static D3ODivDisk Disk(const std::string& path, const std::string& format = "qcow2") {
    D3ODivDisk d;
    d._path = path;
    d._disk_type = format;
    d._capacity = "4194304";
    d._allocation = "0";
    return d;
  }
  static std::string FileDisk(const std::string& path, const std::string& dev) {
    return "<disk type='file' device='disk'><driver name='qemu' type='qcow2'/><source file='" +
           path + "'/><target dev='" + dev + "' bus='virtio'/></disk>";
  }

  // A swap's two files in a dir pool over tmp/<sub>: the old disk (4 MiB) and the staged
  // volume (8 MiB) that takes its place; the pool.
  D3ODivStoragePool SwapFiles(const std::string& sub, std::string* final_path,
                              std::string* staged) {
    const D3ODivStoragePool pool = PoolRecord(StartPool(sub));
    *final_path = tmp_ / (sub + "/disk.qcow2");
    *staged = *final_path + D3ODIV_STAGED_SUFFIX;
    EXPECT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", *final_path, "4M"}));
    EXPECT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", *staged, "8M"}));
    Refresh();
    return pool;
  }

  zotest::TempDir tmp_{"zo-gt-rvol"};
  virConnectPtr conn_ = nullptr;
  std::vector<D3ODivVirPool> pools_;
  std::vector<std::string> domains_;
  R3IDizOreriOP op_;
};

// A path no volume has (yet) is the pool's whose directory is exactly the path's.
TEST_F(RecoveryHost, APathNoVolumeHasIsThePoolsOfItsDirectory) {
  R3IDizOreriInterface& intf = *op_.zod_intf;
  const std::vector<D3ODivStoragePool> pools = {Pool("vms", "/vms"), Pool("fast", "/vms/fast/"),
                                                Pool("root", "/srv")};
  struct Case {
    const char* path;
    const char* want;  // "" for none
  } const kCases[] = {
      {"/vms/fast/a.qcow2", "fast"},  {"/vms/a.qcow2", "vms"},
      {"/vms/fast/sub/a.qcow2", ""},  {"/vms/other/a.qcow2", ""},
      {"/vms2/a.qcow2", ""},          {"/srv/x", "root"},
      {"/a.qcow2", ""},               {"/vmsfast/a", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const D3ODivStoragePool* got = D3ODivPoolOfVolume(intf, pools, c.path);
    EXPECT_EQ(got ? got->_pool_name : "", c.want);
  }
  EXPECT_EQ(D3ODivPoolOfVolume(intf, {}, "/vms/a"), nullptr);
  // Every disk pool has the target /dev: the directory names none of them.
  std::vector<D3ODivStoragePool> disks = {Pool("disk-a", "/dev"), Pool("disk-b", "/dev")};
  disks[0]._pool_uuid = "a";
  disks[1]._pool_uuid = "b";
  EXPECT_EQ(D3ODivPoolOfVolume(intf, disks, "/dev/sdb1"), nullptr);
  disks[1]._pool_uuid = "a";  // one pool listed twice
  EXPECT_EQ(D3ODivPoolOfVolume(intf, disks, "/dev/sdb1"), &disks[0]);
}

TEST_F(RecoveryHost, PoolsAreDescribedByNameAndAmongTheActiveOnes) {
  const std::string name = StartPool("p");
  const D3ODivStoragePool pool = PoolRecord(name);
  EXPECT_EQ(pool._pool_name, name);
  EXPECT_EQ(pool._pool_type, "dir");
  EXPECT_EQ(pool._path, tmp_ / "p");
  EXPECT_EQ(pool._pool_uuid.size(), 36u);
  EXPECT_EQ(pool._state, VIR_STORAGE_POOL_RUNNING);
  EXPECT_GT(pool._capacity, 0);
  EXPECT_GT(pool._available, 0);
  D3ODivStoragePool none;
  EXPECT_FALSE(op_.zod_intf->GetStoragePoolInfoByName(UniqueName("zo-gt-nope-"), none));

  // Other tests make and remove pools meanwhile: the count of two listings may differ.
  std::vector<D3ODivStoragePool> all(1);
  all[0]._pool_name = "zo-gt-already-listed";
  ASSERT_TRUE(op_.zod_intf->GetAllActiveStoragePoolInfo(all));
  ASSERT_GT(all.size(), 1u);
  EXPECT_EQ(all[0]._pool_name, "zo-gt-already-listed") << "the list is appended to, not replaced";
  const D3ODivStoragePool* found = D3ODivPoolOfVolume(*op_.zod_intf, all, tmp_ / "p/x.qcow2");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->_pool_uuid, pool._pool_uuid);
}

// True when /dev is the kernel's devtmpfs, which holds a node of every partition the
// kernel adds. A root with a /dev of its own (copied nodes, no udev) gets none.
bool DevHoldsKernelNodes() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, type;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    fields >> id >> parent >> numbers >> root >> point;
    const size_t dash = line.find(" - ");
    if (point != "/dev" || dash == std::string::npos) continue;
    std::istringstream(line.substr(dash + 3)) >> type;  // the last mount on /dev is seen
  }
  return type == "devtmpfs";
}

// Gives partition `part` (loopNpM) of loop device `loop` its node in /dev when the kernel's
// is not there, with the numbers of /sys/block/<loop>/<part>/dev: libvirt's disk pool finds
// a volume only by its node. False, with a test failure, when it cannot; `made` is the
// node made (to be removed), empty when the kernel's is there.
bool PartitionNode(const std::string& loop, const std::string& part, std::string& made) {
  made.clear();
  if (DevHoldsKernelNodes()) return true;
  const std::string sys = "/sys/block/" + loop + "/" + part + "/dev";
  unsigned major = 0, minor = 0;
  for (int tries = 0; tries < 100; ++tries) {
    if (std::sscanf(zotest::ReadFile(sys).c_str(), "%u:%u", &major, &minor) == 2) break;
    usleep(50 * 1000);
  }
  if (major == 0) {
    ADD_FAILURE() << "the kernel added no partition " << sys;
    return false;
  }
  const std::string node = "/dev/" + part;
  struct stat st;
  if (lstat(node.c_str(), &st) == 0) {
    if (S_ISBLK(st.st_mode) && st.st_rdev == makedev(major, minor)) return true;
    if (!S_ISBLK(st.st_mode) || unlink(node.c_str()) != 0) {
      ADD_FAILURE() << node << " is there and is no node of " << sys;
      return false;
    }
  }
  if (mknod(node.c_str(), S_IFBLK | 0600, makedev(major, minor)) != 0) {
    ADD_FAILURE() << "mknod " << node << ": " << std::strerror(errno);
    return false;
  }
  made = node;
  return true;
}

// A loop device over image with an MS-DOS partition table and one partition (p1), whose
// node is made where the kernel's is missing; node and device go at the end.
class PartitionedLoop {
 public:
  explicit PartitionedLoop(const std::string& image) {
    std::string out;
    if (!RunOk({"truncate", "-s", "16M", image}) ||
        !RunOk({"losetup", "-f", "--show", "-P", image}, &out)) {
      return;
    }
    dev_ = out.substr(0, out.find('\n'));
    const std::string loop = dev_.substr(dev_.rfind('/') + 1);
    if (!RunOk({"parted", "-s", dev_, "mklabel", "msdos", "mkpart", "primary", "1MiB", "8MiB"}) ||
        !PartitionNode(loop, loop + "p1", node_)) {
      RunOk({"losetup", "-d", dev_});
      dev_.clear();
    }
  }
  ~PartitionedLoop() {
    if (!node_.empty()) unlink(node_.c_str());
    if (!dev_.empty()) RunOk({"losetup", "-d", dev_});
  }
  const std::string& dev() const { return dev_; }

 private:
  std::string dev_;
  std::string node_;
};

// Every disk pool has the target /dev: the pool of a volume is the one libvirt looks it
// up in, never the first pool of its directory, also when the pools were listed and
// cached before the second one appeared.
TEST_F(RecoveryHost, TheVolumesOfTwoDiskPoolsAreTheirOwn) {
  PartitionedLoop a(tmp_ / "a.img"), b(tmp_ / "b.img");
  ASSERT_FALSE(a.dev().empty());
  ASSERT_FALSE(b.dev().empty());
  std::vector<std::string> names;
  for (const PartitionedLoop* loop : {&a, &b}) {
    names.push_back(UniqueName("zo-gt-dpool-"));
    const std::string xml = "<pool type='disk'><name>" + names.back() +
                            "</name><source><device path='" + loop->dev() +
                            "'/><format type='dos'/></source><target><path>/dev</path></target>"
                            "</pool>";
    pools_.emplace_back(virStoragePoolCreateXML(conn_, xml.c_str(), 0));
    ASSERT_TRUE(pools_.back()) << D3ODivVirLastError();
    // The volumes of every pool started so far, the newest pool's first: looked up
    // through what the lookups before cached.
    for (size_t i = names.size(); i-- > 0;) {
      const std::string volume = (i == 0 ? a : b).dev() + "p1";
      SCOPED_TRACE(volume + " with " + std::to_string(names.size()) + " pools");
      ASSERT_EQ(PoolOfVolume(volume), names[i]);
      D3ODivStoragePool cached;
      ASSERT_TRUE(D3ODivCachedPoolOfPath(*op_.zod_intf, volume, cached));
      EXPECT_EQ(cached._pool_name, names[i]);
      EXPECT_EQ(op_.zod_intf->PoolUuidOfVolume(volume), cached._pool_uuid);
      std::vector<D3ODivStoragePool> listed;
      ASSERT_TRUE(op_.zod_intf->GetAllActiveStoragePoolInfo(listed));
      const D3ODivStoragePool* pool = D3ODivPoolOfVolume(*op_.zod_intf, listed, volume);
      ASSERT_NE(pool, nullptr);
      EXPECT_EQ(pool->_pool_name, names[i]);
    }
  }
  // A name in /dev that no volume has is no pool's.
  std::vector<D3ODivStoragePool> listed;
  ASSERT_TRUE(op_.zod_intf->GetAllActiveStoragePoolInfo(listed));
  EXPECT_EQ(D3ODivPoolOfVolume(*op_.zod_intf, listed, "/dev/zo-gt-none"), nullptr);
  D3ODivStoragePool none;
  EXPECT_FALSE(D3ODivCachedPoolOfPath(*op_.zod_intf, "/dev/zo-gt-none", none));
  // The pools stop before their devices go.
  for (D3ODivVirPool& pool : pools_) virStoragePoolDestroy(pool.get());
  pools_.clear();
}

// A logical pool names its volumes by links (/dev/VG/LV to /dev/dm-N): an in-place
// restore takes the place of the replaced disk as its pool names it, and the pool is
// the one whose volume that is. A place held by another file still is refused.
// A domain text without the white space between its elements, every attribute quoted
// alike: what BlMarkup writes compared with what a test writes.
std::string Squeezed(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::isspace(static_cast<unsigned char>(text[i])) && !out.empty() && out.back() == '>') {
      size_t j = i;
      while (j < text.size() && std::isspace(static_cast<unsigned char>(text[j]))) ++j;
      if (j < text.size() && text[j] == '<') {
        i = j - 1;
        continue;
      }
    }
    out += text[i] == '"' ? '\'' : text[i];
  }
  return out;
}

// A disk written in place takes again its type and source form from the VM's definition,
// the filter's children of its source kept; only when the VM names that same device there.
TEST_F(RecoveryHost, ADiskWrittenInPlaceKeepsItsTypeAndSourceForm) {
  PartitionedLoop loop(tmp_ / "forms.img");
  ASSERT_FALSE(loop.dev().empty());
  const std::string part = loop.dev() + "p1";
  const auto domain = [](const std::string& type, const std::string& source) {
    return "<domain type='qemu'><name>d</name><devices><disk type='" + type +
           "' device='disk'><driver name='qemu' type='raw'/>" + source +
           "<target dev='vda' bus='virtio'/></disk></devices></domain>";
  };
  const std::string label = "<seclabel model='dac' relabel='no'/>";
  const std::string filtered =
      domain("block", "<source dev='" + part + "'>" + label + "</source><backingStore/>");
  const std::string named = domain("block", "<source dev='" + part + "'/>");
  const std::string volume = domain("volume", "<source pool='p' volume='v'/>");
  struct Case {
    std::string current, named;
    std::vector<std::string> places;
    std::string want;  // "" for no definition
  } cases[] = {
      {named, named, {part}, filtered},
      {volume, named, {part}, domain("volume", "<source pool='p' volume='v'>" + label +
                                                   "</source><backingStore/>")},
      {domain("file", "<source file='/vms/x.raw'/>"), named, {part},
       domain("file", "<source file='/vms/x.raw'>" + label + "</source><backingStore/>")},
      // The VM names another device there now, or no such disk.
      {volume, domain("block", "<source dev='" + loop.dev() + "'/>"), {part}, ""},
      {volume, "<domain><devices/></domain>", {part}, ""},
      // No place: the filter's text as it is.
      {volume, named, {}, filtered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " / " + c.named);
    const std::string kept = D3ODivKeepDiskForms(filtered, c.current, c.named, c.places);
    if (c.want.empty()) {
      EXPECT_EQ(kept, "");
      continue;
    }
    EXPECT_EQ(Squeezed(kept), Squeezed(c.want));
  }
}

TEST_F(RecoveryHost, AnInPlaceRestoreTakesThePlaceOfAVolumeThatIsALink) {
  const std::string dm = tmp_ / "dm";
  ASSERT_TRUE(RunOk({"mkdir", "-p", dm, tmp_ / "vg"}));
  for (const char* name : {"dm-3", "dm-4"}) {
    ASSERT_TRUE(RunOk({"truncate", "-s", "4M", dm + "/" + name}));
  }
  ASSERT_EQ(symlink("../dm/dm-3", (tmp_ / "vg/lv").c_str()), 0);
  ASSERT_EQ(symlink("../dm/dm-4", (tmp_ / "vg/other").c_str()), 0);
  const D3ODivStoragePool pool = PoolRecord(StartPool("vg"));
  const std::string uuid = Define(
      "<disk type='file' device='disk'><driver name='qemu' type='raw'/><source file='" +
      tmp_ / "vg/lv" + "'/><target dev='vda' bus='virtio'/></disk>");
  const struct {
    const char* place;
    int code;
  } cases[] = {
      {"vg/lv", ZO_ERROR_SUCCESS},             // the replaced disk's own place
      {"vg/other", ZO_ERROR_VM_DISK_IO_FAULT},  // a volume the VM does not have
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    const D3ODivDiskChainList chains{{Disk(tmp_ / c.place, "raw")}};
    EXPECT_EQ(D3ODivCheckRestoreTargets(*op_.zod_intf, 1, chains, nullptr, "", uuid), c.code);
    std::vector<D3ODivStoragePool> listed;
    ASSERT_TRUE(op_.zod_intf->GetAllActiveStoragePoolInfo(listed));
    const D3ODivStoragePool* holder = D3ODivPoolOfVolume(*op_.zod_intf, listed, tmp_ / c.place);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(holder->_pool_uuid, pool._pool_uuid);
  }
}

// The definitions given, their volume references resolved by libvirt: the inventory
// of a host where only those domains are defined.
class OnlyTheseDomains : public D3ODivInventoryHost {
 public:
  OnlyTheseDomains(R3IDizOreriInterface& intf, std::vector<std::string> xmls)
      : libvirt_(intf), xmls_(std::move(xmls)) {}
  bool OtherDomainXmls(const std::string&, std::vector<std::string>* xmls) override {
    *xmls = xmls_;
    return true;
  }
  bool VolumePath(const std::string& pool, const std::string& volume, std::string* path,
                  std::string* why) override {
    return libvirt_.VolumePath(pool, volume, path, why);
  }

 private:
  D3ODivLibvirtInventoryHost libvirt_;
  std::vector<std::string> xmls_;
};

// What another domain names by pool and volume is the file that leads to, looked at as
// any file a definition names: a link out of the pool (and the base its header names),
// a file the pool has not listed yet. A volume whose file is not there names nothing:
// the inventory stays whole, and the files no one uses are free.
TEST_F(RecoveryHost, AnotherDomainsVolumesAreTheFilesTheyLeadTo) {
  const std::string dir = tmp_ / "p", outside = tmp_ / "outside";
  ASSERT_TRUE(RunOk({"mkdir", "-p", dir, outside}));
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "raw", outside + "/base.raw", "1M"}));
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-b", outside + "/base.raw", "-F",
                     "raw", outside + "/host.qcow2"}));
  ASSERT_EQ(symlink((outside + "/host.qcow2").c_str(), (dir + "/link.qcow2").c_str()), 0);
  for (const char* name : {"gone.raw", "free.raw"}) {
    ASSERT_TRUE(RunOk({"truncate", "-s", "1M", dir + "/" + name}));
  }
  const std::string pool = StartPool("p");  // lists link.qcow2, gone.raw, free.raw
  ASSERT_EQ(unlink((dir + "/gone.raw").c_str()), 0);
  ASSERT_TRUE(RunOk({"truncate", "-s", "1M", dir + "/late.raw"}));
  std::string disks;
  const struct {
    const char* volume;
    const char* format;
  } volumes[] = {{"link.qcow2", "qcow2"}, {"gone.raw", "raw"}, {"late.raw", "raw"},
                 {"never.raw", "raw"}};
  for (const auto& v : volumes) {
    disks += std::string("<disk type='volume' device='disk'><driver name='qemu' type='") +
             v.format + "'/><source pool='" + pool + "' volume='" + v.volume + "'/></disk>";
  }
  OnlyTheseDomains host(*op_.zod_intf, {"<domain type='kvm'><name>other</name><devices>" + disks +
                                        "</devices></domain>"});
  D3ODivHostInventory inventory(host, "own");
  EXPECT_TRUE(inventory.Complete());
  // (asked, whose)
  const std::pair<std::string, std::string> cases[] = {
      {outside + "/host.qcow2", "other"}, {outside + "/base.raw", "other"},
      {dir + "/late.raw", "other"},       {dir + "/free.raw", ""},
  };
  for (const auto& c : cases) {
    std::string domain;
    EXPECT_EQ(inventory.Whose(c.first, &domain),
              c.second.empty() ? D3ODivHostInventory::kFree : D3ODivHostInventory::kOthers)
        << c.first;
    EXPECT_EQ(domain, c.second) << c.first;
  }
  // Still no VM disk of the domain itself: its backup is refused as before.
  std::string path, why;
  EXPECT_FALSE(op_.zod_intf->GetVolumeReferencePath(pool, "link.qcow2", &path, &why));
  EXPECT_NE(why.find("lies outside the pool's directory"), std::string::npos) << why;
}

TEST_F(RecoveryHost, NewVmVolumesGoIntoThePoolUnderTheNewName) {
  const D3ODivStoragePool pool = PoolRecord(StartPool("p"));
  D3ODivDisk disk = Disk("/old/path/base.qcow2");
  ASSERT_TRUE(op_.CreateRootDisk(disk, pool, "", "web"));
  EXPECT_EQ(disk._path, tmp_ / "p/web_base.qcow2");
  // The agent's own empty file, as libvirt makes a volume (root's, 0600), held from its
  // birth and known to libvirt as a volume of the pool.
  struct stat st;
  ASSERT_EQ(lstat(disk._path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(op_._HeldIdentity(disk._path), D3ODivStatIdentity(st));
  EXPECT_EQ(PoolOfVolume(disk._path), virStoragePoolGetName(pools_.back().get()));

  // The name taken: refused, and the existing file is left as it was.
  const std::string before = Sha(disk._path);
  D3ODivDisk again = Disk("/elsewhere/base.qcow2");
  EXPECT_FALSE(op_.CreateRootDisk(again, pool, "", "web"));
  EXPECT_EQ(Sha(tmp_ / "p/web_base.qcow2"), before);
  // A link at the name is taken too: never followed, nothing made where it leads.
  ASSERT_EQ(symlink((tmp_ / "elsewhere").c_str(), (tmp_ / "p/web_link.qcow2").c_str()), 0);
  D3ODivDisk linked = Disk("/x/link.qcow2");
  EXPECT_FALSE(op_.CreateRootDisk(linked, pool, "", "web"));
  EXPECT_FALSE(Exists(tmp_ / "elsewhere"));
  EXPECT_EQ(ReadLinkFile(tmp_ / "p/web_link.qcow2"), tmp_ / "elsewhere");
  // A name that is no file name is refused before libvirt sees it.
  D3ODivDisk dots = Disk("/x/base.qcow2");
  EXPECT_FALSE(op_.CreateRootDisk(dots, pool, "", "a/.."));
}

TEST_F(RecoveryHost, OriginalVolumesGoIntoTheNestedPoolThatHoldsThem) {
  const std::string outer = StartPool("vms");
  const std::string inner = StartPool("vms/fast");
  const struct {
    std::string path, pool;
  } kCases[] = {{tmp_ / "vms/fast/a.qcow2", inner}, {tmp_ / "vms/b.qcow2", outer}};
  const D3ODivStoragePool original{};  // no UUID: the original place
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    D3ODivDisk disk = Disk(c.path);
    ASSERT_TRUE(HoldDirOf(c.path));
    ASSERT_TRUE(op_.CreateRootDisk(disk, original, "", ""));
    EXPECT_EQ(disk._path, c.path);
    EXPECT_EQ(PoolOfVolume(c.path), c.pool);
  }
  D3ODivDisk outside = Disk(tmp_ / "vms2/c.qcow2");
  EXPECT_FALSE(HoldDirOf(outside._path));
  EXPECT_FALSE(op_.CreateRootDisk(outside, original, "", ""));
  EXPECT_FALSE(Exists(outside._path));
  // Below a pool's directory, through a link in it or climbing out of it is no pool's
  // own place: nothing is created.
  ASSERT_EQ(mkdir((tmp_ / "vms/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp_ / "etc").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp_ / "etc").c_str(), (tmp_ / "vms/to_etc").c_str()), 0);
  for (const std::string& path : {tmp_ / "vms/sub/d.qcow2", tmp_ / "vms/to_etc/d.qcow2",
                                  tmp_ / "vms/fast/../d.qcow2"}) {
    SCOPED_TRACE(path);
    D3ODivDisk disk = Disk(path);
    if (D3ODivIsCleanAbsolutePath(path)) EXPECT_TRUE(HoldDirOf(path));
    EXPECT_FALSE(op_.CreateRootDisk(disk, original, "", ""));
    EXPECT_FALSE(Exists(tmp_ / "vms/sub/d.qcow2") || Exists(tmp_ / "etc/d.qcow2") ||
                 Exists(tmp_ / "vms/d.qcow2"));
  }

  // A link asked for where something already lies: the record's undo takes the volume.
  ASSERT_TRUE(zotest::WriteFile(tmp_ / "taken", "x"));
  ASSERT_TRUE(op_._journal.Begin("linked", tmp_ / "records"));
  D3ODivDisk linked = Disk(tmp_ / "vms/linked.qcow2");
  ASSERT_TRUE(HoldDirOf(linked._path));
  EXPECT_FALSE(op_.CreateRootDisk(linked, original, tmp_ / "taken", ""));
  EXPECT_TRUE(op_._journal.Undo());
  EXPECT_FALSE(Exists(linked._path));
  EXPECT_EQ(zotest::ReadFile(tmp_ / "taken"), "x");
  D3ODivDisk with_link = Disk(tmp_ / "vms/with_link.qcow2");
  ASSERT_TRUE(HoldDirOf(with_link._path));  // the undo let the held ones go
  ASSERT_TRUE(op_.CreateRootDisk(with_link, original, tmp_ / "link", ""));
  EXPECT_EQ(ReadLinkFile(tmp_ / "link"), with_link._path);

  // A pool's place whose directory was never reached is no place: nothing is made.
  StartPool("unheld");
  D3ODivDisk not_held = Disk(tmp_ / "unheld/e.qcow2");
  EXPECT_FALSE(op_.CreateRootDisk(not_held, original, "", ""));
  EXPECT_FALSE(Exists(not_held._path));
}

// The directory held before the first change is where an original volume goes, even
// once its name was exchanged for a link elsewhere (the old disks may have gone first by
// then, and a volume refused now would leave the VM on nothing): nothing is made there.
TEST_F(RecoveryHost, AnOriginalVolumeGoesIntoTheDirectoryHeldNotWhereItsNameLeadsNow) {
  StartPool("home/vms");
  ASSERT_EQ(mkdir((tmp_ / "etc").c_str(), 0755), 0);
  const std::string path = tmp_ / "home/vms/a.qcow2";
  ASSERT_TRUE(HoldDirOf(path));
  ASSERT_EQ(rename((tmp_ / "home/vms").c_str(), (tmp_ / "home/away").c_str()), 0);
  ASSERT_EQ(symlink((tmp_ / "etc").c_str(), (tmp_ / "home/vms").c_str()), 0);
  D3ODivDisk disk = Disk(path);
  ASSERT_TRUE(op_.CreateRootDisk(disk, D3ODivStoragePool{}, "", ""));
  EXPECT_TRUE(Exists(tmp_ / "home/away/a.qcow2"));
  EXPECT_FALSE(Exists(tmp_ / "etc/a.qcow2"));
}

TEST_F(RecoveryHost, APoolDefinedAgainIsFoundUnderItsNewUuid) {
  StartPool("again");
  const D3ODivStoragePool original{};
  D3ODivDisk first = Disk(tmp_ / "again/first.qcow2");
  ASSERT_TRUE(HoldDirOf(first._path));
  ASSERT_TRUE(op_.CreateRootDisk(first, original, "", ""));  // the pool is now cached
  virStoragePoolDestroy(pools_.back().get());
  pools_.pop_back();
  StartPool("again");
  D3ODivDisk second = Disk(tmp_ / "again/second.qcow2");
  ASSERT_TRUE(op_.CreateRootDisk(second, original, "", ""));
  EXPECT_EQ(PoolOfVolume(second._path), virStoragePoolGetName(pools_.back().get()));
}

TEST_F(RecoveryHost, ReplacingAVmDeletesTheChainsAskedForBaseFirst) {
  const std::string dir = tmp_ / "p";
  ASSERT_TRUE(RunOk({"mkdir", "-p", dir}));
  for (const char* disk : {"a", "b"}) {
    const std::string base = dir + "/" + disk + "_base.qcow2";
    ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", base, "4M"}));
    ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-b", base, "-F", "qcow2",
                     dir + "/" + disk + "_top.qcow2"}));
  }
  StartPool("p");
  // An NVRAM domain: the definition must go although its NVRAM file is kept.
  const std::string nvram = tmp_ / "vars.fd";
  ASSERT_TRUE(RunOk({"cp", "/usr/share/OVMF/OVMF_VARS_4M.fd", nvram}));
  const std::string uefi = "<loader readonly='yes' type='pflash'>/usr/share/OVMF/OVMF_CODE_4M.fd"
                           "</loader><nvram>" + nvram + "</nvram>";
  const std::string uuid =
      Define(FileDisk(dir + "/a_top.qcow2", "vda") + FileDisk(dir + "/b_top.qcow2", "vdb"), uefi);
  std::vector<std::string> files;
  ASSERT_TRUE(D3ODivReplacedChainFiles(*op_.zod_intf, uuid, {dir + "/a_top.qcow2"}, &files));
  EXPECT_EQ(files, (std::vector<std::string>{dir + "/a_base.qcow2", dir + "/a_top.qcow2"}))
      << "a disk the point does not restore keeps its files";
  ASSERT_TRUE(op_.zod_intf->DeleteVm(uuid, &files));
  EXPECT_FALSE(Defined(uuid));
  EXPECT_FALSE(Exists(dir + "/a_top.qcow2"));
  EXPECT_FALSE(Exists(dir + "/a_base.qcow2"));
  EXPECT_TRUE(Exists(dir + "/b_top.qcow2"));
  EXPECT_TRUE(Exists(dir + "/b_base.qcow2"));
  EXPECT_TRUE(Exists(nvram));

  // The NVRAM of a new VM goes with it; files already gone are passed over.
  const std::string nvram2 = tmp_ / "vars2.fd";
  ASSERT_TRUE(RunOk({"cp", "/usr/share/OVMF/OVMF_VARS_4M.fd", nvram2}));
  std::string uefi2 = uefi;
  uefi2.replace(uefi2.find(nvram), nvram.size(), nvram2);
  const std::string uuid2 = Define(FileDisk(dir + "/b_top.qcow2", "vda"), uefi2);
  const std::vector<std::string> all = {dir + "/gone.qcow2", dir + "/b_base.qcow2",
                                        dir + "/b_top.qcow2"};
  ASSERT_TRUE(op_.zod_intf->DeleteVm(uuid2, &all, true));
  EXPECT_FALSE(Defined(uuid2));
  EXPECT_FALSE(Exists(dir + "/b_top.qcow2"));
  EXPECT_FALSE(Exists(dir + "/b_base.qcow2"));
  EXPECT_FALSE(Exists(nvram2));

  EXPECT_TRUE(op_.zod_intf->DeleteVm(NewUuid(), nullptr)) << "an unknown VM is already gone";
  EXPECT_FALSE(op_.zod_intf->DeleteVolume(dir + "/never.qcow2"));
  ASSERT_TRUE(D3ODivReplacedChainFiles(*op_.zod_intf, NewUuid(), {}, &files));
  EXPECT_TRUE(files.empty());
}

// What a header names below the VM's own disk is the VM's only while nothing else on
// the host claims it; a deletion cut short leaves what the definition still reaches.
TEST_F(RecoveryHost, ABackingFileOnlyAHeaderNamesGoesOnlyWhenNothingElseClaimsIt) {
  const std::string dir = tmp_ / "h", outside = tmp_ / "outside";
  ASSERT_TRUE(RunOk({"mkdir", "-p", dir, outside}));
  auto image = [&](const std::string& path, const std::string& backing) {
    return backing.empty()
               ? RunOk({"qemu-img", "create", "-q", "-f", "qcow2", path, "4M"})
               : RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-b", backing, "-F", "qcow2",
                        path});
  };
  // Another VM on a linked clone: its top and the base its header names.
  ASSERT_TRUE(image(dir + "/other_base.qcow2", ""));
  ASSERT_TRUE(image(dir + "/other_top.qcow2", dir + "/other_base.qcow2"));
  ASSERT_TRUE(image(dir + "/own_base.qcow2", ""));
  ASSERT_TRUE(image(outside + "/host.qcow2", ""));
  StartPool("h");
  Define(FileDisk(dir + "/other_top.qcow2", "vda"), "");
  struct Case {
    const char* what;
    std::string backing;  // what the VM's header names ("" none)
    bool top_missing;
    std::vector<std::string> want;
  } const kCases[] = {
      {"its own base", dir + "/own_base.qcow2", false,
       {dir + "/own_base.qcow2", dir + "/top.qcow2"}},
      {"another domain's disk", dir + "/other_top.qcow2", false, {dir + "/top.qcow2"}},
      {"a file of another domain's chain", dir + "/other_base.qcow2", false,
       {dir + "/top.qcow2"}},
      {"no volume of a pool", outside + "/host.qcow2", false, {dir + "/top.qcow2"}},
      {"a base already deleted", dir + "/deleted_base.qcow2", false, {dir + "/top.qcow2"}},
      {"a top already deleted", dir + "/own_base.qcow2", true, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string top = dir + "/top.qcow2";
    std::remove(top.c_str());
    if (c.backing == dir + "/deleted_base.qcow2") {
      ASSERT_TRUE(image(c.backing, ""));
    }
    ASSERT_TRUE(image(top, c.backing));
    if (c.backing == dir + "/deleted_base.qcow2") std::remove(c.backing.c_str());
    if (c.top_missing) std::remove(top.c_str());
    const std::string uuid = Define(FileDisk(top, "vda"), "");
    std::vector<std::string> files;
    ASSERT_TRUE(D3ODivReplacedChainFiles(*op_.zod_intf, uuid, {top}, &files));
    EXPECT_EQ(files, c.want);
    ASSERT_TRUE(op_.zod_intf->DeleteVm(uuid, nullptr));
  }
}

// A restored three-file chain (copies whose headers still name the source chain) in a
// pool, collapsed into its base.
class ChainCollapse : public RecoveryHost {
 protected:
  void MakeSource() {
    src_ = tmp_ / "src";
    ASSERT_TRUE(RunOk({"mkdir", "-p", src_, tmp_ / "p"}));
    ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "raw", src_ + "/base.img", "6M"}));
    ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-b", src_ + "/base.img", "-F",
                     "raw", src_ + "/mid.qcow2"}));
    ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-b", src_ + "/mid.qcow2", "-F",
                     "qcow2", src_ + "/top.qcow2"}));
    // Distinct data per layer, overlapping so that the order matters.
    ASSERT_TRUE(RunOk({"qemu-io", "-f", "raw", "-c", "write -P 0x11 0 4M", src_ + "/base.img"}));
    ASSERT_TRUE(RunOk({"qemu-io", "-f", "qcow2", "-c", "write -P 0x22 1M 3M", src_ + "/mid.qcow2"}));
    ASSERT_TRUE(RunOk({"qemu-io", "-f", "qcow2", "-c", "write -P 0x33 3M 2M", src_ + "/top.qcow2"}));
    for (const char* f : {"base.img", "mid.qcow2", "top.qcow2"}) {
      ASSERT_TRUE(RunOk({"cp", src_ + "/" + f, tmp_ / ("p/r_" + std::string(f))}));
      sha_.push_back(Sha(src_ + "/" + f));
    }
    want_ = GuestContent(src_ + "/top.qcow2", tmp_ / "want.raw");
    ASSERT_EQ(want_.size(), 6u << 20);
    chain_ = {tmp_ / "p/r_top.qcow2", tmp_ / "p/r_mid.qcow2", tmp_ / "p/r_base.img"};
  }
  void ExpectSourceUnchanged() {
    const char* files[] = {"base.img", "mid.qcow2", "top.qcow2"};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Sha(src_ + "/" + files[i]), sha_[i]) << files[i];
  }

  std::string src_, want_;
  std::vector<std::string> sha_, chain_;
  const std::vector<std::string> formats_ = {"qcow2", "qcow2", "raw"};
};

TEST_F(ChainCollapse, BaseHoldsTheGuestContentAndTheSourceIsUntouched) {
  MakeSource();
  StartPool("p");
  std::vector<std::string> chain = chain_;
  ASSERT_TRUE(op_._RebaseBackingChain(chain, formats_));
  EXPECT_TRUE(chain.empty());
  EXPECT_FALSE(Exists(chain_[0]));
  EXPECT_FALSE(Exists(chain_[1]));
  EXPECT_TRUE(GuestContent(chain_[2], tmp_ / "got.raw") == want_);
  ExpectSourceUnchanged();
}

TEST_F(ChainCollapse, WorksWhenTheSourceFilesAreGone) {
  MakeSource();
  StartPool("p");
  ASSERT_EQ(rename(src_.c_str(), (tmp_ / "away").c_str()), 0);
  std::vector<std::string> chain = chain_;
  const bool ok = op_._RebaseBackingChain(chain, formats_);
  ASSERT_EQ(rename((tmp_ / "away").c_str(), src_.c_str()), 0);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(GuestContent(chain_[2], tmp_ / "got.raw") == want_);
  ExpectSourceUnchanged();
}

TEST_F(ChainCollapse, AFailedRebaseCommitsAndDeletesNothing) {
  MakeSource();
  StartPool("p");
  const std::string base_sha = Sha(chain_[2]);
  std::vector<std::string> chain = {chain_[0], tmp_ / "p/missing.qcow2", chain_[2]};
  EXPECT_FALSE(op_._RebaseBackingChain(chain, formats_));
  EXPECT_EQ(chain.size(), 3u);
  EXPECT_TRUE(Exists(chain_[0]));
  EXPECT_EQ(Sha(chain_[2]), base_sha);
  ExpectSourceUnchanged();
  // Formats that do not match the chain are refused outright.
  chain = chain_;
  EXPECT_FALSE(op_._RebaseBackingChain(chain, {"qcow2"}));
  EXPECT_EQ(Sha(chain_[2]), base_sha);
}


// A record left as a killed request leaves it: written by a process that then ends
// without ending it.
void LeaveRecord(const std::string& records,
                 const std::function<bool(D3ODivRestoreJournal&)>& write,
                 const std::string& tag = "vm") {
  const pid_t pid = fork();
  if (pid == 0) {
    D3ODivRestoreJournal journal;
    _exit(journal.Begin(tag, records) && write(journal) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A swap's steps over the VM uuid up to its old disk set aside: its staged volume made
// and held (staged_fields, as kStaged holds them), definition saved with replaced, the VM
// set aside as current (unless "": not defined), old moved aside.
bool RecordSwapToTheOldAside(D3ODivRestoreJournal& j, const std::string& pool_uuid,
                             const std::vector<std::string>& staged_fields,
                             const std::string& definition, const std::string& replaced,
                             const std::string& uuid, const std::string& current,
                             D3ODivOldAside& old) {
  return j.RecordVolume(pool_uuid, "disk.qcow2.zo-rcv", staged_fields[0]) &&
         j.Record(D3ODivRestoreJournal::kHeld,
                  {pool_uuid, "disk.qcow2.zo-rcv", staged_fields[0], staged_fields[4]}) &&
         j.Record(D3ODivRestoreJournal::kStaged, staged_fields) &&
         j.SaveDefinition(definition, replaced) &&
         j.Record(D3ODivRestoreJournal::kReplacing, uuid, "aside") &&
         (current.empty() || j.SetAside(uuid, current, {})) &&
         j.Record(D3ODivRestoreJournal::kOldAside, D3ODivOldAsideFields(old)) &&
         // Set aside by the request that died: its directory is found by the record.
         D3ODivSetOldFileAside(old, j.AsideDirs(), [&](const std::string& dir_identity) {
           old.dir_identity = dir_identity;
           return j.Record(D3ODivRestoreJournal::kOldAside, D3ODivAsideDirFields(old));
         }) == 0;
}

size_t Entries(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

TEST_F(RecoveryHost, ReplayCompletesAReplacementTheVmAlreadyLeft) {
  const D3ODivStoragePool pool = PoolRecord(StartPool("r"));
  const std::string final_path = tmp_ / "r/disk.qcow2";
  const std::string staged = final_path + D3ODIV_STAGED_SUFFIX;
  const std::string old_top = tmp_ / "r/top.qcow2";
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", staged, "4M"}));
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", old_top, "4M"}));
  ASSERT_TRUE(zotest::WriteFile(tmp_ / "not-a-volume", "x"));
  Refresh();
  const std::string uuid = NewUuid();
  domains_.push_back(uuid);
  const std::string xml =
      zotest::DomainXml(UniqueName("zo-gt-rvm-"), uuid, FileDisk(final_path, "vda"));
  // The saved definition is filtered again: a host file it names goes.
  std::string hostile = xml;
  hostile.replace(hostile.find("</devices>"), 10,
                  FileDisk("/etc/hostname", "vdb") + "</devices>");
  const std::string records = tmp_ / "records";
  const std::string scratch = tmp_ / "temp/vm#1-abc";
  ASSERT_TRUE(RunOk({"mkdir", "-p", "-m", "0700", scratch}));
  LeaveRecord(records, [&](D3ODivRestoreJournal& j) {
    return j.Record(D3ODivRestoreJournal::kScratch, scratch) &&
           j.Record(D3ODivRestoreJournal::kVolume, pool._pool_uuid, "disk.qcow2.zo-rcv") &&
           j.Record(D3ODivRestoreJournal::kStaged, staged, final_path) &&
           j.Record(D3ODivRestoreJournal::kOldFile, old_top, D3ODivIdentityOfPath(old_top)) &&
           j.Record(D3ODivRestoreJournal::kOldFile, tmp_ / "not-a-volume",
                    D3ODivIdentityOfPath(tmp_ / "not-a-volume")) &&
           j.Record(D3ODivRestoreJournal::kOldFile, final_path) &&
           j.SaveDefinition(hostile, xml) && j.Record(D3ODivRestoreJournal::kReplacing, uuid);
  });
  // Without libvirt nothing can be known: kept.
  EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 0);
  EXPECT_EQ(Entries(records), 1u);
  EXPECT_TRUE(Exists(staged));

  EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, records), 1);
  EXPECT_TRUE(Defined(uuid));
  std::string defined;
  ASSERT_TRUE(op_.zod_intf->GetVmXml(uuid, defined));
  EXPECT_EQ(defined.find("/etc/hostname"), std::string::npos);
  EXPECT_NE(defined.find(final_path), std::string::npos);
  EXPECT_FALSE(Exists(staged));
  EXPECT_EQ(PoolOfVolume(final_path), pool._pool_name);
  EXPECT_FALSE(Exists(old_top)) << "the replaced chain's files go with it";
  EXPECT_EQ(zotest::ReadFile(tmp_ / "not-a-volume"), "x");
  EXPECT_FALSE(Exists(scratch));
  EXPECT_EQ(Entries(records), 0u);
}

// A swap whose old files were set aside under hidden names, left by a killed request at
// each state a kill can leave it in: while the VM is still defined the replay puts the
// old file back and removes the staged volume; once the VM went it places the volume,
// defines the VM and only then removes the old file; a place another file took meanwhile
// gives the restored disk a new name beside it and leaves that file alone; an aside
// directory renamed since is found by its recorded identity.
TEST_F(RecoveryHost, ASwapWithItsOldFilesAsideIsUndoneOrCompletedByTheStateOfItsVm) {
  struct Case {
    const char* label;
    bool vm_defined;
    bool place_taken;
    bool staged_swapped;  // a link renamed over the staged name after the undefine
    bool earlier_version;  // its old file set aside under a hidden name beside it
    bool dir_renamed;      // its aside directory renamed in the pool directory since
    bool both_names;       // its move cut short between the file's two names
  };
  const Case cases[] = {
      {"killed before the undefine", true, false, false, false, false, false},
      {"killed after the undefine", false, false, false, false, false, false},
      {"killed after the undefine, its place taken since", false, true, false, false, false,
       false},
      {"killed after the undefine, its staged name swapped since", true, false, true, false,
       false, false},
      {"an earlier version's, killed before the undefine", true, false, false, true, false,
       false},
      {"an earlier version's, killed after the undefine", false, false, false, true, false,
       false},
      {"an earlier version's, killed before the undefine between the file's two names", true,
       false, false, true, false, true},
      {"killed before the undefine, its aside directory renamed since", true, false, false,
       false, true, false},
      {"killed after the undefine, its aside directory renamed since", false, false, false,
       false, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string sub = "s" + std::to_string(n++);
    std::string final_path, staged;
    const D3ODivStoragePool pool = SwapFiles(sub, &final_path, &staged);
    const std::string old_sha = Sha(final_path), staged_sha = Sha(staged);
    const std::string uuid = NewUuid();
    domains_.push_back(uuid);
    const std::string xml =
        zotest::DomainXml(UniqueName("zo-gt-rvm-"), uuid, FileDisk(final_path, "vda"));
    std::string current;
    if (c.vm_defined) {
      // The VM as the test defined it: under the uuid the record names.
      D3ODivVirDomain dom(virDomainDefineXML(conn_, xml.c_str()));
      ASSERT_TRUE(dom) << D3ODivVirLastError();
      ASSERT_TRUE(op_.zod_intf->GetVmXml(uuid, current, true));
    }
    D3ODivOldAside old = D3ODivNewOldAside(final_path);
    if (c.earlier_version) {
      old.aside = tmp_ / (sub + "/.disk.qcow2.zo-old-abcdefgh");
      old.own_dir = false;
    }
    const std::vector<std::string> staged_fields{staged, final_path, "qcow2", old.identity,
                                                 D3ODivIdentityOfPath(staged)};
    const std::string records = tmp_ / ("records-" + sub);
    LeaveRecord(records, [&](D3ODivRestoreJournal& j) {
      return RecordSwapToTheOldAside(j, pool._pool_uuid, staged_fields, xml,
                                     current.empty() ? xml : current, uuid, current, old);
    });
    if (c.both_names) ASSERT_EQ(link(old.aside.c_str(), final_path.c_str()), 0);
    const std::string renamed_dir = tmp_ / (sub + "/renamed");
    if (c.dir_renamed) {
      ASSERT_EQ(rename(D3ODivParentOf(old.aside).c_str(), renamed_dir.c_str()), 0);
    }
    std::string other_sha;
    if (c.place_taken) {
      ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", final_path, "1M"}));
      other_sha = Sha(final_path);
    }
    const std::string host_file = tmp_ / ("host-" + sub);
    if (c.staged_swapped) {
      ASSERT_TRUE(op_.zod_intf->DeleteVm(uuid, nullptr));
      ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "raw", host_file, "1M"}));
      ASSERT_EQ(symlink(host_file.c_str(), (staged + ".swap").c_str()), 0);
      ASSERT_EQ(rename((staged + ".swap").c_str(), staged.c_str()), 0);
    }
    const std::string host_sha = c.staged_swapped ? Sha(host_file) : "";
    EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, records), 1);
    EXPECT_EQ(Entries(records), 0u);
    EXPECT_TRUE(Defined(uuid));
    if (c.earlier_version && !c.vm_defined) {
      // Where others may rename a file over its name: left, never removed by that name.
      EXPECT_EQ(Sha(old.aside), old_sha);
    } else {
      EXPECT_FALSE(Exists(old.aside));
      if (!c.earlier_version) {
        EXPECT_FALSE(Exists(D3ODivParentOf(old.aside))) << "its directory goes with it";
        EXPECT_FALSE(Exists(renamed_dir)) << "found by what it is, it goes where it is";
      }
    }
    if (c.staged_swapped) {
      // Taken back: the swapped link stays where it is, the file it leads to untouched.
      char target[4096] = {};
      EXPECT_GT(readlink(staged.c_str(), target, sizeof(target) - 1), 0);
      EXPECT_EQ(std::string(target), host_file);
      EXPECT_EQ(Sha(host_file), host_sha);
    } else {
      EXPECT_FALSE(Exists(staged));
    }
    std::string defined;
    ASSERT_TRUE(op_.zod_intf->GetVmXml(uuid, defined, true));
    if (c.vm_defined) {
      EXPECT_EQ(Sha(final_path), old_sha) << "the old file is back under its name";
      EXPECT_EQ(defined, current);
    } else if (!c.place_taken) {
      EXPECT_EQ(Sha(final_path), staged_sha);
      EXPECT_EQ(PoolOfVolume(final_path), pool._pool_name);
    } else {
      EXPECT_EQ(Sha(final_path), other_sha) << "the file someone made there stays";
      const size_t at = defined.find(tmp_ / (sub + "/disk.restored-"));
      ASSERT_NE(at, std::string::npos) << defined;
      const std::string renamed = defined.substr(at, defined.find('\'', at) - at);
      EXPECT_EQ(renamed.substr(renamed.size() - 6), ".qcow2");
      EXPECT_EQ(Sha(renamed), staged_sha);
    }
  }
}

// A swap whose request answered a failure and whose define landed all the same: that
// define goes and the VM is back on its old disk, whoever replays the record. The retry
// of the restore replays it holding the VM itself; a pass that meets another request's
// hold on the VM leaves it to that request.
TEST_F(RecoveryHost, ASwapThatAnsweredAFailureGoesBackUnderTheRetrysOwnHold) {
  struct Case {
    const char* label;
    bool held;     // a request holds the VM while the record is replayed
    bool vm_held;  // and replays it as its own
    bool settled;
  } const cases[] = {
      {"a pass, the vm free", false, false, true},
      {"the retry that holds the vm", true, true, true},
      {"a pass while another request holds the vm", true, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string sub = "b" + std::to_string(n++);
    std::string final_path, staged;
    const D3ODivStoragePool pool = SwapFiles(sub, &final_path, &staged);
    const std::string old_sha = Sha(final_path);
    const std::string uuid = NewUuid();
    domains_.push_back(uuid);
    const std::string xml =
        zotest::DomainXml(UniqueName("zo-gt-rvm-"), uuid, FileDisk(final_path, "vda"));
    ASSERT_TRUE(D3ODivVirDomain(virDomainDefineXML(conn_, xml.c_str()))) << D3ODivVirLastError();
    std::string current;
    ASSERT_TRUE(op_.zod_intf->GetVmXml(uuid, current, true));
    const std::string token = D3ODivNewRestoreToken();
    std::string restored = xml;
    ASSERT_TRUE(D3ODivMarkRestoreToken(restored, token));
    D3ODivOldAside old = D3ODivNewOldAside(final_path);
    const std::vector<std::string> staged_fields{staged, final_path, "qcow2", old.identity,
                                                 D3ODivIdentityOfPath(staged)};
    const std::string records = tmp_ / ("records-" + sub);
    LeaveRecord(records, [&](D3ODivRestoreJournal& j) {
      return RecordSwapToTheOldAside(j, pool._pool_uuid, staged_fields, restored, current, uuid,
                                     current, old) &&
             j.Record(D3ODivRestoreJournal::kDomain, uuid, token) &&
             j.Record(D3ODivRestoreJournal::kTakeBack, uuid);
    }, uuid);
    // Undefined by the swap; its define, which the request took for failed, landed.
    ASSERT_TRUE(op_.zod_intf->DeleteVm(uuid, nullptr));
    ASSERT_TRUE(D3ODivVirDomain(virDomainDefineXML(conn_, restored.c_str())))
        << D3ODivVirLastError();
    D3ODivNameHold hold;
    if (c.held) ASSERT_TRUE(hold.Take({D3ODivVmUuidHoldName(uuid)}));
    EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, records, uuid, false, true, c.vm_held),
              c.settled ? 1 : 0);
    std::string defined;
    ASSERT_TRUE(op_.zod_intf->GetVmXml(uuid, defined, true));
    if (c.settled) {
      EXPECT_EQ(defined, current);
      EXPECT_EQ(Sha(final_path), old_sha) << "the old disk is back under its name";
      EXPECT_FALSE(Exists(staged));
      EXPECT_EQ(Entries(records), 0u);
    } else {
      EXPECT_EQ(D3ODivRestoreTokenOf(defined), token) << "left to the request that holds it";
      EXPECT_EQ(Entries(records), 1u);
    }
  }
}

// The watch an undone restore over the original VM leaves: only a define that carries the
// restore's token is its late define, however late it lands; any other define of that
// UUID stays as it is.
TEST_F(RecoveryHost, AWatchPutsRightOnlyTheDefineCarryingItsToken) {
  const std::string watch_dir = tmp_ / "undone";
  ASSERT_TRUE(RunOk({"mkdir", "-m", "0700", watch_dir}));
  const std::string old_disk = tmp_ / "old.qcow2";
  const std::string new_disk = tmp_ / "new.qcow2";
  const std::string uuid = NewUuid();
  domains_.push_back(uuid);
  const std::string name = UniqueName("zo-gt-rvm-");
  const std::string aside = zotest::DomainXml(name, uuid, FileDisk(old_disk, "vda"));
  const std::string token = D3ODivNewRestoreToken();
  const auto restored = [&](const std::string& mark) {
    std::string xml = zotest::DomainXml(name, uuid, FileDisk(new_disk, "vda"));
    EXPECT_TRUE(D3ODivMarkRestoreToken(xml, mark));
    return xml;
  };
  // What the domain names now: "old", "new" or "" (not defined).
  const auto defined_on = [&]() -> std::string {
    std::string xml;
    if (!Defined(uuid) || !op_.zod_intf->GetVmXml(uuid, xml, true)) return "";
    return xml.find(old_disk) != std::string::npos ? "old" : "new";
  };
  const std::string watch = watch_dir + "/" + uuid;
  const std::string bad_uuid = NewUuid();
  ASSERT_TRUE(zotest::WriteFile(watch_dir + "/" + bad_uuid, "not a token\n"));
  struct Case {
    const char* what;
    std::string define;  // "" none
    std::string watched;  // what the watch holds after the token
    const char* then;
    bool watch_stays;
  } const kCases[] = {
      {"no domain", "", aside, "", true},
      {"the undo's own define", aside, aside, "old", true},
      {"a retry's define", restored(D3ODivNewRestoreToken()), aside, "new", true},
      {"the late define", restored(token), aside, "old", false},
      {"the late define of a vm not defined before", restored(token), "", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    zotest::RemoveDomain(conn_, uuid);
    if (!c.define.empty()) {
      ASSERT_TRUE(D3ODivVirDomain(virDomainDefineXML(conn_, c.define.c_str())))
          << D3ODivVirLastError();
    }
    ASSERT_TRUE(zotest::WriteFile(watch, token + "\n" + c.watched));
    D3ODivRemoveLateDomains(op_.zod_intf, watch_dir);
    EXPECT_EQ(defined_on(), c.then);
    EXPECT_EQ(Exists(watch), c.watch_stays);
  }

  // However old, a watch still acts on its define; a completed restore of the VM ends
  // it at once, however its UUID is spelled.
  zotest::RemoveDomain(conn_, uuid);
  ASSERT_TRUE(zotest::WriteFile(watch, token + "\n" + aside));
  const time_t long_ago = time(nullptr) - 400 * 24 * 3600;
  const struct timeval old_times[2] = {{long_ago, 0}, {long_ago, 0}};
  ASSERT_EQ(utimes(watch.c_str(), old_times), 0);
  D3ODivRemoveLateDomains(op_.zod_intf, watch_dir);
  EXPECT_TRUE(Exists(watch));
  ASSERT_TRUE(D3ODivVirDomain(virDomainDefineXML(conn_, restored(token).c_str())))
      << D3ODivVirLastError();
  D3ODivRemoveLateDomains(op_.zod_intf, watch_dir);
  EXPECT_EQ(defined_on(), "old");
  EXPECT_FALSE(Exists(watch));
  // A watch the pass cannot read is put out of its way; the others are still acted on.
  EXPECT_TRUE(Exists(watch_dir + "/" + bad_uuid + ".unreadable"));
  EXPECT_FALSE(Exists(watch_dir + "/" + bad_uuid));
  ASSERT_TRUE(zotest::WriteFile(watch, token + "\n" + aside));
  std::string spelled = uuid;
  for (char& ch : spelled) ch = static_cast<char>(toupper(ch));
  D3ODivDropLateWatch(watch_dir, spelled);
  EXPECT_FALSE(Exists(watch));
}

TEST_F(RecoveryHost, AFailedDefineKeepsTheRecordForALaterRetry) {
  StartPool("f");
  const std::string final_path = tmp_ / "f/disk.qcow2";
  const std::string staged = final_path + D3ODIV_STAGED_SUFFIX;
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", staged, "4M"}));
  Refresh();
  const std::string uuid = NewUuid();
  domains_.push_back(uuid);
  const std::string records = tmp_ / "records";
  LeaveRecord(records, [&](D3ODivRestoreJournal& j) {
    return j.Record(D3ODivRestoreJournal::kStaged, staged, final_path) &&
           j.SaveDefinition("<domain type='kvm'><name>zo-gt-broken</name><uuid>" + uuid +
                            "</uuid><devices/></domain>") &&
           j.Record(D3ODivRestoreJournal::kReplacing, uuid);
  });
  EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, records), 0);
  EXPECT_FALSE(Defined(uuid));
  EXPECT_TRUE(Exists(final_path)) << "the restored data is in place and kept";
  EXPECT_EQ(Entries(records), 1u);
}

TEST_F(RecoveryHost, AVolumeOfAnInactivePoolIsRemovedOnceThePoolIsActiveAgain) {
  const std::string dir = tmp_ / "i";
  ASSERT_TRUE(RunOk({"mkdir", "-p", dir}));
  const std::string name = UniqueName("zo-gt-ipool-");
  const std::string xml = "<pool type='dir'><name>" + name + "</name><target><path>" + dir +
                          "</path></target></pool>";
  D3ODivVirPool pool(virStoragePoolDefineXML(conn_, xml.c_str(), 0));
  ASSERT_TRUE(pool) << D3ODivVirLastError();
  struct Undefine {
    virStoragePoolPtr p;
    ~Undefine() {
      virStoragePoolDestroy(p);
      virStoragePoolUndefine(p);
    }
  } undefine{pool.get()};
  char pool_uuid[VIR_UUID_STRING_BUFLEN];
  ASSERT_EQ(virStoragePoolGetUUIDString(pool.get(), pool_uuid), 0);
  ASSERT_EQ(virStoragePoolCreate(pool.get(), 0), 0);
  // Made and recorded with its identity; the other never made.
  const std::string records = tmp_ / "records";
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", dir + "/vm_top.qcow2", "4M"}));
  LeaveRecord(records, [&](D3ODivRestoreJournal& j) {
    return j.RecordVolume(pool_uuid, "vm_top.qcow2", dir + "/vm_top.qcow2") &&
           j.Record(D3ODivRestoreJournal::kHeld,
                    {pool_uuid, "vm_top.qcow2", dir + "/vm_top.qcow2",
                     D3ODivIdentityOfPath(dir + "/vm_top.qcow2")}) &&
           j.RecordVolume(pool_uuid, "vm_never_made.qcow2", dir + "/vm_never_made.qcow2");
  });
  ASSERT_EQ(virStoragePoolDestroy(pool.get()), 0);

  EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, records), 0);
  EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, records), 0) << "retried, still kept";
  EXPECT_TRUE(Exists(dir + "/vm_top.qcow2"));
  EXPECT_EQ(D3ODivPendingRecords(records), 1);

  ASSERT_EQ(virStoragePoolCreate(pool.get(), 0), 0);
  EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, records), 1);
  EXPECT_FALSE(Exists(dir + "/vm_top.qcow2"));
  EXPECT_EQ(D3ODivPendingRecords(records), 0);
}

TEST_F(RecoveryHost, ReplayIgnoresRecordsOthersCouldHaveWritten) {
  const D3ODivStoragePool pool = PoolRecord(StartPool("o"));
  const std::string made = tmp_ / "o/made.qcow2";
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", made, "4M"}));
  Refresh();
  const auto leave = [&](const std::string& records) {
    LeaveRecord(records, [&](D3ODivRestoreJournal& j) {
      return j.Record(D3ODivRestoreJournal::kVolume, pool._pool_uuid, "made.qcow2");
    });
  };
  // A record directory anyone may write, a record another user owns, and one anyone
  // may write.
  const std::string open_dir = tmp_ / "open", foreign = tmp_ / "foreign", loose = tmp_ / "loose";
  for (const std::string& dir : {open_dir, foreign, loose}) leave(dir);
  ASSERT_TRUE(RunOk({"chmod", "0777", open_dir}));
  for (const auto& entry : std::filesystem::directory_iterator(foreign)) {
    ASSERT_TRUE(RunOk({"chown", "65534", entry.path().string()}));
  }
  for (const auto& entry : std::filesystem::directory_iterator(loose)) {
    ASSERT_TRUE(RunOk({"chmod", "0666", entry.path().string()}));
  }
  for (const std::string& dir : {open_dir, foreign, loose}) {
    EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, dir), 0) << dir;
    EXPECT_EQ(Entries(dir), 1u) << dir;
  }
  EXPECT_TRUE(Exists(made));
  // The agent never starts a record where it may not replay one.
  D3ODivRestoreJournal journal;
  EXPECT_FALSE(journal.Begin("vm", open_dir));
}

// "<device>:<inode>" of the file at path, as a move's record names it.
std::string IdentityOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

TEST_F(RecoveryHost, ReplayUndoesOnlyWhatTheRecordsMayName) {
  const D3ODivStoragePool pool = PoolRecord(StartPool("u"));
  const std::string made = tmp_ / "u/made.qcow2";
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", made, "4M"}));
  Refresh();
  const std::string root = tmp_ / "root";
  ASSERT_TRUE(RunOk({"mkdir", "-p", root + "/pt", tmp_ / "outside"}));
  ASSERT_TRUE(zotest::WriteFile(tmp_ / "host.txt", "host"));
  ASSERT_TRUE(zotest::WriteFile(root + "/vm_f", "f"));
  ASSERT_TRUE(zotest::WriteFile(root + "/vm_g", "g"));
  ASSERT_TRUE(zotest::WriteFile(root + "/vm_h", "h"));
  ASSERT_TRUE(zotest::WriteFile(root + "/pt/h", "other"));
  // A scratch directory someone else made under a recorded name is not removed.
  const std::string ours = tmp_ / "temp/vm#1-ours", theirs = tmp_ / "temp/vm#1-theirs";
  ASSERT_TRUE(RunOk({"mkdir", "-p", "-m", "0700", ours, theirs}));
  ASSERT_TRUE(RunOk({"chmod", "0777", theirs}));
  // The NVRAM copy of a domain never defined; a file elsewhere under that name stays.
  const std::string gone = NewUuid();
  const std::string nvram = std::string(D3ODIV_NVRAM_DIR) + "/" + gone + "_VARS.fd";
  ASSERT_TRUE(zotest::WriteFile(nvram, "vars"));
  ASSERT_FALSE(Exists("/proc/1/root" + nvram)) << "written into the host's NVRAM directory";
  ASSERT_TRUE(zotest::WriteFile(tmp_ / (gone + "_VARS.fd"), "vars"));
  const std::string records = tmp_ / "records";
  LeaveRecord(records, [&](D3ODivRestoreJournal& j) {
    return j.Record(D3ODivRestoreJournal::kScratch, ours) &&
           j.Record(D3ODivRestoreJournal::kScratch, theirs) &&
           j.Record(D3ODivRestoreJournal::kDomain, gone) &&
           j.Record(D3ODivRestoreJournal::kCreatedFile, nvram) &&
           j.Record(D3ODivRestoreJournal::kCreatedFile, tmp_ / (gone + "_VARS.fd")) &&
           j.Record(D3ODivRestoreJournal::kRoot, root) &&
           j.RecordVolume(pool._pool_uuid, "made.qcow2", made) &&
           j.Record(D3ODivRestoreJournal::kHeld, {pool._pool_uuid, "made.qcow2", made,
                                                   D3ODivIdentityOfPath(made)}) &&
           j.Record(D3ODivRestoreJournal::kVolume, pool._pool_uuid, "../host.txt") &&
           j.Record(D3ODivRestoreJournal::kMove, {root + "/pt/f", root + "/vm_f",
                                                  IdentityOf(root + "/vm_f")}) &&
           j.Record(D3ODivRestoreJournal::kMove, {tmp_ / "outside/g", root + "/vm_g",
                                                  IdentityOf(root + "/vm_g")}) &&
           j.Record(D3ODivRestoreJournal::kMove, {root + "/pt/h", root + "/vm_h",
                                                  IdentityOf(root + "/vm_h")});
  });
  // A request still running holds its record: not touched.
  D3ODivRestoreJournal running;
  ASSERT_TRUE(running.Begin("vm", records));
  ASSERT_TRUE(running.Record(D3ODivRestoreJournal::kVolume, pool._pool_uuid, "made.qcow2"));
  EXPECT_EQ(D3ODivPendingRecords(records), 1);

  EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, records), 1);
  EXPECT_FALSE(Exists(made));
  EXPECT_FALSE(Exists(nvram));
  EXPECT_TRUE(Exists(tmp_ / (gone + "_VARS.fd")));
  EXPECT_EQ(zotest::ReadFile(tmp_ / "host.txt"), "host");
  EXPECT_EQ(zotest::ReadFile(root + "/pt/f"), "f");
  EXPECT_FALSE(Exists(root + "/vm_f"));
  EXPECT_EQ(zotest::ReadFile(root + "/vm_g"), "g") << "a move from outside the root";
  EXPECT_FALSE(Exists(tmp_ / "outside/g"));
  EXPECT_EQ(zotest::ReadFile(root + "/vm_h"), "h") << "a move back over an existing file";
  EXPECT_EQ(zotest::ReadFile(root + "/pt/h"), "other");
  EXPECT_FALSE(Exists(ours));
  EXPECT_TRUE(Exists(theirs));
  EXPECT_EQ(Entries(records), 1u) << "the running request's record";
  running.Done();
  EXPECT_EQ(Entries(records), 0u);
}

// A failed request's one undo is its record's: every volume it made goes, one the collapse
// removed before is no failure, and a name that was taken keeps its file.
TEST_F(RecoveryHost, TheRecordsUndoRemovesWhatTheRequestCreatedAndNothingElse) {
  const D3ODivStoragePool pool = PoolRecord(StartPool("p"));
  const std::string records = tmp_ / "records";
  ASSERT_TRUE(zotest::WriteFile(tmp_ / "p/web_c.qcow2", "someone else's"));
  Refresh();
  ASSERT_TRUE(op_._journal.Begin("web", records));
  std::vector<std::string> created;
  for (const char* name : {"a.qcow2", "b.qcow2", "c.qcow2"}) {
    D3ODivDisk disk = Disk(std::string("/src/") + name);
    if (!op_.CreateRootDisk(disk, pool, "", "web")) break;
    created.push_back(disk._path);
  }
  ASSERT_EQ(created.size(), 2u) << "the third name was taken";
  ASSERT_TRUE(op_.zod_intf->DeleteVolume(created[0]));
  EXPECT_TRUE(op_._journal.Undo());
  for (const std::string& path : created) EXPECT_FALSE(Exists(path)) << path;
  EXPECT_EQ(zotest::ReadFile(tmp_ / "p/web_c.qcow2"), "someone else's");
  EXPECT_EQ(Entries(records), 0u);
}

TEST_F(RecoveryHost, AnUndoRemovesOnlyTheVolumesItsRequestMade) {
  const D3ODivStoragePool pool = PoolRecord(StartPool("m"));
  const std::string records = tmp_ / "records";
  // Someone else's volumes under the names the request will make: one libvirt lists,
  // one it does not list yet.
  const std::string listed = tmp_ / "m/vm_listed.qcow2", unlisted = tmp_ / "m/vm_unlisted.img";
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", listed, "4M"}));
  Refresh();
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "raw", unlisted, "4M"}));
  ASSERT_TRUE(op_._journal.Begin("vm", records));
  D3ODivDisk ours = Disk("/old/ours.qcow2");
  D3ODivDisk taken = Disk("/old/listed.qcow2");
  D3ODivDisk taken_raw = Disk("/old/unlisted.img", "raw");
  ASSERT_TRUE(op_.CreateRootDisk(ours, pool, "", "vm"));
  EXPECT_FALSE(op_.CreateRootDisk(taken, pool, "", "vm"));
  EXPECT_FALSE(op_.CreateRootDisk(taken_raw, pool, "", "vm"));
  EXPECT_TRUE(op_._journal.Undo());
  EXPECT_FALSE(Exists(tmp_ / "m/vm_ours.qcow2"));
  EXPECT_TRUE(Exists(listed));
  EXPECT_TRUE(Exists(unlisted));
  EXPECT_EQ(Entries(records), 0u);

  // Killed before it could note that the create failed: the volume there is older than
  // the request's intent, so it is not the request's.
  const std::string later = std::to_string(static_cast<long long>(time(nullptr)) + 60);
  LeaveRecord(records, [&](D3ODivRestoreJournal& j) {
    return j.Record(D3ODivRestoreJournal::kVolume, {pool._pool_uuid, "vm_listed.qcow2",
                                                    listed, later});
  });
  EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, records), 1);
  EXPECT_TRUE(Exists(listed));
}

// A volume's undo removes only a file whose identity its record holds, at the volume's
// name or at the random name it was made under first (where the file system makes no
// file without a name); a file whose identity is not recorded is left, with its line,
// whatever its birth: one another party put at the name while the agent was down, one
// an older agent's record names by its name alone.
TEST_F(RecoveryHost, AnUndoRemovesOnlyAFileOfTheIdentityItsRecordHolds) {
  using Journal = D3ODivRestoreJournal;
  const D3ODivStoragePool pool = PoolRecord(StartPool("k"));
  const std::string uuid = pool._pool_uuid, records = tmp_ / "records";
  const std::string volume = tmp_ / "k/vm_disk.img", temp = tmp_ / "k/.zo-new-5e1f";
  const std::string earlier = std::to_string(static_cast<long long>(time(nullptr)) - 60);
  const std::string kMine = "made by the restore removed";
  const std::string kOthers =
      "vm_disk.img in " + tmp_.path() + "/k is not the file the restore made: left";
  const std::string kUnknown = ".zo-new-5e1f in " + tmp_.path() + "/k (the name a volume";
  const std::string kOlder =
      "may be another's: the interrupted restore's record (of an older agent)";
  // Lines after the intent, given the identities of the files at the name and at the
  // random one.
  using Lines =
      std::function<std::vector<D3ODivRecordLine>(const std::string&, const std::string&)>;
  const auto held = [&](const std::string& identity, const std::string& at) {
    std::vector<std::string> fields{uuid, "vm_disk.img", volume, identity};
    if (!at.empty()) fields.push_back(at);
    return D3ODivRecordLine{Journal::kHeld, fields};
  };
  const D3ODivRecordLine taken{Journal::kNotMade, {uuid, "vm_disk.img"}};
  const struct Case {
    const char* what;
    std::vector<std::string> intent;  // kVolume's fields after the pool and the name
    Lines lines;
    bool name_kept, temp_kept;
    std::vector<std::string> said;
  } kCases[] = {
      {"made, its identity recorded", {volume, "named"},
       [&](const std::string& at_name, const std::string&) {
         return std::vector<D3ODivRecordLine>{held(at_name, "")};
       },
       false, true, {kMine}},
      {"another file renamed over it", {volume, "named"},
       [&](const std::string&, const std::string& at_temp) {
         return std::vector<D3ODivRecordLine>{held(at_temp, "")};
       },
       true, true, {kOthers}},
      {"killed before its identity, another's file put at the name", {volume, "named"},
       [](const std::string&, const std::string&) { return std::vector<D3ODivRecordLine>{}; },
       true, true, {kOthers}},
      {"made under a random name, killed before its identity", {volume, "named"},
       [&](const std::string&, const std::string&) {
         return std::vector<D3ODivRecordLine>{held("", ".zo-new-5e1f")};
       },
       true, true, {kUnknown, kOthers}},
      {"made under a random name, killed before it was named", {volume, "named"},
       [&](const std::string&, const std::string& at_temp) {
         return std::vector<D3ODivRecordLine>{held("", ".zo-new-5e1f"),
                                              held(at_temp, ".zo-new-5e1f")};
       },
       true, false, {kMine, kOthers}},
      {"made under a random name, its name taken", {volume, "named"},
       [&](const std::string&, const std::string& at_temp) {
         return std::vector<D3ODivRecordLine>{held("", ".zo-new-5e1f"),
                                              held(at_temp, ".zo-new-5e1f"), taken};
       },
       true, false, {kMine}},
      {"an older agent's record, the file born after its intent", {volume, earlier},
       [](const std::string&, const std::string&) { return std::vector<D3ODivRecordLine>{}; },
       true, true, {kOlder}},
      {"an older agent's record of two fields", {},
       [](const std::string&, const std::string&) { return std::vector<D3ODivRecordLine>{}; },
       true, true, {kOlder}},
      {"an older agent's record with the identity", {volume, earlier},
       [&](const std::string& at_name, const std::string&) {
         return std::vector<D3ODivRecordLine>{held(at_name, "")};
       },
       false, true, {kMine}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(zotest::WriteFile(volume, "at the name"));
    ASSERT_TRUE(zotest::WriteFile(temp, "at the random name"));
    std::vector<std::string> intent{uuid, "vm_disk.img"};
    intent.insert(intent.end(), c.intent.begin(), c.intent.end());
    const auto lines = c.lines(D3ODivIdentityOfPath(volume), D3ODivIdentityOfPath(temp));
    LeaveRecord(records, [&](Journal& j) {
      bool ok = j.Record(Journal::kVolume, intent);
      for (const D3ODivRecordLine& line : lines) ok = ok && j.Record(line.kind, line.fields);
      return ok;
    });
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, records), 1);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(Exists(volume), c.name_kept);
    EXPECT_EQ(Exists(temp), c.temp_kept);
    if (c.name_kept) {
      EXPECT_EQ(zotest::ReadFile(volume), "at the name");
    }
    for (const std::string& line : {kMine, kOthers, kUnknown, kOlder}) {
      const bool said = std::find(c.said.begin(), c.said.end(), line) != c.said.end();
      EXPECT_EQ(out.find(line) != std::string::npos, said) << line << "\n" << out;
    }
    EXPECT_EQ(Entries(records), 0u);
    std::filesystem::remove(volume);
    std::filesystem::remove(temp);
  }
}

TEST(RecordReplay, AFailedUndoStepKeepsTheRecordUntilItSucceeds) {
  // An immutable file stands for a LUN remounted read-only: its unlink fails.
  zotest::TempDir tmp("zo-gt-keep");
  const std::string lun = tmp.path() + "/lun", scratch = tmp.path() + "/temp/vm#1-x";
  ASSERT_TRUE(RunOk({"mkdir", "-p", lun, "-m", "0700", scratch}));
  ASSERT_TRUE(zotest::WriteFile(lun + "/disk.part", "part"));
  ASSERT_TRUE(zotest::WriteFile(scratch + "/vm.xml", "xml"));
  const std::string records = tmp.path() + "/records";
  const std::vector<std::pair<std::string, std::function<bool(D3ODivRestoreJournal&)>>> rows = {
      {lun + "/disk.part",
       [&](D3ODivRestoreJournal& j) {
         return j.Record(D3ODivRestoreJournal::kPartFile, lun, "disk.part");
       }},
      {scratch + "/vm.xml",
       [&](D3ODivRestoreJournal& j) { return j.Record(D3ODivRestoreJournal::kScratch, scratch); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.first);
    ASSERT_TRUE(RunOk({"chattr", "+i", row.first}));
    LeaveRecord(records, row.second);
    EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 0);
    EXPECT_TRUE(Exists(row.first));
    EXPECT_EQ(Entries(records), 1u);
    ASSERT_TRUE(RunOk({"chattr", "-i", row.first}));
    EXPECT_EQ(D3ODivReplayRecords(nullptr, records), 1);
    EXPECT_FALSE(Exists(row.first));
    EXPECT_EQ(Entries(records), 0u);
  }
}

TEST_F(RecoveryHost, AVolumeIsFoundByItsPathWhenItsPoolCameBackUnderANewUuid) {
  const std::string name = StartPool("g");
  const D3ODivStoragePool pool = PoolRecord(name);
  const std::string records = tmp_ / "records";
  const std::string top = tmp_ / "g/vm_top.qcow2";
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", top, "4M"}));
  LeaveRecord(records, [&](D3ODivRestoreJournal& j) {
    return j.RecordVolume(pool._pool_uuid, "vm_top.qcow2", top) &&
           j.Record(D3ODivRestoreJournal::kHeld,
                    {pool._pool_uuid, "vm_top.qcow2", top, D3ODivIdentityOfPath(top)}) &&
           j.RecordVolume(pool._pool_uuid, "vm_never.qcow2", tmp_ / "g/vm_never.qcow2");
  });
  // The transient pool made again over the same directory.
  virStoragePoolDestroy(pools_.back().get());
  pools_.pop_back();
  const std::string again = StartPool("g");
  ASSERT_NE(PoolRecord(again)._pool_uuid, pool._pool_uuid);
  EXPECT_EQ(D3ODivReplayRecords(op_.zod_intf, records), 1);
  EXPECT_FALSE(Exists(tmp_ / "g/vm_top.qcow2"));
  EXPECT_EQ(Entries(records), 0u);
}

TEST_F(RecoveryHost, AFailedRequestUndoesOnAFreshConnectionAndEndsItsRecord) {
  const D3ODivStoragePool pool = PoolRecord(StartPool("n"));
  const std::string records = tmp_ / "records";
  D3ODivRestoreJournal journal;
  ASSERT_TRUE(journal.Begin("vm", records));
  const std::string scratch = journal.MakeScratchDir(tmp_ / "temp", "vm");
  ASSERT_FALSE(scratch.empty());
  struct stat st;
  ASSERT_EQ(lstat(scratch.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(std::filesystem::path(scratch).filename().string().rfind("vm#", 0), 0u);
  const std::string volume = tmp_ / "n/vm_a.qcow2";
  ASSERT_TRUE(journal.RecordVolume(pool._pool_uuid, "vm_a.qcow2", volume));
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", volume, "4M"}));
  ASSERT_TRUE(journal.Record(D3ODivRestoreJournal::kHeld, {pool._pool_uuid, "vm_a.qcow2", volume,
                                                           D3ODivIdentityOfPath(volume)}));
  EXPECT_TRUE(journal.Undo());
  EXPECT_FALSE(Exists(tmp_ / "n/vm_a.qcow2"));
  EXPECT_FALSE(Exists(scratch));
  EXPECT_EQ(Entries(records), 0u);
}

// A request whose define went out on a connection that was lost undoes its restore
// itself; libvirtd may still run that define. Only then is a watch left, and a domain
// that lands after the undo is the watch pass's to remove.
TEST_F(RecoveryHost, AnOwnUndoAfterADefineLostWithItsConnectionWatchesForIt) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "define lost with its connection" : "define refused");
    const std::string records = tmp_ / (lost ? "records-lost" : "records-refused");
    const std::string watch_dir = D3ODivLateDefineDir(records);
    const std::string uuid = NewUuid();
    domains_.push_back(uuid);
    D3ODivRestoreJournal journal;
    ASSERT_TRUE(journal.Begin("vm", records));
    ASSERT_TRUE(journal.Record(D3ODivRestoreJournal::kDomain, uuid));
    ASSERT_TRUE(journal.Record(D3ODivRestoreJournal::kCreatedFile,
                               d3odiv_access::OwnNvramFile(uuid)));
    if (lost) journal.WatchLateDefine();
    EXPECT_TRUE(journal.Undo());
    EXPECT_EQ(Entries(records), 0u);
    EXPECT_EQ(Exists(watch_dir + "/" + uuid), lost);
    if (!lost) continue;

    // The define lands after the undo: removed, and the watch with it.
    const std::string xml = zotest::DomainXml(UniqueName("zo-gt-late-"), uuid,
                                              FileDisk(tmp_ / "gone.qcow2", "vda"));
    ASSERT_TRUE(D3ODivVirDomain(virDomainDefineXML(conn_, xml.c_str()))) << D3ODivVirLastError();
    D3ODivRemoveLateDomains(op_.zod_intf, watch_dir);
    EXPECT_FALSE(Defined(uuid));
    EXPECT_FALSE(Exists(watch_dir + "/" + uuid));
  }
}

}  // namespace
