// Disks, backing chains and the filtered domain XML export, against the host's real
// libvirtd: qcow2 chains made with qemu-img in a transient dir pool of the test's own.
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "bl_function.h"
#include "d3odiv_agent_interface.h"
#include "d3odiv_common.h"
#include "d3odiv_common_qemu.h"
#include "zo_libvirt_test_support.h"
#include "zo_test_support.h"

namespace {

using zotest::NewUuid;
using zotest::UniqueName;

bool RunOk(const std::vector<std::string>& argv) {
  std::string output;
  const bool ok = bl::BlFunction::ExeArgvOk(argv, &output);
  if (!ok) ADD_FAILURE() << bl::BlFunction::JoinArgv(argv) << ": " << output;
  return ok;
}

using zotest::ReadFile;

std::string LastName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A disk element of a domain definition.
std::string FileDisk(const std::string& path, const std::string& format, const std::string& dev) {
  return "<disk type='file' device='disk'><driver name='qemu' type='" + format +
         "'/><source file='" + path + "'/><target dev='" + dev + "' bus='virtio'/></disk>";
}
const char kCdrom[] =
    "<disk type='file' device='cdrom'><driver name='qemu' type='raw'/>"
    "<target dev='hdc' bus='ide'/><readonly/></disk>";
const char kNetworkDisk[] =
    "<disk type='network' device='disk'><driver name='qemu' type='raw'/>"
    "<source protocol='nbd' name='zo'><host name='127.0.0.1' port='10809'/></source>"
    "<target dev='vdc' bus='virtio'/></disk>";

// A scratch directory served as a transient dir pool, and domains defined on its
// images; everything is undefined, destroyed and removed at the end.
class DiskHost {
 public:
  DiskHost() : _conn(virConnectOpen("qemu:///system")) {}
  ~DiskHost() {
    for (const std::string& uuid : _domains) zotest::RemoveDomain(_conn, uuid);
    if (_other_pool) virStoragePoolDestroy(_other_pool.get());
    _other_pool.reset();
    if (_pool) virStoragePoolDestroy(_pool.get());
    _pool.reset();
    if (_conn != nullptr) D3ODivCloseConnection(_conn);
  }
  bool ok() const { return _conn != nullptr && !_dir.empty(); }
  const std::string& dir() const { return _dir; }
  std::string Path(const std::string& name) const { return _dir + "/" + name; }

  // qemu-img create in the scratch directory (so relative backing names stay relative).
  bool Qcow2(const std::string& name, const std::string& backing = "") {
    std::vector<std::string> argv = {"qemu-img", "create", "-q", "-f", "qcow2"};
    if (!backing.empty()) argv.insert(argv.end(), {"-b", backing, "-F", "qcow2"});
    argv.insert(argv.end(), {Path(name), "16M"});
    return RunOk(argv);
  }
  bool Raw(const std::string& name) {
    return RunOk({"qemu-img", "create", "-q", "-f", "raw", Path(name), "4M"});
  }
  // Starts the pool once the images exist, so that its first scan finds them all.
  bool StartPool() {
    _pool.reset(PoolAt(_dir));
    return static_cast<bool>(_pool);
  }
  // A second pool, on a directory of the caller's, gone with this object.
  bool StartOtherPool(const std::string& dir) {
    _other_pool.reset(PoolAt(dir));
    return static_cast<bool>(_other_pool);
  }
  // Defines a domain holding the given disk elements (under uuid when one is given);
  // returns its uuid.
  std::string Define(const std::string& disks, std::string uuid = "") {
    if (uuid.empty()) uuid = NewUuid();
    const std::string xml = zotest::DomainXml(UniqueName("zo-gt-disk-"), uuid, disks);
    D3ODivVirDomain dom(virDomainDefineXML(_conn, xml.c_str()));
    if (!dom) return "";
    _domains.push_back(uuid);
    return uuid;
  }
  void Undefine(const std::string& uuid) { zotest::RemoveDomain(_conn, uuid); }
  // The decimal capacity and allocation libvirt reports for a volume.
  std::pair<std::string, std::string> Sizes(const std::string& path) {
    D3ODivVirVolume vol(virStorageVolLookupByPath(_conn, path.c_str()));
    virStorageVolInfo info{};
    if (!vol || virStorageVolGetInfo(vol.get(), &info) != 0) return {"?", "?"};
    return {std::to_string(info.capacity), std::to_string(info.allocation)};
  }
  void StopPool() {
    if (_pool) virStoragePoolDestroy(_pool.get());
    _pool.reset();
  }
  std::string PoolName() { return _pool ? virStoragePoolGetName(_pool.get()) : ""; }
  std::string DomainXml(const std::string& uuid) {
    D3ODivVirDomain dom(virDomainLookupByUUIDString(_conn, uuid.c_str()));
    D3ODivVirText text(dom ? virDomainGetXMLDesc(dom.get(), VIR_DOMAIN_XML_SECURE) : nullptr);
    return text ? text.get() : "";
  }

 private:
  virStoragePoolPtr PoolAt(const std::string& dir) {
    const std::string xml = "<pool type='dir'><name>" + UniqueName("zo-gt-pool-") +
                            "</name><target><path>" + dir + "</path></target></pool>";
    return virStoragePoolCreateXML(_conn, xml.c_str(), 0);
  }

  virConnectPtr _conn;
  zotest::TempDir _tmp{"zo-gt-disk"};  // removed after the pool is gone
  const std::string _dir = _tmp.path();
  D3ODivVirPool _pool;
  D3ODivVirPool _other_pool;
  std::vector<std::string> _domains;
};

class DiskChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!host_.ok() || intf_.Init() != 0) ZO_END_TEST_WITHOUT_LIBVIRT();
    // vda: top -> mid (absolute name) -> base ("./base.qcow2", relative); vdb: raw.
    ASSERT_TRUE(host_.Qcow2("base.qcow2"));
    ASSERT_TRUE(host_.Qcow2("mid.qcow2", "./base.qcow2"));
    ASSERT_TRUE(host_.Qcow2("top.qcow2", host_.Path("mid.qcow2")));
    ASSERT_TRUE(host_.Raw("data.raw"));
  }

  std::string DefineVm() {
    return host_.Define(FileDisk(host_.Path("top.qcow2"), "qcow2", "vda") + kCdrom +
                        FileDisk(host_.Path("data.raw"), "raw", "vdb"));
  }

  std::vector<std::string> Paths(const std::vector<D3ODivDisk>& chain) {
    std::vector<std::string> paths;
    for (const D3ODivDisk& d : chain) paths.push_back(d._path);
    return paths;
  }

  DiskHost host_;
  R3IDizOreriInterface intf_;
};

TEST_F(DiskChainTest, ChainsFollowTheSnapshotAndFullBackupFlags) {
  ASSERT_TRUE(host_.StartPool());
  const std::string uuid = DefineVm();
  ASSERT_FALSE(uuid.empty());
  const std::string top = host_.Path("top.qcow2");
  const std::string mid = host_.Path("mid.qcow2");
  const std::string base = host_.Path("base.qcow2");
  struct Case {
    bool external_snapshot;
    bool full;
    std::vector<std::string> chain;
  } const kCases[] = {
      {false, true, {top, mid, base}},
      {true, true, {mid, base}},
      {true, false, {mid}},
      {false, false, {top}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "external " << c.external_snapshot << " full " << c.full);
    D3ODivDiskChainList chains;
    ASSERT_TRUE(intf_.GetDisksAndBackingChain(uuid, {"vda"}, chains, c.external_snapshot, c.full));
    ASSERT_EQ(chains.size(), 1u);
    EXPECT_EQ(Paths(chains[0]), c.chain);
  }
}

TEST_F(DiskChainTest, EveryFileIsDescribedFromQemuImgAndTheVolume) {
  ASSERT_TRUE(host_.StartPool());
  const std::string uuid = DefineVm();
  D3ODivDiskChainList chains;
  ASSERT_TRUE(intf_.GetDisksAndBackingChain(uuid, {}, chains, false, true));
  // Both file disks in domain order; the cdrom is never a chain.
  ASSERT_EQ(chains.size(), 2u);
  ASSERT_EQ(chains[0].size(), 3u);
  ASSERT_EQ(chains[1].size(), 1u);
  struct Want {
    const D3ODivDisk& got;
    std::string name, format, backing_store;
  } const kWant[] = {
      {chains[0][0], "top.qcow2", "qcow2", "/mid.qcow2"},
      {chains[0][1], "mid.qcow2", "qcow2", "/base.qcow2"},
      {chains[0][2], "base.qcow2", "qcow2", ""},
      {chains[1][0], "data.raw", "raw", ""},
  };
  for (const Want& w : kWant) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.got._path, host_.Path(w.name));
    EXPECT_EQ(w.got._disk_type, w.format);
    EXPECT_EQ(w.got._backing_store, w.backing_store);
    const auto sizes = host_.Sizes(w.got._path);
    EXPECT_EQ(w.got._capacity, sizes.first);
    EXPECT_EQ(w.got._allocation, sizes.second);
    EXPECT_EQ(w.got._physical, 0);
  }
}

// A request's connection is kept for later ones with what it looked up there: a later
// query still tells the volumes and pools as they are then.
TEST_F(DiskChainTest, LaterRequestsSeeVolumesAndPoolsAsTheyAreThen) {
  ASSERT_TRUE(host_.StartPool());
  const std::string uuid = DefineVm();
  D3ODivDiskChainList chains;
  const auto query = [&] {
    chains.clear();
    R3IDizOreriInterface request;  // on the connection the last one kept
    return request.Init() == 0 &&
           request.GetDisksAndBackingChain(uuid, {"vda"}, chains, false, false);
  };
  ASSERT_TRUE(query());
  EXPECT_EQ(chains[0][0]._capacity, std::to_string(16 << 20));

  // The top file made again, larger: libvirt's sizes of now.
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-b", host_.Path("mid.qcow2"),
                     "-F", "qcow2", host_.Path("top.qcow2"), "32M"}));
  ASSERT_TRUE(query());
  EXPECT_EQ(chains[0][0]._capacity, std::to_string(32 << 20));

  // Its pool gone, the file is no volume any more; in a new pool of its directory, it is.
  host_.StopPool();
  EXPECT_FALSE(query());
  ASSERT_TRUE(host_.StartPool());
  ASSERT_TRUE(query());
  EXPECT_EQ(Paths(chains[0]), std::vector<std::string>{host_.Path("top.qcow2")});

  // The domain gone, no disk of it is told; defined again under its UUID (another name,
  // another disk), its definition of now.
  host_.Undefine(uuid);
  EXPECT_FALSE(query());
  ASSERT_EQ(host_.Define(FileDisk(host_.Path("data.raw"), "raw", "vda"), uuid), uuid);
  ASSERT_TRUE(query());
  EXPECT_EQ(Paths(chains[0]), std::vector<std::string>{host_.Path("data.raw")});
  host_.Undefine(uuid);
  ASSERT_EQ(host_.Define(FileDisk(host_.Path("mid.qcow2"), "qcow2", "vda"), uuid), uuid);
  ASSERT_TRUE(query());
  EXPECT_EQ(Paths(chains[0]), std::vector<std::string>{host_.Path("mid.qcow2")});
}

// The disks of one storage are read together: the chains still come in the order of
// the definition when its disks alternate between two storages.
TEST_F(DiskChainTest, ChainsKeepTheDefinitionsOrderAcrossStorages) {
  // Another file system than the fixture's directory.
  struct ShmDir {
    std::string path;
    ~ShmDir() {
      std::error_code ec;
      if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
  } shm_dir;
  char shm_template[] = "/dev/shm/zo-gt-disk.XXXXXX";
  ASSERT_NE(mkdtemp(shm_template), nullptr);
  shm_dir.path = shm_template;
  const std::string& shm = shm_dir.path;
  ASSERT_EQ(chmod(shm.c_str(), 0755), 0);
  const std::string other = shm + "/other.raw";
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "raw", other, "1M"}));
  ASSERT_TRUE(host_.StartPool());
  ASSERT_TRUE(host_.StartOtherPool(shm));
  const std::string uuid =
      host_.Define(FileDisk(host_.Path("top.qcow2"), "qcow2", "vda") +
                   FileDisk(other, "raw", "vdb") + FileDisk(host_.Path("data.raw"), "raw", "vdc"));
  D3ODivDiskChainList chains;
  ASSERT_TRUE(intf_.GetDisksAndBackingChain(uuid, {}, chains, false, false));
  ASSERT_EQ(chains.size(), 3u);
  EXPECT_EQ(Paths(chains[0]), std::vector<std::string>{host_.Path("top.qcow2")});
  EXPECT_EQ(Paths(chains[1]), std::vector<std::string>{other});
  EXPECT_EQ(Paths(chains[2]), std::vector<std::string>{host_.Path("data.raw")});
}

TEST_F(DiskChainTest, SelectionPicksDisksByTargetAndAppends) {
  ASSERT_TRUE(host_.StartPool());
  const std::string uuid = DefineVm();
  D3ODivDiskChainList chains(1);  // what the caller already holds stays
  ASSERT_TRUE(intf_.GetDisksAndBackingChain(uuid, {"vdb"}, chains, false, true));
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(Paths(chains[1]), std::vector<std::string>{host_.Path("data.raw")});

  chains.clear();
  EXPECT_TRUE(intf_.GetDisksAndBackingChain(uuid, {"hdc", "vdz"}, chains, false, true));
  EXPECT_TRUE(chains.empty());
}

TEST_F(DiskChainTest, FailuresFailTheWholeQuery) {
  // A qcow2 header qemu-img refuses: its query fails, which must not read as "no backing".
  ASSERT_TRUE(host_.Qcow2("bad.qcow2"));
  {
    std::fstream f(host_.Path("bad.qcow2"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4);
    f.write("\0\0\0\x63", 4);  // version 99
  }
  // Two overlays naming each other.
  ASSERT_TRUE(host_.Qcow2("loop_a.qcow2"));
  ASSERT_TRUE(host_.Qcow2("loop_b.qcow2", host_.Path("loop_a.qcow2")));
  ASSERT_TRUE(RunOk({"qemu-img", "rebase", "-u", "-b", host_.Path("loop_b.qcow2"), "-F", "qcow2",
                   host_.Path("loop_a.qcow2")}));
  // A backing file outside every pool.
  zotest::TempDir outside_dir("zo-gt-outside");
  ASSERT_FALSE(outside_dir.path().empty());
  const std::string outside = outside_dir / "outside.qcow2";
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", outside, "1M"}));
  ASSERT_TRUE(host_.Qcow2("over_outside.qcow2", outside));
  // An overlay that names its backing file without the backing file's format (an old
  // header), where that file is a qcow2 naming a further file: no format is taken on
  // trust for it.
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-o", "compat=0.10",
                     host_.Path("no_format.qcow2"), "1M"}));
  {
    const std::string name = host_.Path("over_outside.qcow2");
    const unsigned char pointer[12] = {0, 0, 0, 0, 0, 0, 4, 0,  // backing name at 1024
                                       0, 0, 0, static_cast<unsigned char>(name.size())};
    std::fstream f(host_.Path("no_format.qcow2"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    f.write(reinterpret_cast<const char*>(pointer), sizeof(pointer));
    f.seekp(1024);
    f.write(name.data(), static_cast<std::streamsize>(name.size()));
    ASSERT_TRUE(f.good());
  }
  // A FIFO nobody writes in a disk's place: refused unread, whatever the format says
  // (qemu-img would wait in its open for ever).
  ASSERT_EQ(mkfifo(host_.Path("fifo.img").c_str(), 0600), 0);
  ASSERT_TRUE(host_.StartPool());

  struct Case {
    const char* what;
    std::string disks;
    std::unordered_set<std::string> selection;
    bool external_snapshot;
  } const kCases[] = {
      {"fifo as raw", FileDisk(host_.Path("fifo.img"), "raw", "vda"), {}, false},
      {"fifo as vmdk", FileDisk(host_.Path("fifo.img"), "vmdk", "vda"), {}, false},
      {"unreadable image", FileDisk(host_.Path("bad.qcow2"), "qcow2", "vda"), {}, false},
      {"looping chain", FileDisk(host_.Path("loop_a.qcow2"), "qcow2", "vda"), {}, false},
      {"file outside pools", FileDisk(host_.Path("over_outside.qcow2"), "qcow2", "vda"), {}, false},
      {"backing file without a format", FileDisk(host_.Path("no_format.qcow2"), "qcow2", "vda"),
       {}, false},
      {"external snapshot of a base file", FileDisk(host_.Path("data.raw"), "raw", "vda"), {},
       true},
      {"network disk beside the selected one",
       FileDisk(host_.Path("data.raw"), "raw", "vdb") + kNetworkDisk, {"vdb"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string uuid = host_.Define(c.disks);
    ASSERT_FALSE(uuid.empty());
    D3ODivDiskChainList chains;
    EXPECT_FALSE(intf_.GetDisksAndBackingChain(uuid, c.selection, chains, c.external_snapshot,
                                               true));
    EXPECT_TRUE(chains.empty());
  }

  D3ODivDiskChainList chains;
  EXPECT_FALSE(intf_.GetDisksAndBackingChain("", {}, chains, false, true));
  EXPECT_FALSE(intf_.GetDisksAndBackingChain(NewUuid(), {}, chains, false, true));
}

// Raw and qcow2 headers are read by the agent itself; other formats, and a qcow2 header
// the agent's reader refuses, are asked of qemu-img. Each chain is the one the walk gave
// when qemu-img answered for every file: file by file, the next file is the one
// qemu-img's report names (its path as the header names it, "." and ".." folded), with
// the format it reports.
TEST_F(DiskChainTest, ChainsFromHeadersAreTheChainsQemuImgReports) {
  const std::string dir_name = host_.dir().substr(host_.dir().rfind('/') + 1);
  ASSERT_TRUE(host_.Qcow2("plain.qcow2", "base.qcow2"));
  ASSERT_TRUE(host_.Qcow2("up.qcow2", "../" + dir_name + "/mid.qcow2"));
  // Links, as LVM volume paths are: the disk's path and the backing name in the header.
  ASSERT_EQ(symlink(host_.Path("base.qcow2").c_str(), host_.Path("base-link").c_str()), 0);
  ASSERT_TRUE(host_.Qcow2("linked-top.qcow2", host_.Path("base-link")));
  ASSERT_EQ(symlink(host_.Path("linked-top.qcow2").c_str(), host_.Path("top-link").c_str()), 0);
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qcow2", "-b", "data.raw", "-F", "raw",
                     host_.Path("over-raw.qcow2")}));
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qed", "-b", "data.raw", "-F", "raw",
                     host_.Path("other.qed"), "4M"}));
  // Marked corrupt: the agent's reader refuses it, qemu-img still reports its backing.
  ASSERT_TRUE(host_.Qcow2("corrupt.qcow2", "base.qcow2"));
  {
    std::fstream f(host_.Path("corrupt.qcow2"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(72 + 7);  // the low byte of the incompatible features
    f.put('\x02');
    ASSERT_TRUE(f.good());
  }
  ASSERT_TRUE(host_.StartPool());
  struct Case {
    const char* what;
    std::string top, format;
    std::vector<std::string> files;  // the chain's paths, top first
    std::vector<std::string> formats;
  } const kCases[] = {
      {"absolute, then ./relative name", "top.qcow2", "qcow2",
       {"top.qcow2", "mid.qcow2", "base.qcow2"}, {"qcow2", "qcow2", "qcow2"}},
      {"bare relative name", "plain.qcow2", "qcow2", {"plain.qcow2", "base.qcow2"},
       {"qcow2", "qcow2"}},
      {"relative name through ..", "up.qcow2", "qcow2",
       {"up.qcow2", "mid.qcow2", "base.qcow2"}, {"qcow2", "qcow2", "qcow2"}},
      {"links", "top-link", "qcow2", {"top-link", "base-link"}, {"qcow2", "qcow2"}},
      {"raw", "data.raw", "raw", {"data.raw"}, {"raw"}},
      {"qcow2 over raw", "over-raw.qcow2", "qcow2", {"over-raw.qcow2", "data.raw"},
       {"qcow2", "raw"}},
      {"qed over raw, asked of qemu-img", "other.qed", "qed", {"other.qed", "data.raw"},
       {"qed", "raw"}},
      {"marked corrupt, asked of qemu-img", "corrupt.qcow2", "qcow2",
       {"corrupt.qcow2", "base.qcow2"}, {"qcow2", "qcow2"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string uuid = host_.Define(FileDisk(host_.Path(c.top), c.format, "vda"));
    ASSERT_FALSE(uuid.empty());
    D3ODivDiskChainList chains;
    ASSERT_TRUE(intf_.GetDisksAndBackingChain(uuid, {}, chains, false, true));
    ASSERT_EQ(chains.size(), 1u);
    const std::vector<D3ODivDisk>& chain = chains[0];
    std::vector<std::string> files;
    std::vector<std::string> formats;
    for (const D3ODivDisk& d : chain) {
      files.push_back(LastName(d._path));
      formats.push_back(d._disk_type);
      EXPECT_EQ(d._path.substr(0, d._path.rfind('/')), host_.dir()) << d._path;
    }
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(formats, c.formats);
    // The qemu-img road, file by file.
    for (size_t i = 0; i < chain.size(); ++i) {
      SCOPED_TRACE(chain[i]._path);
      QemuImageInfo info;
      std::string output;
      ASSERT_TRUE(QueryQemuImageInfo(chain[i]._path, chain[i]._disk_type, &info, &output))
          << output;
      if (i + 1 == chain.size()) {
        EXPECT_EQ(info.backing_name, "");
        EXPECT_EQ(chain[i]._backing_store, "");
        continue;
      }
      EXPECT_EQ(chain[i]._backing_store, "/" + LastName(info.backing_name));
      EXPECT_EQ(chain[i + 1]._disk_type, info.backing_format);
      char* want = realpath(info.backing_full.c_str(), nullptr);
      char* got = realpath(chain[i + 1]._path.c_str(), nullptr);
      ASSERT_TRUE(want != nullptr && got != nullptr) << info.backing_full;
      EXPECT_STREQ(got, want);
      free(want);
      free(got);
    }
  }
}

// Raw and qcow2 chains start no program: with no qemu-img to be found they are still
// read, while a qed file, which only qemu-img reads, fails the query.
TEST_F(DiskChainTest, RawAndQcow2ChainsStartNoProgram) {
  ASSERT_TRUE(RunOk({"qemu-img", "create", "-q", "-f", "qed", host_.Path("other.qed"), "4M"}));
  ASSERT_TRUE(host_.StartPool());
  const std::string own = DefineVm();
  const std::string qed = host_.Define(FileDisk(host_.Path("other.qed"), "qed", "vda"));
  ASSERT_FALSE(own.empty() || qed.empty());
  zotest::TempDir empty("zo-gt-nopath");
  const char* path = getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  ASSERT_EQ(setenv("PATH", empty.path().c_str(), 1), 0);
  D3ODivDiskChainList chains;
  const bool own_read = intf_.GetDisksAndBackingChain(own, {}, chains, false, true);
  D3ODivDiskChainList qed_chains;
  const bool qed_read = intf_.GetDisksAndBackingChain(qed, {}, qed_chains, false, true);
  ASSERT_EQ(setenv("PATH", saved.c_str(), 1), 0);
  EXPECT_TRUE(own_read);
  ASSERT_EQ(chains.size(), 2u);
  EXPECT_EQ(Paths(chains[0]), (std::vector<std::string>{host_.Path("top.qcow2"),
                                                        host_.Path("mid.qcow2"),
                                                        host_.Path("base.qcow2")}));
  EXPECT_EQ(Paths(chains[1]), std::vector<std::string>{host_.Path("data.raw")});
  EXPECT_FALSE(qed_read);
}

// A disk that names a pool volume reads as the disk naming its file, with what its
// source carried; a reference that resolves to nothing stays as it is.
TEST_F(DiskChainTest, VolumeDisksAreNamedAsTheirFiles) {
  ASSERT_TRUE(host_.StartPool());
  const std::string pool = host_.PoolName();
  auto volume_disk = [&](const std::string& device, const std::string& in_pool,
                         const std::string& volume, const std::string& dev) {
    return "<disk type='volume' device='" + device + "'><driver name='qemu' type='qcow2'/>"
           "<source pool='" + in_pool + "' volume='" + volume + "' startupPolicy='optional'>"
           "<seclabel model='dac' relabel='no'/></source><target dev='" + dev +
           "' bus='virtio'/></disk>";
  };
  const std::string missing = UniqueName("zo-gt-nopool-");
  std::string xml = zotest::DomainXml(
      "zo-gt-vol", NewUuid(),
      volume_disk("disk", pool, "top.qcow2", "vda") + volume_disk("cdrom", pool, "no.iso", "hdc") +
          volume_disk("disk", missing, "top.qcow2", "vdb") +
          FileDisk(host_.Path("data.raw"), "raw", "vdc"));
  std::vector<std::string> unresolved;
  ASSERT_TRUE(intf_.NameVolumeDisksAsFiles(xml, &unresolved));
  EXPECT_EQ(unresolved, std::vector<std::string>{"vdb"});
  EXPECT_EQ(Count(xml, "<disk type=\"file\" device='disk'>"), 1u) << xml;
  EXPECT_EQ(Count(xml, "<source file=\"" + host_.Path("top.qcow2") + "\""), 1u) << xml;
  EXPECT_EQ(Count(xml, "type='volume'"), 2u) << xml;
  EXPECT_EQ(Count(xml, "volume='no.iso'"), 1u) << xml;
  EXPECT_EQ(Count(xml, "pool='" + missing + "'"), 1u) << xml;
  EXPECT_EQ(Count(xml, "pool='" + pool + "'"), 1u) << xml;  // the cdrom's only
  EXPECT_EQ(Count(xml, "startupPolicy"), 3u) << xml;
  EXPECT_EQ(Count(xml, "<seclabel model='dac' relabel='no'/>"), 3u) << xml;

  // Defined, its chain is the file's.
  const std::string uuid = host_.Define(volume_disk("disk", pool, "top.qcow2", "vda"));
  const std::string twin = host_.Define(FileDisk(host_.Path("top.qcow2"), "qcow2", "vda"));
  ASSERT_FALSE(uuid.empty());
  ASSERT_FALSE(twin.empty());
  D3ODivDiskChainList chains, twin_chains;
  ASSERT_TRUE(intf_.GetDisksAndBackingChain(uuid, {}, chains, false, true));
  ASSERT_TRUE(intf_.GetDisksAndBackingChain(twin, {}, twin_chains, false, true));
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(Paths(chains[0]), Paths(twin_chains[0]));
  EXPECT_EQ(Paths(chains[0]), (std::vector<std::string>{host_.Path("top.qcow2"),
                                                         host_.Path("mid.qcow2"),
                                                         host_.Path("base.qcow2")}));
}

TEST_F(DiskChainTest, SaveVmXmlDropsOnlyUnselectedDisks) {
  ASSERT_TRUE(host_.StartPool());
  const std::string uuid = DefineVm();
  struct Case {
    std::unordered_set<std::string> selection;
    bool vda, vdb;
  } const kCases[] = {
      {{"vda"}, true, false},
      {{"vdb", "hdc"}, false, true},
      {{"vdz"}, false, false},
  };
  const std::string path = host_.Path("saved.xml");
  for (const Case& c : kCases) {
    ASSERT_TRUE(intf_.SaveVmXML(uuid, c.selection, path));
    const std::string xml = ReadFile(path);
    EXPECT_EQ(Count(xml, "<target dev='vda'"), c.vda ? 1u : 0u) << xml;
    EXPECT_EQ(Count(xml, "<target dev='vdb'"), c.vdb ? 1u : 0u) << xml;
    EXPECT_EQ(Count(xml, "device='cdrom'"), 1u) << xml;
    EXPECT_EQ(Count(xml, "<uuid>" + uuid + "</uuid>"), 1u);
  }
}

TEST_F(DiskChainTest, SaveVmXmlWithoutSelectionKeepsTheDefinitionAsIs) {
  ASSERT_TRUE(host_.StartPool());
  const std::string uuid = DefineVm();
  const std::string path = host_.Path("all.xml");
  ASSERT_TRUE(intf_.SaveVmXML(uuid, {}, path));
  EXPECT_EQ(ReadFile(path), host_.DomainXml(uuid));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(DiskChainTest, SaveVmXmlWritesNothingOnFailure) {
  ASSERT_TRUE(host_.StartPool());
  const std::string uuid = DefineVm();
  const std::string path = host_.Path("none.xml");
  EXPECT_FALSE(intf_.SaveVmXML("", {}, path));
  EXPECT_FALSE(intf_.SaveVmXML(uuid, {}, ""));
  EXPECT_FALSE(intf_.SaveVmXML(NewUuid(), {"vda"}, path));
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_FALSE(intf_.SaveVmXML(uuid, {"vda"}, host_.Path("no/such/dir.xml")));
}

}  // namespace
